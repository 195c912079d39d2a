"""The executor's main loop, driven by a scripted event source over the stand-in environment."""
import datetime

import pytest

from voxtrel.core import executor as executor_module
from voxtrel.core.executor import Executor
from voxtrel.events import EVENT, Event
from voxtrel.interface import AbstractEventSource

COMPANIONS = [
    "PRE_BEFORE_TRADING", "POST_BEFORE_TRADING", "PRE_BAR", "POST_BAR", "PRE_TICK", "POST_TICK",
    "PRE_AFTER_TRADING", "POST_AFTER_TRADING", "PRE_SETTLEMENT", "POST_SETTLEMENT",
    "PRE_OPEN_AUCTION", "POST_OPEN_AUCTION",
]
CLOCK_MOVING = {EVENT.SPLIT_AND_DIVIDEND, EVENT.TICK, EVENT.BAR, EVENT.BEFORE_TRADING,
                EVENT.AFTER_TRADING, EVENT.POST_SETTLEMENT, EVENT.OPEN_AUCTION}


def at(hour, minute=0, day=4):
    return datetime.datetime(2017, 1, day, hour, minute)


def ev(event_type, hour=None, minute=0, trading=None, **payload):
    if hour is not None:
        payload["calendar_dt"] = at(hour, minute)
        payload["trading_dt"] = trading if trading is not None else at(hour, minute)
    return Event(event_type, **payload)


class ScriptedSource(AbstractEventSource):
    """Yields the scripted events; shape: "list", "tuple" or "generator"."""

    def __init__(self, events, shape="generator"):
        self.script = list(events)
        self.shape = shape
        self.calls = []
        self.yielded = 0

    def events(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.shape == "list":
            return list(self.script)
        if self.shape == "tuple":
            return tuple(self.script)
        return self._generate()

    def _generate(self):
        for e in self.script:
            self.yielded += 1
            yield e


class BarMap(object):
    def __init__(self):
        self.dt = None
        self.updates = []

    def update_dt(self, dt):
        self.dt = dt
        self.updates.append(dt)
        return "ignored"


class Seen(object):
    """What a listener saw at one publication."""

    def __init__(self, env, event, bar_map):
        self.record = event
        self.type = event.event_type
        self.calendar_dt = env.calendar_dt
        self.trading_dt = env.trading_dt
        self.has_bar_dict = "bar_dict" in vars(event)
        self.bar_dict = vars(event).get("bar_dict")
        self.bar_map_dt = bar_map.dt


@pytest.fixture
def bar_map():
    return BarMap()


@pytest.fixture
def seen(env, bar_map):
    log = []
    for event_type in EVENT:
        env.event_bus.add_listener(event_type, lambda e: log.append(Seen(env, e, bar_map)))
    return log


def run(env, bar_map, events, shape="generator"):
    env.event_source = ScriptedSource(events, shape)
    result = Executor(env).run(bar_map)
    assert result is None
    return env.event_source


# ---------------------------------------------------------------------------------------
# Module and class

def test_module_names_in_order():
    names = [n for n in vars(executor_module) if not n.startswith("__")]
    assert names == ["EVENT", "Event"] + COMPANIONS + ["Executor"]


@pytest.mark.parametrize("name", COMPANIONS)
def test_companion_records(name):
    record = getattr(executor_module, name)
    assert isinstance(record, Event)
    assert record.event_type is EVENT[name]
    assert set(vars(record)) <= {"event_type", "bar_dict"}


def test_executor_class():
    assert Executor.__bases__ == (object,)
    assert [n for n in vars(Executor) if not n.startswith("__")] == ["KNOWN_EVENTS", "run"]
    assert list(vars(Executor)).index("__init__") < list(vars(Executor)).index("KNOWN_EVENTS")
    assert Executor.KNOWN_EVENTS == CLOCK_MOVING
    assert isinstance(Executor.KNOWN_EVENTS, set)


def test_constructor_stores_the_environment_only():
    marker = object()
    executor = Executor(marker)
    assert vars(executor) == {"_env": marker}


@pytest.mark.parametrize("call", [
    lambda: Executor(),
    lambda: Executor(1, 2),
    lambda: Executor(None).run(),
    lambda: Executor(None).run(1, 2),
])
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


# ---------------------------------------------------------------------------------------
# The trading-day pattern

@pytest.mark.parametrize("shape", ["generator", "list", "tuple"])
def test_trading_day(env, bar_map, seen, shape):
    before, bar, after, settlement = (
        ev(EVENT.BEFORE_TRADING, 9), ev(EVENT.BAR, 15), ev(EVENT.AFTER_TRADING, 15, 30),
        ev(EVENT.SETTLEMENT, 17))
    source = run(env, bar_map, [before, bar, after, settlement], shape)

    m = executor_module
    assert [s.record for s in seen] == [
        m.PRE_BEFORE_TRADING, before, m.POST_BEFORE_TRADING,
        m.PRE_BAR, bar, m.POST_BAR,
        m.PRE_AFTER_TRADING, after, m.POST_AFTER_TRADING,
        m.PRE_SETTLEMENT, settlement, m.POST_SETTLEMENT,
    ]
    assert [s.calendar_dt for s in seen] == [at(9)] * 3 + [at(15)] * 3 + [at(15, 30)] * 6
    assert [s.trading_dt for s in seen] == [s.calendar_dt for s in seen]
    assert bar_map.updates == [at(15)]
    assert source.calls == [((env.config.base.start_date, env.config.base.end_date, "1d"), {})]
    assert (env.calendar_dt, env.trading_dt) == (at(15, 30), at(15, 30))


def test_bar_payloads(env, bar_map, seen):
    bar = ev(EVENT.BAR, 10)
    run(env, bar_map, [bar])
    pre, own, post = seen
    # PRE_BAR: clocks and bar map already moved, the bar event has no bar map yet
    assert (pre.calendar_dt, pre.bar_map_dt) == (at(10), at(10))
    assert pre.bar_dict is bar_map and post.bar_dict is bar_map
    assert own.has_bar_dict and own.bar_dict is bar_map
    assert "bar_dict" not in vars(Event(EVENT.BAR))
    assert list(vars(bar))[-1] == "bar_dict"


def test_bar_event_has_no_bar_map_before_its_pre_companion_ran(env, bar_map):
    bar = ev(EVENT.BAR, 10)
    observed = []
    env.event_bus.add_listener(EVENT.PRE_BAR, lambda e: observed.append("bar_dict" in vars(bar)))
    run(env, bar_map, [bar])
    assert observed == [False]


def test_open_auction(env, bar_map, seen):
    auction = ev(EVENT.OPEN_AUCTION, 9, 25)
    run(env, bar_map, [auction])
    assert [s.type for s in seen] == [EVENT.PRE_OPEN_AUCTION, EVENT.OPEN_AUCTION, EVENT.POST_OPEN_AUCTION]
    pre, own, post = seen
    assert pre.bar_map_dt == at(9, 25) and pre.calendar_dt == at(9, 25)
    assert not pre.has_bar_dict and not post.has_bar_dict
    assert own.bar_dict is bar_map
    assert bar_map.updates == [at(9, 25)]


def test_tick(env, bar_map, seen):
    tick = ev(EVENT.TICK, 9, 31)
    run(env, bar_map, [tick])
    assert [s.record for s in seen] == [executor_module.PRE_TICK, tick, executor_module.POST_TICK]
    assert seen[0].calendar_dt == at(9, 31)
    assert bar_map.updates == [] and not seen[1].has_bar_dict


@pytest.mark.parametrize("event_type, moves", [
    (EVENT.SPLIT_AND_DIVIDEND, True),
    (EVENT.POST_SETTLEMENT, True),
    (EVENT.TRADE, False),
    (EVENT.ORDER_CREATION_PASS, False),
    (EVENT.DO_PERSIST, False),
    (EVENT.POST_UNIVERSE_CHANGED, False),
])
def test_events_published_alone(env, bar_map, seen, event_type, moves):
    first = ev(EVENT.BEFORE_TRADING, 9)
    alone = ev(event_type, 11, trading=at(21, day=3))
    run(env, bar_map, [first, alone])
    assert [s.record for s in seen[3:]] == [alone]
    expected = (at(11), at(21, day=3)) if moves else (at(9), at(9))
    assert (seen[3].calendar_dt, seen[3].trading_dt) == expected
    assert (env.calendar_dt, env.trading_dt) == expected


def test_settlement_does_not_move_the_clocks(env, bar_map, seen):
    run(env, bar_map, [ev(EVENT.AFTER_TRADING, 15), ev(EVENT.SETTLEMENT, 18)])
    assert {s.calendar_dt for s in seen} == {at(15)}
    assert env.calendar_dt == at(15)


def test_events_without_clocks_need_none(env, bar_map, seen):
    trade = Event(EVENT.TRADE, order="o")
    settlement = Event(EVENT.SETTLEMENT)
    start = env.calendar_dt
    run(env, bar_map, [trade, settlement])
    assert [s.type for s in seen] == [EVENT.TRADE, EVENT.PRE_SETTLEMENT, EVENT.SETTLEMENT, EVENT.POST_SETTLEMENT]
    assert env.calendar_dt == start


def test_night_trading_clocks_differ(env, bar_map, seen):
    bar = ev(EVENT.BAR, 21, trading=at(21, day=5))
    run(env, bar_map, [bar])
    assert (env.calendar_dt, env.trading_dt) == (at(21), at(21, day=5))
    assert bar_map.updates == [at(21)]


def test_true_result_stops_only_that_publication(env, bar_map, seen):
    env.event_bus.prepend_listener(EVENT.PRE_TICK, lambda e: True)
    tick = ev(EVENT.TICK, 10)
    run(env, bar_map, [tick])
    assert [s.record for s in seen] == [tick, executor_module.POST_TICK]


def test_empty_source(env, bar_map, seen, make_config):
    start = (env.calendar_dt, env.trading_dt)
    source = run(env, bar_map, [])
    assert seen == []
    assert source.calls == [((env.config.base.start_date, env.config.base.end_date, "1d"), {})]
    assert executor_module.PRE_BAR.bar_dict is bar_map
    assert executor_module.POST_BAR.bar_dict is bar_map
    assert (env.calendar_dt, env.trading_dt) == start


def test_companions_are_shared_across_runs(env, seen):
    first, second = BarMap(), BarMap()
    run(env, first, [ev(EVENT.BAR, 10)])
    run(env, second, [ev(EVENT.BAR, 11)])
    pre_bars = [s for s in seen if s.type is EVENT.PRE_BAR]
    assert pre_bars[0].record is pre_bars[1].record is executor_module.PRE_BAR
    assert pre_bars[0].bar_dict is first and pre_bars[1].bar_dict is second
    assert executor_module.PRE_BAR.bar_dict is second


def test_run_again_calls_the_source_again(env, bar_map, seen):
    source = run(env, bar_map, [ev(EVENT.BAR, 10)])
    Executor(env).run(bar_map)
    assert len(source.calls) == 2 and len(seen) == 6


# ---------------------------------------------------------------------------------------
# What the loop reads, and when

def test_bus_is_read_once_per_run(env, bar_map, make_env):
    from voxtrel.events import EventBus
    first_bus = env.event_bus
    log = []

    def swap(event):
        log.append(event.event_type)
        env.event_bus = EventBus()

    for t in EVENT:
        first_bus.add_listener(t, swap)
    run(env, bar_map, [ev(EVENT.BEFORE_TRADING, 9), ev(EVENT.BAR, 10)])
    assert len(log) == 6


def bus_kinds():
    from voxtrel.events import EventBus

    class Counting(EventBus):
        def publish_event(self, event):
            published.append(event.event_type)
            return EventBus.publish_event(self, event)

    def own_attribute():
        bus = EventBus()
        bus.publish_event = lambda event: published.append(event.event_type)
        return bus

    class Duck(object):
        def publish_event(self, event):
            published.append(event.event_type)

    published = []
    return published, [Counting, own_attribute, Duck]


@pytest.mark.parametrize("index", range(3))
def test_publish_event_is_looked_up_on_the_bus(env, bar_map, index):
    published, kinds = bus_kinds()
    env.event_bus = kinds[index]()
    run(env, bar_map, [ev(EVENT.BAR, 10)])
    assert published == [EVENT.PRE_BAR, EVENT.BAR, EVENT.POST_BAR]


def test_patched_bus_class_is_honoured(env, bar_map, monkeypatch):
    from voxtrel.events import EventBus
    published = []
    monkeypatch.setattr(EventBus, "publish_event", lambda self, event: published.append(event.event_type))
    run(env, bar_map, [ev(EVENT.TICK, 10)])
    assert published == [EVENT.PRE_TICK, EVENT.TICK, EVENT.POST_TICK]


def test_config_is_read_through_the_environment(env, bar_map, make_config):
    reads = []

    class Base(object):
        def __getattr__(self, name):
            reads.append(name)
            return getattr(make_config().base, name)

    env.config.base = Base()
    run(env, bar_map, [])
    assert reads == ["start_date", "end_date", "frequency"]


def test_known_events_is_read_at_every_event(env, bar_map, seen):
    executor = Executor(env)
    env.event_source = ScriptedSource([ev(EVENT.BEFORE_TRADING, 9), ev(EVENT.BAR, 10)])

    def drop_bar(event):
        executor.KNOWN_EVENTS = {EVENT.BEFORE_TRADING}

    env.event_bus.add_listener(EVENT.POST_BEFORE_TRADING, drop_bar)
    executor.run(bar_map)
    assert env.calendar_dt == at(9)


def test_event_types_compare_by_equality(env, bar_map, seen):
    class LikeBar(object):
        # equal to BAR but not a member of the clock set (another hash)
        def __eq__(self, other):
            return other is EVENT.BAR

        def __hash__(self):
            return 1

    bar = Event(LikeBar(), calendar_dt=at(10))
    env.event_bus.add_listener(bar.event_type, lambda e: seen.append(Seen(env, e, bar_map)))
    start = env.calendar_dt
    run(env, bar_map, [bar])
    assert [s.record for s in seen] == [executor_module.PRE_BAR, bar, executor_module.POST_BAR]
    assert seen[1].bar_dict is bar_map
    assert bar_map.updates == [at(10)] and env.calendar_dt == start


def test_equality_defined_on_the_enumeration_is_honoured(env, bar_map, seen, monkeypatch):
    # with an __eq__ of its own, members no longer compare by identity alone
    def eq(self, other):
        return self is other or (self is EVENT.BEFORE_TRADING and other is EVENT.TICK)

    monkeypatch.setattr(EVENT, "__eq__", eq)
    monkeypatch.setattr(EVENT, "__hash__", lambda self: hash(self._name_))
    before = ev(EVENT.BEFORE_TRADING, 9)
    run(env, bar_map, [before])
    assert [s.record for s in seen] == [executor_module.PRE_TICK, before, executor_module.POST_TICK]
    assert env.calendar_dt == at(9)


def test_text_event_type_is_published_alone(env, bar_map, seen):
    record = Event("bar", calendar_dt=at(10), trading_dt=at(10))
    env.event_bus.add_listener("bar", lambda e: seen.append("text"))
    start = env.calendar_dt
    run(env, bar_map, [record])
    assert seen == ["text"] and env.calendar_dt == start


# ---------------------------------------------------------------------------------------
# Failures

def test_listener_failure_stops_the_run(env, bar_map, seen):
    error = RuntimeError("handler failed")

    def fail(event):
        raise error

    env.event_bus.add_listener(EVENT.BAR, fail)
    source = ScriptedSource([ev(EVENT.BEFORE_TRADING, 9), ev(EVENT.BAR, 10), ev(EVENT.AFTER_TRADING, 15)])
    env.event_source = source
    with pytest.raises(RuntimeError) as info:
        Executor(env).run(bar_map)
    assert info.value is error
    assert [s.type for s in seen][-2:] == [EVENT.PRE_BAR, EVENT.BAR]
    assert source.yielded == 2
    assert env.calendar_dt == at(10) and bar_map.dt == at(10)


@pytest.mark.parametrize("record, missing", [
    (Event(EVENT.BAR), "calendar_dt"),
    (Event(EVENT.TICK, calendar_dt=at(10)), "trading_dt"),
    (Event(EVENT.OPEN_AUCTION), "calendar_dt"),
    (object(), "event_type"),
])
def test_events_missing_attributes(env, bar_map, seen, record, missing):
    with pytest.raises(AttributeError, match=missing):
        run(env, bar_map, [record])
    assert [s.type for s in seen] == []


def test_partial_clock_move_stays(env, bar_map):
    with pytest.raises(AttributeError, match="trading_dt"):
        run(env, bar_map, [Event(EVENT.TICK, calendar_dt=at(10))])
    assert env.calendar_dt == at(10)


@pytest.mark.parametrize("break_env, error", [
    (lambda env: setattr(env, "event_source", None), AttributeError),
    (lambda env: delattr(env, "event_bus"), AttributeError),
    (lambda env: setattr(env, "config", None), AttributeError),
])
def test_incomplete_environment(env, bar_map, break_env, error):
    env.event_source = ScriptedSource([])
    break_env(env)
    with pytest.raises(error):
        Executor(env).run(bar_map)


def test_source_errors(env, bar_map, seen):
    class Failing(object):
        def events(self, start, end, frequency):
            yield ev(EVENT.BEFORE_TRADING, 9)
            raise ValueError("source broke")

    env.event_source = Failing()
    with pytest.raises(ValueError, match="source broke"):
        Executor(env).run(bar_map)
    assert len(seen) == 3

    env.event_source = type("NotIterable", (), {"events": lambda self, *a: 5})()
    with pytest.raises(TypeError, match="not iterable"):
        Executor(env).run(bar_map)


def test_bar_map_without_update_dt(env, seen):
    with pytest.raises(AttributeError, match="update_dt"):
        run(env, object(), [ev(EVENT.BEFORE_TRADING, 9), ev(EVENT.BAR, 10)])
    assert len(seen) == 3


class Replay(object):
    def __init__(self, script, generate):
        self.script, self.generate = script, generate

    def events(self, start_date, end_date, frequency):
        return (e for e in self.script) if self.generate else self.script


def test_no_leaks(env, leakcheck):
    class Quiet(object):
        def update_dt(self, dt):
            pass

    env.event_bus.add_listener(EVENT.BAR, lambda e: None)
    script = [ev(EVENT.BEFORE_TRADING, 9), ev(EVENT.BAR, 10), ev(EVENT.AFTER_TRADING, 15),
              ev(EVENT.SETTLEMENT, 17), ev(EVENT.TRADE), ev(EVENT.TICK, 11), ev(EVENT.OPEN_AUCTION, 9)]
    executor = Executor(env)
    for generate in (True, False):
        env.event_source = Replay(script, generate)
        leakcheck(executor.run, Quiet(), repeat=300, warmup=30)
    env.event_source = Replay([Event(EVENT.BAR)], False)
    leakcheck(executor.run, Quiet(), repeat=300, warmup=30)
