"""Snapshots: field lists and record types by instrument kind, the NaN snapshot, the time stamp
of both integer forms and of ticks, the text form over dicts, records and ticks."""
import datetime

import numpy as np
import pytest

from voxtrel.model import snapshot as snapshot_module
from voxtrel.model.snapshot import SnapshotObject
from voxtrel.model.tick import Tick

from market_fakes import FakeGateway

D = datetime.datetime
STOCK = FakeGateway().instrument("000001.XSHE")
FUTURE = FakeGateway().instrument("IF1601")
STOCK_NAMES = ["datetime", "open", "high", "low", "last", "volume", "total_turnover", "prev_close"]
FIELD_PROPERTIES = ["open", "last", "low", "high", "prev_close", "volume", "total_turnover", "prev_settlement",
                    "open_interest"]


def stock_record(**fields):
    values = dict(datetime=20160104093300, open=10.0, high=10.025, low=9.9667, last=9.9917, volume=2050320,
                  total_turnover=20485195, prev_close=9.99)
    values.update(fields)
    return np.array([tuple(values[n] for n in STOCK_NAMES)], dtype=SnapshotObject._STOCK_FIELD_DTYPE)[0]


# ---------------------------------------------------------------------------
# class attributes

def test_field_tables():
    S = SnapshotObject
    assert S._STOCK_FIELDS == [("datetime", np.uint64), ("open", np.float64), ("high", np.float64),
                               ("low", np.float64), ("last", np.float64), ("volume", np.int32),
                               ("total_turnover", np.int64), ("prev_close", np.float64)]
    assert S._FUTURE_FIELDS == S._STOCK_FIELDS + [("open_interest", np.int32), ("prev_settlement", np.float64)]
    assert S._FUTURE_FIELDS is not S._STOCK_FIELDS
    assert S._STOCK_FIELD_NAMES == STOCK_NAMES
    assert S._FUTURE_FIELD_NAMES == STOCK_NAMES + ["open_interest", "prev_settlement"]
    assert list(S._NANDict) == S._FUTURE_FIELD_NAMES and all(v is np.nan for v in S._NANDict.values())


@pytest.mark.parametrize("kind, names, itemsize, last_field", [
    ("Future", SnapshotObject._FUTURE_FIELD_NAMES, 72, "prev_settlement"),
    ("CS", SnapshotObject._STOCK_FIELD_NAMES, 60, "prev_close"),
    ("INDX", SnapshotObject._STOCK_FIELD_NAMES, 60, "prev_close"),
    ("ETF", SnapshotObject._STOCK_FIELD_NAMES, 60, "prev_close"),
    ("anything", SnapshotObject._STOCK_FIELD_NAMES, 60, "prev_close"),
])
def test_fields_and_dtype_by_kind(kind, names, itemsize, last_field):
    inst = FakeGateway().instrument("000001.XSHE")
    inst.type = kind
    assert SnapshotObject.fields_for_(inst) is names and SnapshotObject(inst, None).fields_for_(inst) is names
    dtype = SnapshotObject.dtype_for_(inst)
    assert dtype.itemsize == itemsize and dtype.names == tuple(names) and dtype.names[-1] == last_field
    if kind == "Future":
        assert dtype.names[8] == "open_interest" and dtype["open_interest"] == np.int32


def test_static_methods_read_the_base_class_while_the_constructor_reads_the_instance():
    class Own(SnapshotObject):
        _STOCK_FIELD_NAMES = ["mine"]
        _NANDict = {"last": 1.0}

    assert Own.fields_for_(STOCK) is SnapshotObject._STOCK_FIELD_NAMES
    assert Own(STOCK, None)["_data"] is Own._NANDict


def test_static_methods_fail_without_a_type():
    with pytest.raises(AttributeError):
        SnapshotObject.fields_for_(object())


# ---------------------------------------------------------------------------
# construction, fields, NaN snapshots

def test_constructor_and_subscript():
    data = {"last": 1.0}
    s = SnapshotObject(dt=None, data=data, instrument=STOCK)
    assert list(s.__dict__) == ["_dt", "_data", "_instrument"]
    assert s["_data"] is data and s["_instrument"] is STOCK and s["_dt"] is None
    assert s.instrument is STOCK and s.order_book_id == "000001.XSHE"
    with pytest.raises(KeyError):
        s["last"]
    with pytest.raises(KeyError):
        list(s)
    with pytest.raises(TypeError):
        SnapshotObject(STOCK)


def test_nan_snapshot():
    s = SnapshotObject(STOCK, None)
    assert s["_data"] is SnapshotObject._NANDict
    assert all(np.isnan(getattr(s, name)) for name in FIELD_PROPERTIES)
    assert s.isnan and type(s.isnan) is np.bool_
    assert s.datetime == D.min


def test_nan_snapshot_with_a_time():
    when = D(2016, 1, 4, 9, 33)
    s = SnapshotObject(STOCK, None, when)
    assert s.datetime is when
    assert repr(s) == ("Snapshot(order_book_id: '000001.XSHE', datetime: datetime.datetime(2016, 1, 4, 9, 33), "
                       "error: 'DATA UNAVAILABLE' NaN SNAPSHOT)")


def test_missing_fields_fail_with_the_data_errors():
    with pytest.raises(KeyError, match="open"):
        SnapshotObject(STOCK, {"last": 1.0}).open
    with pytest.raises(ValueError, match="no field of name open_interest"):
        SnapshotObject(STOCK, stock_record()).open_interest
    with pytest.raises(TypeError):
        SnapshotObject(STOCK, {"last": None}).isnan


def test_changes_of_the_wrapped_dict_show():
    data = {"datetime": 20160104093300, "last": 1.0}
    s = SnapshotObject(STOCK, data)
    assert not s.isnan and s.datetime == D(2016, 1, 4, 9, 33)
    data["last"] = np.nan
    assert s.last is np.nan and s.isnan and s.datetime == D.min
    assert repr(s).endswith(" NaN SNAPSHOT)")


def test_help_texts():
    texts = {"open": "[float] 当日开盘价", "last": "[float] 当前最新价", "low": "[float] 截止到当前的最低价",
             "high": "[float] 截止到当前的最高价", "prev_close": "[float] 昨日收盘价",
             "volume": "[float] 截止到当前的成交量", "total_turnover": "[float] 截止到当前的成交额",
             "datetime": "[datetime.datetime] 当前快照数据的时间戳", "order_book_id": "[str] 股票代码",
             "prev_settlement": "[float] 昨日结算价（期货专用）",
             "open_interest": "[float] 截止到当前的持仓量（期货专用）"}
    for name, text in texts.items():
        assert getattr(SnapshotObject, name).__doc__ == "\n        " + text + "\n        ", name
    assert SnapshotObject.isnan.__doc__ is None and SnapshotObject.instrument.__doc__ is None


# ---------------------------------------------------------------------------
# time stamp

@pytest.mark.parametrize("value, expected", [
    (20160104093300, D(2016, 1, 4, 9, 33)),
    (20160104093300500, D(2016, 1, 4, 9, 33, 0, 500000)),
    (np.uint64(20160104093300), D(2016, 1, 4, 9, 33)),
    (np.uint64(20160104093300500), D(2016, 1, 4, 9, 33, 0, 500000)),
    (np.uint64(20160104093300999), D(2016, 1, 4, 9, 33, 0, 999000)),
    (np.int64(20160104093300001), D(2016, 1, 4, 9, 33, 0, 1000)),
])
def test_time_stamp_of_both_forms(value, expected):
    assert SnapshotObject(STOCK, {"datetime": value, "last": 1.0}).datetime == expected


@pytest.mark.parametrize("integer", [int, np.uint64])
def test_threshold_itself_is_the_14_digit_form(integer, monkeypatch):
    seen = []
    monkeypatch.setattr(snapshot_module, "convert_int_to_datetime", lambda v: seen.append(("s", v)))
    monkeypatch.setattr(snapshot_module, "convert_ms_int_to_datetime", lambda v: seen.append(("ms", v)))
    SnapshotObject(STOCK, {"datetime": integer(10 ** 16), "last": 1.0}).datetime
    SnapshotObject(STOCK, {"datetime": integer(10 ** 16 + 1), "last": 1.0}).datetime
    assert seen == [("s", 10 ** 16), ("ms", 10 ** 16 + 1)]


def test_threshold_value_fails_on_its_year():
    with pytest.raises(ValueError):
        SnapshotObject(STOCK, {"datetime": 10 ** 16, "last": 1.0}).datetime


def test_given_time_is_returned_without_reading_the_data():
    when = object()
    assert SnapshotObject(STOCK, {"last": 1.0}, when).datetime is when


def test_tick_data_without_a_time_takes_the_tick_time_stamp():
    tick = Tick("000001.XSHE", {"date": 20160104, "time": 93000500, "last": 10.0})
    s = SnapshotObject(STOCK, tick)
    assert s.datetime == D(2016, 1, 4, 9, 30, 0, 500000) and s.last == 10.0


# ---------------------------------------------------------------------------
# text form

def test_text_form_of_a_stock_record():
    assert repr(SnapshotObject(STOCK, stock_record())) == (
        "Snapshot(order_book_id: '000001.XSHE', datetime: datetime.datetime(2016, 1, 4, 9, 33), open: 10.0, "
        "high: 10.025, low: 9.9667, last: 9.9917, volume: 2050320, total_turnover: 20485195, prev_close: 9.99)")


def test_text_form_of_a_dict_keeps_its_order_without_datetime():
    s = SnapshotObject(STOCK, {"datetime": 20160104093300, "last": 1.5, "note": "text", "open": 1})
    assert repr(s) == ("Snapshot(order_book_id: '000001.XSHE', datetime: datetime.datetime(2016, 1, 4, 9, 33), "
                       "last: 1.5, note: text, open: 1)")


def test_text_form_of_a_tick():
    tick = Tick("000001.XSHE", {"date": 20160104, "time": 93000000, "last": 10.0})
    tick_text = "Tick(a1: 1)"
    tick.__class__ = type("ShortTick", (Tick,), {"__repr__": lambda self: tick_text})
    assert repr(SnapshotObject(STOCK, tick, D(2016, 1, 4))) == "Snapshot(a1: 1)"
    assert repr(SnapshotObject(STOCK, tick)) == "Snapshot(a1: 1)"
    tick["_tick"]["last"] = np.nan
    assert repr(SnapshotObject(STOCK, tick, D(2016, 1, 4))).endswith("error: 'DATA UNAVAILABLE' NaN SNAPSHOT)")


def test_text_form_of_other_data_fails():
    class Quote:
        def __getitem__(self, key):
            return {"datetime": 20160104093300, "last": 1.0}[key]

    with pytest.raises(AttributeError):
        repr(SnapshotObject(STOCK, Quote()))
