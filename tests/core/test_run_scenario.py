"""A small run end to end: a scripted event source drives the executor against the stand-in
environment, a strategy handler reads its context and subscribes instruments, real-time
persistence saves the context and the watch list to files, and a second run restores them."""
import datetime

import pytest

from voxtrel.const import PERSIST_MODE
from voxtrel.core.executor import Executor
from voxtrel.core.user_scope import UserScope
from voxtrel.core.watch_list import WatchList
from voxtrel.events import EVENT, Event
from voxtrel.interface import AbstractEventSource
from voxtrel.model.instrument import Instrument
from voxtrel.utils.file_state_store import FileStateStore
from voxtrel.utils.state_keeper import StateKeeper

DAYS = [datetime.datetime(2017, 1, d) for d in (3, 4, 5)]


def instrument(order_book_id, de_listed_date="0000-00-00"):
    return Instrument({"order_book_id": order_book_id, "symbol": order_book_id, "type": "CS",
                       "listed_date": "2000-01-04", "de_listed_date": de_listed_date})


class Gateway(object):
    def __init__(self, *instruments):
        self._by_id = {i.order_book_id: i for i in instruments}

    def instruments(self, order_book_id):
        return self._by_id.get(order_book_id)


class TradingDays(AbstractEventSource):
    """Before trading, one bar, after trading and settlement for each day."""

    def events(self, start_date, end_date, frequency):
        for day in DAYS:
            for event_type, hour in ((EVENT.BEFORE_TRADING, 9), (EVENT.BAR, 15),
                                     (EVENT.AFTER_TRADING, 15), (EVENT.SETTLEMENT, 17)):
                dt = day.replace(hour=hour)
                yield Event(event_type, calendar_dt=dt, trading_dt=dt)


class BarMap(object):
    def __init__(self):
        self.moves = []

    def update_dt(self, dt):
        self.moves.append(dt)


def start_run(make_env, path):
    env = make_env()
    env.market_gateway = Gateway(instrument("000001.XSHE"), instrument("600000.XSHG"),
                                 instrument("000002.XSHE", de_listed_date="2017-01-04"))
    env.event_source = TradingDays()
    watch_list = WatchList()
    context = UserScope()
    keeper = StateKeeper(FileStateStore(str(path)), env.event_bus, PERSIST_MODE.REAL_TIME)
    keeper.register("context", context)
    keeper.register("universe", watch_list)
    return env, watch_list, context, keeper


def test_a_run_persists_and_a_second_run_restores(make_env, tmp_path):
    env, watch_list, context, keeper = start_run(make_env, tmp_path)
    seen = []

    def handle_bar(event):
        # the strategy runner's part: call the handler with the context
        seen.append((context.now, event.bar_dict))
        if not hasattr(context, "bars"):
            context.bars = 0
            watch_list.update(["000001.XSHE", "000002.XSHE"])
        context.bars += 1

    env.event_bus.add_listener(EVENT.BAR, handle_bar)
    bar_dict = BarMap()
    Executor(env).run(bar_dict)

    assert [now for now, _ in seen] == [d.replace(hour=15) for d in DAYS]
    assert all(payload is bar_dict for _, payload in seen)
    assert bar_dict.moves == [d.replace(hour=15) for d in DAYS]
    # settlement does not move the clocks: the last mover is the after-trading event
    assert env.calendar_dt == env.trading_dt == DAYS[-1].replace(hour=15)
    # 000002.XSHE left the universe after trading on its de-listing day
    assert watch_list.get() == {"000001.XSHE"}
    assert context.bars == 3
    assert repr(context) == "Context({bars = 3})"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["context", "universe"]
    assert (tmp_path / "universe").read_bytes() == b'["000001.XSHE"]'

    env2, watch_list2, context2, keeper2 = start_run(make_env, tmp_path)
    changes = []
    env2.event_bus.add_listener(EVENT.POST_UNIVERSE_CHANGED, lambda e: changes.append(set(e.universe)))
    keeper2.restore()
    assert context2.bars == 3
    assert watch_list2.get() == {"000001.XSHE"}
    assert changes == [{"000001.XSHE"}]


def test_a_failing_handler_ends_the_run_with_its_error(make_env, tmp_path):
    env, watch_list, context, keeper = start_run(make_env, tmp_path)

    def handle_bar(event):
        raise ZeroDivisionError("in the strategy")

    env.event_bus.add_listener(EVENT.BAR, handle_bar)
    with pytest.raises(ZeroDivisionError, match="in the strategy"):
        Executor(env).run(BarMap())
    # the state saved after the first before-trading phase is on disk
    assert (tmp_path / "universe").read_bytes() == b"[]"
    assert env.calendar_dt == DAYS[0].replace(hour=15)
