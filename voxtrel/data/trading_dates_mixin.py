"""The trading calendar of the data facade: trading days before, after and between dates.

The facade is built with the data source's calendar (pandas Timestamps at midnight) and asks:
the n-th trading day strictly before or after the day of a date, the trading days between two
dates, and the last `count` trading days up to a date. Dates are taken as texts ("2016-05-02",
"20160505"), dates, datetimes, pandas Timestamps or 8-digit date integers; only their day counts.
Days are handed out as pandas Timestamps at midnight: they carry year, month and day, are
instances of datetime.date, and compare with other Timestamps without pandas' warning.

A query whose answer lies outside the calendar raises OutsideCalendar: the calendar does not
know the trading days beyond its ends, and the day before the first is never the last.
"""
import bisect
import datetime
import numbers

import pandas as pd

__all__ = ["TradingDatesMixin", "OutsideCalendar"]


class OutsideCalendar(IndexError):
    """The trading day asked for lies before the first or after the last day of the calendar."""


def _day_int(date):
    """The 8-digit integer (yyyymmdd) of the day of `date`."""
    if isinstance(date, numbers.Integral) and not isinstance(date, bool):
        value = int(date)
        return value // 1000000 if value > 100000000 else value
    if isinstance(date, str):
        date = pd.Timestamp(date)
    if isinstance(date, (datetime.date, pd.Timestamp)):
        return date.year * 10000 + date.month * 100 + date.day
    raise TypeError("not a date: {!r}".format(date))


def _count(n, name):
    if isinstance(n, bool) or not isinstance(n, numbers.Integral):
        raise TypeError("{} must be an integer, got {!r}".format(name, n))
    return int(n)


class TradingDatesMixin(object):
    def __init__(self, trading_calendar):
        days = pd.DatetimeIndex(trading_calendar).normalize().unique().sort_values()
        self._trading_days = days
        # plain ints, searched with bisect: no array is built per query
        self._trading_day_ints = [int(d) for d in days.year * 10000 + days.month * 100 + days.day]

    def _outside(self, what):
        days = self._trading_days
        if len(days) == 0:
            return OutsideCalendar("{}: the trading calendar is empty".format(what))
        return OutsideCalendar("{}: the trading calendar runs from {} to {}".format(
            what, days[0].date(), days[-1].date()))

    def get_previous_trading_date(self, date, n=1):
        """The n-th trading day strictly before the day of `date`."""
        n = _count(n, "n")
        if n < 1:
            raise ValueError("n must be at least 1, got {}".format(n))
        day = _day_int(date)
        position = bisect.bisect_left(self._trading_day_ints, day) - n
        if position < 0:
            raise self._outside("no trading day {} before {}".format(n, day))
        return self._trading_days[position]

    def get_next_trading_date(self, date, n=1):
        """The n-th trading day strictly after the day of `date`."""
        n = _count(n, "n")
        if n < 1:
            raise ValueError("n must be at least 1, got {}".format(n))
        day = _day_int(date)
        position = bisect.bisect_right(self._trading_day_ints, day) + n - 1
        if position >= len(self._trading_days):
            raise self._outside("no trading day {} after {}".format(n, day))
        return self._trading_days[position]

    def get_trading_dates(self, start_date, end_date):
        """The trading days from the day of start_date to that of end_date, both included, ascending."""
        ints = self._trading_day_ints
        first = bisect.bisect_left(ints, _day_int(start_date))
        end = bisect.bisect_right(ints, _day_int(end_date))
        return list(self._trading_days[first:end])

    def get_n_trading_dates_until(self, dt, count):
        """The last `count` trading days up to the day of dt (that day included when it is a
        trading day), ascending; an empty list for a count of 0."""
        count = _count(count, "count")
        if count < 0:
            raise ValueError("count must not be negative, got {}".format(count))
        day = _day_int(dt)
        end = bisect.bisect_right(self._trading_day_ints, day)
        if end < count:
            raise self._outside("no {} trading days up to {}".format(count, day))
        return list(self._trading_days[end - count:end])
