"""The day-bar store and the price adjustment against the same steps in plain Python with numpy.

Run: /usr/bin/python3 bench/stores.py [--bundle DIR] [--repeat N]

Without --bundle the large synthetic bundle of tools/make_bundle.py (412 stocks over ten years)
is made once into build/ (as bench/bcolz_reader.py makes it).

DailyHistory.get_bars(order_book_id), the call whose result the data source memoises, against
a plain Python store: the same algorithm over a plain Python table reader on python3-blosc that,
as bcolz does and as our reader does, keeps the last decompressed chunk of each column, with a
plain Python converter. Three rows:
  - one id read again and again (its chunks kept: the conversion and assembly alone);
  - every id of the table in table order (each chunk decompressed once per column);
  - the memoised call as the data source makes it, a hit of lru_cache over get_bars, the same
    functools memo on both sides (so its ratio is about 1; shown for the shipped configuration).
adjust_bars on a 60-bar window of a stock with ex-rights events, forward ("pre", reference date
just after the window), with a factor change inside the window and without one, for the whole
record array, one price field and a field list, against the same steps in numpy.

Times are the best of interleaved repeats, in microseconds per call; the ratio is plain time /
our time, measured in one run. Every result of ours is checked against the plain one first.
"""
import argparse
import datetime
import functools
import json
import os
import pathlib
import sys
import time
from collections import namedtuple

import blosc
import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "bench"))

from bcolz_reader import large_bundle  # noqa: E402
from voxtrel.data.adjust import adjust_bars  # noqa: E402
from voxtrel.data.converter import StockBarConverter  # noqa: E402
from voxtrel.data.daily_history import DailyHistory  # noqa: E402
from voxtrel.data.ratio_table import RatioTable  # noqa: E402
from voxtrel.utils.compat import lru_cache  # noqa: E402


# ---------------------------------------------------------------------------
# Plain Python: a table reader over python3-blosc, a converter, the store, the adjustment

class Column:
    def __init__(self, path):
        self.path = path
        with open(os.path.join(path, "meta", "sizes")) as f:
            self.length = json.load(f)["shape"][0]
        with open(os.path.join(path, "meta", "storage")) as f:
            storage = json.load(f)
        self.dtype = np.dtype(storage["dtype"])
        self.chunklen = storage["chunklen"]
        self._cached, self._chunk = -1, None

    def chunk(self, k):
        if k != self._cached:
            with open(os.path.join(self.path, "data", "__%d.blp" % k), "rb") as f:
                frame = f.read()[16:]
            self._chunk, self._cached = np.frombuffer(blosc.decompress(frame), self.dtype), k
        return self._chunk

    def __getitem__(self, rows):
        start, stop = rows.start, rows.stop
        parts = []
        for k in range(start // self.chunklen, (stop - 1) // self.chunklen + 1):
            first = k * self.chunklen
            parts.append(self.chunk(k)[max(start - first, 0):stop - first])
        if not parts:
            return np.empty(0, self.dtype)
        return parts[0] if len(parts) == 1 else np.concatenate(parts)


class Table:
    def __init__(self, path):
        with open(os.path.join(path, "__rootdirs__")) as f:
            self.names = json.load(f)["names"]
        with open(os.path.join(path, "__attrs__")) as f:
            self.attrs = json.load(f)
        self.cols = {name: Column(os.path.join(path, name)) for name in self.names}


Rule = namedtuple("Rule", "dtype multiplier round")


class Converter:
    def __init__(self, rules):
        self._rules = rules

    def convert(self, name, data):
        try:
            r = self._rules[name]
        except KeyError:
            return data
        data = data * r.multiplier
        if r.round:
            data = np.round(data, r.round)
        return data

    def field_type(self, name, dt):
        try:
            return self._rules[name].dtype
        except KeyError:
            return dt


PY_STOCK_CONVERTER = Converter({name: Rule(*rule) for name, rule in StockBarConverter._rules.items()})


class PlainDailyHistory:
    def __init__(self, main, converter):
        self._table = Table(main)
        self._index = self._table.attrs["line_map"]
        self._converter = converter

    def get_bars(self, order_book_id, fields=None):
        try:
            s, e = self._index[order_book_id]
        except KeyError:
            print("No data for {}".format(order_book_id))
            return None
        fields = self._table.names[1:] if fields is None else list(fields)
        if len(fields) == 1:
            return self._converter.convert(fields[0], self._table.cols[fields[0]][s:e])
        if "datetime" in fields:
            fields.remove("datetime")
        dtype = np.dtype([("datetime", np.uint64)] +
                         [(f, self._converter.field_type(f, self._table.cols[f].dtype)) for f in fields])
        result = np.empty(shape=(e - s,), dtype=dtype)
        for f in fields:
            result[f][:] = self._converter.convert(f, self._table.cols[f][s:e])
        result["datetime"][:] = self._table.cols["date"][s:e]
        result["datetime"] *= 1000000
        result.flags.writeable = False
        return result


PRICE_FIELDS = {"open", "close", "high", "low", "limit_up", "limit_down", "acc_net_value", "unit_net_value"}


def convert_date_to_int(dt):
    return (dt.year * 10000 + dt.month * 100 + dt.day) * 1000000


def factor_for_date(dates, factors, d):
    if d < dates[0]:
        return 1
    if d > dates[-1]:
        return factors[-1]
    return factors[dates.searchsorted(d, side="right") - 1]


def plain_adjust_bars(bars, ex_factors, fields, adjust_type, adjust_orig):
    if ex_factors is None or len(ex_factors) == 0 or len(bars) == 0:
        return bars if fields is None else bars[fields]
    dates = ex_factors["start_date"]
    ex_cum_factors = ex_factors["ex_cum_factor"]
    if adjust_type == "pre":
        base = factor_for_date(dates, ex_cum_factors, np.uint64(convert_date_to_int(adjust_orig)))
    else:
        base = 1.0
    datetimes = bars["datetime"]
    # no factor change inside the window: one factor row covers every bar
    first, last = dates.searchsorted([datetimes[0], datetimes[-1]], side="right")
    if first == last and factor_for_date(dates, ex_cum_factors, datetimes[0]) == base:
        return bars if fields is None else bars[fields]
    idx = dates.searchsorted(datetimes, side="right") - 1
    factors = np.where(idx >= 0, ex_cum_factors[idx], 1.0)
    factors /= base
    if isinstance(fields, str):
        if fields in PRICE_FIELDS:
            return bars[fields] * factors
        if fields == "volume":
            return bars[fields] * (1 / factors)
        return bars[fields]
    result = bars.copy() if fields is None else bars[fields].copy()
    for f in result.dtype.names:
        if f in PRICE_FIELDS:
            result[f] *= factors
        elif f == "volume":
            result[f] *= 1 / factors
    return result


# ---------------------------------------------------------------------------
# Timing

def per_call(fn, number):
    t = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - t) / number


def race(ours, plain, repeat, number):
    """Best times (seconds per call) of the two, interleaved."""
    best_ours = best_plain = float("inf")
    for _ in range(repeat):
        best_ours = min(best_ours, per_call(ours, number))
        best_plain = min(best_plain, per_call(plain, number))
    return best_ours, best_plain


def equal(a, b):
    if a.dtype.names is None:
        return a.dtype == b.dtype and np.array_equal(a, b)
    return a.dtype.names == b.dtype.names and all(np.array_equal(a[f], b[f]) for f in a.dtype.names)


def show(name, ours, plain):
    print("{:<52} {:>10.2f} {:>10.2f} {:>7.2f}".format(name, ours * 1e6, plain * 1e6, plain / ours))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bundle")
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    bundle = args.bundle or large_bundle()
    stocks = os.path.join(bundle, "stocks.bcolz")
    ours = DailyHistory(stocks, StockBarConverter)
    plain = PlainDailyHistory(stocks, PY_STOCK_CONVERTER)
    ids = list(plain._index)
    for oid in ids:
        assert equal(ours.get_bars(oid), plain.get_bars(oid)), oid
    oid = "000001.XSHE"
    print("bundle {}: {} stocks, {} bars of {}".format(bundle, len(ids), len(ours.get_bars(oid)), oid))
    print("{:<52} {:>10} {:>10} {:>7}".format("", "ours us", "plain us", "ratio"))

    show("get_bars, one id again (chunks kept)", *race(lambda: ours.get_bars(oid), lambda: plain.get_bars(oid),
                                                         args.repeat, 200))

    def sweep(store):
        return lambda: [store.get_bars(i) for i in ids]

    t_ours, t_plain = race(sweep(ours), sweep(plain), max(3, args.repeat // 3), 1)
    show("get_bars, every id in table order (per id)", t_ours / len(ids), t_plain / len(ids))

    memo_ours = lru_cache(None)(ours.get_bars)
    memo_plain = functools.lru_cache(None)(plain.get_bars)
    memo_ours(oid), memo_plain(oid)
    show("get_bars memoised (a hit), as the data source calls it", *race(lambda: memo_ours(oid),
                                                                         lambda: memo_plain(oid), args.repeat, 20000))

    factor_oid = "000002.XSHE"  # bonus shares and dividends: four factor rows
    bars = ours.get_bars(factor_oid)
    factors = RatioTable(os.path.join(bundle, "ex_cum_factor.bcolz")).get_factors(factor_oid)
    event = int(np.searchsorted(bars["datetime"], factors["start_date"][1]))
    after = int(np.searchsorted(bars["datetime"], factors["start_date"][-1]))
    windows = {"with a factor change": bars[event - 30:event + 30],
               "without one": bars[after + 5:after + 65]}
    print("adjust_bars of {} ({} factor rows), 60 bars, \"pre\":".format(factor_oid, len(factors)))
    for label, window in windows.items():
        last = int(window["datetime"][-1]) // 1000000
        orig = datetime.date(last // 10000, last // 100 % 100, last % 100) + datetime.timedelta(days=1)
        for fields in (None, "close", ["close", "volume"]):
            call_args = (window, factors, fields, "pre", orig)
            mine, theirs = adjust_bars(*call_args), plain_adjust_bars(*call_args)
            assert equal(mine, theirs), (label, fields)
            shortcut = mine is window or (fields is not None and np.shares_memory(mine, window))
            assert shortcut == (label == "without one"), (label, fields)
            show("  {}, fields={!r}".format(label, fields),
                 *race(lambda: adjust_bars(*call_args), lambda: plain_adjust_bars(*call_args), args.repeat, 2000))


if __name__ == "__main__":
    main()
