"""No reference or memory is left behind by the risk statistics: construction from every kind of
series, each statistic computed afresh, the summary, and every refusal. Each case first checks
that it ends the way it is meant to, so that an error case really runs its error path."""
import numpy as np
import pandas as pd
import pytest

from voxtrel.utils import risk as risk_module
from voxtrel.utils.risk import Risk

P = np.array([0.01, -0.02, 0.03, 0.005, -0.04, 0.02, 0.0, 0.015, -0.01] * 3)
B = np.array([0.0, 0.01, -0.01, 0.002, -0.02, 0.01, 0.005, 0.0, -0.005] * 3)

STATISTICS = [name for name, value in vars(Risk).items() if isinstance(value, property)]


def case(fn, *args, raises=None, id=None, **kwargs):
    return pytest.param(fn, args, kwargs, raises, id=id)


def fresh(name, p=P, b=B, *rest):
    """The statistic computed on a new object, so that nothing comes from the object's cache."""
    def read():
        return getattr(Risk(p, b, 0.03, 40, *rest), name)
    read.__name__ = name
    return read


def swapped_benchmark(name):
    """The statistic after the benchmark was swapped for a shorter series."""
    def read():
        r = Risk([0.1, 0.2, 0.3], [0.0, 0.1, 0.2], 0.03, 10)
        r._benchmark = np.array([0.1])
        return getattr(r, name)
    return read


CONSTRUCTION = [
    case(Risk, P, B, 0.03, 40, id="arrays"),
    case(Risk, list(P), list(B), 0.03, 40, id="lists"),
    case(Risk, tuple(P), tuple(B), 0.03, 40, id="tuples"),
    case(Risk, pd.Series(P), pd.Series(B), 0.03, 40, id="series"),
    case(Risk, P.astype(">f8"), B.astype(">f8"), 0.03, 40, id="big-endian"),
    case(Risk, np.repeat(P, 2)[::2], np.repeat(B, 2)[::2], 0.03, 40, id="strided"),
    case(Risk, P.astype(np.float32), B.astype(np.float32), 0.03, 40, id="float32"),
    case(Risk, P.astype(np.longdouble), B.astype(np.longdouble), 0.03, 40, id="longdouble"),
    case(Risk, np.array([0, 1, 0]), np.array([False, True, False]), 0.0, 10, id="integers-and-booleans"),
    case(Risk, [], [], 0.03, 10, id="empty"),
    case(Risk, P, B, 0.03, 40, "weekly", id="weekly"),
    case(Risk, daily_returns=P, benchmark_daily_returns=B, risk_free_rate=0.03, days=40, period="monthly",
         id="keywords"),
    case(Risk, ["a", "b"], [0.1, 0.2], 0.03, 10, raises=TypeError, id="text"),
    case(Risk, [0.1, 0.2], np.array([0.1, 0.2], dtype=object), 0.03, 10, raises=TypeError, id="object-array"),
    case(Risk, [0.1, None], [0.1, 0.2], 0.03, 10, raises=TypeError, id="none-element"),
    case(Risk, np.array([1 + 2j, 0j]), [0.1, 0.2], 0.03, 10, raises=TypeError, id="complex"),
    case(Risk, np.zeros(2, dtype=[("r", "f8")]), [0.1, 0.2], 0.03, 10, raises=TypeError, id="record"),
    case(Risk, np.zeros((2, 2)), np.zeros(2), 0.03, 10, raises=ValueError, id="two-dimensional"),
    case(Risk, 0.5, 0.5, 0.03, 10, raises=TypeError, id="scalar"),
    case(Risk, [0.1, 0.2, 0.3], [0.1, 0.2], 0.03, 10, raises=ValueError, id="lengths-differ"),
    case(Risk, [0.1], [0.1], 0.03, 10, "yearly", raises=ValueError, id="unknown-period"),
    case(Risk, [0.1], [0.1], 0.03, 10, [], raises=TypeError, id="unhashable-period"),
    case(Risk, [0.1, 0.2], [0.1, 0.2], 0.03, 0, raises=ZeroDivisionError, id="zero-days"),
    case(Risk, [0.1, 0.2], [0.1, 0.2], "x", 10, raises=TypeError, id="rate-not-a-number"),
    case(Risk, [0.1], raises=TypeError, id="missing"),
    case(risk_module._annual_factor, "daily", id="annual-factor"),
    case(risk_module._annual_factor, "yearly", raises=ValueError, id="annual-factor-unknown"),
    case(risk_module._annual_factor, [], raises=TypeError, id="annual-factor-unhashable"),
]

STATISTIC_READS = (
    [case(fresh(name), id=name) for name in STATISTICS]
    + [case(fresh(name, [0.01], [0.02]), id=name + "-one-period") for name in STATISTICS]
    + [case(fresh(name, [], []), id=name + "-empty") for name in STATISTICS]
    + [case(fresh(name, [0.0] * 5, [0.0] * 5), id=name + "-flat") for name in STATISTICS]
    + [case(fresh(name, [10.0 ** 300] * 5, [0.0] * 5), id=name + "-overflowing") for name in STATISTICS]
    + [case(swapped_benchmark(name), raises=ValueError, id=name + "-swapped-benchmark")
       for name in ["beta", "alpha", "tracking_error", "downside_risk", "information_ratio", "sortino"]]
)

CACHED = Risk(P, B, 0.03, 40)

METHODS = [
    case(lambda: Risk(P, B, 0.03, 40).all(), id="all"),
    case(CACHED.all, id="all-cached"),
    case(lambda: CACHED.alpha, id="cached-read"),
    case(lambda: Risk(P, B, 0.03, 40)._calc_volatility(), id="calc-volatility"),
    case(lambda: Risk(P, B, 0.03, 40)._calc_benchmark_volatility(), id="calc-benchmark-volatility"),
    case(lambda: Risk(P, B, 0.03, 40)._calc_tracking_error(), id="calc-tracking-error"),
    case(lambda: Risk(P, B, 0.03, 40)._calc_downside_risk(), id="calc-downside-risk"),
    case(setattr, CACHED, "alpha", 1.0, raises=AttributeError, id="read-only"),
]


@pytest.mark.parametrize("fn, args, kwargs, raises", CONSTRUCTION + STATISTIC_READS + METHODS)
def test_risk(leakcheck, fn, args, kwargs, raises):
    if raises is None:
        fn(*args, **kwargs)
    else:
        with pytest.raises(raises):
            fn(*args, **kwargs)
    leakcheck(fn, *args, repeat=1000, **kwargs)
