"""Risk(...).all() against the same statistics written directly in numpy.

Two sizes: 2,440 daily returns (ten years of 244 periods) and 244,000 (a long intraday
series). Each figure is the best of many interleaved rounds, in microseconds per summary
(construction included on both sides); the ratio is numpy's time over ours. The numpy side
counts the drawdown from the starting wealth 1, as Risk does, and its figures are checked
against Risk's before anything is timed.

Run: /usr/bin/python3 bench/risk.py
"""
import gc
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from voxtrel.utils.risk import Risk  # noqa: E402


def numpy_all(p, b, risk_free_rate, days, af=244):
    drf = risk_free_rate / af
    n = len(p)
    ret = np.expm1(np.sum(np.log1p(p)))
    annual = (1 + ret) ** (365 / days) - 1
    bret = np.expm1(np.sum(np.log1p(b)))
    bannual = (1 + bret) ** (365 / days) - 1
    cov = np.cov(np.vstack([p, b]), ddof=1)
    beta = cov[0][1] / cov[1][1]
    alpha = np.mean((p - drf) - beta * (b - drf)) * af
    vol = p.std(ddof=1)
    avg_excess = np.mean(p - drf)
    std_excess = np.sqrt((1.0 / (n - 1)) * np.sum((p - drf - avg_excess) ** 2))
    sharpe = np.sqrt(af) * avg_excess / std_excess
    df_cum = np.exp(np.cumsum(np.log1p(p)))
    max_return = np.maximum(np.maximum.accumulate(df_cum), 1.0)
    mdd = np.min((df_cum - max_return) / max_return)
    active = p - b
    avg_tracking = np.mean(active)
    te = active.std(ddof=1)
    ir = np.sqrt(af) * avg_tracking / te
    diff = p - b
    diff[diff > 0] = 0.0
    dr = (np.sum(np.square(diff)) / (n - 1)) ** 0.5
    sortino = af * avg_excess / (dr * af ** 0.5)
    tmp = annual / (-mdd)
    calmar = np.nan if np.isinf(tmp) else tmp
    return {"return": ret, "annual_return": annual, "benchmark_return": bret,
            "benchmark_annual_return": bannual, "alpha": alpha, "beta": beta, "sharpe": sharpe,
            "max_drawdown": abs(mdd), "volatility": vol, "annual_volatility": vol * af ** 0.5,
            "information_ratio": ir, "downside_risk": dr, "sortino": sortino, "tracking_error": te,
            "calmar": calmar}


def ours_all(p, b, risk_free_rate, days):
    return Risk(p, b, risk_free_rate, days).all()


def timed(fn, args, batch):
    t0 = time.perf_counter_ns()
    for _ in range(batch):
        fn(*args)
    return (time.perf_counter_ns() - t0) / batch / 1000.0


def main():
    rng = np.random.default_rng(2024)
    print("numpy %s; figures in us per summary, best of interleaved rounds" % np.__version__)
    print("%-10s %12s %12s %8s" % ("periods", "numpy", "Risk", "ratio"))
    for n, batch, rounds in ((2440, 40, 40), (244000, 1, 15)):
        p = rng.normal(0.0005, 0.012, n)
        b = 0.6 * p + rng.normal(0.0002, 0.008, n)
        args = (p, b, 0.03, n * 365 / 244)
        ours, ref = ours_all(*args), numpy_all(*args)
        assert list(ours) == list(ref)
        for key in ref:
            assert abs(ours[key] - ref[key]) <= 1e-11 * abs(ref[key]) + 1e-15, (key, ours[key], ref[key])
        best_ref = best_ours = float("inf")
        gc.disable()
        try:
            for _ in range(rounds):
                best_ref = min(best_ref, timed(numpy_all, args, batch))
                best_ours = min(best_ours, timed(ours_all, args, batch))
        finally:
            gc.enable()
        print("%-10d %12.1f %12.1f %7.1fx" % (n, best_ref, best_ours, best_ref / best_ours))


if __name__ == "__main__":
    main()
