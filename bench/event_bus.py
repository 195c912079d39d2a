"""EventBus.publish_event against a plain-Python bus with the same semantics.

Each bus gets 1, 3 and 10 listeners (distinct plain Python functions returning None) on one
event type; every figure is the best of many interleaved rounds, in ns per publication, with
the driving loop's own cost taken off. The per-listener figures show what one more listener
call costs on each bus: that call is the floor no bus can go below.

Run: /usr/bin/python3 bench/event_bus.py
"""
import collections
import gc
import itertools
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from voxtrel.events import EVENT, Event, EventBus  # noqa: E402


class PyEventBus(object):
    """The plain-Python bus: list order, live list, stop at the first true result."""

    def __init__(self):
        self._listeners = collections.defaultdict(list)

    def add_listener(self, event, listener):
        self._listeners[event].append(listener)

    def prepend_listener(self, event, listener):
        self._listeners[event].insert(0, listener)

    def publish_event(self, event):
        for listener in self._listeners[event.event_type]:
            if listener(event):
                break


def make_listener():
    def listener(event):
        return None
    return listener


def drive(bus, event, n):
    for _ in itertools.repeat(None, n):
        bus.publish_event(event)


def empty_loop(bus, event, n):
    for _ in itertools.repeat(None, n):
        pass


def best(fn, bus, event, n):
    t0 = time.perf_counter_ns()
    fn(bus, event, n)
    return time.perf_counter_ns() - t0


def main(rounds=60, n=20000):
    counts = (0, 1, 3, 10)
    buses = {}
    for k in counts:
        for kind, cls in (("native", EventBus), ("python", PyEventBus)):
            bus = cls()
            for _ in range(k):
                bus.add_listener(EVENT.BAR, make_listener())
            buses[kind, k] = bus
    event = Event(EVENT.BAR)
    times = collections.defaultdict(lambda: float("inf"))
    gc.disable()
    try:
        for _ in range(rounds):
            times["loop"] = min(times["loop"], best(empty_loop, None, event, n))
            for key, bus in buses.items():
                times[key] = min(times[key], best(drive, bus, event, n))
    finally:
        gc.enable()
    loop = times["loop"]
    per = {key: (times[key] - loop) / n for key in buses}

    print("publish_event, ns per publication (best of %d rounds of %d)" % (rounds, n))
    print("%10s %10s %10s %8s" % ("listeners", "native", "python", "ratio"))
    for k in counts:
        c, p = per["native", k], per["python", k]
        print("%10d %10.1f %10.1f %7.2fx" % (k, c, p, p / c))
    print("cost of one more listener call (ns): native %.1f, python %.1f"
          % ((per["native", 10] - per["native", 0]) / 10, (per["python", 10] - per["python", 0]) / 10))
    for k in (1, 3, 10):
        c = per["native", k] - per["native", 0]
        print("  %2d listeners: listener calls are %.0f%% of the native publication" % (k, 100.0 * c / per["native", k]))


if __name__ == "__main__":
    main()
