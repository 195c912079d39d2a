"""The trading calendar of the facade: days before, after, between and up to a date, over a small
calendar and the sample bundle's."""
import datetime

import numpy as np
import pandas as pd
import pytest

from voxtrel.data.trading_dates_mixin import OutsideCalendar, TradingDatesMixin

T = pd.Timestamp
DAYS = ["2016-04-28", "2016-04-29", "2016-05-03", "2016-05-04", "2016-05-05", "2016-05-06"]


@pytest.fixture
def calendar():
    return TradingDatesMixin(pd.DatetimeIndex(DAYS))


@pytest.mark.parametrize("date", [
    "2016-05-03", "20160503", datetime.date(2016, 5, 3), datetime.datetime(2016, 5, 3, 14, 30),
    T("2016-05-03 09:31"), 20160503, np.int64(20160503), 20160503093100,
])
def test_every_form_of_a_date_counts_its_day(calendar, date):
    assert calendar.get_previous_trading_date(date) == T("2016-04-29")
    assert calendar.get_next_trading_date(date) == T("2016-05-04")


@pytest.mark.parametrize("date, n, expected", [
    ("2016-05-02", 1, "2016-04-29"),   # a holiday: the day before it
    ("2016-05-04", 1, "2016-05-03"),
    ("2016-05-04", 3, "2016-04-28"),
    ("2017-01-01", 1, "2016-05-06"),   # after the calendar: its last day
])
def test_previous_trading_date(calendar, date, n, expected):
    day = calendar.get_previous_trading_date(date, n)
    assert day == T(expected)
    assert isinstance(day, datetime.date) and (day.year, day.month, day.day) == tuple(map(int, expected.split("-")))


@pytest.mark.parametrize("date, n, expected", [
    ("2016-05-01", 1, "2016-05-03"),
    ("2016-04-29", 2, "2016-05-04"),
    ("2015-01-01", 1, "2016-04-28"),   # before the calendar: its first day
])
def test_next_trading_date(calendar, date, n, expected):
    assert calendar.get_next_trading_date(date, n) == T(expected)


@pytest.mark.parametrize("call", [
    lambda c: c.get_previous_trading_date("2016-04-28"),
    lambda c: c.get_previous_trading_date("2016-05-03", 3),
    lambda c: c.get_previous_trading_date("2010-01-01"),
    lambda c: c.get_next_trading_date("2016-05-06"),
    lambda c: c.get_next_trading_date("2016-05-04", 3),
    lambda c: c.get_n_trading_dates_until("2016-05-03", 4),
], ids=["first-day", "n-before-first", "long-before", "last-day", "n-after-last", "count-before-first"])
def test_a_day_outside_the_calendar_is_an_error_never_a_wrap(calendar, call):
    with pytest.raises(OutsideCalendar, match="runs from 2016-04-28 to 2016-05-06"):
        call(calendar)
    assert issubclass(OutsideCalendar, IndexError)


def test_trading_dates_between_two_days(calendar):
    assert calendar.get_trading_dates("2016-05-05", "20160505") == [T("2016-05-05")]
    assert calendar.get_trading_dates("2016-04-29", datetime.date(2016, 5, 4)) == [
        T("2016-04-29"), T("2016-05-03"), T("2016-05-04")]
    assert calendar.get_trading_dates("2016-05-01", "2016-05-02") == []
    assert calendar.get_trading_dates("2016-05-06", "2016-04-28") == []


def test_n_trading_dates_until_counts_the_day_itself(calendar):
    assert calendar.get_n_trading_dates_until(datetime.datetime(2016, 5, 4, 15), 3) == [
        T("2016-04-29"), T("2016-05-03"), T("2016-05-04")]
    assert calendar.get_n_trading_dates_until(20160502, 2) == [T("2016-04-28"), T("2016-04-29")]
    assert calendar.get_n_trading_dates_until("2016-05-04", 1) == [T("2016-05-04")]
    assert calendar.get_n_trading_dates_until("2016-05-04", 0) == []


@pytest.mark.parametrize("call, error", [
    (lambda c: c.get_previous_trading_date("2016-05-04", 0), ValueError),
    (lambda c: c.get_next_trading_date("2016-05-04", -1), ValueError),
    (lambda c: c.get_previous_trading_date("2016-05-04", 1.0), TypeError),
    (lambda c: c.get_n_trading_dates_until("2016-05-04", -1), ValueError),
    (lambda c: c.get_previous_trading_date(None), TypeError),
    (lambda c: c.get_previous_trading_date("not a date"), ValueError),
])
def test_bad_arguments(calendar, call, error):
    with pytest.raises(error):
        call(calendar)


def test_a_calendar_out_of_order_with_duplicates_is_ordered():
    c = TradingDatesMixin(pd.DatetimeIndex(["2016-05-04", "2016-04-28", "2016-05-04", "2016-04-29"]))
    assert c.get_trading_dates("2016-01-01", "2016-12-31") == [T("2016-04-28"), T("2016-04-29"), T("2016-05-04")]
    assert c.get_previous_trading_date("2016-05-04") == T("2016-04-29")


def test_an_empty_calendar_answers_with_the_error():
    c = TradingDatesMixin(pd.DatetimeIndex([]))
    with pytest.raises(OutsideCalendar, match="empty"):
        c.get_previous_trading_date("2016-05-04")
    assert c.get_trading_dates("2016-01-01", "2016-12-31") == []


def test_the_sample_calendar_through_the_facade(gateway):
    # the bundle's first day is 2015-01-05, its last 2017-12-29; 1-3 May are holidays
    assert gateway.get_previous_trading_date("2016-05-04") == T("2016-04-29")
    assert gateway.get_next_trading_date("2016-04-29") == T("2016-05-04")
    assert gateway.get_next_trading_date("2017-12-28") == T("2017-12-29")
    with pytest.raises(OutsideCalendar):
        gateway.get_previous_trading_date("2015-01-05")
    with pytest.raises(OutsideCalendar):
        gateway.get_next_trading_date("2017-12-29")
    # the yield-curve call compares the day with a Timestamp: no warning, a plain answer
    assert T("2016-05-04") > gateway.get_previous_trading_date("2016-05-04")
