"""A store built over a missing or damaged bundle entry fails at construction with the reader's
error naming the file at fault: OSError for what cannot be read, ValueError for what is
malformed."""
import os
import shutil

import pytest

from voxtrel.data.calendar_table import CalendarTable
from voxtrel.data.converter import StockBarConverter
from voxtrel.data.daily_history import DailyHistory
from voxtrel.data.day_index import DayIndex
from voxtrel.data.payout_table import PayoutTable
from voxtrel.data.rate_curve_table import RateCurveTable
from voxtrel.data.ratio_table import RatioTable

STORES = [
    ("stocks.bcolz", "close", lambda p: DailyHistory(p, StockBarConverter)),
    ("trading_dates.bcolz", None, CalendarTable),
    ("original_dividends.bcolz", "cash_before_tax", PayoutTable),
    ("ex_cum_factor.bcolz", "ex_cum_factor", RatioTable),
    ("suspended_days.bcolz", None, DayIndex),
    ("yield_curve.bcolz", "Y1", RateCurveTable),
]
IDS = [name for name, _, _ in STORES]


@pytest.fixture(params=STORES, ids=IDS)
def copied(request, entry, tmp_path):
    """A copy of a sample entry, the directory of one of its carrays, and its store."""
    name, column, make = request.param
    path = str(tmp_path / name)
    shutil.copytree(entry(name), path)
    return path, os.path.join(path, column) if column else path, make


def test_a_missing_entry(copied):
    path, _, make = copied
    shutil.rmtree(path)
    with pytest.raises(FileNotFoundError) as e:
        make(path)
    assert e.value.filename == path


def test_a_file_in_place_of_the_entry(copied):
    path, _, make = copied
    shutil.rmtree(path)
    open(path, "w").close()
    with pytest.raises(NotADirectoryError) as e:
        make(path)
    assert e.value.filename == path


def test_a_truncated_chunk(copied):
    path, carray, make = copied
    chunk = os.path.join(carray, "data", "__0.blp")
    with open(chunk, "r+b") as f:
        f.truncate(20)
    with pytest.raises(ValueError, match=chunk):
        make(path)


def test_a_missing_chunk(copied):
    path, carray, make = copied
    chunk = os.path.join(carray, "data", "__0.blp")
    os.remove(chunk)
    with pytest.raises(ValueError, match=chunk + ": chunk file missing"):
        make(path)


def test_malformed_metadata(copied):
    path, carray, make = copied
    sizes = os.path.join(carray, "meta", "sizes")
    with open(sizes, "w") as f:
        f.write("{not json")
    with pytest.raises(ValueError, match=sizes):
        make(path)


def test_malformed_attributes(copied):
    path, _, make = copied
    attrs = os.path.join(path, "__attrs__")
    with open(attrs, "w") as f:
        f.write("")
    with pytest.raises(ValueError, match=attrs):
        make(path)


def test_an_unreadable_chunk(copied):
    path, carray, make = copied
    chunk = os.path.join(carray, "data", "__0.blp")
    os.remove(chunk)
    os.mkdir(chunk)
    with pytest.raises(IsADirectoryError) as e:
        make(path)
    assert e.value.filename == chunk
