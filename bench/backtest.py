"""A whole backtest through the engine: a moving-average crossover (10 and 30 days, a 31-bar
window of closes per stock per day from history_bars, orders on crossovers) over 50 stocks and
five years of the large synthetic bundle, in stock-bars per second, with the peak memory; the
same run with an empty handle_bar (the engine's own cost per trading day); and where the time
goes.

Run: /usr/bin/python3 bench/backtest.py [--bundle DIR] [--repeat N]

Without --bundle the large bundle is generated (tools/make_bundle.py --large, about 5 s) into a
temporary folder, or into the folder given with --make-bundle DIR (kept for later runs).

Every run happens in a fresh interpreter (so that the peak memory is the run's own), after a
warm-up run of a few days in the same interpreter (lazy imports, first reads of the stores);
the figures are the best of --repeat interleaved runs (the machines are shared and noisy).

Where the time goes, two ways:
- by difference, over runs of four strategies that each add one part: an empty handle_bar
  (events, portfolio, strategy runner: the engine's own cost per day), history_bars alone,
  history_bars and the averages (the strategy's own work: sums of list slices), the whole strategy
  (orders); the history call is split further by timing the same calls at the data facade and at
  the data source; the whole strategy with numpy means in place of the sums is run beside them;
- by cProfile of the whole run, grouped by engine part from the file of each function. The C++
  modules are invisible to the profiler: their time counts to the Python frame that called them
  (the C++ history_bars body, facade and data source count to the argument checker's wrapper,
  the API layer that calls them), and the profiler's cost per Python call inflates Python-heavy
  parts; read it for the Python side, the differences above for the whole.
"""
import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import textwrap

ROOT = pathlib.Path(__file__).resolve().parents[1]
START, END, STOCKS = "2013-01-04", "2017-12-29", 50

PROLOGUE = '''
FAST, SLOW = 10, 30


def init(context):
    context.stocks = sorted(all_instruments("CS")["order_book_id"])[:{stocks}]
    subscribe(context.stocks)
    context.weight = 0.95 / len(context.stocks)
'''

# each strategy adds one part to the one before it; the averages are sums of list slices, as a
# user minding speed writes them for windows this short (numpy's per-call cost dwarfs 30 additions)
AVERAGES = """
        c = closes.tolist()
        fast_now, fast_before = sum(c[-FAST:]) / FAST, sum(c[-FAST - 1:-1]) / FAST
        slow_now, slow_before = sum(c[-SLOW:]) / SLOW, sum(c[-SLOW - 1:-1]) / SLOW
"""
NUMPY_AVERAGES = """
        fast_now, fast_before = closes[-FAST:].mean(), closes[-FAST - 1:-1].mean()
        slow_now, slow_before = closes[-SLOW:].mean(), closes[-SLOW - 1:-1].mean()
"""
WINDOW = """
def handle_bar(context, bar_dict):
    for stock in context.stocks:
        closes = history_bars(stock, SLOW + 1, "1d", "close")
        if len(closes) <= SLOW:
            continue
"""
ORDERS = """
        if fast_before <= slow_before and fast_now > slow_now:
            order_target_percent(stock, context.weight)
        elif fast_before >= slow_before and fast_now < slow_now:
            order_target_percent(stock, 0)
"""
STRATEGIES = {
    "empty": """
def handle_bar(context, bar_dict):
    pass
""",
    "history": WINDOW,
    "averages": WINDOW + AVERAGES.lstrip("\n"),
    "full": WINDOW + AVERAGES.lstrip("\n") + ORDERS.lstrip("\n"),
}
# the same whole strategy with numpy's mean of each slice, beside the others for comparison
EXTRA = {"full, numpy mean": WINDOW + NUMPY_AVERAGES.lstrip("\n") + ORDERS.lstrip("\n")}

# engine parts of the profile, by the start of a function's file path below the repository
PARTS = (
    ("data", ("voxtrel/data/", "voxtrel_mod_sim/corporate_actions.py")),
    ("API layers", ("voxtrel/api/", "voxtrel/utils/arg_checker.py", "voxtrel/execution_context.py",
                    "voxtrel/utils/exception", "voxtrel_mod_sim/api.py")),
    ("events", ("voxtrel/events", "voxtrel/core/executor", "voxtrel_mod_sim/event_source.py",
                "voxtrel_mod_sim/strategy_runner.py", "voxtrel/run/")),
    ("portfolio", ("voxtrel/model/", "voxtrel/environment.py", "voxtrel/utils/__init__.py", "voxtrel_mod_sim/",
                   "voxtrel/utils/logger.py")),
)


# ---------------------------------------------------------------------------------------
# In the child interpreter

def _backtest(strategy, bundle, start, end):
    import datetime
    from voxtrel.run.backtest import Backtest
    return Backtest(strategy, datetime.date.fromisoformat(start), datetime.date.fromisoformat(end), 1000000.0,
                    bundle)


def _warm_up(strategy, bundle):
    """A few days of the empty strategy: every module imported, no bars read yet."""
    from voxtrel.run.backtest import run_backtest
    empty = os.path.join(os.path.dirname(strategy), "ma_empty.py")
    run_backtest(_backtest(empty, bundle, START, "2013-01-11"))


def child_run(strategy, bundle):
    import time
    from voxtrel.run.backtest import run_backtest
    _warm_up(strategy, bundle)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    started = time.perf_counter()
    result = run_backtest(_backtest(strategy, bundle, START, END))
    seconds = time.perf_counter() - started
    return {"seconds": seconds, "loop": result.timings["run"], "days": len(result.days), "trades": result.trades,
            "rss_before_kib": before, "rss_peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
            "total_value": result.figures["total_value"]}


def _part_of(filename, strategy):
    if filename == strategy or "/numpy/" in filename:
        return "strategy's own code"
    try:
        relative = str(pathlib.Path(filename).resolve().relative_to(ROOT))
    except ValueError:
        return "other (interpreter, libraries)"
    for part, prefixes in PARTS:
        if relative.startswith(prefixes):
            return part
    return "other (interpreter, libraries)"


def child_profile(strategy, bundle):
    """Own time by engine part under cProfile; a built-in counts to the part of its caller."""
    import cProfile
    import pstats
    from voxtrel.run.backtest import run_backtest
    _warm_up(strategy, bundle)
    profiler = cProfile.Profile()
    backtest = _backtest(strategy, bundle, START, END)
    profiler.runcall(run_backtest, backtest)
    stats = pstats.Stats(profiler).stats
    parts = {}
    for (filename, _, _), (_, _, own, _, callers) in stats.items():
        if filename == "~" and callers:  # a built-in: split by its callers' files
            total = sum(c[2] for c in callers.values()) or 1.0
            for (caller_file, _, _), c in callers.items():
                part = _part_of(caller_file, strategy)
                parts[part] = parts.get(part, 0.0) + own * c[2] / total
            continue
        part = _part_of(filename, strategy)
        parts[part] = parts.get(part, 0.0) + own
    return parts


def child_layers(strategy, bundle):
    """Costs per call of the window the strategy reads, at each layer, and of its averages,
    over the same (stock, day) pairs as the run (every 5th day)."""
    import datetime
    import timeit
    import voxtrel.run.backtest as backtest_module
    from voxtrel.const import EXECUTION_PHASE
    from voxtrel.execution_context import ExecutionContext
    from voxtrel.run.backtest import run_backtest
    _warm_up(strategy, bundle)
    found = {}
    report = backtest_module._result

    def measure(env, gateway, record, benchmark, resumed_after):
        from voxtrel.api import core_calls
        stocks = sorted(env.get_universe())
        days = [d for d in gateway.get_trading_dates(START, END)][35::5]
        pairs = [(s, datetime.datetime.combine(d.date(), datetime.time(15))) for d in days for s in stocks]
        source = gateway._data_source
        pairs_ins = [(gateway.instruments(s), dt) for s, dt in pairs]
        hb = core_calls.history_bars

        def exported():
            with ExecutionContext(EXECUTION_PHASE.ON_BAR):
                for s, dt in pairs:
                    env.calendar_dt = env.trading_dt = dt
                    hb(s, 31, "1d", "close")

        def clocks_only():
            with ExecutionContext(EXECUTION_PHASE.ON_BAR):
                for s, dt in pairs:
                    env.calendar_dt = env.trading_dt = dt

        def facade():
            for s, dt in pairs:
                gateway.history_bars(s, 31, "1d", "close", dt)

        def data_source():
            for ins, dt in pairs_ins:
                source.history_bars(ins, 31, "1d", "close", dt, adjust_orig=dt)

        windows = [gateway.history_bars(s, 31, "1d", "close", dt) for s, dt in pairs]

        def lists():
            for closes in windows:
                c = closes.tolist()
                fast_now, fast_before = sum(c[-10:]) / 10, sum(c[-11:-1]) / 10
                slow_now, slow_before = sum(c[-30:]) / 30, sum(c[-31:-1]) / 30

        def averages():
            for closes in windows:
                fast_now, fast_before = closes[-10:].mean(), closes[-11:-1].mean()
                slow_now, slow_before = closes[-30:].mean(), closes[-31:-1].mean()

        def sums():
            for closes in windows:
                fast_now, fast_before = closes[-10:].sum() / 10, closes[-11:-1].sum() / 10
                slow_now, slow_before = closes[-30:].sum() / 30, closes[-31:-1].sum() / 30

        best = {}
        for _ in range(5):
            for name, fn in (("exported", exported), ("clocks", clocks_only), ("facade", facade),
                             ("source", data_source), ("lists", lists), ("averages", averages),
                             ("sums", sums)):
                t = timeit.timeit(fn, number=1) / len(pairs)
                best[name] = min(best.get(name, t), t)
        best["exported"] -= best.pop("clocks")
        found.update(best)
        return report(env, gateway, record, benchmark, resumed_after)

    backtest_module._result = measure
    run_backtest(_backtest(strategy, bundle, START, "2013-03-29"))
    return found


# ---------------------------------------------------------------------------------------
# The parent

def _child(mode, strategy, bundle):
    code = "import json, sys; sys.path.insert(0, {!r}); import backtest as b; print(json.dumps(b.child_{}({!r}, {!r})))"
    out = subprocess.run([sys.executable, "-c", code.format(str(ROOT / "bench"), mode, strategy, bundle)],
                         check=True, capture_output=True, text=True, cwd=str(ROOT),
                         env=dict(os.environ, PYTHONPATH=str(ROOT)))
    return json.loads(out.stdout.strip().splitlines()[-1])


def _bundle(args, scratch):
    if args.bundle:
        return args.bundle
    target = args.make_bundle or os.path.join(scratch, "large")
    if not os.path.isdir(target):
        print("generating the large bundle into {} ...".format(target), flush=True)
        subprocess.run([sys.executable, str(ROOT / "tools" / "make_bundle.py"), target, "--large"], check=True)
    return target


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bundle", help="the large bundle, already made")
    parser.add_argument("--make-bundle", metavar="DIR", help="generate the large bundle here (kept)")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        bundle = _bundle(args, scratch)
        files = {}
        for name, body in list(STRATEGIES.items()) + list(EXTRA.items()):
            files[name] = os.path.join(scratch, "ma_{}.py".format(name.replace(",", "").replace(" ", "_")))
            with open(files[name], "w") as f:
                f.write(textwrap.dedent(PROLOGUE.format(stocks=STOCKS)) + textwrap.dedent(body))
        runs = {}
        for _ in range(args.repeat):
            for name in files:
                result = _child("run", files[name], bundle)
                if name not in runs or result["seconds"] < runs[name]["seconds"]:
                    runs[name] = result
        layers = _child("layers", files["full"], bundle)
        profile = _child("profile", files["full"], bundle)

    full, empty = runs["full"], runs["empty"]
    days = full["days"]
    bars = days * STOCKS
    print("moving-average crossover, {} stocks x {} trading days ({} to {}), {} trades; best of {} runs".format(
        STOCKS, days, START, END, full["trades"], args.repeat))
    print("  the run (the executor's loop): {:.3f} s, {:,.0f} stock-bars per second (target 90,000), "
          "{:.2f} us per stock-bar".format(full["loop"], bars / full["loop"], full["loop"] / bars * 1e6))
    print("  with set-up and statistics:   {:.3f} s, {:,.0f} stock-bars per second".format(
        full["seconds"], bars / full["seconds"]))
    print("  peak memory: {:.0f} MiB; {:.0f} MiB before the run, with the engine and its libraries loaded".format(
        full["rss_peak_kib"] / 1024, full["rss_before_kib"] / 1024))
    print("  empty handle_bar: loop {:.3f} s, {:.1f} us per trading day (the engine's own cost: events, clocks, "
          "portfolio, strategy runner, the run's record)".format(empty["loop"], empty["loop"] / days * 1e6))
    print()
    print("where the time goes, by difference of runs (us per stock-bar, of {:.2f}):".format(full["loop"] / bars * 1e6))
    previous = 0.0
    labels = {"empty": "engine per day (events, portfolio, runner), spread over the stocks",
              "history": "history_bars (API layers, data) and the strategy's loop",
              "averages": "the strategy's own averages (sums of list slices)",
              "full": "orders, and the portfolio that follows them"}
    for name in STRATEGIES:
        per_bar = runs[name]["loop"] / bars * 1e6
        print("  {:<68}{:>8.2f}".format(labels[name], per_bar - previous))
        previous = per_bar
    orders = runs["full"]["loop"] - runs["averages"]["loop"]
    print("  (orders: {:.0f} us per trade, over {} trades)".format(orders / max(full["trades"], 1) * 1e6,
                                                                 full["trades"]))
    own = (runs["averages"]["loop"] - runs["history"]["loop"])
    print("  the engine's part, without the strategy's averages: {:.2f} us per stock-bar, {:,.0f} per second".format(
        (full["loop"] - own) / bars * 1e6, bars / (full["loop"] - own)))
    for name in EXTRA:
        loop = runs[name]["loop"]
        print("  {}: the run {:.3f} s, {:,.0f} stock-bars per second, {:.2f} us per stock-bar".format(
            name, loop, bars / loop, loop / bars * 1e6))
    print()
    print("history_bars of a 31-bar window of closes, per call (us), the same calls at each layer:")
    print("  exported call (error marking, phase guard, argument rules, then the layers below) {:>8.2f}".format(
        layers["exported"] * 1e6))
    print("  data facade (id resolution, then the data source)                                {:>8.2f}".format(
        layers["facade"] * 1e6))
    print("  data source (memoised bars, window, price adjustment)                            {:>8.2f}".format(
        layers["source"] * 1e6))
    print("  so: API layers {:.2f}, facade {:.2f}, data source {:.2f}".format(
        (layers["exported"] - layers["facade"]) * 1e6, (layers["facade"] - layers["source"]) * 1e6,
        layers["source"] * 1e6))
    print("the strategy's four averages of one window: as sums of list slices {:.2f} us, with numpy mean {:.2f} us, "
          "as numpy sums / n {:.2f} us".format(layers["lists"] * 1e6, layers["averages"] * 1e6, layers["sums"] * 1e6))
    print()
    total = sum(profile.values())
    print("cProfile of the whole run, own time by engine part (under the profiler, {:.2f} s):".format(total))
    for part, seconds in sorted(profile.items(), key=lambda item: -item[1]):
        print("  {:<40}{:>8.3f} s {:>6.1f} %".format(part, seconds, 100 * seconds / total))


if __name__ == "__main__":
    main()
