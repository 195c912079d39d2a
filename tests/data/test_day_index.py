"""Day sets: whether given days are among an instrument's stored days."""
import datetime

import numpy as np
import pandas as pd
import pytest

import reference
from voxtrel.data.day_index import DayIndex
from voxtrel.utils.compat import clear_all_cached_functions


@pytest.fixture
def days(carray):
    """An instrument A with 2016-05-12, 13 and 16 (the 13th stored twice), B with none."""
    return DayIndex(carray([20150101, 20160512, 20160513, 20160513, 20160516], line_map={"A": [1, 5], "B": [5, 5]}))


@pytest.mark.parametrize("d, expected", [
    (20160512, True), (20160514, False),
    (20160512093000, True), (20160514093000, False),
    (datetime.date(2016, 5, 13), True), (datetime.datetime(2016, 5, 13, 14, 59, 59), True),
    (pd.Timestamp("2016-05-16 09:31"), True), (datetime.date(2016, 5, 14), False),
    (np.int32(20160512), True), (np.uint32(20160512), True), (np.int16(12), False), (np.uint64(20160516000000), True),
    (np.int64(20160516), True), (20160512093000123, False),  # divided once: a 17-digit integer matches no day
    (True, False),
])
def test_contains_one_day(days, d, expected):
    assert days.contains("A", [d]) == [expected]


def test_the_limit_between_date_and_datetime_integers(carray):
    store = DayIndex(carray([100000000, 100], line_map={"A": [0, 1], "B": [1, 2]}))
    assert store.contains("A", [100000000]) == [True]  # taken unchanged: the test is strictly greater
    assert store.contains("B", [100000001, 100999999]) == [True, True]


def test_contains_keeps_order_and_repeats(days):
    days_asked = (20160516, datetime.date(2016, 5, 1), 20160516, np.int32(20160513))
    assert days.contains("A", days_asked) == [True, False, True, True]
    assert days.contains("A", []) == [] and days.contains("NONE", []) == []


def test_an_id_without_days_is_all_false_without_looking_at_them(days):
    assert days.contains("NONE", ["not a day", 1.5, None]) == [False, False, False]
    assert days.contains("B", [20160512]) == [False]


@pytest.mark.parametrize("d", ["2016-05-12", 20160512.0, None, np.bool_(True)])
def test_what_is_no_day_fails_with_the_missing_attribute(days, d):
    with pytest.raises(AttributeError, match="year"):
        days.contains("A", [d])


def test_get_days(days):
    got = days.get_days("A")
    assert got == {20160512, 20160513, 20160516} and isinstance(got, frozenset)
    assert all(type(d) is int for d in got)
    assert days.get_days("A") is got
    empty, again = days.get_days("NONE"), days.get_days("NONE")
    assert empty == [] and type(empty) is list and empty is not again
    assert days.get_days("B") == frozenset()


def test_the_memo_is_shared_and_emptied_with_every_memo(days, carray):
    first = days.get_days("A")
    other = DayIndex(carray([20160512, 20160513, 20160514, 20160515, 20160516], line_map={"A": [1, 5]}))
    assert other.get_days("A") == {20160513, 20160514, 20160515, 20160516}  # the store is part of the key
    info = DayIndex._get_set.cache_info()
    assert info.maxsize is None and info.currsize >= 2
    clear_all_cached_functions()
    assert DayIndex._get_set.cache_info().currsize == 0
    again = days.get_days("A")
    assert again == first and again is not first
    assert days.contains("A", [20160513]) == [True]


def test_sample_day_sets(entry):
    suspended = DayIndex(entry("suspended_days.bcolz"))
    assert suspended.contains("000858.XSHE", [20160511, 20160512, 20160513, 20160516, 20160517]) == \
        [False, True, True, True, False]
    assert len(suspended.get_days("600000.XSHG")) == 40
    st = DayIndex(entry("st_stock_days.bcolz"))
    assert len(st.get_days("000004.XSHE")) == 259 and st.contains("000001.XSHE", [20160104]) == [False]
    assert len(DayIndex(entry("non_subscribable_days.bcolz")).get_days("000311")) == 25
    assert len(DayIndex(entry("non_redeemable_days.bcolz")).get_days("110022")) == 11


def test_the_stored_days_are_read_only(days):
    assert not days._dates.flags.writeable
    with pytest.raises(ValueError, match="read-only"):
        days._dates[0] = 1


@pytest.mark.parametrize("run", reference.BAD_RUNS, ids=repr)
def test_a_run_outside_its_array_fails(carray, run):
    store = DayIndex(carray(range(20160501, 20160511), line_map={"A": [0, 10], "BAD": run}))
    for read in (store.get_days, lambda oid: store.contains(oid, [20160501])):
        with pytest.raises(ValueError, match=r"a\d\.bcolz: line_map gives 'BAD' the rows .* no run within its 10 rows"):
            read("BAD")
    assert len(store.get_days("A")) == 10


def test_the_memoised_set_checks_its_rows(days):
    with pytest.raises(ValueError, match=r"the rows 3 to 9 are no run within its 5 rows"):
        days._get_set(3, 9)


def test_construction_needs_a_line_map(carray):
    with pytest.raises(KeyError, match="line_map"):
        DayIndex(carray([20160512]))
