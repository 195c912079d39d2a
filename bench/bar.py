"""Bar field reads and bar map look-ups against plain Python doing the same, over the same records.

Run: /usr/bin/python3 bench/bar.py [--repeat N] [--number N]

The records are rows of a read-only daily bar array as the data layer hands them out (first
"datetime" as uint64, then float64 columns). Both sides wrap the very same record:

- field read: `bar.close` of BarObject against a plain-Python class whose property returns
  `self._data["close"]`;
- bar map: `bar_map[order_book_id]` for a bar already in the map's cache (the shipped path: the
  facade resolves the key on every read, then the cache answers), against a plain-Python map with
  the same steps. Both maps ask one fake facade, once with `instruments` written as a Python
  method and once as a C-level callable (a bound dict.get), since the facade's own cost is shared;
  then the shipped facade itself, MarketGateway over BundleSource, over a small generated bundle.

Each figure is the best of several interleaved repeats, in ns per operation; the ratio is plain
Python time over ours, measured in the same run.
"""
import argparse
import datetime
import pathlib
import subprocess
import sys
import tempfile
import timeit

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from voxtrel.model.bar import BarMap, BarObject  # noqa: E402
from voxtrel.utils.exception import patch_user_exc  # noqa: E402


# ---------------------------------------------------------------------------
# Plain Python

class PyBarObject(object):
    def __init__(self, instrument, data, dt=None):
        self._dt = dt
        self._data = data
        self._prev_close = None
        self._prev_settlement = None
        self._basis_spread = None
        self._instrument = instrument

    @property
    def close(self):
        return self._data["close"]


class PyBarMap(object):
    def __init__(self, market_gateway, frequency):
        self._dt = None
        self._market_gateway = market_gateway
        self._frequency = frequency
        self._cache = {}

    def update_dt(self, dt):
        self._dt = dt
        self._cache = {}

    def __getitem__(self, key):
        if not isinstance(key, str):
            raise patch_user_exc(ValueError("invalid key {} (use order_book_id please)".format(key)))
        instrument = self._market_gateway.instruments(key)
        if instrument is None:
            raise patch_user_exc(ValueError("invalid order book id or symbol: {}".format(key)))
        order_book_id = instrument.order_book_id
        bar = self._cache.get(order_book_id)
        if bar is not None:
            return bar
        bar = self._market_gateway.get_bar(order_book_id, self._dt, self._frequency)
        if bar is not None:
            self._cache[order_book_id] = bar
        return bar


# ---------------------------------------------------------------------------
# Data and facade

class Instrument(object):
    def __init__(self, order_book_id, symbol):
        self.order_book_id = order_book_id
        self.symbol = symbol
        self.type = "CS"


BAR_DTYPE = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"), ("low", "<f8"),
                      ("limit_up", "<f8"), ("limit_down", "<f8"), ("volume", "<f8"), ("total_turnover", "<f8")])


def daily_bars():
    bars = np.zeros(250, dtype=BAR_DTYPE)
    bars["datetime"] = 20170104150000 + np.arange(250, dtype=np.uint64) * 1000000
    bars["close"] = np.linspace(10.0, 12.0, 250)
    bars["open"] = bars["close"] - 0.1
    bars["high"] = bars["close"] + 0.2
    bars["low"] = bars["close"] - 0.2
    bars["limit_up"] = bars["close"] * 1.1
    bars["limit_down"] = bars["close"] * 0.9
    bars["volume"] = 1e6
    bars["total_turnover"] = 1e7
    bars.flags.writeable = False
    return bars


class Facade(object):
    def __init__(self, bar_type, record):
        self._by_key = {}
        self._bar_type = bar_type
        self._record = record
        inst = Instrument("000001.XSHE", "平安银行")
        self._by_key[inst.order_book_id] = self._by_key[inst.symbol] = inst

    def instruments(self, key):
        return self._by_key.get(key)

    def get_bar(self, order_book_id, dt, frequency):
        return self._bar_type(self._by_key[order_book_id], self._record)


class CFacade(Facade):
    """The same facade with a look-up that runs no Python frame."""

    def __init__(self, bar_type, record):
        super().__init__(bar_type, record)
        self.instruments = self._by_key.get


# ---------------------------------------------------------------------------

def best(stmt, namespace, number, repeat):
    return min(timeit.repeat(stmt, globals=namespace, number=number, repeat=repeat)) / number * 1e9


def compare(label, ours, theirs, namespace, number, repeat):
    best_ours = best_theirs = float("inf")
    for _ in range(repeat):  # interleaved, so both see the same machine load
        best_ours = min(best_ours, best(ours, namespace, number, 1))
        best_theirs = min(best_theirs, best(theirs, namespace, number, 1))
    print("%-34s %10.1f %10.1f %8.2fx" % (label, best_theirs, best_ours, best_theirs / best_ours))
    return best_theirs / best_ours


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--number", type=int, default=200000)
    opts = parser.parse_args()

    record = daily_bars()[100]
    inst = Instrument("000001.XSHE", "平安银行")
    ours, theirs = BarObject(inst, record), PyBarObject(inst, record)
    assert ours.close == theirs.close and type(ours.close) is type(theirs.close) is np.float64

    ns = {"ours": ours, "theirs": theirs}
    for name, facade_type in (("py", Facade), ("c", CFacade)):
        ours_map = BarMap(facade_type(BarObject, record), "1d")
        theirs_map = PyBarMap(facade_type(PyBarObject, record), "1d")
        assert ours_map["000001.XSHE"] is ours_map["平安银行"]
        assert theirs_map["000001.XSHE"] is theirs_map["平安银行"]
        ns["ours_map_" + name], ns["theirs_map_" + name] = ours_map, theirs_map

    from voxtrel.data.bundle_source import BundleSource
    from voxtrel.data.market_gateway import MarketGateway
    bundle = pathlib.Path(tempfile.mkdtemp()) / "bundle"
    tools = pathlib.Path(__file__).resolve().parents[1] / "tools"
    subprocess.run([sys.executable, str(tools / "make_bundle.py"), str(bundle)], check=True)
    gateway = MarketGateway(BundleSource(str(bundle)))
    moment = datetime.datetime(2016, 6, 15, 15, 0)
    ns["ours_map_real"], ns["theirs_map_real"] = BarMap(gateway, "1d"), PyBarMap(gateway, "1d")
    for bar_map in (ns["ours_map_real"], ns["theirs_map_real"]):
        bar_map.update_dt(moment)
        assert bar_map["000001.XSHE"].close == gateway.get_bar("000001.XSHE", moment, "1d").close

    print("numpy %s; ns per operation, best of %d interleaved repeats" % (np.__version__, opts.repeat))
    print("%-34s %10s %10s %9s" % ("operation", "plain", "ours", "ratio"))
    compare("bar.close (numpy record)", "ours.close", "theirs.close", ns, opts.number, opts.repeat)
    for name, label in (("py", "Python method"), ("c", "C callable"), ("real", "MarketGateway")):
        compare("bar_map[id], cached (%s)" % label, "ours_map_%s['000001.XSHE']" % name,
                "theirs_map_%s['000001.XSHE']" % name, ns, opts.number, opts.repeat)


if __name__ == "__main__":
    main()
