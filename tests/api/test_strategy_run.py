"""A strategy, compiled from its source as a run compiles it, calls every exported function in
the phases where it may, the way a strategy runner drives its handlers; calls in other phases
and calls with bad arguments fail before their bodies, as user errors."""
import datetime
import textwrap

import pandas as pd
import pytest

from voxtrel.const import EXC_TYPE, EXECUTION_PHASE as P, ORDER_STATUS, ORDER_TYPE
from voxtrel.core.user_scope import UserScope
from voxtrel.execution_context import ExecutionContext, PhaseError
from voxtrel.model.order import Order
from voxtrel.utils.script_compiler import compile_strategy

STRATEGY = '''
def failure(call, *args, **kwargs):
    """What a refused call raised: its class name, its text and its mark."""
    try:
        call(*args, **kwargs)
    except Exception as e:
        return type(e).__name__, str(e), getattr(e, "voxtrel_exc", None)
    return None


def init(context):
    context.seen = {}
    seen = context.seen
    subscribe("平安银行")
    subscribe(["浦发银行", "IF1701"])
    unsubscribe("IF1701")
    seen["universe"] = sorted(context_universe())
    update_universe(x for x in ["000001.XSHE", "600519.XSHG"])
    seen["instrument"] = instruments("平安银行").order_book_id
    seen["stocks"] = list(all_instruments("Stock")["order_book_id"])
    seen["sector"] = sector(sector_code.Financials)
    seen["industry"] = industry("货币金融服务")
    seen["dates"] = get_trading_dates("2017-01-03", "2017-01-05")
    seen["previous"] = get_previous_trading_date("2017-01-04")
    seen["next"] = get_next_trading_date("2017-01-04", n=2)
    seen["dividend"] = list(get_dividend("000001.XSHE", "2016-12-01")["announcement_date"])
    seen["curve"] = get_yield_curve(tenor="1Y")
    seen["init refusals"] = [failure(history_bars, "000001.XSHE", 5, "1d"), failure(plot, "x", 1),
                             failure(current_snapshot, "000001.XSHE"), failure(get_open_orders)]
    seen["init order"] = order("000001.XSHE", 100)


def before_trading(context):
    context.seen["before"] = history_bars("000001.XSHE", 3, "1d", "close")
    context.seen["before orders"] = get_open_orders()


def handle_bar(context, bar_dict):
    seen = context.seen
    seen["bars"] = history_bars("000001.XSHE", 3, "1d")
    seen["snapshot"] = current_snapshot("平安银行")
    plot("pnl", 1.5)
    seen["market"] = order("600519.XSHG", 100)
    seen["limit"] = order_to("000001.XSHE", 300, 9.0)
    seen["open"] = get_open_orders()
    seen["same"] = get_order(seen["limit"][0]) is seen["limit"][0]
    seen["bad"] = [
        failure(history_bars, "NOPE", 5, "1d"),
        failure(history_bars, "000001.XSHE", 0, "1d"),
        failure(history_bars, "000001.XSHE", 5, "1m"),
        failure(history_bars, "000001.XSHE"),
        failure(plot, "pnl", "high"),
        failure(order, "000001.XSHE", "100"),
        failure(order, "000001.XSHE", 100, style="limit"),
        failure(cancel_order, None),
        failure(get_dividend, "000001.XSHE", "2017-01-04"),
        failure(get_yield_curve, "2017-01-04"),
        failure(subscribe, 5),
    ]


def scheduled(context):
    plot("pnl", 2.5)


def after_trading(context):
    context.seen["cancelled"] = cancel_order(context.seen["limit"][0])
    context.seen["after refusals"] = [failure(plot, "pnl", 3)]
    context.seen["after bars"] = history_bars("000001.XSHE", 5, "1d", "close")
    context.seen["after open"] = get_open_orders()
'''


class Prices(object):
    def __init__(self, prices):
        self.prices = prices

    def get_last_price(self, order_book_id):
        return self.prices.get(order_book_id)


@pytest.fixture
def strategy(api):
    from voxtrel.api import core_calls, extra_calls
    from voxtrel_mod_sim import SimMod
    SimMod().start_up(api.env, None)
    api.env.price_board = Prices({"000001.XSHE": 10.0, "600519.XSHG": 300.0})
    scope = {name: getattr(core_calls, name) for name in core_calls.__all__}
    scope.update((name, getattr(extra_calls, name)) for name in extra_calls.__all__)
    scope["context_universe"] = api.env.get_universe
    return compile_strategy(textwrap.dedent(STRATEGY), "strategy.py", scope)


def run_day(api, scope, context):
    """The strategy runner's part for one day."""
    for phase, handler, args in [(P.ON_INIT, "init", ()), (P.BEFORE_TRADING, "before_trading", ()),
                                 (P.ON_BAR, "handle_bar", (None,)), (P.SCHEDULED, "scheduled", ()),
                                 (P.AFTER_TRADING, "after_trading", ())]:
        with ExecutionContext(phase):
            scope[handler](context, *args)


def test_a_strategy_calls_every_exported_function(api, strategy):
    context = UserScope()
    api.env.calendar_dt = datetime.datetime(2017, 1, 4, 10, 31)
    run_day(api, strategy, context)
    seen = context.seen

    assert seen["universe"] == ["000001.XSHE", "600000.XSHG"]
    assert api.env.get_universe() == {"000001.XSHE", "600519.XSHG"}
    assert seen["instrument"] == "000001.XSHE"
    assert seen["stocks"] == ["000001.XSHE", "600000.XSHG", "600519.XSHG"]
    assert seen["sector"] == ["000001.XSHE", "600000.XSHG", "000002.XSHE"]
    assert seen["industry"] == ["000001.XSHE", "600000.XSHG"]
    assert [d.date() for d in seen["dates"]] == [datetime.date(2017, 1, d) for d in (3, 4, 5)]
    assert seen["previous"].date() == datetime.date(2017, 1, 3)
    assert seen["next"].date() == datetime.date(2017, 1, 6)
    assert seen["dividend"] == [20161220, 20170103]
    assert seen["curve"] == "curve"
    for (kind, text, mark), (name, phase) in zip(seen["init refusals"], [
            ("history_bars", "ON_INIT"), ("plot", "ON_INIT"), ("current_snapshot", "ON_INIT"),
            ("get_open_orders", "ON_INIT")]):
        assert kind == "PhaseError" and mark is EXC_TYPE.USER_EXC
        assert text.startswith("{} cannot be called in {}".format(name, getattr(P, phase).value))
    # orders take no phase guard: even in init the portfolio gets it
    assert isinstance(seen["init order"][0], Order) and seen["init order"][0].status is ORDER_STATUS.FILLED

    history = api.gateway.asked("history_bars")
    # before trading: up to the previous trading day
    assert history[0][0][3] == "close" and history[0][0][4] == pd.Timestamp("2017-01-03")
    assert history[1][0][3] == ["datetime", "open", "high", "low", "close", "volume"]
    assert history[1][0][4] == datetime.datetime(2017, 1, 4, 10, 31)
    assert seen["before"] == seen["bars"] == "bars"
    assert seen["before orders"] == []
    assert seen["snapshot"] == "snapshot"

    market, = seen["market"]
    limit, = seen["limit"]
    assert market.status is ORDER_STATUS.FILLED and market.type is ORDER_TYPE.MARKET
    assert limit.status is ORDER_STATUS.CANCELLED and limit.type is ORDER_TYPE.LIMIT and limit.price == 9.0
    assert seen["open"] == [limit] and seen["same"] is True
    assert seen["cancelled"] is limit and seen["after open"] == []

    # every refusal is the user's: the argument errors by their class, the others by their mark
    assert [kind for kind, _, _ in seen["bad"]] == ["VXInvalidArgument"] * 3 + [
        "TypeError", "VXInvalidArgument", "VXInvalidArgument", "RuntimeError", "KeyError"] + ["VXInvalidArgument"] * 3
    assert all(mark is EXC_TYPE.USER_EXC for _, _, mark in seen["bad"])
    texts = [text for _, text, _ in seen["bad"]]
    assert texts[0].startswith("history_bars: invalid order_book_id argument")
    assert texts[1].startswith("history_bars: invalid bar_count argument")
    assert texts[2] == "can not get minute history in day back test"
    assert "missing 2 required positional arguments" in texts[3]
    assert texts[4].startswith("plot: invalid value argument")
    assert texts[5].startswith("order: invalid quantity argument")
    assert texts[6].startswith("style must be an order style")
    assert texts[7] == "'Cancel order fail: invalid order id'"
    assert texts[8] == "in get_dividend, start_date 2017-01-04 is later than the previous test day 2017-01-03"
    assert texts[9] == "get_yield_curve: 2017-01-04 00:00:00 >= now(2017-01-03 00:00:00)"
    assert texts[10].startswith("subscribe: invalid id_or_symbols argument")

    assert [kind for kind, _, _ in seen["after refusals"]] == ["PhaseError"]
    assert seen["after bars"] == "bars"
    assert api.env.plot_store.get_plots() == {"pnl": {datetime.datetime(2017, 1, 4, 10, 31): 2.5}}
    # two positions bought (the init order and the market order); the limit order never filled
    assert api.env.portfolio.positions["000001.XSHE"].quantity == 100
    assert api.env.portfolio.positions["600519.XSHG"].quantity == 100
