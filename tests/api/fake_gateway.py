"""A small stand-in of the data facade: the operations the strategy API calls, with the
argument names and orders of the facade, answering from a few tables and recording each call.

``gateway.calls`` lists (operation, args, kwargs) in call order; ``gateway.asked(name)`` the
(args, kwargs) of one operation. The instrument list is INSTRUMENTS; the calendar is the
weekdays from 2016-12-26 to 2017-01-31 except 2017-01-02 (New Year holiday), as pandas
Timestamps at midnight.
"""
import datetime

import numpy as np
import pandas as pd

from voxtrel.model.instrument import Instrument


def _stock(order_book_id, symbol, sector_code="Financials", industry_code="J66", **more):
    record = dict(order_book_id=order_book_id, symbol=symbol, type="CS", sector_code=sector_code,
                  industry_code=industry_code, listed_date="2000-01-04", de_listed_date="0000-00-00",
                  round_lot=100)
    record.update(more)
    return record


INSTRUMENTS = [
    _stock("000001.XSHE", "平安银行"),
    _stock("600000.XSHG", "浦发银行"),
    _stock("600519.XSHG", "贵州茅台", sector_code="ConsumerStaples", industry_code="C15"),
    _stock("000002.XSHE", "万科A", sector_code="Financials", industry_code="K70"),  # suspended
    dict(order_book_id="510050.XSHG", symbol="50ETF", type="ETF", listed_date="2005-02-23",
         de_listed_date="0000-00-00"),
    dict(order_book_id="000300.XSHG", symbol="沪深300", type="INDX", listed_date="2005-04-08",
         de_listed_date="0000-00-00"),
    dict(order_book_id="IF1701", symbol="IF1701", type="Future", listed_date="2016-05-23",
         de_listed_date="2017-01-20", underlying_symbol="IF", margin_rate=0.15),
]
SUSPENDED = {"000002.XSHE"}

CALENDAR = [pd.Timestamp(d) for d in pd.bdate_range("2016-12-26", "2017-01-31") if d != pd.Timestamp("2017-01-02")]

DIVIDEND_DTYPE = [("announcement_date", "<u4"), ("closure_date", "<u4"), ("ex_date", "<u4"),
                  ("payable_date", "<u4"), ("cash_before_tax", "<f8"), ("round_lot", "<u4")]
DIVIDENDS = {
    "000001.XSHE": np.array([
        (20161220, 20161228, 20161229, 20161229, 1.5, 10),
        (20170103, 20170110, 20170111, 20170111, 2.0, 10),
        (20170104, 20170112, 20170113, 20170113, 2.5, 10),
        (20170105, 20170116, 20170117, 20170117, 3.0, 10),
    ], dtype=DIVIDEND_DTYPE),
}


def _day(value):
    """The calendar day of a date text, date, datetime or Timestamp."""
    return pd.Timestamp(value).normalize()


class FakeGateway(object):
    def __init__(self):
        self.calls = []
        self.records = [Instrument(dict(r)) for r in INSTRUMENTS]
        self._by_id = {ins.order_book_id: ins for ins in self.records}
        self._by_symbol = {ins.symbol: ins.order_book_id for ins in self.records}
        self.history_result = "bars"
        self.curve_result = "curve"
        self.snapshot_result = "snapshot"

    def _record(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))

    def asked(self, name):
        return [(args, kwargs) for n, args, kwargs in self.calls if n == name]

    # -- instruments ----------------------------------------------------------------------

    def _instrument(self, sym_or_id):
        if sym_or_id in self._by_id:
            return self._by_id[sym_or_id]
        return self._by_id.get(self._by_symbol.get(sym_or_id))

    def instruments(self, sym_or_ids):
        self._record("instruments", sym_or_ids)
        if isinstance(sym_or_ids, str):
            return self._instrument(sym_or_ids)
        return [ins for ins in map(self._instrument, sym_or_ids) if ins is not None]

    def all_instruments(self, types, dt=None):
        self._record("all_instruments", types, dt)
        return [ins for ins in self.records
                if (dt is None or ins.listed_date.date() <= dt.date() <= ins.de_listed_date.date())
                and (types is None or ins.type in types)]

    def sector(self, code):
        self._record("sector", code)
        return [i.order_book_id for i in self.records if i.type == "CS" and i.sector_code == code]

    def industry(self, code):
        self._record("industry", code)
        return [i.order_book_id for i in self.records if i.type == "CS" and i.industry_code == code]

    def is_suspended(self, order_book_id, dt, count=1):
        self._record("is_suspended", order_book_id, dt, count)
        return order_book_id in SUSPENDED

    # -- calendar -------------------------------------------------------------------------

    def get_previous_trading_date(self, date, n=1):
        self._record("get_previous_trading_date", date, n)
        day = _day(date)
        return [d for d in CALENDAR if d < day][-n]

    def get_next_trading_date(self, date, n=1):
        self._record("get_next_trading_date", date, n)
        day = _day(date)
        return [d for d in CALENDAR if d > day][n - 1]

    def get_trading_dates(self, start_date, end_date):
        self._record("get_trading_dates", start_date, end_date)
        return [d for d in CALENDAR if _day(start_date) <= d <= _day(end_date)]

    # -- data -----------------------------------------------------------------------------

    def get_yield_curve(self, start_date, end_date, tenor=None):
        self._record("get_yield_curve", start_date=start_date, end_date=end_date, tenor=tenor)
        return self.curve_result

    def history_bars(self, order_book_id, bar_count, frequency, field, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        self._record("history_bars", order_book_id, bar_count, frequency, field, dt,
                     skip_suspended=skip_suspended, include_now=include_now, adjust_type=adjust_type,
                     adjust_orig=adjust_orig)
        return self.history_result

    def get_dividend(self, order_book_id):
        self._record("get_dividend", order_book_id)
        return DIVIDENDS.get(order_book_id)

    def current_snapshot(self, order_book_id, frequency, dt):
        self._record("current_snapshot", order_book_id, frequency, dt)
        return self.snapshot_result


D = datetime.datetime
