"""Order query, cancellation and the universe calls."""
import pytest

from voxtrel.const import EXC_TYPE, EXECUTION_PHASE
from voxtrel.utils.exception import VXInvalidArgument, get_exc_from_type


class Universe(object):
    """The environment's universe methods, recorded."""

    def __init__(self, env, members=()):
        self.members = set(members)
        self.handed_back = []
        env.get_universe = self.get
        env.update_universe = self.update

    def get(self):
        return set(self.members)

    def update(self, members):
        self.handed_back.append(members)
        self.members = set(members)


@pytest.fixture
def universe(on_bar):
    return Universe(on_bar.env, {"000001.XSHE"})


def test_get_order_returns_its_argument(on_bar, calls):
    order = object()
    assert calls.get_order(order) is order
    assert calls.get_order(None) is None


def test_get_open_orders_is_the_brokers_list(on_bar, calls):
    assert calls.get_open_orders() is on_bar.broker.open_orders


@pytest.mark.parametrize("allowed", [True, 1, False, 0, None])
def test_cancel_order(on_bar, calls, allowed):
    order = object()
    asked = []

    def can_cancel_order(o):
        asked.append(o)
        return allowed

    on_bar.env.can_cancel_order = can_cancel_order
    assert calls.cancel_order(order) is order
    assert asked == [order]
    assert on_bar.broker.cancelled == ([order] if allowed else [])


def test_cancel_order_of_none(on_bar, calls, monkeypatch):
    monkeypatch.setattr(on_bar.env, "can_cancel_order", lambda o: pytest.fail("asked"))
    with pytest.raises(KeyError) as info:
        calls.cancel_order(None)
    assert info.value.args == ("Cancel order fail: invalid order id",)
    assert get_exc_from_type(info.value) is EXC_TYPE.USER_EXC
    assert on_bar.broker.cancelled == []


def test_cancel_order_in_the_global_phase(api, calls):
    order = object()
    assert calls.cancel_order(order) is order   # no phase entered: GLOBAL
    assert api.broker.cancelled == [order]


# ---------------------------------------------------------------------------------------
# update_universe

@pytest.mark.parametrize("given, expected", [
    ("600000.XSHG", {"600000.XSHG"}),
    ("浦发银行", {"600000.XSHG"}),
    (["600000.XSHG", "贵州茅台", "600000.XSHG"], {"600000.XSHG", "600519.XSHG"}),
    (("IF1701",), {"IF1701"}),
    ({"000001.XSHE": 1, "IF1701": 2}.keys(), {"000001.XSHE", "IF1701"}),
])
def test_update_universe_replaces(universe, calls, given, expected):
    assert calls.update_universe(given) is None
    assert universe.handed_back == [expected]


def test_update_universe_of_an_instrument(universe, on_bar, calls):
    ins = on_bar.gateway.records[2]
    calls.update_universe(ins)
    calls.update_universe([ins, "IF1701"])
    assert universe.handed_back == [{"600519.XSHG"}, {"600519.XSHG", "IF1701"}]


def test_unchanged_universe_is_not_handed_back(universe, calls):
    calls.update_universe("000001.XSHE")
    calls.update_universe(["000001.XSHE", "平安银行"])
    assert universe.handed_back == []


def test_update_universe_to_nothing(universe, calls):
    calls.update_universe([])
    assert universe.handed_back == [set()]
    calls.update_universe(())
    assert universe.handed_back == [set()]


def test_update_universe_of_a_generator(universe, calls):
    calls.update_universe(x for x in ["600000.XSHG", "IF1701"])
    assert universe.handed_back == [{"600000.XSHG", "IF1701"}]


# ---------------------------------------------------------------------------------------
# subscribe, unsubscribe

def test_subscribe_text_and_instrument(universe, on_bar, calls):
    calls.subscribe("浦发银行")
    assert universe.handed_back[-1] == {"000001.XSHE", "600000.XSHG"}
    calls.subscribe(on_bar.gateway.records[2])
    assert universe.handed_back[-1] == {"000001.XSHE", "600000.XSHG", "600519.XSHG"}


def test_subscribe_iterable_of_both(universe, on_bar, calls):
    calls.subscribe(("IF1701", on_bar.gateway.records[1]))
    assert universe.handed_back == [{"000001.XSHE", "IF1701", "600000.XSHG"}]


def test_subscribe_hands_back_an_unchanged_set(universe, calls):
    calls.subscribe("000001.XSHE")
    calls.subscribe(["000001.XSHE"])
    assert universe.handed_back == [{"000001.XSHE"}, {"000001.XSHE"}]


def test_subscribe_of_a_generator_walks_one_list(universe, on_bar, calls):
    # the rule turns the generator into a list once; the body and its own check see that list
    seen = []

    def ids():
        for x in ["600000.XSHG", "IF1701"]:
            seen.append(x)
            yield x

    calls.subscribe(ids())
    assert universe.handed_back == [{"000001.XSHE", "600000.XSHG", "IF1701"}]
    assert seen == ["600000.XSHG", "IF1701"]


def test_unsubscribe(universe, calls):
    calls.unsubscribe("000001.XSHE")
    assert universe.handed_back == [set()]          # empty: the run is not ended here
    calls.unsubscribe(["600000.XSHG"])               # not a member: no error
    assert universe.handed_back == [set(), set()]


def test_unsubscribe_of_a_generator(universe, calls):
    calls.subscribe(["600000.XSHG", "IF1701"])
    calls.unsubscribe(x for x in ["600000.XSHG", "000001.XSHE"])
    assert universe.handed_back[-1] == {"IF1701"}


@pytest.mark.parametrize("name", ["subscribe", "unsubscribe", "update_universe"])
def test_bad_item_leaves_the_universe(universe, calls, name, monkeypatch):
    # the rule is relaxed here, so the body's own checks are what refuses
    body = getattr(calls, name).__wrapped__.__wrapped__.__wrapped__
    for bad in ([5], ["000001.XSHE", 5]):
        with pytest.raises(VXInvalidArgument, match="^unsupported order_book_id type$"):
            body(bad)
    assert universe.handed_back == []


@pytest.mark.parametrize("name", ["subscribe", "unsubscribe"])
def test_universe_call_of_a_non_iterable_body(universe, calls, name):
    body = getattr(calls, name).__wrapped__.__wrapped__.__wrapped__
    with pytest.raises(VXInvalidArgument, match="^unsupported order_book_id type$"):
        body(5)
    assert universe.handed_back == []


def test_subscribe_checks_the_instruments_again(universe, calls, monkeypatch):
    # the body's own instrument check: an unknown item ends the call before the hand-back
    body = calls.subscribe.__wrapped__.__wrapped__.__wrapped__
    with pytest.raises(AttributeError):
        body("NOPE")                 # looked up by the exported instruments: None has no id
    ins_ok = ["000001.XSHE"]
    body(ins_ok)
    assert universe.handed_back == [{"000001.XSHE"}]


def test_subscribe_unknown_text_after_the_rule(universe, calls, on_bar, monkeypatch):
    # a text the rule lets through but the lookup does not know: the system's attribute error
    from voxtrel.utils import arg_checker
    monkeypatch.setattr(arg_checker, "_is_known_instrument", lambda value: True)
    monkeypatch.setattr(arg_checker.ArgumentChecker, "_are_valid_instruments", lambda self, f, v: True)
    with pytest.raises(AttributeError) as info:
        calls.unsubscribe("NOPE")
    assert get_exc_from_type(info.value) is EXC_TYPE.SYSTEM_EXC
    assert universe.handed_back == []


def test_subscribe_text_goes_through_the_exported_instruments(universe, calls, on_bar):
    # in init the exported lookup runs in its own allowed phase
    with on_bar.phase(EXECUTION_PHASE.ON_INIT):
        calls.subscribe("600000.XSHG")
    assert universe.handed_back[-1] == {"000001.XSHE", "600000.XSHG"}


def test_errors_of_the_environment_are_the_systems(universe, calls, on_bar):
    def broken():
        raise ZeroDivisionError("broker")

    on_bar.broker.get_open_orders = broken
    with pytest.raises(ZeroDivisionError) as info:
        calls.get_open_orders()
    assert get_exc_from_type(info.value) is EXC_TYPE.SYSTEM_EXC
