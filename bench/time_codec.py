"""Time codec conversions against plain Python computing the same results.

Run: /usr/bin/python3 bench/time_codec.py [--repeat N] [--number N]

Two tables, in one run: the shipped configuration, where the conversions go through their
memos (lru_cache) and plain Python is memoised the same way (the same memo sizes, a warm memo:
what a backtest sees for dates it has met before), then the conversions with the memos
bypassed (the unmemoised functions put where the others look them up), which times the
conversion work itself. Each conversion is timed for both implementations, interleaved,
taking the best of several repeats; the printed ratio is plain Python time / extension time.
"""
import argparse
import datetime
import functools
import pathlib
import sys
import timeit

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from voxtrel.utils import time_codec  # noqa: E402


# ---------------------------------------------------------------------------
# Plain Python, the same arithmetic, no memo

def py_convert_date_to_date_int(dt):
    return dt.year * 10000 + dt.month * 100 + dt.day


def py_convert_date_to_int(dt):
    return (dt.year * 10000 + dt.month * 100 + dt.day) * 1000000


def py_convert_dt_to_int(dt):
    return py_convert_date_to_int(dt) + dt.hour * 10000 + dt.minute * 100 + dt.second


def py_convert_int_to_date(dt_int):
    dt_int = int(dt_int)
    if dt_int > 100000000:
        dt_int //= 1000000
    return py_convert_int_to_date_raw(dt_int)


def py_convert_int_to_date_raw(dt_int):
    year, r = divmod(dt_int, 10000)
    month, day = divmod(r, 100)
    return datetime.datetime(year, month, day)


def py_convert_int_to_datetime(dt_int):
    dt_int = int(dt_int)
    year, r = divmod(dt_int, 10000000000)
    month, r = divmod(r, 100000000)
    day, r = divmod(r, 1000000)
    hour, r = divmod(r, 10000)
    minute, second = divmod(r, 100)
    return datetime.datetime(year, month, day, hour, minute, second)


def py_convert_ms_int_to_datetime(ms_dt_int):
    dt_int, ms_int = divmod(ms_dt_int, 1000)
    return py_convert_int_to_datetime(dt_int).replace(microsecond=ms_int * 1000)


def py_convert_date_time_ms_int_to_datetime(date_int, time_int):
    date_int, time_int = int(date_int), int(time_int)
    dt = py_convert_int_to_date_raw(date_int)
    hours, r = divmod(time_int, 10000000)
    minutes, r = divmod(r, 100000)
    seconds, millisecond = divmod(r, 1000)
    return dt.replace(hour=hours, minute=minutes, second=seconds, microsecond=millisecond * 1000)


# The same functions memoised as the codec memoises its own: dates unbounded, datetimes 20480.
py_memo_int_to_date_raw = functools.lru_cache(None)(py_convert_int_to_date_raw)
py_memo_int_to_datetime = functools.lru_cache(20480)(py_convert_int_to_datetime)


def py_memo_convert_int_to_date(dt_int):
    dt_int = int(dt_int)
    if dt_int > 100000000:
        dt_int //= 1000000
    return py_memo_int_to_date_raw(dt_int)


def py_memo_convert_ms_int_to_datetime(ms_dt_int):
    dt_int, ms_int = divmod(ms_dt_int, 1000)
    return py_memo_int_to_datetime(dt_int).replace(microsecond=ms_int * 1000)


def py_memo_convert_date_time_ms_int_to_datetime(date_int, time_int):
    date_int, time_int = int(date_int), int(time_int)
    dt = py_memo_int_to_date_raw(date_int)
    hours, r = divmod(time_int, 10000000)
    minutes, r = divmod(r, 100000)
    seconds, millisecond = divmod(r, 1000)
    return dt.replace(hour=hours, minute=minutes, second=seconds, microsecond=millisecond * 1000)


# ---------------------------------------------------------------------------

def measure(title, cases, opts):
    print(title)
    print(f"{'conversion':40} {'ext ns':>8} {'python ns':>10} {'ratio':>7}")
    worst = None
    for label, ext, ref, args in cases:
        assert ext(*args) == ref(*args), label
        best = {"ext": float("inf"), "py": float("inf")}
        for _ in range(opts.repeat):
            for key, fn in (("ext", ext), ("py", ref)):
                names = {f"a{i}": v for i, v in enumerate(args)}
                timer = timeit.Timer(f"fn({', '.join(names)})", globals={"fn": fn, **names})
                best[key] = min(best[key], timer.timeit(opts.number) / opts.number)
        ratio = best["py"] / best["ext"]
        worst = ratio if worst is None else min(worst, ratio)
        print(f"{label:40} {best['ext'] * 1e9:8.1f} {best['py'] * 1e9:10.1f} {ratio:6.2f}x")
    print(f"lowest ratio: {worst:.2f}x\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--number", type=int, default=200000)
    opts = parser.parse_args()

    tc = time_codec
    moment = datetime.datetime(2017, 1, 5, 9, 30, 15, 123456)
    day = datetime.date(2017, 1, 5)
    measure("Shipped: through the memos (warm), plain Python memoised the same way", [
        ("int -> date (date integer)", tc._convert_int_to_date, py_memo_int_to_date_raw, (20170105,)),
        ("int -> date (datetime integer)", tc.convert_int_to_date, py_memo_convert_int_to_date, (20170105093015,)),
        ("int -> datetime", tc.convert_int_to_datetime, py_memo_int_to_datetime, (20170105093015,)),
        ("17-digit ms int -> datetime", tc.convert_ms_int_to_datetime, py_memo_convert_ms_int_to_datetime,
         (20170105093015500,)),
        ("date int + time-of-day ms -> datetime", tc.convert_date_time_ms_int_to_datetime,
         py_memo_convert_date_time_ms_int_to_datetime, (20170105, 93015500)),
    ], opts)

    # The unmemoised converters, put where the others look them up.
    tc._convert_int_to_date = tc._convert_int_to_date.__wrapped__
    tc.convert_int_to_datetime = tc.convert_int_to_datetime.__wrapped__
    measure("Memos bypassed: the conversion work itself", [
        ("int -> date (date integer)", tc._convert_int_to_date, py_convert_int_to_date_raw, (20170105,)),
        ("int -> date (datetime integer)", tc.convert_int_to_date, py_convert_int_to_date, (20170105093015,)),
        ("int -> datetime", tc.convert_int_to_datetime, py_convert_int_to_datetime, (20170105093015,)),
        ("17-digit ms int -> datetime", tc.convert_ms_int_to_datetime, py_convert_ms_int_to_datetime,
         (20170105093015500,)),
        ("date int + time-of-day ms -> datetime", tc.convert_date_time_ms_int_to_datetime,
         py_convert_date_time_ms_int_to_datetime, (20170105, 93015500)),
        ("convert_date_to_int (datetime)", tc.convert_date_to_int, py_convert_date_to_int, (moment,)),
        ("convert_date_to_int (date)", tc.convert_date_to_int, py_convert_date_to_int, (day,)),
        ("convert_dt_to_int", tc.convert_dt_to_int, py_convert_dt_to_int, (moment,)),
        ("convert_date_to_date_int", tc.convert_date_to_date_int, py_convert_date_to_date_int, (moment,)),
    ], opts)


if __name__ == "__main__":
    main()
