"""Risk statistics of a return series against its benchmark."""
import math
import os
import pathlib
import platform
import shutil
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from voxtrel.utils import risk
from voxtrel.utils.risk import Risk

# Every edge result must come back silently: a numpy RuntimeWarning fails the test.
pytestmark = pytest.mark.filterwarnings("error")

ROOT = pathlib.Path(__file__).resolve().parents[2]
AF = 244
SQ = math.sqrt(AF)
NAN = float("nan")

SUMMARY_KEYS = ["return", "annual_return", "benchmark_return", "benchmark_annual_return", "alpha",
                "beta", "sharpe", "max_drawdown", "volatility", "annual_volatility",
                "information_ratio", "downside_risk", "sortino", "tracking_error", "calmar"]

STATISTICS = ["return_rate", "annual_return", "benchmark_return", "benchmark_annual_return", "alpha",
              "beta", "avg_excess_return", "volatility", "annual_volatility", "benchmark_volatility",
              "benchmark_annual_volatility", "max_drawdown", "tracking_error", "annual_tracking_error",
              "information_ratio", "sharpe", "downside_risk", "annual_downside_risk", "sortino", "calmar"]

CACHES = ["_alpha", "_beta", "_sharpe", "_max_drawdown", "_volatility", "_annual_volatility",
          "_benchmark_volatility", "_benchmark_annual_volatility", "_information_ratio", "_sortino",
          "_tracking_error", "_annual_tracking_error", "_downside_risk", "_annual_downside_risk",
          "_calmar", "_avg_excess_return"]


def same(a, b, rel=1e-12):
    if math.isnan(b):
        return math.isnan(a)
    return a == pytest.approx(b, rel=rel, abs=1e-15)


def read_all(r, names=STATISTICS):
    return {name: getattr(r, name) for name in names}


# ---------------------------------------------------------------------------------------
# Module surface


def test_module_constants_in_order():
    names = [n for n in vars(risk) if n.isupper()]
    assert names == ["APPROX_BDAYS_PER_MONTH", "APPROX_BDAYS_PER_YEAR", "MONTHS_PER_YEAR", "WEEKS_PER_YEAR",
                     "DAILY", "WEEKLY", "MONTHLY", "YEARLY", "ANNUALIZATION_FACTORS"]
    assert (risk.APPROX_BDAYS_PER_MONTH, risk.APPROX_BDAYS_PER_YEAR, risk.MONTHS_PER_YEAR,
            risk.WEEKS_PER_YEAR) == (21, 244, 12, 52)
    assert (risk.DAILY, risk.WEEKLY, risk.MONTHLY, risk.YEARLY) == ("daily", "weekly", "monthly", "yearly")
    assert list(risk.ANNUALIZATION_FACTORS.items()) == [("daily", 244), ("weekly", 52), ("monthly", 12)]
    assert risk.np is np


@pytest.mark.parametrize("period, factor", [("daily", 244), ("weekly", 52), ("monthly", 12)])
def test_annual_factor(period, factor):
    assert risk._annual_factor(period) == factor


@pytest.mark.parametrize("period, shown", [("yearly", "yearly"), ("Daily", "Daily"), ("", ""), (None, "None"),
                                           (252, "252")])
def test_annual_factor_rejects_unknown_period(period, shown):
    with pytest.raises(ValueError) as info:
        risk._annual_factor(period)
    assert str(info.value) == "period cannot be %s, possible values: daily, weekly, monthly" % shown
    assert isinstance(info.value.__context__, KeyError)


def test_annual_factor_lets_an_unhashable_period_fail_as_it_does():
    with pytest.raises(TypeError, match="unhashable"):
        risk._annual_factor(["daily"])


def test_annual_factor_reads_the_table_at_call_time(monkeypatch):
    monkeypatch.setattr(risk, "ANNUALIZATION_FACTORS", {"daily": 244, "hourly": 976})
    assert risk._annual_factor("hourly") == 976
    with pytest.raises(ValueError, match="possible values: daily, hourly$"):
        risk._annual_factor("weekly")


def test_class_members_in_order_and_read_only():
    members = [n for n in vars(Risk) if not (n.startswith("__") and n.endswith("__")) or n == "__init__"]
    assert members == ["__init__", "return_rate", "annual_return", "benchmark_return", "benchmark_annual_return",
                       "alpha", "beta", "avg_excess_return", "_calc_volatility", "volatility", "annual_volatility",
                       "_calc_benchmark_volatility", "benchmark_volatility", "benchmark_annual_volatility",
                       "max_drawdown", "_calc_tracking_error", "tracking_error", "annual_tracking_error",
                       "information_ratio", "sharpe", "_calc_downside_risk", "downside_risk",
                       "annual_downside_risk", "sortino", "calmar", "all"]
    assert Risk.__module__ == "voxtrel.utils.risk" and Risk.__bases__ == (object,)
    r = Risk([0.01, 0.02], [0.0, 0.01], 0.03, 10)
    for name in STATISTICS:
        assert isinstance(vars(Risk)[name], property)
        with pytest.raises(AttributeError):
            setattr(r, name, 1.0)


# ---------------------------------------------------------------------------------------
# Construction


def test_constructor_sets_the_fields_in_order():
    p = np.array([0.01, -0.02, 0.03])
    b = np.array([0.0, 0.01, -0.01])
    r = Risk(p, b, 0.0488, 10)
    assert list(vars(r)) == ["_portfolio", "_benchmark", "_risk_free_rate", "_annual_factor",
                             "_daily_risk_free_rate", "_alpha", "_beta", "_sharpe", "_return", "_annual_return",
                             "_benchmark_return", "_benchmark_annual_return", "_max_drawdown", "_volatility",
                             "_annual_volatility", "_benchmark_volatility", "_benchmark_annual_volatility",
                             "_information_ratio", "_sortino", "_tracking_error", "_annual_tracking_error",
                             "_downside_risk", "_annual_downside_risk", "_calmar", "_avg_excess_return"]
    assert r._portfolio is p and r._benchmark is b
    assert r._risk_free_rate == 0.0488 and r._annual_factor == 244
    assert r._daily_risk_free_rate == 0.0488 / 244
    assert all(getattr(r, name) is None for name in CACHES)


def test_arguments_by_name_and_default_period():
    r = Risk(days=730, period="monthly", risk_free_rate=0.12, benchmark_daily_returns=[0.0, 0.0],
             daily_returns=[0.1, 0.1])
    assert r._annual_factor == 12 and r._daily_risk_free_rate == 0.01
    assert Risk([0.1], [0.0], 0.0, 1)._annual_factor == 244


def test_weekly_period_uses_its_factor_but_365_over_days():
    p, b = [0.02, -0.01, 0.03], [0.01, 0.0, 0.01]
    r = Risk(p, b, 0.052, 21, period="weekly")
    assert r._annual_factor == 52 and r._daily_risk_free_rate == 0.052 / 52
    ret = 1.02 * 0.99 * 1.03 - 1
    assert same(r.annual_return, (1 + ret) ** (365 / 21) - 1)
    assert same(r.annual_volatility, r.volatility * math.sqrt(52))
    assert same(r.alpha, (np.mean(p) - 0.001 - r.beta * (np.mean(b) - 0.001)) * 52)


def test_a_year_of_days_makes_the_annual_return_the_total_return():
    r = Risk([0.05, -0.02, 0.01], [0.0, 0.0, 0.0], 0.0, 365)
    assert same(r.annual_return, r.return_rate) and same(r.return_rate, 1.05 * 0.98 * 1.01 - 1)


@pytest.mark.parametrize("make, rel", [
    (list, 1e-12), (tuple, 1e-12), (lambda v: np.array(v, dtype=">f8"), 1e-12),
    (lambda v: np.repeat(np.array(v), 2)[::2], 1e-12), (lambda v: np.array(v, dtype=np.longdouble), 1e-12),
    (lambda v: np.array(v, dtype=np.float32), 1e-5), (pd.Series, 1e-12),
], ids=["list", "tuple", "big-endian", "strided", "longdouble", "float32", "pandas"])
def test_anything_numpy_turns_into_an_array(make, rel):
    p, b = [0.01, -0.02, 0.03, 0.005], [0.0, 0.01, -0.01, 0.002]
    expected = read_all(Risk(np.array(p), np.array(b), 0.03, 10))
    got = read_all(Risk(make(p), make(b), 0.03, 10))
    assert all(type(v) is float for v in got.values())
    for name in STATISTICS:
        assert same(got[name], expected[name], rel=rel), name


def test_integer_and_boolean_series_are_numbers():
    r = Risk(np.array([0, 1, 0]), np.array([False, True, False]), 0.0, 10)
    assert r.return_rate == 1.0 and r.benchmark_return == 1.0 and r.beta == 1.0


@pytest.mark.parametrize("bad", [["a", "b"], np.array(["0.1", "0.2"]), np.array([0.1, 0.2], dtype=object),
                                 [0.1, None], np.array([1 + 2j, 0j]), np.array(["2020-01-01"] * 2, "M8[D]"),
                                 np.zeros(2, dtype=[("r", "f8")])],
                         ids=["text", "text-array", "object-array", "none-element", "complex", "datetime",
                              "record"])
@pytest.mark.parametrize("which", ["daily_returns", "benchmark_daily_returns"])
def test_a_series_that_is_not_numeric_is_a_type_error(bad, which):
    good = [0.1, 0.2]
    args = (bad, good) if which == "daily_returns" else (good, bad)
    with pytest.raises(TypeError, match=which + " must be an array of real numbers"):
        Risk(*args, 0.03, 10)


def test_a_series_must_be_one_dimensional():
    with pytest.raises(ValueError, match="daily_returns must be one-dimensional, got 2 dimensions"):
        Risk(np.zeros((2, 2)), np.zeros(2), 0.03, 10)
    with pytest.raises(TypeError):
        Risk(0.5, 0.5, 0.03, 10)


@pytest.mark.parametrize("p, b", [([0.1, 0.2, 0.3], [0.1, 0.2]), ([], [0.0]), (np.zeros(5), np.zeros(4))])
def test_series_of_different_lengths_are_refused(p, b):
    with pytest.raises(ValueError, match="daily_returns and benchmark_daily_returns must have the same "
                                         "length, got %d and %d" % (len(p), len(b))):
        Risk(p, b, 0.03, 10)


def test_lengths_are_checked_with_assertions_disabled():
    code = ("from voxtrel.utils.risk import Risk\n"
            "try:\n    Risk([0.1, 0.2, 0.3], [0.1], 0.03, 10)\n"
            "except ValueError as e:\n    print('ValueError', e)\n")
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, env=env, check=True)
    assert out.stdout.startswith("ValueError daily_returns and benchmark_daily_returns must have the same length")


def test_a_series_swapped_for_a_shorter_one_is_refused_not_read_past():
    r = Risk([0.1, 0.2, 0.3], [0.0, 0.1, 0.2], 0.03, 10)
    r._benchmark = np.array([0.1])
    for name in ["beta", "alpha", "tracking_error", "downside_risk", "information_ratio", "sortino"]:
        with pytest.raises(ValueError, match="same length, got 3 and 1"):
            getattr(r, name)


@pytest.mark.parametrize("period", ["yearly", "DAILY", "day"])
def test_unknown_period_fails_construction(period):
    with pytest.raises(ValueError, match="period cannot be %s, possible values: daily, weekly, monthly" % period):
        Risk([0.1], [0.1], 0.03, 10, period)


@pytest.mark.parametrize("days", [0, 0.0, False, np.int64(0), np.float64(0.0)], ids=repr)
def test_days_of_zero_is_a_zero_division(days):
    with pytest.raises(ZeroDivisionError, match="division by zero"):
        Risk([0.1, 0.2], [0.1, 0.2], 0.03, days)


# ---------------------------------------------------------------------------------------
# Hand-derived cases


def test_two_periods_by_hand():
    # rf 0.244 a year is 0.001 a period; 730 days make the annualising exponent 1/2.
    r = Risk(np.array([0.1, -0.1]), np.array([0.02, -0.04]), 0.244, 730)
    rf = 0.001
    sd_p = math.sqrt(0.1 ** 2 + 0.1 ** 2)            # mean 0, divisor 1
    sd_b = math.sqrt(0.03 ** 2 + 0.03 ** 2)          # mean -0.01
    beta = (0.1 * 0.03 + -0.1 * -0.03) / 0.03 ** 2 / 2
    te = math.sqrt(0.07 ** 2 + 0.07 ** 2)            # active 0.08, -0.06; mean 0.01
    dr = math.sqrt(0.06 ** 2)                        # shortfalls 0, -0.06
    annual = 0.99 ** 0.5 - 1
    expected = {
        "return_rate": -0.01, "annual_return": annual,
        "benchmark_return": 1.02 * 0.96 - 1, "benchmark_annual_return": (1.02 * 0.96) ** 0.5 - 1,
        "beta": beta, "alpha": ((0 - rf) - beta * (-0.01 - rf)) * AF, "avg_excess_return": -rf,
        "volatility": sd_p, "annual_volatility": sd_p * SQ,
        "benchmark_volatility": sd_b, "benchmark_annual_volatility": sd_b * SQ,
        "max_drawdown": 0.1, "tracking_error": te, "annual_tracking_error": te * SQ,
        "information_ratio": SQ * 0.01 / te, "sharpe": SQ * -rf / sd_p,
        "downside_risk": dr, "annual_downside_risk": dr * SQ,
        "sortino": AF * -rf / (dr * SQ), "calmar": annual / 0.1,
    }
    got = read_all(r)
    for name in STATISTICS:
        assert same(got[name], expected[name]), name
    assert r._avg_tracking_return == pytest.approx(0.01, abs=1e-16)


def test_three_periods_by_hand():
    # Deviations from the means (-0.01 and -0.02): P -0.09, 0.06, 0.03; B -0.04, 0.05, -0.01.
    r = Risk([-0.1, 0.05, 0.02], [-0.06, 0.03, -0.03], 0.244, 1095)
    rf = 0.001
    wealth = 0.9 * 1.05 * 1.02
    annual = wealth ** (1 / 3) - 1
    sd_p = math.sqrt((0.09 ** 2 + 0.06 ** 2 + 0.03 ** 2) / 2)
    sd_b = math.sqrt((0.04 ** 2 + 0.05 ** 2 + 0.01 ** 2) / 2)
    beta = (0.09 * 0.04 + 0.06 * 0.05 - 0.03 * 0.01) / (0.04 ** 2 + 0.05 ** 2 + 0.01 ** 2)   # 1.5
    te = math.sqrt((0.05 ** 2 + 0.01 ** 2 + 0.04 ** 2) / 2)   # active -0.04, 0.02, 0.05; mean 0.01
    dr = math.sqrt(0.04 ** 2 / 2)                            # shortfalls -0.04, 0, 0
    expected = {
        "return_rate": wealth - 1, "annual_return": annual,
        "benchmark_return": 0.94 * 1.03 * 0.97 - 1, "benchmark_annual_return": (0.94 * 1.03 * 0.97) ** (1 / 3) - 1,
        "beta": 1.5, "alpha": ((-0.01 - rf) - 1.5 * (-0.02 - rf)) * AF, "avg_excess_return": -0.011,
        "volatility": sd_p, "annual_volatility": sd_p * SQ,
        "benchmark_volatility": sd_b, "benchmark_annual_volatility": sd_b * SQ,
        # The first period's loss from the starting wealth 1 is the deepest fall.
        "max_drawdown": 0.1, "tracking_error": te, "annual_tracking_error": te * SQ,
        "information_ratio": SQ * 0.01 / te, "sharpe": SQ * -0.011 / sd_p,
        "downside_risk": dr, "annual_downside_risk": dr * SQ,
        "sortino": AF * -0.011 / (dr * SQ), "calmar": annual / 0.1,
    }
    assert beta == pytest.approx(1.5)
    got = read_all(r)
    for name in STATISTICS:
        assert same(got[name], expected[name]), name


# ---------------------------------------------------------------------------------------
# Drawdown


@pytest.mark.parametrize("returns, depth", [
    ([0.1, -0.1], 0.1),                    # peak 1.1, then 0.99
    ([-0.1, 0.05], 0.1),                   # a first-period loss counts against the start
    ([-0.1], 0.1),
    ([0.05, -0.1, 0.02, -0.05], 1 - 0.9 * 1.02 * 0.95),
    ([-0.2, 0.3, -0.1], 0.2),              # 0.8 from 1 beats 0.936 from 1.04
    ([0.01, 0.02, 0.0], 0.0),              # never below its running peak
    ([0.0, 0.0], 0.0),
    ([0.5, -1.0, 0.2], 1.0),               # all lost
])
def test_max_drawdown(returns, depth):
    r = Risk(returns, [0.0] * len(returns), 0.0, 365)
    assert r.max_drawdown == pytest.approx(depth, abs=1e-15)
    assert r.max_drawdown == pytest.approx(depth, abs=1e-15)   # a magnitude on every read
    assert r._max_drawdown == pytest.approx(-depth, abs=1e-15)
    if depth > 0:
        assert same(r.calmar, r.annual_return / depth)
    else:
        assert math.isnan(r.calmar)


@pytest.mark.parametrize("drawdown_first", [True, False])
def test_calmar_does_not_depend_on_reading_the_drawdown_first(drawdown_first):
    r = Risk([0.1, -0.1], [0.0, 0.0], 0.0, 100)
    if drawdown_first:
        assert r.max_drawdown == pytest.approx(0.1)
    calmar = r.calmar
    assert r._max_drawdown == pytest.approx(-0.1)
    assert same(calmar, ((0.99) ** 3.65 - 1) / 0.1)
    assert r.max_drawdown == pytest.approx(0.1)


def test_max_drawdown_of_a_long_series_matches_the_wealth_path():
    rng = np.random.default_rng(7)
    p = rng.normal(0.0003, 0.02, 20000)
    wealth = np.cumprod(1 + p)
    peak = np.maximum.accumulate(np.concatenate([[1.0], wealth]))[1:]
    assert Risk(p, p, 0.0, 100).max_drawdown == pytest.approx(-np.min(wealth / peak - 1), rel=1e-10)


def test_an_overflowing_wealth_gives_nan_drawdown():
    r = Risk(np.full(1100, 1.0), np.zeros(1100), 0.0, 365)   # 2 ** 1100 overflows
    assert math.isnan(r.max_drawdown) and math.isnan(r.calmar)


# ---------------------------------------------------------------------------------------
# Edge cases


def test_empty_series():
    r = Risk(np.array([]), np.array([]), 0.03, 10)
    got = read_all(r)
    for name in ["return_rate", "annual_return", "volatility", "annual_volatility", "tracking_error",
                 "annual_tracking_error", "downside_risk", "annual_downside_risk", "benchmark_volatility"]:
        assert got[name] == 0.0, name
    for name in ["alpha", "beta", "sharpe", "information_ratio", "sortino", "calmar", "max_drawdown",
                 "avg_excess_return"]:
        assert math.isnan(got[name]), name
    assert not hasattr(r, "_avg_tracking_return")


def test_one_element():
    r = Risk([0.05], [0.01], 0.0488, 30)
    assert r.return_rate == pytest.approx(0.05)
    assert r.annual_return == pytest.approx(1.05 ** (365 / 30) - 1)
    assert r.max_drawdown == 0.0
    assert r.avg_excess_return == pytest.approx(0.05 - 0.0002)
    assert math.isnan(r.beta) and math.isnan(r.alpha) and math.isnan(r.sharpe)
    assert math.isnan(r.information_ratio) and math.isnan(r.sortino) and math.isnan(r.calmar)
    for name in ["volatility", "annual_volatility", "tracking_error", "annual_tracking_error", "downside_risk",
                 "annual_downside_risk", "benchmark_volatility", "benchmark_annual_volatility"]:
        assert getattr(r, name) == 0.0, name


def test_alpha_of_a_short_series_fills_beta_too():
    r = Risk([0.05], [0.01], 0.0, 30)
    assert math.isnan(r.alpha) and math.isnan(r._beta)


def test_all_zero_series():
    r = Risk(np.zeros(5), np.zeros(5), 0.03, 10)
    assert r.volatility == 0.0 and math.isnan(r.sharpe)
    assert r.tracking_error == 0.0 and r.downside_risk == 0.0
    assert math.isnan(r.information_ratio) and math.isnan(r.sortino)
    assert math.isnan(r.beta) and math.isnan(r.alpha)
    assert r.return_rate == 0.0 and r.max_drawdown == 0.0 and math.isnan(r.calmar)


def test_a_constant_lead_over_the_benchmark_has_no_tracking_error_nor_downside():
    r = Risk([0.5, 0.75, 0.125], [0.25, 0.5, -0.125], 0.0, 10)
    assert r.tracking_error == 0.0 and math.isnan(r.information_ratio)
    assert r.downside_risk == 0.0 and math.isnan(r.sortino)


def test_flat_benchmark_gives_nan_beta_and_alpha_silently():
    r = Risk([0.01, -0.02, 0.03], [0.25, 0.25, 0.25], 0.0, 10)
    assert math.isnan(r.beta) and math.isnan(r.alpha)
    assert r.benchmark_volatility == 0.0


def test_a_tiny_nonzero_deviation_gives_a_huge_ratio_not_an_error():
    r = Risk([0.01, 0.01 + 2 ** -52, 0.01], [0.0, 0.0, 0.0], 0.0, 10)
    assert r.volatility > 0 and abs(r.sharpe) > 1e10


@pytest.mark.parametrize("where", ["portfolio", "benchmark"])
def test_nan_propagates_into_every_statistic_that_reads_it(where):
    p = np.array([0.01, -0.02, 0.03, 0.01])
    b = np.array([0.0, 0.01, -0.01, 0.02])
    (p if where == "portfolio" else b)[2] = np.nan
    got = read_all(Risk(p, b, 0.03, 10))
    reads_b = {"benchmark_return", "benchmark_annual_return", "alpha", "beta", "benchmark_volatility",
               "benchmark_annual_volatility", "tracking_error", "annual_tracking_error", "information_ratio",
               "downside_risk", "annual_downside_risk", "sortino"}
    for name, value in got.items():
        reads_nan = name not in {"benchmark_return", "benchmark_annual_return", "benchmark_volatility",
                                 "benchmark_annual_volatility"} if where == "portfolio" else name in reads_b
        assert math.isnan(value) == reads_nan, name


def test_returns_below_minus_one_make_nan():
    r = Risk([0.1, -1.5, 0.2], [0.0, 0.0, 0.0], 0.0, 10)
    assert math.isnan(r.return_rate) and math.isnan(r.annual_return)
    assert math.isnan(r.max_drawdown) and math.isnan(r.calmar)
    assert r.volatility > 0     # the plain moments are still defined


def test_a_total_loss():
    r = Risk([0.1, -1.0], [0.0, 0.0], 0.0, 10)
    assert r.return_rate == -1.0 and r.annual_return == -1.0 and r.max_drawdown == 1.0
    assert r.calmar == -1.0


# ---------------------------------------------------------------------------------------
# Caches


@pytest.mark.parametrize("name, filled", [
    ("alpha", ["_alpha", "_beta"]),
    ("beta", ["_beta"]),
    ("avg_excess_return", ["_avg_excess_return"]),
    ("volatility", ["_volatility", "_annual_volatility"]),
    ("annual_volatility", ["_volatility", "_annual_volatility"]),
    ("benchmark_volatility", ["_benchmark_volatility", "_benchmark_annual_volatility"]),
    ("max_drawdown", ["_max_drawdown"]),
    ("tracking_error", ["_tracking_error", "_annual_tracking_error"]),
    ("information_ratio", ["_information_ratio", "_tracking_error", "_annual_tracking_error"]),
    ("sharpe", ["_sharpe", "_volatility", "_annual_volatility", "_avg_excess_return"]),
    ("downside_risk", ["_downside_risk", "_annual_downside_risk"]),
    ("sortino", ["_sortino", "_downside_risk", "_annual_downside_risk", "_avg_excess_return"]),
    ("calmar", ["_calmar", "_max_drawdown"]),
])
def test_a_statistic_fills_only_its_own_caches(name, filled):
    r = Risk([0.01, -0.02, 0.03], [0.0, 0.01, -0.01], 0.03, 10)
    getattr(r, name)
    assert sorted(c for c in CACHES if getattr(r, c) is not None) == sorted(filled)
    assert hasattr(r, "_avg_tracking_return") == ("_tracking_error" in filled)


def test_a_ratio_with_a_zero_risk_leaves_the_mean_excess_unread():
    r = Risk([0.0, 0.0], [0.0, 0.0], 0.03, 10)
    assert math.isnan(r.sharpe) and math.isnan(r.sortino)
    assert r._avg_excess_return is None


def test_properties_never_recompute_a_filled_cache():
    p = np.array([0.01, -0.02, 0.03])
    r = Risk(p, np.array([0.0, 0.01, -0.01]), 0.03, 10)
    first = read_all(r)
    p[:] = [0.5, 0.5, -0.5]
    assert read_all(r) == pytest.approx(first, nan_ok=True)
    r._calc_volatility()        # the calc methods do overwrite
    assert r.volatility == pytest.approx(np.std([0.5, 0.5, -0.5], ddof=1))
    assert r._calc_tracking_error() is None and r._calc_downside_risk() is None


def test_a_preset_cache_is_served_as_is():
    r = Risk([0.01, -0.02, 0.03], [0.0, 0.01, -0.01], 0.03, 10)
    marker = object()
    r._sharpe = marker
    assert r.sharpe is marker


# ---------------------------------------------------------------------------------------
# all()


def test_all_returns_the_summary_and_releases_the_series():
    r = Risk([0.01, -0.02, 0.03, -0.01], [0.0, 0.01, -0.01, 0.005], 0.03, 10)
    expected = {key: getattr(Risk([0.01, -0.02, 0.03, -0.01], [0.0, 0.01, -0.01, 0.005], 0.03, 10), name)
                for key, name in zip(SUMMARY_KEYS, ["return_rate", "annual_return", "benchmark_return",
                                                    "benchmark_annual_return", "alpha", "beta", "sharpe",
                                                    "max_drawdown", "volatility", "annual_volatility",
                                                    "information_ratio", "downside_risk", "sortino",
                                                    "tracking_error", "calmar"])}
    out = r.all()
    assert list(out) == SUMMARY_KEYS
    assert out == pytest.approx(expected)
    assert all(type(v) is float for v in out.values())
    assert r._portfolio is None and r._benchmark is None
    again = r.all()
    assert again == pytest.approx(out, nan_ok=True) and again is not out
    assert out["max_drawdown"] >= 0


def test_after_all_an_uncomputed_statistic_is_a_type_error():
    r = Risk([0.01, -0.02, 0.03], [0.0, 0.01, -0.01], 0.03, 10)
    r.all()
    with pytest.raises(TypeError, match="all\\(\\) has released the series"):
        r.benchmark_volatility
    with pytest.raises(TypeError):
        r.benchmark_annual_volatility
    assert r.volatility > 0 and r.annual_tracking_error > 0


def test_all_reads_each_value_through_its_member():
    class Mine(Risk):
        @property
        def sharpe(self):
            return 42.0
    out = Mine([0.01, -0.02, 0.03], [0.0, 0.01, -0.01], 0.03, 10).all()
    assert out["sharpe"] == 42.0


# ---------------------------------------------------------------------------------------
# Identities and agreement with numpy on longer series


def numpy_figures(p, b, rf, days, af=244):
    """The statistics written directly in numpy (drawdown peak starting at the wealth 1)."""
    with np.errstate(all="ignore"):
        drf = rf / af
        n = len(p)
        ret = np.expm1(np.sum(np.log1p(p)))
        bret = np.expm1(np.sum(np.log1p(b)))
        cov = np.cov(np.vstack([p, b]), ddof=1)
        beta = cov[0][1] / cov[1][1]
        avg = np.mean(p - drf)
        wealth = np.exp(np.cumsum(np.log1p(p)))
        peak = np.maximum(np.maximum.accumulate(wealth), 1.0)
        mdd = np.min((wealth - peak) / peak)
        active = p - b
        te = active.std(ddof=1)
        diff = p - b
        diff[diff > 0] = 0.0
        dr = (np.sum(np.square(diff)) / (n - 1)) ** 0.5
        annual = (1 + ret) ** (365 / days) - 1
        return {
            "return_rate": ret, "annual_return": annual,
            "benchmark_return": bret, "benchmark_annual_return": (1 + bret) ** (365 / days) - 1,
            "beta": beta, "alpha": np.mean((p - drf) - beta * (b - drf)) * af, "avg_excess_return": avg,
            "volatility": p.std(ddof=1), "annual_volatility": p.std(ddof=1) * af ** 0.5,
            "benchmark_volatility": b.std(ddof=1), "benchmark_annual_volatility": b.std(ddof=1) * af ** 0.5,
            "max_drawdown": abs(mdd), "tracking_error": te, "annual_tracking_error": te * af ** 0.5,
            "information_ratio": np.sqrt(af) * np.mean(active) / te,
            "sharpe": np.sqrt(af) * avg / np.sqrt((1.0 / (n - 1)) * np.sum((p - drf - avg) ** 2)),
            "downside_risk": dr, "annual_downside_risk": dr * af ** 0.5,
            "sortino": af * avg / (dr * af ** 0.5), "calmar": annual / -mdd,
        }


@pytest.fixture(scope="module")
def rng():
    return np.random.default_rng(20240601)


@pytest.mark.parametrize("n", [2, 7, 8, 127, 129, 2440, 8193, 30000])
def test_agrees_with_the_numpy_formulas(rng, n):
    p = rng.normal(0.0004, 0.015, n)
    b = rng.normal(0.0002, 0.012, n)
    p[::97] = rng.uniform(-0.6, 2.0, len(p[::97]))     # outside the usual range of daily returns
    p[1::89] = rng.normal(0, 1e-10, len(p[1::89]))     # and tiny ones
    p[0] = -0.05                                       # a drawdown deep enough to compare
    got = read_all(Risk(p, b, 0.035, n * 365 / 244))
    expected = numpy_figures(p, b, 0.035, n * 365 / 244)
    for name in STATISTICS:
        assert same(got[name], float(expected[name]), rel=1e-11), name


def test_identities_on_a_long_random_series(rng):
    p = rng.normal(0.0005, 0.01, 5000)
    b = 0.7 * p + rng.normal(0.0, 0.006, 5000)
    r = Risk(p, b, 0.03, 7300)
    assert r.return_rate == pytest.approx(np.prod(1 + p) - 1, rel=1e-10)
    assert r.beta == pytest.approx(np.polyfit(b, p, 1)[0], rel=1e-10)
    rf = 0.03 / 244
    assert r.sharpe == pytest.approx(math.sqrt(244) * np.mean(p - rf) / np.std(p - rf, ddof=1), rel=1e-10)
    assert r.annual_return == pytest.approx((1 + r.return_rate) ** (365 / 7300) - 1, rel=1e-12)


# ---------------------------------------------------------------------------------------
# Kernel choice by CPU

# Prints whether the CPU has AVX2, then every figure in hex, over lengths that cross the
# kernels' block sizes and values that leave the fast logarithm's range.
KERNEL_PROBE = """
import numpy as np
from voxtrel.utils.risk import Risk
print(np.core._multiarray_umath.__cpu_features__["AVX2"])
rng = np.random.default_rng(11)
for n in [0, 1, 2, 7, 8, 9, 127, 129, 300, 8193]:
    p, b = rng.normal(0.0004, 0.02, n), rng.normal(0.0002, 0.015, n)
    p[::7] = rng.uniform(-0.6, 2.0, len(p[::7]))
    p[1::11] = rng.normal(0.0, 1e-10, len(p[1::11]))
    r = Risk(p, b, 0.03, max(n, 1) * 365 / 244)
    print(n, *(float(getattr(r, s)).hex() for s in dir(Risk) if isinstance(getattr(Risk, s), property)))
"""


@pytest.mark.skipif(platform.machine() != "x86_64" or not shutil.which("qemu-x86_64")
                    or os.environ.get("VX_SANITIZE") == "1",
                    reason="needs qemu-x86_64 to emulate CPUs with and without AVX2, and an "
                           "uninstrumented build")
def test_a_cpu_without_avx2_runs_the_plain_kernels_with_the_same_results():
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    out = {}
    for cpu in ["Nehalem", "Haswell"]:
        run = subprocess.run(["qemu-x86_64", "-cpu", cpu, sys.executable, "-c", KERNEL_PROBE],
                             capture_output=True, text=True, env=env, cwd=ROOT)
        assert run.returncode == 0, (cpu, run.returncode, run.stderr[-2000:])
        out[cpu] = run.stdout.splitlines()
    assert out["Nehalem"][0] == "False" and out["Haswell"][0] == "True"
    assert out["Nehalem"][1:] == out["Haswell"][1:]
