"""Registration of the exported calls, their layers, the error marking, order_book_id
resolution and the order style of order calls."""
import inspect
import sys
import traceback
import types

import pytest

from voxtrel import utils
from voxtrel.const import EXC_TYPE, EXECUTION_PHASE
from voxtrel.execution_context import ExecutionContext
from voxtrel.model.instrument import Instrument
from voxtrel.model.order import LimitOrder, MarketOrder, OrderStyle
from voxtrel.utils.exception import EXC_EXT_NAME, VXInvalidArgument, VXUserError, get_exc_from_type

CALLS = ["get_order", "get_open_orders", "cancel_order", "update_universe", "subscribe", "unsubscribe",
         "get_yield_curve", "history_bars", "all_instruments", "instruments", "sector", "industry",
         "get_trading_dates", "get_previous_trading_date", "get_next_trading_date", "get_dividend", "plot",
         "current_snapshot"]
RE_EXPORTS = ["logger", "sector_code", "industry_code", "LimitOrder", "MarketOrder", "ORDER_STATUS", "SIDE",
              "POSITION_EFFECT", "ORDER_TYPE", "RUN_TYPE", "MATCHING_TYPE", "EVENT"]


@pytest.fixture
def module_state(calls):
    """The module's namespace and export list come back as they were after the test."""
    names = list(calls.__all__)
    namespace = dict(vars(calls))
    yield calls
    calls.__all__[:] = names
    for key in [k for k in vars(calls) if k not in namespace]:
        delattr(calls, key)
    for key, value in namespace.items():
        if vars(calls).get(key, object()) is not value:
            setattr(calls, key, value)


def mark(exc):
    return get_exc_from_type(exc)


# ---------------------------------------------------------------------------------------
# the module

def test_export_list(calls):
    assert calls.__all__ == RE_EXPORTS + CALLS
    assert type(calls.__all__) is list
    for name in calls.__all__:
        assert hasattr(calls, name)


def test_re_exported_names(calls):
    from voxtrel import const, events
    from voxtrel.model import instrument
    from voxtrel.utils.logger import user_log
    assert calls.logger is user_log
    assert calls.sector_code is instrument.SectorCode and calls.industry_code is instrument.IndustryCode
    assert calls.LimitOrder is LimitOrder and calls.MarketOrder is MarketOrder
    for name in ("ORDER_STATUS", "SIDE", "POSITION_EFFECT", "ORDER_TYPE", "RUN_TYPE", "MATCHING_TYPE",
                 "EXECUTION_PHASE", "EXC_TYPE"):
        assert getattr(calls, name) is getattr(const, name)
    assert calls.EVENT is events.EVENT
    assert calls.pd is sys.modules["pandas"] and calls.inspect is inspect
    assert calls.FunctionType is types.FunctionType
    assert calls._ is sys.modules["voxtrel.utils.i18n"].gettext


@pytest.mark.parametrize("name", CALLS)
def test_each_call_is_built_inside_out(calls, name):
    exported = getattr(calls, name)
    guard = exported.__wrapped__
    plain = utils.unwrapper(exported)
    # error marking, phase guard, (argument rules,) the body: every layer keeps the name
    assert isinstance(exported, types.FunctionType) is False
    assert isinstance(guard, types.FunctionType)
    chain = [exported]
    while hasattr(chain[-1], "__wrapped__"):
        chain.append(chain[-1].__wrapped__)
    assert [f.__name__ for f in chain] == [name] * len(chain)
    assert len(chain) == (3 if name in ("get_order", "get_open_orders", "cancel_order") else 4)
    assert type(plain).__name__ == "function" and plain.__module__ == "voxtrel.api.core_calls"
    assert isinstance(plain.__signature__, inspect.Signature)
    assert inspect.signature(exported) == plain.__signature__
    assert exported.__doc__ == plain.__doc__ and exported.__doc__


def test_signatures(calls):
    sig = {name: str(inspect.signature(getattr(calls, name))) for name in CALLS}
    assert sig["history_bars"] == ("(order_book_id, bar_count, frequency, fields=None, skip_suspended=True, "
                                   "include_now=False, adjust_type='pre')")
    assert sig["get_dividend"] == "(order_book_id, start_date, *args, **kwargs)"
    assert sig["get_open_orders"] == "()"
    assert sig["get_previous_trading_date"] == "(date, n=1)"
    assert sig["all_instruments"] == "(type=None, date=None)"
    assert str(inspect.signature(calls.to_date)) == "(date)"


def test_plot_doc(calls):
    assert calls.plot.__doc__.startswith("Add a point to custom series.")


# ---------------------------------------------------------------------------------------
# register_api, export_as_api, decorate_api_exc, api_exc_patch

def test_register_api(module_state):
    calls = module_state

    def first():
        return 1

    def second():
        return 2

    assert calls.register_api("x_call", first) is None
    assert calls.x_call is first and calls.__all__[-1] == "x_call"
    calls.register_api("x_call", second)
    assert calls.x_call is second            # not wrapped
    assert calls.__all__[-2:] == ["x_call", "x_call"]
    with pytest.raises(TypeError):
        calls.register_api("x_call")
    with pytest.raises(TypeError):
        calls.register_api(5, first)
    assert calls.__all__.count("x_call") == 2


def test_export_as_api_of_a_plain_function(module_state):
    calls = module_state

    def my_call(a, b=2):
        """Doc of my call."""
        return a + b

    exported = calls.export_as_api(my_call)
    assert calls.my_call is exported and exported is not my_call
    assert calls.__all__[-1] == "my_call"
    assert exported.__wrapped__ is my_call
    assert (exported.__name__, exported.__doc__, exported.__module__) == ("my_call", "Doc of my call.", __name__)
    assert exported(1) == 3 and exported(1, b=5) == 6


@pytest.mark.parametrize("value", [dict, len, pytest.param(lambda: None, id="lambda-is-a-function")])
def test_export_as_api_of_other_callables(module_state, value):
    calls = module_state
    if isinstance(value, types.FunctionType):
        value.__name__ = "lambda_call"
    exported = calls.export_as_api(value)
    assert calls.__all__[-1] == value.__name__
    assert getattr(calls, value.__name__) is exported
    assert (exported is value) == (not isinstance(value, types.FunctionType))


def test_api_exc_patch_leaves_non_functions(calls):
    class Callable(object):
        def __call__(self):
            return 1

    c = Callable()
    for value in (c, len, dict, 5):
        assert calls.api_exc_patch(value) is value


def _chain(depth, flag=None, at=None):
    funcs = [lambda *a, **k: "inner"]
    for _ in range(depth):
        inner = funcs[-1]

        def outer(*args, inner=inner, **kwargs):
            return inner(*args, **kwargs)
        outer.__wrapped__ = inner
        funcs.append(outer)
    if at is not None:
        funcs[at]._vx_exception_checked = flag
    return funcs[-1], funcs


@pytest.mark.parametrize("depth, flag, at, unchanged", [
    (0, None, None, False),
    (2, None, None, False),
    (2, True, 0, True),       # the innermost function
    (2, True, 1, True),
    (2, 1, 2, True),          # any true value counts, on the function itself too
    (2, False, 0, False),
    (2, 0, 1, False),
])
def test_decorate_api_exc_walk(calls, depth, flag, at, unchanged):
    func, funcs = _chain(depth, flag, at)
    result = calls.decorate_api_exc(func)
    if unchanged:
        assert result is func
    else:
        assert result is not func and result.__wrapped__ is func
        assert result() == "inner"


def test_decorate_api_exc_stops_on_a_loop(calls):
    # a chain that loops back is treated as one without the mark, not walked for ever
    def looped(*args, **kwargs):
        raise KeyError("inside")

    def other(*args, **kwargs):
        return 0

    looped.__wrapped__ = other
    other.__wrapped__ = looped
    wrapped = calls.decorate_api_exc(looped)
    assert wrapped.__wrapped__ is looped
    with pytest.raises(KeyError) as info:
        wrapped()
    assert mark(info.value) is EXC_TYPE.SYSTEM_EXC
    itself = types.SimpleNamespace()
    itself.__wrapped__ = itself

    def f():
        return 1
    f.__wrapped__ = itself
    assert calls.decorate_api_exc(f)() == 1


# ---------------------------------------------------------------------------------------
# error marking

@pytest.fixture
def marked(calls):
    """A plain function wrapped by the error marking; it raises what `raise_` holds."""
    state = types.SimpleNamespace(raise_=None, ran=[])

    def call(a, b=1, *, c=None):
        state.ran.append((a, b, c))
        if state.raise_ is not None:
            raise state.raise_
        return a

    state.call = calls.api_exc_patch(call)
    return state


def test_result_passes(marked):
    assert marked.call(5) == 5 and marked.call(a=6, c=1) == 6


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2, 3), {}), ((1,), {"d": 4}), ((1,), {"a": 1})])
def test_misfit_arguments_are_the_users(marked, args, kwargs):
    with pytest.raises(TypeError) as info:
        marked.call(*args, **kwargs)
    assert mark(info.value) is EXC_TYPE.USER_EXC
    assert info.value.__traceback__ is not None
    assert marked.ran == []


def test_misfit_error_is_the_caught_one(marked, calls):
    try:
        marked.call()
    except TypeError as e:
        caught = e
    # the interpreter's own message, not one of the binding attempt
    assert "missing 1 required positional argument: 'a'" in str(caught)
    assert caught.__context__ is None
    frames = [f.f_code.co_name for f, _ in traceback.walk_tb(caught.__traceback__)]
    assert frames[0] == "test_misfit_error_is_the_caught_one"


@pytest.mark.parametrize("error, expected", [
    (TypeError("inner"), EXC_TYPE.SYSTEM_EXC),
    (KeyError("k"), EXC_TYPE.SYSTEM_EXC),
    (ZeroDivisionError("z"), EXC_TYPE.SYSTEM_EXC),
    (AttributeError("x"), EXC_TYPE.SYSTEM_EXC),
])
def test_errors_inside_are_the_systems(marked, error, expected):
    marked.raise_ = error
    with pytest.raises(type(error)) as info:
        marked.call(1)
    assert info.value is error and mark(error) is expected
    assert marked.ran == [(1, 1, None)]


@pytest.mark.parametrize("existing", [EXC_TYPE.USER_EXC, EXC_TYPE.SYSTEM_EXC])
def test_an_existing_mark_is_kept(marked, existing):
    for error in (KeyError("k"), TypeError("t")):
        setattr(error, EXC_EXT_NAME, existing)
        marked.raise_ = error
        with pytest.raises(type(error)):
            marked.call(1)
        assert mark(error) is existing


def test_user_error_classes_keep_their_mark(marked):
    marked.raise_ = VXUserError("u")
    with pytest.raises(VXUserError):
        marked.call(1)
    assert EXC_EXT_NAME not in vars(marked.raise_) and mark(marked.raise_) is EXC_TYPE.USER_EXC


def test_invalid_argument_passes_unchanged(marked):
    error = VXInvalidArgument("bad")
    marked.raise_ = error
    with pytest.raises(VXInvalidArgument) as info:
        marked.call(1)
    assert info.value is error and EXC_EXT_NAME not in vars(error)


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), GeneratorExit()])
def test_non_exceptions_pass_without_mark(marked, error):
    marked.raise_ = error
    with pytest.raises(type(error)):
        marked.call(1)
    assert not hasattr(error, EXC_EXT_NAME)


def test_traceback_of_the_error_is_kept(calls):
    def deep():
        raise KeyError("deep")

    def raising(a, b=1, *, c=None):
        deep()

    wrapped = calls.api_exc_patch(raising)
    with pytest.raises(KeyError) as info:
        wrapped(1)
    names = [entry.name for entry in info.traceback]
    assert names[-2:] == ["raising", "deep"]


def test_a_failing_binding_attempt_keeps_the_caught_error(calls):
    # the plain function reached through __wrapped__ has no name, so inspect.getcallargs fails
    # with an AttributeError of its own: the TypeError of the call stays and is the system's
    class Nameless(object):
        __signature__ = inspect.Signature([])

        def __call__(self):
            return 0

    def call(*args, **kwargs):
        raise TypeError("inside")
    call.__wrapped__ = Nameless()
    wrapped = calls.api_exc_patch(call)
    with pytest.raises(TypeError, match="inside") as info:
        wrapped()
    assert mark(info.value) is EXC_TYPE.SYSTEM_EXC


def test_a_failing_unwrapper_keeps_the_caught_error(monkeypatch, marked, calls):
    def unwrapper(func):
        raise RuntimeError("no unwrapping")

    monkeypatch.setattr(calls, "unwrapper", unwrapper)
    with pytest.raises(TypeError) as info:
        marked.call()
    assert "missing" in str(info.value)
    assert mark(info.value) is EXC_TYPE.SYSTEM_EXC


def test_a_wrapper_loop_keeps_the_user_mark_of_a_misfit(calls):
    def call(a):
        return a

    def loop(*args, **kwargs):
        return call(*args, **kwargs)
    loop.__wrapped__ = call
    call.__wrapped__ = loop
    wrapped = calls.api_exc_patch(loop)
    with pytest.raises(TypeError) as info:
        wrapped(1, 2)
    # the walk stops at `call`, whose signature decides that the arguments misfit
    assert mark(info.value) is EXC_TYPE.USER_EXC


def test_a_failing_mark_reports_with_the_error_as_context(monkeypatch, marked, calls):
    def patch_system_exc(exc):
        raise RuntimeError("cannot mark")

    monkeypatch.setattr(calls, "patch_system_exc", patch_system_exc)
    marked.raise_ = KeyError("k")
    with pytest.raises(RuntimeError, match="cannot mark") as info:
        marked.call(1)
    assert info.value.__context__ is marked.raise_


def test_nested_calls_keep_the_inner_mark(calls):
    # the inner call is given arguments that misfit its signature: its own wrapper marks the
    # type error as the user's, and the outer one, whose arguments fit, keeps that mark
    def inner(a):
        return a

    def outer(x):
        return wrapped_inner(x, x)

    wrapped_inner = calls.api_exc_patch(inner)
    with pytest.raises(TypeError) as info:
        calls.api_exc_patch(outer)(1)
    assert mark(info.value) is EXC_TYPE.USER_EXC

    def failing(a):
        raise ZeroDivisionError(a)

    def calling(x):
        return calls.api_exc_patch(failing)(x)

    with pytest.raises(ZeroDivisionError) as info:
        calls.api_exc_patch(calling)(1)
    assert mark(info.value) is EXC_TYPE.SYSTEM_EXC


# ---------------------------------------------------------------------------------------
# assure_order_book_id

def test_assure_order_book_id(api, calls):
    ins = api.gateway.records[0]
    assert calls.assure_order_book_id(ins) == "000001.XSHE"
    assert api.gateway.calls == []
    assert calls.assure_order_book_id("浦发银行") == "600000.XSHG"
    assert calls.assure_order_book_id("600519.XSHG") == "600519.XSHG"
    assert [args for args, _ in api.gateway.asked("instruments")] == [("浦发银行",), ("600519.XSHG",)]


@pytest.mark.parametrize("value", [5, None, b"000001.XSHE", ["000001.XSHE"]])
def test_assure_order_book_id_refuses_other_values(api, calls, value):
    with pytest.raises(VXInvalidArgument, match="^unsupported order_book_id type$"):
        calls.assure_order_book_id(value)
    assert api.gateway.calls == []


def test_assure_order_book_id_of_an_unknown_text(api, calls):
    with pytest.raises(AttributeError):
        calls.assure_order_book_id("NOPE")


# ---------------------------------------------------------------------------------------
# cal_style

def test_cal_style(calls):
    market = calls.cal_style(None, None)
    assert type(market) is MarketOrder
    assert calls.cal_style(None, None) is not market
    limit = calls.cal_style(10, None)
    assert type(limit) is LimitOrder and limit.get_limit_price() == 10.0
    style = LimitOrder(3)
    assert calls.cal_style(None, style) is style
    assert calls.cal_style(10, style) is style
    assert calls.cal_style(style, None) is style

    class OwnStyle(OrderStyle):
        pass

    own = OwnStyle()
    assert calls.cal_style(7, own) is own


@pytest.mark.parametrize("style", [5, "limit", LimitOrder, 10.5])
def test_cal_style_unknown_style(calls, style):
    with pytest.raises(RuntimeError, match="style must be an order style") as info:
        calls.cal_style(10, style)
    assert mark(info.value) is EXC_TYPE.USER_EXC
    assert repr(style)[:20] in str(info.value)


@pytest.mark.parametrize("price, error", [("ten", ValueError), ([1], TypeError), (object(), TypeError)])
def test_cal_style_bad_price(calls, price, error):
    with pytest.raises(error) as info:
        calls.cal_style(price, None)
    assert mark(info.value) is EXC_TYPE.USER_EXC


def test_cal_style_needs_both(calls):
    with pytest.raises(TypeError):
        calls.cal_style(None)


def test_to_date_is_not_exported(calls):
    assert "to_date" not in calls.__all__ and not hasattr(calls.to_date, "__wrapped__")
