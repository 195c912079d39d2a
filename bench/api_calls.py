"""What an exported strategy API call costs over its body: the error marking, the phase guard and
the argument rules around `history_bars` (with the data memo warm) and `get_open_orders`, against
the same layers and body written in plain Python, in one run.

Run: /usr/bin/python3 bench/api_calls.py [--repeat N] [--number N]

Both sides run in ON_BAR, over one stand-in environment:

- ours: the exported call of voxtrel.api.core_calls as a strategy calls it (error marking in C++,
  then the phase guard and the argument rules, which are plain-Python stand-ins, then the C++
  body), and the body alone, reached through __wrapped__;
- plain: the same body written in idiomatic Python, made into a call by the same phase
  guard and argument rules and by an error marking written in Python (try/except, the binding
  test only after a type error).

The data facade answers `instruments` through a bound dict.get (a look-up without a Python frame,
as a facade built in C++ has) and `history_bars` from a memo (compat.lru_cache) of the whole daily
bar array of the instrument, cutting the window out of it, as the default data source does; when
the real facade and data source are built, they serve instead, over a small generated bundle.
`get_open_orders` asks a broker whose list is ready.

Figures: the best of several interleaved repeats, in ns per call; "stack" is the call less its
body, which is what the target (at most 1 microsecond) is about; the ratio is plain over ours.
"""
import argparse
import datetime
import functools
import inspect
import pathlib
import subprocess
import sys
import tempfile
import timeit
import types

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from voxtrel.api import core_calls  # noqa: E402
from voxtrel.const import EXC_TYPE, EXECUTION_PHASE  # noqa: E402
from voxtrel.environment import Environment  # noqa: E402
from voxtrel.execution_context import ExecutionContext  # noqa: E402
from voxtrel.model.instrument import Instrument  # noqa: E402
from voxtrel.utils import unwrapper  # noqa: E402
from voxtrel.utils.arg_checker import apply_rules, verify_that  # noqa: E402
from voxtrel.utils.compat import lru_cache  # noqa: E402
from voxtrel.utils.exception import (EXC_EXT_NAME, VXInvalidArgument, patch_system_exc,  # noqa: E402
                                     patch_user_exc)
from voxtrel.api import names  # noqa: E402

TRADING = (EXECUTION_PHASE.BEFORE_TRADING, EXECUTION_PHASE.OPEN_AUCTION, EXECUTION_PHASE.ON_BAR,
           EXECUTION_PHASE.ON_TICK, EXECUTION_PHASE.AFTER_TRADING, EXECUTION_PHASE.SCHEDULED)
NOW = datetime.datetime(2017, 1, 4, 15, 0)


# ---------------------------------------------------------------------------
# Plain Python: the error marking, the two bodies, and the calls made of them

def py_api_exc_patch(func):
    if not isinstance(func, types.FunctionType):
        return func

    @functools.wraps(func)
    def deco(*args, **kwargs):
        try:
            return func(*args, **kwargs)
        except VXInvalidArgument:
            raise
        except Exception as e:
            if isinstance(e, TypeError):
                traceback = e.__traceback__
                try:
                    inspect.getcallargs(unwrapper(func), *args, **kwargs)
                except TypeError:
                    raise patch_user_exc(e.with_traceback(traceback))
                except Exception:
                    pass
            if getattr(e, EXC_EXT_NAME, EXC_TYPE.NOTSET) == EXC_TYPE.NOTSET:
                patch_system_exc(e)
            raise

    return deco


def py_assure_order_book_id(id_or_ins):
    if isinstance(id_or_ins, Instrument):
        return id_or_ins.order_book_id
    if isinstance(id_or_ins, str):
        return Environment.get_instance().market_gateway.instruments(id_or_ins).order_book_id
    raise VXInvalidArgument("unsupported order_book_id type")


def py_history_bars(order_book_id, bar_count, frequency, fields=None, skip_suspended=True, include_now=False,
                    adjust_type="pre"):
    order_book_id = py_assure_order_book_id(order_book_id)
    env = Environment.get_instance()
    dt = env.calendar_dt
    if frequency[-1] == "m" and env.config.base.frequency == "1d":
        raise VXInvalidArgument("can not get minute history in day back test")
    if adjust_type not in ("pre", "post", "none"):
        raise patch_user_exc(RuntimeError("invalid adjust_type"))
    if frequency == "1d":
        sys_frequency = env.config.base.frequency
        if ((sys_frequency in ("1m", "tick") and not include_now)
                or ExecutionContext.phase() == EXECUTION_PHASE.BEFORE_TRADING):
            dt = env.market_gateway.get_previous_trading_date(env.trading_dt.date())
            include_now = False
        if sys_frequency == "1d":
            include_now = False
    if fields is None:
        fields = ["datetime", "open", "high", "low", "close", "volume"]
    return env.market_gateway.history_bars(order_book_id, bar_count, frequency, fields, dt,
                                           skip_suspended=skip_suspended, include_now=include_now,
                                           adjust_type=adjust_type, adjust_orig=env.trading_dt)


def py_get_open_orders():
    return Environment.get_instance().broker.get_open_orders()


def py_calls():
    history = apply_rules(
        verify_that("order_book_id").is_valid_instrument(),
        verify_that("bar_count").is_instance_of(int).is_greater_than(0),
        verify_that("frequency").is_valid_frequency(),
        verify_that("fields").are_valid_fields(names.VALID_HISTORY_FIELDS, ignore_none=True),
        verify_that("skip_suspended").is_instance_of(bool),
        verify_that("include_now").is_instance_of(bool),
        verify_that("adjust_type").is_in({"pre", "none", "post"}))(py_history_bars)
    history = py_api_exc_patch(ExecutionContext.enforce_phase(*TRADING)(history))
    open_orders = py_api_exc_patch(ExecutionContext.enforce_phase(*TRADING)(py_get_open_orders))
    return history, open_orders


# ---------------------------------------------------------------------------
# The data

class Source(object):
    """The default data source's path for daily history: a memo of the whole bar array."""

    def __init__(self):
        bars = np.zeros(740, dtype=[("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"),
                                    ("low", "<f8"), ("volume", "<f8")])
        bars["datetime"] = (np.arange(740, dtype=np.uint64) + 20150105) * 1000000
        bars["close"] = np.linspace(10.0, 12.0, 740)
        bars.flags.writeable = False
        self._bars = bars

    @lru_cache(None)
    def _all_bars(self, instrument):
        return self._bars

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True, include_now=False,
                     adjust_type="pre", adjust_orig=None):
        bars = self._all_bars(instrument)
        window = bars[-bar_count:]
        return window[fields] if isinstance(fields, str) else window


class Gateway(object):
    def __init__(self):
        self._source = Source()
        ins = Instrument({"order_book_id": "000001.XSHE", "symbol": "平安银行", "type": "CS",
                          "listed_date": "1991-04-03", "de_listed_date": "0000-00-00"})
        self.instruments = {"000001.XSHE": ins, "平安银行": ins}.get

    def history_bars(self, order_book_id, bar_count, frequency, field, dt, skip_suspended=True, include_now=False,
                     adjust_type="pre", adjust_orig=None):
        return self._source.history_bars(self.instruments(order_book_id), bar_count, frequency, field, dt,
                                         skip_suspended=skip_suspended, include_now=include_now,
                                         adjust_type=adjust_type, adjust_orig=adjust_orig or dt)


def real_gateway(folder):
    """The built facade over a bundle generated in `folder`, or None when it is not built yet."""
    try:
        from voxtrel.data.bundle_source import BundleSource
        from voxtrel.data.market_gateway import MarketGateway
    except ImportError:
        return None
    out = pathlib.Path(folder) / "bundle"
    script = pathlib.Path(__file__).resolve().parents[1] / "tools" / "make_bundle.py"
    subprocess.run([sys.executable, str(script), str(out)], check=True)
    return MarketGateway(BundleSource(str(out)))


class Broker(object):
    def __init__(self):
        self.open_orders = []

    def get_open_orders(self):
        return self.open_orders


# ---------------------------------------------------------------------------

def best(stmt, namespace, number):
    return min(timeit.repeat(stmt, globals=namespace, number=number, repeat=1)) / number * 1e9


def measure(statements, namespace, number, repeat):
    """Best ns per call of each statement, repeats interleaved so all see the same load."""
    results = {key: float("inf") for key in statements}
    for _ in range(repeat):
        for key, stmt in statements.items():
            results[key] = min(results[key], best(stmt, namespace, number))
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--number", type=int, default=100000)
    opts = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="api_bench_") as folder:
        run(opts, folder)


def run(opts, folder):
    config = types.SimpleNamespace(base=types.SimpleNamespace(start_date=NOW.date(), frequency="1d"))
    env = Environment(config)
    env.calendar_dt = env.trading_dt = NOW
    gateway = real_gateway(folder)
    env.market_gateway = gateway if gateway is not None else Gateway()
    env.broker = Broker()

    py_history, py_open_orders = py_calls()
    calls = {"history_bars": (core_calls.history_bars, py_history, "('000001.XSHE', 20, '1d', 'close')"),
             "get_open_orders": (core_calls.get_open_orders, py_open_orders, "()")}
    ns, statements = {}, {}
    for name, (ours, plain, call_args) in calls.items():
        for side, exported in (("ours", ours), ("plain", plain)):
            # the layers, outermost first: error marking, phase guard, (argument rules,) body;
            # the middle layers of plain are timed too, so both sides run the same statements
            layer = exported
            for depth in range(4):
                key = "%s_%s_%d" % (name, side, depth)
                ns[key] = layer
                statements[key] = key + call_args
                if not hasattr(layer, "__wrapped__"):
                    break
                layer = layer.__wrapped__
    with ExecutionContext(EXECUTION_PHASE.ON_BAR):
        for key in statements:
            if key.startswith("history_bars"):
                result = ns[key]("000001.XSHE", 20, "1d", "close")
                assert len(result) == 20 and result.dtype == np.float64, key
            else:
                assert ns[key]() is env.broker.open_orders
        r = measure(statements, ns, opts.number, opts.repeat)

    print("facade: %s; ns per call, best of %d interleaved repeats of %d calls" % (
        "MarketGateway over a generated bundle" if gateway is not None else "stand-in with a memoised source",
        opts.repeat, opts.number))
    print("%-40s %10s %10s %9s" % ("", "plain", "ours", "ratio"))

    def row(label, plain, ours):
        print("%-40s %10.0f %10.0f %8.2fx" % (label, plain, ours, plain / ours))

    for name in calls:
        times = {side: [r[k] for k in sorted(r) if k.startswith("%s_%s_" % (name, side))]
                 for side in ("ours", "plain")}
        row(name + ", exported call", times["plain"][0], times["ours"][0])
        row(name + ", body alone", times["plain"][-1], times["ours"][-1])
        row(name + ", stack over the body", times["plain"][0] - times["plain"][-1],
            times["ours"][0] - times["ours"][-1])
        # each layer less the one inside it, ours only; nested calls do not add up exactly (a
        # layer entered from C code costs otherwise than one entered from Python), so these are
        # a guide to where the time goes
        for i, layer in enumerate(("error marking", "phase guard", "argument rules")[:len(times["ours"]) - 1]):
            print("%-40s %10s %10.0f" % ("  ours: " + layer, "", times["ours"][i] - times["ours"][i + 1]))
    unit = best("f()", {"f": lambda: None}, opts.number * 10)
    print("a call of an empty Python function here: %.0f ns; target for the stack: 1000 ns" % unit)


if __name__ == "__main__":
    main()
