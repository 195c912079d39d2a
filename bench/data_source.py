"""The data facade over the default data source against the same computation in plain Python.

Run: /usr/bin/python3 bench/data_source.py [--bundle DIR] [--repeat N]

Without --bundle the large synthetic bundle of tools/make_bundle.py (412 stocks over ten years)
is made once into build/ (as bench/bcolz_reader.py makes it).

- Opening: BundleSource(path) and MarketGateway(source) over the bundle, best of a few; no bar
  is read until asked (the memos stay empty).
- history_bars through the facade with its memo warm (the configuration that ships: the
  lru_cache memo of the whole bar array per instrument), one field x 20 bars and five fields x
  60 bars, over a window inside one factor period and one across a factor change, against a
  plain Python facade and source over the same numpy arrays already in memory (the bar arrays
  in a dict, the factor rows in a dict), with the plain numpy adjustment of bench/stores.py.
- get_bar through the facade against the plain Python equivalent (look-up, bisection, record,
  BarObject).

Times are the best of interleaved repeats, in microseconds per call; the ratio is plain time /
our time, measured in one run. Every result of ours is checked against the plain one first.
"""
import argparse
import datetime
import os
import pathlib
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "bench"))

from bcolz_reader import large_bundle  # noqa: E402
from stores import equal, plain_adjust_bars, race, show  # noqa: E402
from voxtrel.data.adjust import FIELDS_REQUIRE_ADJUSTMENT  # noqa: E402
from voxtrel.data.bundle_source import BundleSource  # noqa: E402
from voxtrel.data.market_gateway import MarketGateway  # noqa: E402
from voxtrel.model.bar import BarObject  # noqa: E402
from voxtrel.utils.compat import clear_all_cached_functions  # noqa: E402


class PlainFacade:
    """What the facade and the data source do for history_bars and get_bar, in plain Python over
    arrays already in memory."""

    def __init__(self, instruments, bars, factors):
        self._instruments = {i.order_book_id: i for i in instruments}
        self._bars = bars          # order_book_id -> whole day-bar array
        self._filtered = {k: v[v["volume"] > 0] for k, v in bars.items()}
        self._factors = factors    # order_book_id -> ex_cum_factor rows

    def history_bars(self, order_book_id, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        instrument = self._instruments.get(order_book_id)
        if adjust_orig is None:
            adjust_orig = dt
        if frequency != "1d":
            raise NotImplementedError
        if skip_suspended and instrument.type == "CS":
            bars = self._filtered.get(instrument.order_book_id)
        else:
            bars = self._bars.get(instrument.order_book_id)
        if bars is None:
            return None
        names = bars.dtype.names
        if fields is not None and not all(f in names for f in ([fields] if isinstance(fields, str) else fields)):
            return None
        target = np.uint64((dt.year * 10000 + dt.month * 100 + dt.day) * 1000000)
        i = bars["datetime"].searchsorted(target, side="right")
        left = i - bar_count if i >= bar_count else 0
        window = bars[left:i]
        if adjust_type == "none" or instrument.type in ("Future", "INDX"):
            return window if fields is None else window[fields]
        if isinstance(fields, str) and fields not in FIELDS_REQUIRE_ADJUSTMENT:
            return window[fields]
        return plain_adjust_bars(window, self._factors.get(instrument.order_book_id), fields, adjust_type,
                                 adjust_orig)

    def get_bar(self, order_book_id, dt, frequency="1d"):
        instrument = self._instruments.get(order_book_id)
        bars = self._bars.get(instrument.order_book_id)
        if bars is None:
            return None
        target = np.uint64((dt.year * 10000 + dt.month * 100 + dt.day) * 1000000)
        pos = bars["datetime"].searchsorted(target, side="left")
        if pos == len(bars) or bars["datetime"][pos] != target:
            return None
        return BarObject(instrument, bars[pos])


def day_of(dt_int):
    d = int(dt_int) // 1000000
    return datetime.datetime(d // 10000, d // 100 % 100, d % 100, 15, 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bundle")
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    bundle = args.bundle or large_bundle()

    clear_all_cached_functions()
    opening = []
    for _ in range(5):
        t = time.perf_counter()
        source = BundleSource(bundle)
        gateway = MarketGateway(source)
        opening.append(time.perf_counter() - t)
    assert BundleSource._all_day_bars_of.cache_info().currsize == 0, "a bar was read while opening"
    print("bundle {}: {} instruments".format(bundle, len(gateway.all_instruments(None))))
    print("opening the bundle (BundleSource and MarketGateway): {:.1f} ms, no bar read".format(min(opening) * 1e3))

    # a stock with dividends, warm memo: its whole array and its factor rows
    oid = next(i.order_book_id for i in gateway.all_instruments(["CS"])
               if source.get_ex_cum_factor(i.order_book_id) is not None
               and len(source.get_ex_cum_factor(i.order_book_id)) >= 3)
    instrument = gateway.instruments(oid)
    bars = source._all_day_bars_of(instrument)
    factors = source.get_ex_cum_factor(oid)
    plain = PlainFacade([instrument], {oid: bars}, {oid: factors})
    # windows ending 70 bars after a factor change (inside one period) and 10 bars after it
    change = int(np.searchsorted(bars["datetime"], factors["start_date"][-1]))
    windows = {"inside one factor period": day_of(bars["datetime"][change + 70]),
               "across a factor change": day_of(bars["datetime"][change + 10])}
    five = ["open", "high", "low", "close", "volume"]
    print("{} ({} bars, {} factor rows); history_bars through the facade, memo warm:".format(
        oid, len(bars), len(factors)))
    print("{:<52} {:>10} {:>10} {:>7}".format("", "ours us", "plain us", "ratio"))
    for label, dt in windows.items():
        for count, fields in ((20, "close"), (60, five)):
            call = (oid, count, "1d", fields, dt)
            mine, theirs = gateway.history_bars(*call), plain.history_bars(*call)
            assert equal(mine, theirs), (label, fields)
            adjusted = not np.shares_memory(mine, source._filtered_day_bars(instrument))
            assert adjusted == (label == "across a factor change"), (label, fields)
            show("  {}, {} x {}".format(label, "one field" if isinstance(fields, str) else "five fields", count),
                 *race(lambda: gateway.history_bars(*call), lambda: plain.history_bars(*call), args.repeat, 5000))

    dt = windows["inside one factor period"]
    mine, theirs = gateway.get_bar(oid, dt), plain.get_bar(oid, dt)
    assert mine.close == theirs.close and mine.datetime == theirs.datetime
    show("get_bar through the facade", *race(lambda: gateway.get_bar(oid, dt), lambda: plain.get_bar(oid, dt),
                                             args.repeat, 5000))


if __name__ == "__main__":
    main()
