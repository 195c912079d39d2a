"""A plain data source for the facade tests: it answers from small tables and records every
call made to it in ``calls`` as (operation, arguments..., keyword arguments)."""
import numpy as np
import pandas as pd

from voxtrel.model.instrument import Instrument

RECORDS = [
    {"order_book_id": "000001.XSHE", "symbol": "平安银行", "type": "CS", "listed_date": "2005-01-04",
     "de_listed_date": "0000-00-00"},
    {"order_book_id": "IF1603", "symbol": "IF1603", "type": "Future", "underlying_symbol": "IF",
     "listed_date": "2015-07-20", "de_listed_date": "2016-03-18", "margin_rate": 0.15},
    {"order_book_id": "000198", "symbol": "天弘余额宝", "type": "PublicFund", "fund_type": "Money",
     "listed_date": "2013-05-29", "de_listed_date": "0000-00-00"},
]

CALENDAR = pd.DatetimeIndex(["2016-01-04", "2016-01-05", "2016-01-06", "2016-01-07", "2016-01-08"])


def bars(closes, start=20160104):
    out = np.zeros(len(closes), dtype=[("datetime", "<u8"), ("close", "<f8"), ("settlement", "<f8"), ("volume", "<f8")])
    out["datetime"] = [(start + i) * 1000000 for i in range(len(closes))]
    out["close"] = closes
    out["settlement"] = np.asarray(closes) + 0.5
    out["volume"] = 100.0
    return out


class FakeSource:
    """Enough of a data source for the facade; no get_risk_free_rate of its own unless given."""

    def __init__(self, curve=None, history=None, bar=None):
        self.calls = []
        self.instruments = [Instrument(dict(r)) for r in RECORDS]
        self.curve = curve
        self.history = history
        self.bar = bar
        self.minutes = None
        self.dividends = {}
        self.splits = {}
        self.suspended = {}

    def _record(self, *call, **kwargs):
        self.calls.append(call + ((kwargs,) if kwargs else ()))

    def get_all_instruments(self):
        return self.instruments

    def get_trading_calendar(self):
        return CALENDAR

    def get_yield_curve(self, start_date, end_date, tenor=None):
        self._record("get_yield_curve", start_date, end_date, tenor)
        return self.curve

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True, include_now=False,
                     adjust_type="pre", adjust_orig=None):
        self._record("history_bars", instrument, bar_count, frequency, fields, dt, skip_suspended=skip_suspended,
                     include_now=include_now, adjust_type=adjust_type, adjust_orig=adjust_orig)
        return self.history

    def get_bar(self, instrument, dt, frequency):
        self._record("get_bar", instrument, dt, frequency)
        return self.bar

    def get_trading_minutes_for(self, instrument, dt):
        self._record("get_trading_minutes_for", instrument, dt)
        return self.minutes

    def get_dividend(self, order_book_id, public_fund=False):
        self._record("get_dividend", order_book_id, public_fund)
        return self.dividends.get((order_book_id, public_fund))

    def get_split(self, order_book_id):
        self._record("get_split", order_book_id)
        return self.splits.get(order_book_id)

    def get_settle_price(self, instrument, date):
        self._record("get_settle_price", instrument, date)
        return 3000.5

    def is_suspended(self, order_book_id, dates):
        self._record("is_suspended", order_book_id, dates)
        return [self.suspended.get(d, False) for d in dates]

    def get_merge_ticks(self, order_book_id_list, trading_date, last_dt=None):
        self._record("get_merge_ticks", order_book_id_list, trading_date, last_dt)
        return "ticks"

    def names(self):
        return [c[0] for c in self.calls]
