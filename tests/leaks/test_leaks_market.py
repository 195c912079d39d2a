"""No reference or memory is left behind by the market data modules (bars and the bar map, ticks,
snapshots): each entry point that allocates per call runs many times, its error paths included.
The futures tables are built at load and only read afterwards. Each case first checks that it
ends the way it is meant to, so that an error case really runs its error path."""
import datetime
import gc
import os
import sys

import numpy as np
import pytest

from voxtrel.const import EXECUTION_PHASE, RUN_TYPE
from voxtrel.environment import Environment
from voxtrel.execution_context import ExecutionContext
from voxtrel.model import bar as bar_module
from voxtrel.data.listing_lookup import ListingLookup
from voxtrel.model.bar import NANDict, BarMap, BarObject
from voxtrel.model.snapshot import SnapshotObject
from voxtrel.model.tick import Tick

from leak_cases import CASE_FIELDS, case, check

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "market"))
from market_fakes import FakeGateway, daily_bars, make_config  # noqa: E402

D = datetime.datetime


class Dropped(list):
    """A call record that keeps nothing: kept calls would look like leaks."""

    def append(self, item):
        pass


class Quiet:
    def _drop(self, *args, **kwargs):
        pass

    debug = info = warn = warning = error = exception = _drop


class Gateway(FakeGateway):
    def __init__(self):
        super().__init__()
        self.calls = Dropped()


GATEWAY = Gateway()
GATEWAY.bars["000001.XSHE"] = daily_bars()[0]
GATEWAY.bars["000300.XSHG"] = {"close": 3600.0}
GATEWAY.bars["600000.XSHG"] = RuntimeError
STOCK = GATEWAY.instrument("000001.XSHE")
IF = GATEWAY.instrument("IF1601")
RB = GATEWAY.instrument("RB1605")
T = D(2016, 1, 4, 15)


@pytest.fixture(autouse=True)
def env(monkeypatch):
    monkeypatch.setattr(bar_module, "system_log", Quiet())
    previous = Environment._env
    phases = list(ExecutionContext._stack)
    environment = Environment(make_config(run_type=RUN_TYPE.PAPER_TRADING))
    environment.calendar_dt = environment.trading_dt = T
    environment.market_gateway = GATEWAY
    environment.update_universe(["000001.XSHE", "000300.XSHG"])
    yield environment
    Environment._env = previous
    ExecutionContext._stack[:] = phases


# ---------------------------------------------------------------------------
# bars

RECORD = daily_bars()[0]
WRITEABLE = daily_bars(writeable=True)[0]
NP_RECORD = daily_bars().view(np.recarray)[0]
VIEW = daily_bars()[["close", "open"]][0]
DICT_BAR = BarObject(STOCK, {"close": 10.0, "volume": 5, "datetime": 20160104150000, "limit_up": 0})
RECORD_BAR = BarObject(STOCK, RECORD)
NAN_BAR = BarObject(STOCK, None, T)
IF_BAR = BarObject(IF, {"close": 3620.0})
RB_BAR = BarObject(RB, {"close": 3000.0})


def read(name, b):
    return lambda: getattr(b, name)


def fetch(name, data):
    """A property whose value is fetched from the facade, on a new bar each time."""
    return lambda: getattr(BarObject(STOCK, data), name)


def basis(instrument):
    return lambda: BarObject(instrument, {"close": 3620.0}).basis_spread


def without_history():
    GATEWAY.history = None
    try:
        return RECORD_BAR.mavg(5), RECORD_BAR.vwap(5)
    finally:
        GATEWAY.history = daily_bars()


def before_trading():
    with ExecutionContext(EXECUTION_PHASE.BEFORE_TRADING):
        return RECORD_BAR.mavg(3, "day")


BARS = [
    case(BarObject, STOCK, RECORD, id="new-record"),
    case(BarObject, STOCK, None, T, id="new-nan"),
    case(BarObject, instrument=STOCK, data={}, dt=T, id="new-keywords"),
    case(BarObject, STOCK, raises=TypeError, id="new-missing"),
    case(repr, RECORD_BAR, id="repr-record"),
    case(repr, DICT_BAR, id="repr-dict"),
    case(repr, NAN_BAR, id="repr-nan"),
    case(repr, BarObject(STOCK, None), raises=ValueError, id="repr-nan-without-time"),
    case(RECORD_BAR.__getitem__, "_data", id="getitem"),
    case(RECORD_BAR.__getitem__, "close", raises=KeyError, id="getitem-missing"),
    case(read("_bar_status", RECORD_BAR), id="status"),
    case(read("_bar_status", DICT_BAR), id="status-no-limit"),
    case(read("suspended", RECORD_BAR), id="suspended"),
    case(read("suspended", NAN_BAR), id="suspended-nan"),
    case(read("datetime", RECORD_BAR), id="datetime"),
    case(read("limit_down", DICT_BAR), id="limit-missing"),
    case(read("is_trading", RECORD_BAR), id="is-trading"),
    case(fetch("prev_close", RECORD), id="prev-close-fetched"),
    case(fetch("prev_settlement", {}), id="prev-settlement-fetched"),
    case(basis(IF), id="basis-spread-index"),
    case(basis(RB), id="basis-spread-commodity"),
    case(basis(STOCK), raises=KeyError, id="basis-spread-reraised"),
    case(RECORD_BAR.mavg, 5, id="mavg"),
    case(RECORD_BAR.vwap, 5, "minute", id="vwap"),
    case(before_trading, id="mavg-before-trading"),
    case(without_history, id="averages-without-history"),
    case(RECORD_BAR.mavg, raises=TypeError, id="mavg-missing"),
]


@pytest.mark.parametrize(CASE_FIELDS, BARS)
def test_bars(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


@pytest.mark.parametrize("data", [RECORD, WRITEABLE, NP_RECORD, VIEW, {"close": 1.0, "open": 2}, NANDict],
                         ids=["record", "writeable", "np-record", "view", "dict", "nan"])
@pytest.mark.parametrize("name", ["close", "open", "last", "isnan", "limit_up"])
def test_bar_fields(leakcheck, data, name):
    check(leakcheck, read(name, BarObject(STOCK, data)), (), {}, None, {})


@pytest.mark.parametrize("name, data, raises", [
    ("settlement", {}, KeyError),
    ("settlement", RECORD, ValueError),
    ("isnan", {}, KeyError),
    ("isnan", VIEW[["open"]], ValueError),
    ("isnan", {"close": None}, TypeError),
], ids=["dict", "record", "isnan-dict", "isnan-record", "isnan-not-a-number"])
def test_bar_field_errors(leakcheck, name, data, raises):
    check(leakcheck, read(name, BarObject(STOCK, data)), (), {}, raises, {})


def test_bar_record_types_in_turn(leakcheck):
    """More record types than the layout table holds: replaced entries are released."""
    rows = [np.zeros(1, dtype=[("pad%d" % i, "<f8") for i in range(k)] + [("close", "<f8")])[0] for k in range(12)]
    bars = [BarObject(STOCK, r) for r in rows]
    check(leakcheck, lambda: [b.close for b in bars], (), {}, None, {"repeat": 300})


# ---------------------------------------------------------------------------
# the bar map

def fresh_map():
    m = BarMap(GATEWAY, "1d")
    m.update_dt(T)
    return m


MAP = fresh_map()
MAP["000001.XSHE"]


class SubMap(BarMap):
    pass


class LookupFacade(ListingLookup):
    """instruments() of our own lookup on a class with a __getattr__, as the engine's facade."""

    def __init__(self):
        super().__init__([STOCK])

    def __getattr__(self, name):
        return getattr(GATEWAY, name)


LOOKUP_MAP = BarMap(LookupFacade(), "1d")
LOOKUP_MAP.update_dt(T)
SHADOWED = LookupFacade()
SHADOWED.instruments = GATEWAY.instruments
SHADOWED_MAP = BarMap(SHADOWED, "1d")
SHADOWED_MAP.update_dt(T)


def cycle():
    m = SubMap(GATEWAY, "1d")
    m.me = m
    m["000001.XSHE"]
    del m
    gc.collect()


def walk(method):
    return lambda: list(getattr(fresh_map(), method)())


def failed_walk():
    GATEWAY.bars["000300.XSHG"] = RuntimeError
    try:
        list(fresh_map().values())
    finally:
        GATEWAY.bars["000300.XSHG"] = {"close": 3600.0}


MAPS = [
    case(BarMap, GATEWAY, "1d", id="new"),
    case(BarMap, market_gateway=GATEWAY, frequency="1m", id="new-keywords"),
    case(BarMap, GATEWAY, raises=TypeError, id="new-missing"),
    case(SubMap, GATEWAY, "1d", id="new-subclass"),
    case(cycle, options={"repeat": 300}, id="subclass-cycle"),
    case(MAP.__getitem__, "000001.XSHE", id="getitem-cached"),
    case(MAP.__getitem__, "平安银行", id="getitem-symbol"),
    case(LOOKUP_MAP.__getitem__, "平安银行", id="getitem-lookup-facade"),
    case(LOOKUP_MAP.__getitem__, "NOPE", raises=ValueError, id="getitem-lookup-facade-unknown"),
    case(SHADOWED_MAP.__getitem__, "000001.XSHE", id="getitem-shadowed-facade"),
    case(lambda: fresh_map()["000001.XSHE"], id="getitem-fetched"),
    case(MAP.__getitem__, "沪深300", id="getitem-fetched-dict"),
    case(MAP.__getitem__, "IF1601", id="getitem-no-bar"),
    case(MAP.__getitem__, 123, raises=ValueError, id="getitem-not-text"),
    case(MAP.__getitem__, "NOPE", raises=ValueError, id="getitem-unknown"),
    case(MAP.__getitem__, "600000.XSHG", raises=KeyError, id="getitem-facade-fails"),
    case(lambda: list(MAP), raises=ValueError, id="iterate"),
    case(lambda: fresh_map().update_dt(T), id="update-dt"),
    case(MAP.update_dt, raises=TypeError, id="update-dt-missing"),
    case(walk("keys"), id="keys"),
    case(walk("values"), id="values"),
    case(walk("items"), id="items"),
    case(failed_walk, raises=KeyError, id="values-fails"),
    case(len, MAP, id="len"),
    case(MAP.__contains__, "000001.XSHE", id="contains"),
    case(repr, MAP, id="repr"),
    case(lambda: MAP.__setattr__("_cache", []), raises=TypeError, id="set-cache-not-dict"),
]


@pytest.mark.parametrize(CASE_FIELDS, MAPS)
def test_bar_map(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


# ---------------------------------------------------------------------------
# ticks and snapshots

TICK_RECORD = {"date": 20160104, "time": 93000500, "last": 10.0, "a1": 10.01}
TICK = Tick("000001.XSHE", TICK_RECORD)
FULL_TICK = Tick("000001.XSHE", dict.fromkeys([p for p, v in vars(Tick).items() if isinstance(v, property)], 1.0),)
FULL_TICK["_tick"].update(date=20160104, time=93000500)
STOCK_DTYPE = SnapshotObject._STOCK_FIELD_DTYPE
SNAP_RECORD = np.array([(20160104093300, 10.0, 10.1, 9.9, 10.0, 100, 1000, 9.9)], dtype=STOCK_DTYPE)[0]

TICKS = [
    case(Tick, "000001.XSHE", TICK_RECORD, id="new"),
    case(Tick, "000001.XSHE", raises=TypeError, id="new-missing"),
    case(read("datetime", TICK), id="datetime"),
    case(read("last", TICK), id="field"),
    case(read("b5_v", TICK), raises=KeyError, id="field-missing"),
    case(read("datetime", Tick("X", {"date": 20160104, "time": "x"})), raises=ValueError, id="datetime-bad"),
    case(TICK.__getitem__, "last", id="getitem"),
    case(TICK.__getitem__, "date", raises=AttributeError, id="getitem-missing"),
    case(repr, FULL_TICK, id="repr"),
    case(repr, TICK, raises=KeyError, id="repr-incomplete"),
]


@pytest.mark.parametrize(CASE_FIELDS, TICKS)
def test_ticks(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


SNAPSHOTS = [
    case(SnapshotObject, STOCK, None, id="new-nan"),
    case(SnapshotObject, STOCK, SNAP_RECORD, T, id="new"),
    case(SnapshotObject, raises=TypeError, id="new-missing"),
    case(SnapshotObject.fields_for_, IF, id="fields-for"),
    case(SnapshotObject.dtype_for_, STOCK, id="dtype-for"),
    case(SnapshotObject.fields_for_, object(), raises=AttributeError, id="fields-for-no-type"),
    case(read("datetime", SnapshotObject(STOCK, SNAP_RECORD)), id="datetime-record"),
    case(read("datetime", SnapshotObject(STOCK, {"datetime": np.uint64(20160104093300500), "last": 1.0})),
         id="datetime-ms"),
    case(read("datetime", SnapshotObject(STOCK, None)), id="datetime-nan"),
    case(read("datetime", SnapshotObject(STOCK, FULL_TICK)), id="datetime-tick"),
    case(read("datetime", SnapshotObject(STOCK, {"datetime": 10 ** 16, "last": 1.0})), raises=ValueError,
         id="datetime-bad"),
    case(read("isnan", SnapshotObject(STOCK, SNAP_RECORD)), id="isnan"),
    case(read("open_interest", SnapshotObject(STOCK, SNAP_RECORD)), raises=ValueError, id="field-missing"),
    case(repr, SnapshotObject(STOCK, SNAP_RECORD), id="repr-record"),
    case(repr, SnapshotObject(STOCK, {"datetime": 20160104093300, "last": 1.0, "x": 2}), id="repr-dict"),
    case(repr, SnapshotObject(STOCK, None, T), id="repr-nan"),
    case(repr, SnapshotObject(STOCK, FULL_TICK), id="repr-tick"),
    case(SnapshotObject(STOCK, None).__getitem__, "last", raises=KeyError, id="getitem-missing"),
]


@pytest.mark.parametrize(CASE_FIELDS, SNAPSHOTS)
def test_snapshots(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)
