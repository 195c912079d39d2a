"""The event vocabulary, the event record and the event bus."""
import enum
import functools
import pickle

import pytest

from voxtrel import events
from voxtrel.const import CustomEnum
from voxtrel.events import EVENT, Event, EventBus, parse_event

# Every member in definition order with its value.
MEMBERS = [
    ("POST_SYSTEM_INIT", "post_system_init"),
    ("PRE_SYSTEM_RESTORED", "pre_system_restored"),
    ("POST_SYSTEM_RESTORED", "post_system_restored"),
    ("SPLIT_AND_DIVIDEND", "split_and_dividend"),
    ("POST_USER_INIT", "post_user_init"),
    ("POST_UNIVERSE_CHANGED", "post_universe_changed"),
    ("PRE_BEFORE_TRADING", "pre_before_trading"),
    ("BEFORE_TRADING", "before_trading"),
    ("POST_BEFORE_TRADING", "post_before_trading"),
    ("PRE_OPEN_AUCTION", "pre_open_auction"),
    ("OPEN_AUCTION", "auction"),
    ("POST_OPEN_AUCTION", "post_open_auction"),
    ("PRE_BAR", "pre_bar"),
    ("BAR", "bar"),
    ("POST_BAR", "post_bar"),
    ("PRE_TICK", "pre_tick"),
    ("TICK", "tick"),
    ("POST_TICK", "post_tick"),
    ("PRE_SCHEDULED", "pre_scheduled"),
    ("POST_SCHEDULED", "post_scheduled"),
    ("PRE_AFTER_TRADING", "pre_after_trading"),
    ("AFTER_TRADING", "after_trading"),
    ("POST_AFTER_TRADING", "post_after_trading"),
    ("PRE_SETTLEMENT", "pre_settlement"),
    ("SETTLEMENT", "settlement"),
    ("POST_SETTLEMENT", "post_settlement"),
    ("ORDER_PENDING_NEW", "order_pending_new"),
    ("ORDER_CREATION_PASS", "order_creation_pass"),
    ("ORDER_CREATION_REJECT", "order_creation_reject"),
    ("ORDER_PENDING_CANCEL", "order_pending_cancel"),
    ("ORDER_CANCELLATION_PASS", "order_cancellation_pass"),
    ("ORDER_CANCELLATION_REJECT", "order_cancellation_reject"),
    ("ORDER_UNSOLICITED_UPDATE", "order_unsolicited_update"),
    ("TRADE", "trade"),
    ("ON_LINE_PROFILER_RESULT", "on_line_profiler_result"),
    ("DO_PERSIST", "do_persist"),
    ("STRATEGY_HOLD_SET", "strategy_hold_set"),
    ("STRATEGY_HOLD_CANCELLED", "strategy_hold_canceled"),
    ("PRE_STRATEGY_RUN", "pre_strategy_run"),
    ("POST_STRATEGY_RUN", "post_strategy_run"),
]


# ---------------------------------------------------------------------------------------
# Module

def test_module_names_in_definition_order():
    names = [n for n in vars(events) if not n.startswith("__")]
    assert names == ["Enum", "defaultdict", "Event", "EventBus", "EVENT", "parse_event"]
    assert events.Enum is enum.Enum


# ---------------------------------------------------------------------------------------
# EVENT

def test_event_members_in_order():
    assert [(m.name, m.value) for m in EVENT] == MEMBERS
    assert list(EVENT.__members__) == [name for name, _ in MEMBERS]


def test_event_is_a_plain_enumeration():
    assert EVENT.__bases__ == (enum.Enum,)
    assert not issubclass(EVENT, CustomEnum)
    assert EVENT.__module__ == "voxtrel.events"
    assert repr(EVENT.BAR) == "<EVENT.BAR: 'bar'>"
    assert str(EVENT.OPEN_AUCTION) == "EVENT.OPEN_AUCTION"
    assert "{}".format(EVENT.BAR) == "EVENT.BAR"
    assert EVENT("auction") is EVENT.OPEN_AUCTION
    assert EVENT.BAR != "bar"
    assert pickle.loads(pickle.dumps(EVENT.TRADE)) is EVENT.TRADE
    assert {EVENT.BAR: 1}[EVENT.BAR] == 1


@pytest.mark.parametrize("text, member", [
    ("bar", EVENT.BAR), ("Bar", EVENT.BAR), ("BAR", EVENT.BAR),
    ("open_auction", EVENT.OPEN_AUCTION), ("auction", None),
    ("strategy_hold_cancelled", EVENT.STRATEGY_HOLD_CANCELLED), ("strategy_hold_canceled", None),
    ("", None), ("post_settlement", EVENT.POST_SETTLEMENT), ("nope", None),
])
def test_parse_event(text, member):
    assert parse_event(text) is member


@pytest.mark.parametrize("value", [1, None, 2.5, ["bar"]])
def test_parse_event_needs_text(value):
    with pytest.raises(AttributeError, match="upper"):
        parse_event(value)


def test_parse_event_uses_the_module_enumeration(monkeypatch):
    class Other(enum.Enum):
        BAR = "x"
    monkeypatch.setattr(events, "EVENT", Other)
    assert parse_event("bar") is Other.BAR


# ---------------------------------------------------------------------------------------
# Event

def test_event_text_form_in_attribute_order():
    e = Event(EVENT.BAR, a=1, b=2)
    assert repr(e) == "a:1 b:2 event_type:EVENT.BAR"
    e.bar_dict = {"x": 1}
    assert repr(e) == "a:1 b:2 event_type:EVENT.BAR bar_dict:{'x': 1}"
    assert str(e) == repr(e)
    assert list(vars(e)) == ["a", "b", "event_type", "bar_dict"]


@pytest.mark.parametrize("make, text", [
    (lambda: Event(EVENT.PRE_BAR), "event_type:EVENT.PRE_BAR"),
    (lambda: Event(event_type=EVENT.TICK), "event_type:EVENT.TICK"),
    (lambda: Event(EVENT.POST_UNIVERSE_CHANGED, universe={"000001.XSHE"}),
     "universe:{'000001.XSHE'} event_type:EVENT.POST_UNIVERSE_CHANGED"),
    (lambda: Event("custom", x="a b"), "x:a b event_type:custom"),
])
def test_event_construction(make, text):
    assert repr(make()) == text


def test_event_payload_is_kept_unchanged():
    universe = {"000001.XSHE"}
    e = Event(EVENT.POST_UNIVERSE_CHANGED, universe=universe)
    assert e.universe is universe
    assert e.event_type is EVENT.POST_UNIVERSE_CHANGED


def test_event_owns_its_attribute_mapping():
    kwargs = {"a": 1}
    e = Event(EVENT.BAR, **kwargs)
    e.b = 2
    assert kwargs == {"a": 1}


def test_events_compare_by_identity():
    a, b = Event(EVENT.BAR, x=1), Event(EVENT.BAR, x=1)
    assert a != b and a == a


@pytest.mark.parametrize("call, message", [
    (lambda: Event(EVENT.BAR, event_type=EVENT.TICK), "multiple values for argument 'event_type'"),
    (lambda: Event(), "missing 1 required positional argument: 'event_type'"),
    (lambda: Event(EVENT.BAR, EVENT.TICK), "takes 2 positional arguments but 3 were given"),
])
def test_event_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_event_holding_itself_raises_recursion_error():
    e = Event(EVENT.BAR)
    e.me = e
    with pytest.raises(RecursionError):
        repr(e)


def test_event_value_whose_text_form_fails():
    class Bad(object):
        def __format__(self, spec):
            raise ValueError("no text")
    with pytest.raises(ValueError, match="no text"):
        repr(Event(EVENT.BAR, bad=Bad()))


def test_event_subclass_keeps_the_record_behaviour():
    class Mine(Event):
        @property
        def event_type(self):
            return EVENT.TICK

        @event_type.setter
        def event_type(self, value):
            pass

    bus = EventBus()
    seen = []
    bus.add_listener(EVENT.TICK, seen.append)
    m = Mine(EVENT.BAR, a=1)
    bus.publish_event(m)
    assert seen == [m]


# ---------------------------------------------------------------------------------------
# EventBus

@pytest.fixture
def bus():
    return EventBus()


def recorder(log, name, result=None):
    def listener(event):
        log.append(name)
        return result
    return listener


def test_new_bus_has_an_empty_default_mapping(bus):
    assert type(bus._listeners).__name__ == "defaultdict"
    assert bus._listeners.default_factory is list
    assert dict(bus._listeners) == {}
    assert list(vars(bus)) == ["_listeners"]


def test_publish_without_listeners_leaves_an_empty_entry(bus):
    assert bus.publish_event(Event(EVENT.TRADE)) is None
    assert dict(bus._listeners) == {EVENT.TRADE: []}


def test_prepend_and_add_order(bus):
    log = []
    assert bus.prepend_listener(EVENT.BAR, recorder(log, "a")) is None
    bus.prepend_listener(EVENT.BAR, recorder(log, "b"))
    assert bus.add_listener(EVENT.BAR, recorder(log, "c")) is None
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["b", "a", "c"]


@pytest.mark.parametrize("result", [True, 1, [0], {"a": 1}, "x", 0.5])
def test_true_result_ends_the_walk(bus, result):
    log = []
    bus.add_listener(EVENT.BAR, recorder(log, "a"))
    bus.add_listener(EVENT.BAR, recorder(log, "b", result))
    bus.add_listener(EVENT.BAR, recorder(log, "c"))
    assert bus.publish_event(Event(EVENT.BAR)) is None
    assert log == ["a", "b"]


@pytest.mark.parametrize("result", [None, False, 0, 0.0, [], {}, "", set()])
def test_false_result_lets_the_walk_go_on(bus, result):
    log = []
    bus.add_listener(EVENT.BAR, recorder(log, "a", result))
    bus.add_listener(EVENT.BAR, recorder(log, "b"))
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["a", "b"]


def test_listeners_receive_the_record_and_only_their_type(bus):
    got = []
    bus.add_listener(EVENT.BAR, got.append)
    bus.add_listener(EVENT.TICK, lambda e: got.append("tick"))
    e = Event(EVENT.BAR)
    bus.publish_event(e)
    assert got == [e]


def test_same_listener_twice_is_called_twice(bus):
    log = []
    listener = recorder(log, "a")
    bus.add_listener(EVENT.BAR, listener)
    bus.add_listener(EVENT.BAR, listener)
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["a", "a"]


def test_listener_added_during_the_walk_runs_in_it(bus):
    log = []

    def first(event):
        log.append("first")
        bus.add_listener(EVENT.BAR, recorder(log, "late"))

    bus.add_listener(EVENT.BAR, first)
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["first", "late"]


def test_listener_prepended_during_the_walk_meets_the_current_one_again(bus):
    log = []

    def first(event):
        log.append("first")
        if log.count("first") == 1:
            bus.prepend_listener(EVENT.BAR, recorder(log, "front"))

    bus.add_listener(EVENT.BAR, first)
    bus.add_listener(EVENT.BAR, recorder(log, "second"))
    bus.publish_event(Event(EVENT.BAR))
    # the list is now front, first, second and the walk is at position 1
    assert log == ["first", "first", "second"]


def test_raising_listener_ends_the_walk_and_stays_registered(bus):
    log = []
    error = KeyError("boom")

    def bad(event):
        log.append("bad")
        raise error

    bus.add_listener(EVENT.BAR, bad)
    bus.add_listener(EVENT.BAR, recorder(log, "after"))
    with pytest.raises(KeyError) as info:
        bus.publish_event(Event(EVENT.BAR))
    assert info.value is error
    assert log == ["bad"]
    with pytest.raises(KeyError):
        bus.publish_event(Event(EVENT.BAR))
    assert log == ["bad", "bad"]


def test_result_whose_truth_test_raises(bus):
    class Undecided(object):
        def __bool__(self):
            raise ValueError("undecided")

    log = []
    bus.add_listener(EVENT.BAR, lambda e: Undecided())
    bus.add_listener(EVENT.BAR, recorder(log, "after"))
    with pytest.raises(ValueError, match="undecided"):
        bus.publish_event(Event(EVENT.BAR))
    assert log == []


def test_record_without_event_type(bus):
    log = []
    bus.add_listener(EVENT.BAR, recorder(log, "a"))
    with pytest.raises(AttributeError, match="event_type"):
        bus.publish_event(object())
    assert log == []


def test_wrong_listener_fails_only_when_published(bus):
    bus.add_listener(EVENT.BAR, 42)
    with pytest.raises(TypeError, match="not callable"):
        bus.publish_event(Event(EVENT.BAR))


@pytest.mark.parametrize("call", [
    lambda b: b.publish_event(),
    lambda b: b.publish_event(Event(EVENT.BAR), 1),
    lambda b: b.add_listener(EVENT.BAR),
    lambda b: b.prepend_listener(EVENT.BAR, print, 1),
    lambda b: EventBus(1),
])
def test_bus_argument_errors(bus, call):
    with pytest.raises(TypeError):
        call(bus)


def test_any_hashable_key_and_any_record_with_event_type(bus):
    class Record(object):
        event_type = ("custom", 1)

    got = []
    bus.add_listener(("custom", 1), got.append)
    r = Record()
    bus.publish_event(r)
    assert got == [r]
    with pytest.raises(TypeError, match="unhashable"):
        bus.add_listener([1], print)


def test_nested_publication(bus):
    log = []

    def on_bar(event):
        log.append("bar")
        bus.publish_event(Event(EVENT.TICK))
        log.append("bar done")

    bus.add_listener(EVENT.BAR, on_bar)
    bus.add_listener(EVENT.TICK, recorder(log, "tick"))
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["bar", "tick", "bar done"]


@pytest.mark.parametrize("make_listener", [
    lambda bus, e: bus.publish_event,
    lambda bus, e: functools.partial(bus.publish_event),
])
def test_publication_cycle_without_python_frames_ends_in_recursion_error(bus, make_listener):
    e = Event(EVENT.TRADE)
    bus.add_listener(EVENT.TRADE, make_listener(bus, e))
    with pytest.raises(RecursionError):
        bus.publish_event(e)


def test_listeners_of_any_callable_kind(bus):
    got = []

    class Holder(object):
        def method(self, event):
            got.append("method")

        def __call__(self, event):
            got.append("call")

    bus.add_listener(EVENT.BAR, Holder().method)
    bus.add_listener(EVENT.BAR, Holder())
    bus.add_listener(EVENT.BAR, functools.partial(lambda tag, e: got.append(tag), "partial"))
    bus.add_listener(EVENT.BAR, got.append)
    e = Event(EVENT.BAR)
    bus.publish_event(e)
    assert got == ["method", "call", "partial", e]


def test_replaced_listener_mapping_is_used(bus):
    class Logged(dict):
        def __missing__(self, key):
            value = self[key] = ["missing"]
            return value

        def __getitem__(self, key):
            asked.append(key)
            return dict.__getitem__(self, key)

    asked = []
    bus._listeners = Logged()
    bus.add_listener(EVENT.BAR, print)
    assert bus._listeners[EVENT.BAR] == ["missing", print]
    del asked[:]
    with pytest.raises(TypeError):  # "missing" is not callable
        bus.publish_event(Event(EVENT.BAR))
    assert asked == [EVENT.BAR]


def test_listener_list_of_another_sequence_type(bus):
    log = []
    bus._listeners[EVENT.BAR] = (recorder(log, "a"), recorder(log, "b", True), recorder(log, "c"))
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["a", "b"]


def test_changed_member_hash_is_honoured(bus, monkeypatch):
    # The bus keys its lists by member; a member hash changed after registration makes the
    # member a new key, as for any mapping.
    log = []
    bus.add_listener(EVENT.BAR, recorder(log, "a"))
    # another low bit: the look-up starts at another slot of the one-key table and misses
    monkeypatch.setattr(EVENT, "__hash__", lambda self: hash(self._name_) + 1)
    bus.publish_event(Event(EVENT.BAR))
    assert log == []
    monkeypatch.undo()
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["a"]


def test_bus_subclass(bus):
    class Counting(EventBus):
        def __init__(self):
            super(Counting, self).__init__()
            self.count = 0

        def publish_event(self, event):
            self.count += 1
            return super(Counting, self).publish_event(event)

    b = Counting()
    log = []
    b.add_listener(EVENT.BAR, recorder(log, "a"))
    b.publish_event(Event(EVENT.BAR))
    assert (b.count, log) == (1, ["a"])


def test_no_leaks(leakcheck):
    bus = EventBus()
    bus.add_listener(EVENT.BAR, lambda e: None)
    bus.add_listener(EVENT.TICK, lambda e: 1 / 0)
    bar, tick = Event(EVENT.BAR, a=1), Event(EVENT.TICK)
    leakcheck(bus.publish_event, bar)
    leakcheck(bus.publish_event, tick)
    leakcheck(bus.publish_event, object())
    leakcheck(lambda: repr(Event(EVENT.BAR, a=[1], b="x")))
    leakcheck(lambda: Event(EVENT.BAR, event_type=1))
    leakcheck(parse_event, "bar")
    leakcheck(parse_event, "nope")
    leakcheck(parse_event, 1)
    leakcheck(lambda: EventBus().add_listener(EVENT.BAR, print))
