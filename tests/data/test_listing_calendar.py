"""The instrument list and the trading calendar: loaded once, handed out by reference."""
import collections
import datetime
import decimal
import os
import pickle

import numpy as np
import pandas as pd
import pytest

from voxtrel.data import listing_table
from voxtrel.data.calendar_table import CalendarTable
from voxtrel.data.listing_table import ListingTable
from voxtrel.model.instrument import Instrument


def pickled(tmp_path, obj, protocol=2, name="instruments.pk"):
    path = tmp_path / name
    path.write_bytes(pickle.dumps(obj, protocol=protocol))
    return str(path)


def test_the_sample_instruments(entry):
    store = ListingTable(entry("instruments.pk"))
    instruments = store.get_all_instruments()
    with open(entry("instruments.pk"), "rb") as f:
        records = pickle.load(f)
    assert len(instruments) == 62 and all(type(i) is Instrument for i in instruments)
    assert [i.order_book_id for i in instruments] == [r["order_book_id"] for r in records]
    stock = next(i for i in instruments if i.order_book_id == "600005.XSHG")
    assert stock.de_listed_date == datetime.datetime(2017, 2, 9) and stock.type == "CS"
    assert store.get_all_instruments() is instruments


@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_records_keep_their_order_duplicates_and_extra_keys(tmp_path, protocol):
    records = [{"order_book_id": "A", "type": "CS", "listed_date": "0000-00-00", "extra": {1, 2}},
               {"order_book_id": "A", "type": "CS", "note": b"bytes", "when": datetime.date(2015, 1, 5)},
               collections.OrderedDict(order_book_id="B", fee=decimal.Decimal("0.5"))]
    instruments = ListingTable(pickled(tmp_path, records, protocol)).get_all_instruments()
    assert [i.order_book_id for i in instruments] == ["A", "A", "B"]
    assert instruments[0].extra == {1, 2} and instruments[0].listed_date == Instrument.DEFAULT_LISTED_DATE
    assert instruments[1].note == b"bytes" and instruments[1].when == datetime.date(2015, 1, 5)
    assert instruments[2].fee == decimal.Decimal("0.5")


def test_an_empty_list(tmp_path):
    assert ListingTable(pickled(tmp_path, [])).get_all_instruments() == []


class Runs:
    """Pickled as a call of os.system: loading it would run a command."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, ("touch " + self.marker,))


def test_a_pickle_that_names_a_callable_is_refused_unrun(tmp_path):
    marker = str(tmp_path / "ran")
    path = pickled(tmp_path, [{"order_book_id": "A", "x": Runs(marker)}])
    with pytest.raises(pickle.UnpicklingError, match="global 'posix.system' is forbidden"):
        ListingTable(path)
    assert not os.path.exists(marker)


@pytest.mark.parametrize("content, error", [
    (b"not a pickle", pickle.UnpicklingError),
    (pickle.dumps(5), TypeError),  # nothing to walk
    (pickle.dumps(["no record"]), TypeError),  # Instrument takes dictionaries only
    (pickle.dumps([{"a": 1}])[:-3], pickle.UnpicklingError),
])
def test_a_bad_file_fails_with_the_loader_error(tmp_path, content, error):
    path = tmp_path / "instruments.pk"
    path.write_bytes(content)
    with pytest.raises(error):
        ListingTable(str(path))


def test_a_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError, match="instruments.pk"):
        ListingTable(str(tmp_path / "instruments.pk"))


class Tracked:
    def __init__(self, f):
        self.f = f
        self.closed = False

    def read(self, *a):
        return self.f.read(*a)

    def readline(self, *a):
        return self.f.readline(*a)

    def readinto(self, b):
        return self.f.readinto(b)

    def peek(self, *a):
        return self.f.peek(*a)

    def close(self):
        self.closed = True
        self.f.close()


@pytest.mark.parametrize("content", [pickle.dumps([]), b"\x80\x02garbage"], ids=["read", "failed"])
def test_the_file_is_closed_after_the_load(tmp_path, monkeypatch, content):
    opened = []
    monkeypatch.setattr(listing_table, "open", lambda *a: opened.append(Tracked(open(*a))) or opened[-1],
                        raising=False)
    path = tmp_path / "instruments.pk"
    path.write_bytes(content)
    try:
        ListingTable(str(path))
    except pickle.UnpicklingError:
        pass
    assert opened[0].closed


def test_a_failure_to_close_after_a_failed_load_keeps_the_load_failure_as_context(tmp_path, monkeypatch):
    class Unclosable(Tracked):
        def close(self):
            raise OSError("cannot close")

    monkeypatch.setattr(listing_table, "open", lambda *a: Unclosable(open(*a)), raising=False)
    path = tmp_path / "instruments.pk"
    path.write_bytes(b"\x80\x02garbage")
    with pytest.raises(OSError, match="cannot close") as e:
        ListingTable(str(path))
    assert isinstance(e.value.__context__, pickle.UnpicklingError)


# ---------------------------------------------------------------------------------------
# Calendar

def test_the_sample_calendar(entry):
    store = CalendarTable(entry("trading_dates.bcolz"))
    dates = store.get_trading_calendar()
    assert isinstance(dates, pd.DatetimeIndex) and len(dates) == 741
    assert dates[0] == pd.Timestamp("2015-01-05") and dates[-1] == pd.Timestamp("2017-12-29")
    assert store.get_trading_calendar() is dates


def test_stored_order_and_repeats_are_kept(carray):
    dates = CalendarTable(carray([20050105, 20050104, 20050104], line_map={})).get_trading_calendar()
    assert list(dates) == [pd.Timestamp(2005, 1, 5), pd.Timestamp(2005, 1, 4), pd.Timestamp(2005, 1, 4)]


@pytest.mark.parametrize("dtype", [np.uint32, np.int64, np.uint64])
def test_days_of_any_integer_type(carray, dtype):
    dates = CalendarTable(carray([20050104, 20050105], dtype=dtype)).get_trading_calendar()
    assert list(dates) == [pd.Timestamp(2005, 1, 4), pd.Timestamp(2005, 1, 5)]


def test_a_stored_integer_that_is_no_date(carray):
    with pytest.raises(ValueError):
        CalendarTable(carray([20051345]))


def test_a_missing_calendar(tmp_path):
    with pytest.raises(FileNotFoundError, match="trading_dates.bcolz"):
        CalendarTable(str(tmp_path / "trading_dates.bcolz"))
