"""Fakes for the market data tests: the data facade, daily bar records and a run configuration.

FakeGateway
    Knows the instruments of ``INSTRUMENTS`` by order book id and by symbol, serves the bar records
    put in ``bars`` (an exception there is raised, an exception class raised anew), and records every call made to it in ``calls``
    as (method name, arguments...).

daily_bars(n=5, writeable=False, **columns)
    A daily bar record array as the data layer hands out (first "datetime" as uint64, then
    float64 columns), read-only unless asked; ``columns`` replace column values.
"""
import datetime
import types

import numpy as np

from voxtrel.const import RUN_TYPE
from voxtrel.model.bar import BarObject
from voxtrel.model.instrument import Instrument

D = datetime.datetime

INSTRUMENTS = [
    {"order_book_id": "000001.XSHE", "symbol": "平安银行", "type": "CS"},
    {"order_book_id": "600000.XSHG", "symbol": "浦发银行", "type": "CS"},
    {"order_book_id": "000300.XSHG", "symbol": "沪深300", "type": "INDX"},
    {"order_book_id": "IF1601", "symbol": "IF1601", "type": "Future", "underlying_symbol": "IF"},
    {"order_book_id": "RB1605", "symbol": "RB1605", "type": "Future", "underlying_symbol": "RB"},
]

BAR_FIELDS = ["open", "close", "high", "low", "limit_up", "limit_down", "volume", "total_turnover"]


def daily_bars(n=5, writeable=False, **columns):
    dtype = np.dtype([("datetime", "<u8")] + [(name, "<f8") for name in BAR_FIELDS])
    bars = np.zeros(n, dtype=dtype)
    bars["datetime"] = [20160104150000 + i * 1000000 for i in range(n)]
    bars["close"] = 10.0 + np.arange(n)
    bars["open"] = bars["close"] - 0.5
    bars["high"] = bars["close"] + 1.0
    bars["low"] = bars["close"] - 1.0
    bars["limit_up"] = bars["close"] * 1.1
    bars["limit_down"] = bars["close"] * 0.9
    bars["volume"] = 1000.0
    bars["total_turnover"] = 10000.0
    for name, values in columns.items():
        bars[name] = values
    bars.flags.writeable = writeable
    return bars


class FakeGateway:
    """The data facade calls that bars and the bar map make, answered from small tables."""

    def __init__(self):
        self.calls = []
        self.by_key = {}
        for record in INSTRUMENTS:
            inst = Instrument(dict(record))
            self.by_key[inst.order_book_id] = self.by_key[inst.symbol] = inst
        self.bars = {}            # order_book_id -> record (or an exception to raise)
        self.prev_close = 9.5
        self.prev_settlement = float("nan")
        self.history = daily_bars()
        self.suspended = False
        self.previous_trading_date = D(2015, 12, 31)

    def instrument(self, order_book_id):
        return self.by_key[order_book_id]

    def instruments(self, key):
        self.calls.append(("instruments", key))
        return self.by_key.get(key)

    def get_bar(self, order_book_id, dt, frequency="1d"):
        self.calls.append(("get_bar", order_book_id, dt, frequency))
        record = self.bars.get(order_book_id)
        if isinstance(record, BaseException):
            raise record
        if isinstance(record, type) and issubclass(record, BaseException):
            raise record(order_book_id)  # a new one each time: a raised one keeps its traceback
        if record is None:
            return None
        return BarObject(self.by_key[order_book_id], record)

    def get_prev_close(self, order_book_id, dt):
        self.calls.append(("get_prev_close", order_book_id, dt))
        return self.prev_close

    def get_prev_settlement(self, order_book_id, dt):
        self.calls.append(("get_prev_settlement", order_book_id, dt))
        return self.prev_settlement

    def fast_history(self, order_book_id, bar_count, frequency, field, dt):
        self.calls.append(("fast_history", order_book_id, bar_count, frequency, field, dt))
        if self.history is None:
            return None
        return self.history[field]

    def is_suspended(self, order_book_id, dt, count=1):
        self.calls.append(("is_suspended", order_book_id, dt))
        return self.suspended

    def get_previous_trading_date(self, date, n=1):
        self.calls.append(("get_previous_trading_date", date))
        return self.previous_trading_date

    def called(self, name):
        return [c[1:] for c in self.calls if c[0] == name]


def make_config(**base):
    values = dict(start_date=datetime.date(2016, 1, 4), end_date=datetime.date(2016, 1, 8), frequency="1d",
                  accounts={"STOCK": 1000000}, benchmark="000300.XSHG", margin_multiplier=1,
                  run_type=RUN_TYPE.BACKTEST)
    values.update(base)
    return types.SimpleNamespace(base=types.SimpleNamespace(**values))
