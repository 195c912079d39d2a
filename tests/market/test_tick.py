"""Ticks: fields read from the record, the time stamp of date and time, subscript by attribute
name, and the text form over the sorted attribute names."""
import datetime

import numpy as np
import pytest

from voxtrel.model import tick as tick_module
from voxtrel.model.tick import Tick

D = datetime.datetime

LEVELS = [side + str(level) + suffix for side in "ab" for level in range(1, 6) for suffix in ("", "_v")]
FIELDS = ["open", "last", "high", "low", "prev_close", "volume", "total_turnover", "open_interest",
          "prev_settlement", "limit_up", "limit_down"] + LEVELS


def full_record():
    record = {name: float(i) for i, name in enumerate(FIELDS)}
    record.update(date=20160104, time=93000500)
    return record


def test_properties_in_declaration_order():
    props = [k for k, v in vars(Tick).items() if isinstance(v, property)]
    assert props == (["order_book_id", "datetime", "open", "last", "high", "low", "prev_close", "volume",
                      "total_turnover", "open_interest", "prev_settlement"]
                     + ["b%d" % i for i in range(1, 6)] + ["b%d_v" % i for i in range(1, 6)]
                     + ["a%d" % i for i in range(1, 6)] + ["a%d_v" % i for i in range(1, 6)]
                     + ["limit_up", "limit_down"])


def test_fields_are_the_record_values():
    record = full_record()
    t = Tick(tick=record, order_book_id="000001.XSHE")
    assert t.order_book_id == "000001.XSHE" and t["_tick"] is record
    for name in FIELDS:
        assert getattr(t, name) == record[name] and t[name] == record[name]
    record["last"] = 99.0
    assert t.last == 99.0
    with pytest.raises(AttributeError):
        t.last = 1


@pytest.mark.parametrize("time_int, expected", [
    (0, D(2016, 1, 4)),
    (5959999, D(2016, 1, 4, 0, 59, 59, 999000)),
    (9 * 10000000 + 30 * 100000 + 500, D(2016, 1, 4, 9, 30, 0, 500000)),
    (np.int64(150000000), D(2016, 1, 4, 15)),
])
def test_time_stamp(time_int, expected):
    assert Tick("X", {"date": np.uint64(20160104), "time": time_int}).datetime == expected


@pytest.mark.parametrize("record, error", [
    ({"date": 20160104}, KeyError),
    ({"date": 20160104, "time": "x"}, ValueError),
    ({"date": 20161304, "time": 0}, ValueError),
    ({"date": 20160104, "time": 96000000}, ValueError),
    ({"date": None, "time": 0}, TypeError),
])
def test_time_stamp_errors(record, error):
    with pytest.raises(error):
        Tick("X", record).datetime


def test_record_with_only_date_and_time():
    t = Tick("X", {"date": 20160104, "time": 93000000})
    assert t.datetime == D(2016, 1, 4, 9, 30)
    for read in (lambda: t.last, lambda: t["last"]):
        with pytest.raises(KeyError, match="last"):
            read()
    with pytest.raises(KeyError, match="a1"):
        repr(t)


def test_subscript_goes_by_attribute_name():
    t = Tick("X", {"date": 20160104, "time": 0})
    with pytest.raises(AttributeError):
        t["date"]
    with pytest.raises(TypeError):
        t[0]


def test_text_form_lists_attributes_sorted():
    t = Tick("000001.XSHE", full_record())
    text = repr(t)
    names = [piece.split(": ")[0] for piece in text[len("Tick("):-1].split(", ")]
    assert names == sorted(FIELDS + ["order_book_id", "datetime"]) and names[0] == "a1" and names[-1] == "volume"
    assert "datetime: 2016-01-04 09:30:00.500000" in text and "order_book_id: 000001.XSHE" in text
    whole = Tick("X", {"date": 20160104, "time": 93000000, **{k: 1 for k in FIELDS}})
    assert "datetime: 2016-01-04 09:30:00, " in repr(whole)


def test_text_form_shows_public_instance_attributes():
    t = Tick("X", full_record())
    t.extra = "note"
    assert ", extra: note, " in repr(t)


def test_ticks_compare_by_identity():
    assert Tick("X", full_record()) != Tick("X", full_record())


def test_structured_record_is_read_by_field_name():
    dtype = [("date", "<u4"), ("time", "<u4"), ("last", "<f8")]
    record = np.array([(20160104, 93000500, 10.5)], dtype=dtype)[0]
    t = Tick("X", record)
    assert t.last == 10.5 and t.datetime == D(2016, 1, 4, 9, 30, 0, 500000)


def test_converter_is_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(tick_module, "convert_date_time_ms_int_to_datetime", lambda d, t: (d, t))
    assert Tick("X", {"date": 1, "time": 2}).datetime == (1, 2)
