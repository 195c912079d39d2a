"""Executor.run against a plain-Python loop with the same semantics.

One run over a scripted event source of 100,000 events in the trading-day pattern (before
trading, one bar, after trading, settlement: 12 publications a day), with one do-nothing
listener on every event type and a bar map whose update_dt does nothing. Three set-ups, each
timed as the best of several interleaved runs:

  native            voxtrel.core.executor.Executor over voxtrel.events.EventBus
  python loop       the plain-Python loop over the same native bus (the loop alone compared)
  python            the plain-Python loop over a plain-Python bus (everything in Python)

Run: /usr/bin/python3 bench/executor.py
"""
import collections
import datetime
import gc
import os
import sys
import time
import types

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from voxtrel.core.executor import Executor  # noqa: E402
from voxtrel.environment import Environment  # noqa: E402
from voxtrel.events import EVENT, Event, EventBus  # noqa: E402

PRE_BEFORE_TRADING = Event(EVENT.PRE_BEFORE_TRADING)
POST_BEFORE_TRADING = Event(EVENT.POST_BEFORE_TRADING)
PRE_BAR = Event(EVENT.PRE_BAR)
POST_BAR = Event(EVENT.POST_BAR)
PRE_TICK = Event(EVENT.PRE_TICK)
POST_TICK = Event(EVENT.POST_TICK)
PRE_AFTER_TRADING = Event(EVENT.PRE_AFTER_TRADING)
POST_AFTER_TRADING = Event(EVENT.POST_AFTER_TRADING)
PRE_SETTLEMENT = Event(EVENT.PRE_SETTLEMENT)
POST_SETTLEMENT = Event(EVENT.POST_SETTLEMENT)
PRE_OPEN_AUCTION = Event(EVENT.PRE_OPEN_AUCTION)
POST_OPEN_AUCTION = Event(EVENT.POST_OPEN_AUCTION)


class PyExecutor(object):
    """The plain-Python loop."""

    def __init__(self, env):
        self._env = env

    KNOWN_EVENTS = {
        EVENT.SPLIT_AND_DIVIDEND, EVENT.TICK, EVENT.BAR, EVENT.BEFORE_TRADING,
        EVENT.AFTER_TRADING, EVENT.POST_SETTLEMENT, EVENT.OPEN_AUCTION,
    }

    def run(self, bar_dict):
        PRE_BAR.bar_dict = bar_dict
        POST_BAR.bar_dict = bar_dict
        env = self._env
        start = env.config.base.start_date
        end = env.config.base.end_date
        frequency = env.config.base.frequency
        event_bus = env.event_bus
        for event in env.event_source.events(start, end, frequency):
            if event.event_type in self.KNOWN_EVENTS:
                env.calendar_dt = event.calendar_dt
                env.trading_dt = event.trading_dt
            if event.event_type == EVENT.TICK:
                event_bus.publish_event(PRE_TICK)
                event_bus.publish_event(event)
                event_bus.publish_event(POST_TICK)
            elif event.event_type == EVENT.BAR:
                bar_dict.update_dt(event.calendar_dt)
                event_bus.publish_event(PRE_BAR)
                event.bar_dict = bar_dict
                event_bus.publish_event(event)
                event_bus.publish_event(POST_BAR)
            elif event.event_type == EVENT.OPEN_AUCTION:
                bar_dict.update_dt(event.calendar_dt)
                event_bus.publish_event(PRE_OPEN_AUCTION)
                event.bar_dict = bar_dict
                event_bus.publish_event(event)
                event_bus.publish_event(POST_OPEN_AUCTION)
            elif event.event_type == EVENT.BEFORE_TRADING:
                event_bus.publish_event(PRE_BEFORE_TRADING)
                event_bus.publish_event(event)
                event_bus.publish_event(POST_BEFORE_TRADING)
            elif event.event_type == EVENT.AFTER_TRADING:
                event_bus.publish_event(PRE_AFTER_TRADING)
                event_bus.publish_event(event)
                event_bus.publish_event(POST_AFTER_TRADING)
            elif event.event_type == EVENT.SETTLEMENT:
                event_bus.publish_event(PRE_SETTLEMENT)
                event_bus.publish_event(event)
                event_bus.publish_event(POST_SETTLEMENT)
            else:
                event_bus.publish_event(event)


class PyEventBus(object):
    def __init__(self):
        self._listeners = collections.defaultdict(list)

    def add_listener(self, event, listener):
        self._listeners[event].append(listener)

    def publish_event(self, event):
        for listener in self._listeners[event.event_type]:
            if listener(event):
                break


class ScriptedSource(object):
    def __init__(self, events):
        self._events = events

    def events(self, start_date, end_date, frequency):
        return self._events


class BarMap(object):
    def update_dt(self, dt):
        pass


def script(n_events):
    day = datetime.datetime(2000, 1, 3)
    events = []
    while len(events) < n_events:
        for kind, hour, minute in ((EVENT.BEFORE_TRADING, 9, 0), (EVENT.BAR, 15, 0),
                                   (EVENT.AFTER_TRADING, 15, 30), (EVENT.SETTLEMENT, 17, 0)):
            dt = day.replace(hour=hour, minute=minute)
            events.append(Event(kind, calendar_dt=dt, trading_dt=dt))
        day += datetime.timedelta(days=1)
    return events[:n_events]


def listener(event):
    return None


def make_env(events, bus):
    base = types.SimpleNamespace(start_date=datetime.date(2000, 1, 3), end_date=datetime.date(2099, 1, 1),
                                 frequency="1d")
    env = Environment(types.SimpleNamespace(base=base), event_bus=bus)
    for event_type in EVENT:
        bus.add_listener(event_type, listener)
    env.set_event_source(ScriptedSource(events))
    return env


def timed(executor, bar_map):
    t0 = time.perf_counter()
    executor.run(bar_map)
    return time.perf_counter() - t0


def main(n_events=100000, rounds=15):
    events = script(n_events)
    setups = {
        "native": Executor(make_env(events, EventBus())),
        "python loop": PyExecutor(make_env(events, EventBus())),
        "python": PyExecutor(make_env(events, PyEventBus())),
    }
    bar_map = BarMap()
    best = dict.fromkeys(setups, float("inf"))
    gc.disable()
    try:
        for _ in range(rounds):
            for name, executor in setups.items():
                best[name] = min(best[name], timed(executor, bar_map))
    finally:
        gc.enable()
        Environment.reset_instance()
    print("one run over %d events (12 publications per 4 events), best of %d" % (n_events, rounds))
    for name, t in best.items():
        print("%12s %8.1f ms  %6.0f ns/event" % (name, t * 1e3, t / n_events * 1e9))
    print("native vs python:      %.2fx" % (best["python"] / best["native"]))
    print("native vs python loop: %.2fx (same native bus)" % (best["python loop"] / best["native"]))


if __name__ == "__main__":
    main()
