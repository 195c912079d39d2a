"""The order placement calls and the helpers of their module."""
import datetime

import pytest

from voxtrel.const import EXC_TYPE, EXECUTION_PHASE as P
from voxtrel.execution_context import PhaseError
from voxtrel.model.order import LimitOrder, MarketOrder, Order
from voxtrel.utils import unwrapper
from voxtrel.utils.exception import VXInvalidArgument, get_exc_from_type


@pytest.fixture
def extra():
    from voxtrel.api import extra_calls
    return extra_calls


def test_module(extra, calls):
    assert extra.__all__ == ["order", "order_to", "order", "order_to"]
    assert extra.cal_style is calls.cal_style and extra.instruments is calls.instruments
    assert extra.decorate_api_exc is calls.decorate_api_exc
    for name in ("order", "order_to"):
        call = getattr(extra, name)
        rules = call.__wrapped__
        assert [r.param_name for r in rules._arg_rules] == ["quantity"]
        assert rules._arg_rules[0].checks == [("is_number", (), {})]
        assert unwrapper(call) is rules.__wrapped__ and call.__name__ == name


def test_export_as_api_of_the_module(extra):
    names = list(extra.__all__)
    try:
        def placed(x):
            raise KeyError(x)

        wrapped = extra.export_as_api(placed)
        assert extra.__all__[-1] == "placed" and wrapped.__wrapped__ is placed
        assert not hasattr(extra, "placed")        # no binding beyond the decorated name
        with pytest.raises(KeyError) as info:
            wrapped(1)
        assert get_exc_from_type(info.value) is EXC_TYPE.SYSTEM_EXC
        assert extra.export_as_api(dict) is dict
    finally:
        extra.__all__[:] = names


@pytest.mark.parametrize("phase", [P.ON_INIT, P.BEFORE_TRADING, P.AFTER_TRADING, P.GLOBAL, P.FINALIZED])
def test_order_in_every_phase(api, extra, phase):
    with api.phase(phase):
        extra.order("000001.XSHE", 100)
    (args, kwargs), = api.portfolio.orders
    assert args[:2] == ("000001.XSHE", 100) and type(args[2]) is MarketOrder and kwargs == {}


def test_order_to_passes_target(api, extra):
    ins = api.gateway.records[0]
    extra.order_to(ins, 300, 10.5)
    (args, kwargs), = api.portfolio.orders
    assert args[0] is ins                        # not resolved here
    assert args[1] == 300 and type(args[2]) is LimitOrder and args[2].get_limit_price() == 10.5
    assert kwargs == {"target": True}


@pytest.mark.parametrize("name", ["order", "order_to"])
def test_styles(api, extra, name):
    style = LimitOrder(8)
    call = getattr(extra, name)
    call("000001.XSHE", 1, style=style)
    call("000001.XSHE", 1, 9, style)
    call("000001.XSHE", 1, style)
    assert [args[2] for args, _ in api.portfolio.orders] == [style, style, style]
    with pytest.raises(RuntimeError, match="style must be an order style") as info:
        call("000001.XSHE", 1, style="limit")
    assert get_exc_from_type(info.value) is EXC_TYPE.USER_EXC
    with pytest.raises(ValueError) as info:
        call("000001.XSHE", 1, "ten")
    assert get_exc_from_type(info.value) is EXC_TYPE.USER_EXC
    assert len(api.portfolio.orders) == 3


@pytest.mark.parametrize("quantity", ["100", None, [100]])
def test_quantity_must_be_a_number(api, extra, quantity):
    with pytest.raises(VXInvalidArgument, match="order: invalid quantity argument"):
        extra.order("000001.XSHE", quantity)
    assert api.portfolio.orders == []


@pytest.mark.parametrize("quantity", [100, -100, 0.5, True])
def test_numeric_quantities(api, extra, quantity):
    extra.order("000001.XSHE", quantity)
    assert api.portfolio.orders[0][0][1] is quantity


def test_results(api, extra):
    order = Order.__new__(Order)
    api.portfolio.result = order
    assert extra.order("000001.XSHE", 1) == [order]
    assert extra.order_to("000001.XSHE", 1) == [order]
    orders = [order, order]
    api.portfolio.result = orders
    assert extra.order("000001.XSHE", 1) is orders
    api.portfolio.result = None
    assert extra.order_to("000001.XSHE", 1) is None


def test_portfolio_errors(api, extra):
    def failing(*args, **kwargs):
        raise ValueError("no account")

    api.portfolio.order = failing
    with pytest.raises(ValueError) as info:
        extra.order("000001.XSHE", 1)
    assert get_exc_from_type(info.value) is EXC_TYPE.SYSTEM_EXC


def test_misfit_order_arguments(api, extra):
    with pytest.raises(TypeError) as info:
        extra.order("000001.XSHE")
    assert get_exc_from_type(info.value) is EXC_TYPE.USER_EXC
    with pytest.raises(TypeError) as info:
        extra.order_to("000001.XSHE", 1, price=1, limit=2)
    assert get_exc_from_type(info.value) is EXC_TYPE.USER_EXC


def test_symbol(on_bar, extra):
    assert extra.symbol("000001.XSHE") == "000001.XSHE[平安银行]"
    assert extra.symbol(["000001.XSHE", "600000.XSHG"]) == "000001.XSHE[平安银行], 600000.XSHG[浦发银行]"
    assert extra.symbol(("000001.XSHE", "IF1701"), "|") == "000001.XSHE[平安银行]|IF1701[IF1701]"
    assert extra.symbol([["000001.XSHE", "600000.XSHG"], "IF1701"], " / ") == (
        "000001.XSHE[平安银行], 600000.XSHG[浦发银行] / IF1701[IF1701]")
    assert extra.symbol([]) == ""


def test_symbol_of_an_unknown_id(on_bar, extra):
    assert extra.symbol("NOPE.XSHE") == "NOPE.XSHE"
    assert extra.symbol(["NOPE", "000001.XSHE"]) == "NOPE, 000001.XSHE[平安银行]"


def test_symbol_goes_through_the_exported_lookup(api, extra):
    with api.phase(P.FINALIZED):
        with pytest.raises(PhaseError):
            extra.symbol("000001.XSHE")
    with pytest.raises(TypeError):
        extra.symbol(api.gateway.records[0])     # neither text nor iterable


def test_now_time_str(api, extra):
    api.at(datetime.datetime(2017, 1, 4, 9, 5, 7))
    assert extra.now_time_str() == "09:05:07"
    assert extra.now_time_str("%Y%m%d %H%M") == "20170104 0905"
