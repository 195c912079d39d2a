"""The yield curve between two dates, the risk-free rate of a period, and the tenor choice."""
import datetime
import json
import os
import shutil

import numpy as np
import pandas as pd
import pytest

from voxtrel.data import rate_curve_table
from voxtrel.data.ratio_table import RatioTable
from voxtrel.data.rate_curve_table import RateCurveTable
from voxtrel.data.tenor_pick import YIELD_CURVE_DURATION, YIELD_CURVE_TENORS, get_tenor_for

D = datetime.date
TENORS = ["0S", "1M", "2M", "3M", "6M", "9M", "1Y", "2Y", "3Y", "4Y", "5Y", "6Y", "7Y", "8Y", "9Y", "10Y", "15Y",
          "20Y", "30Y", "40Y", "50Y"]


def test_tenor_tables():
    assert list(YIELD_CURVE_TENORS.values()) == TENORS
    assert list(YIELD_CURVE_TENORS) == YIELD_CURVE_DURATION == sorted(YIELD_CURVE_DURATION)
    assert YIELD_CURVE_DURATION[:7] == [0, 30, 60, 90, 180, 270, 365] and YIELD_CURVE_DURATION[-1] == 18250


@pytest.mark.parametrize("days, tenor", [
    (0, "0S"), (29, "0S"), (30, "1M"), (59, "1M"), (364, "9M"), (365, "1Y"), (366, "1Y"), (3649, "9Y"),
    (3650, "10Y"), (5474, "10Y"), (18250, "50Y"), (40000, "50Y"), (-5, "0S"),
])
def test_tenor_for_a_period(days, tenor):
    start = D(2000, 1, 1)
    assert get_tenor_for(start, start + datetime.timedelta(days=days)) == tenor


def test_tenor_for_datetimes_and_mixed_kinds():
    start = datetime.datetime(2016, 1, 1, 12)
    assert get_tenor_for(start, start + datetime.timedelta(days=30, seconds=-1)) == "0S"
    assert get_tenor_for(pd.Timestamp("2016-01-01"), pd.Timestamp("2016-02-01")) == "1M"
    with pytest.raises(TypeError):
        get_tenor_for(D(2016, 1, 1), datetime.datetime(2016, 2, 1))


@pytest.fixture(scope="module")
def stored(sample_bundle, tmp_path_factory):
    """The store over the sample curve, and the curve as stored: a frame by 8-digit date, read by
    a factor store (which keeps every column) over a copy of the table lent an empty line_map."""
    path = os.path.join(sample_bundle, "yield_curve.bcolz")
    copy = str(tmp_path_factory.mktemp("curve") / "curve.bcolz")
    shutil.copytree(path, copy)
    with open(os.path.join(copy, "__attrs__"), "w") as f:
        json.dump({"line_map": {}}, f)
    return RateCurveTable(path), pd.DataFrame(RatioTable(copy)._table).set_index("date")


def dates_of(frame):
    return [int(t.strftime("%Y%m%d")) for t in frame.index]


def test_the_curve_frame(stored):
    store, raw = stored
    frame = store.get_yield_curve(D(2017, 12, 1), D(2017, 12, 12), None)
    assert list(frame.columns) == TENORS
    assert dates_of(frame) == [20171201, 20171204, 20171205, 20171206, 20171207, 20171208, 20171211, 20171212]
    assert isinstance(frame.index, pd.DatetimeIndex) and frame.index[0] == pd.Timestamp("2017-12-01")
    expected = raw.loc[20171201:20171212].to_numpy()
    assert np.array_equal(frame.to_numpy(), expected)


@pytest.mark.parametrize("start, end, rows", [
    (D(2016, 6, 15), D(2016, 6, 15), [20160615]),
    (D(2017, 12, 29), D(2017, 12, 29), [20171229]),
    (D(2016, 6, 18), D(2016, 6, 19), []),  # a weekend between two stored dates
    (D(2014, 1, 1), D(2017, 12, 29), "all"),
    (D(2017, 12, 27), D(2018, 1, 5), [20171227, 20171228, 20171229]),  # the last stored row stays
    (D(2017, 12, 29), D(2018, 1, 5), [20171229]),
    (datetime.datetime(2017, 12, 28, 15), pd.Timestamp("2017-12-28 09:00"), [20171228]),
])
def test_curve_windows(stored, start, end, rows):
    store, raw = stored
    frame = store.get_yield_curve(start, end, None)
    assert dates_of(frame) == (list(raw.index) if rows == "all" else rows)
    assert list(frame.columns) == TENORS


@pytest.mark.parametrize("start, end", [
    (D(2018, 1, 2), D(2018, 1, 5)),  # both after the last stored date
    (D(2016, 6, 20), D(2016, 6, 15)),  # the end before the start, stored dates between
    (D(2016, 6, 19), D(2016, 6, 18)),  # the end before the start, none between
])
def test_no_curve(stored, start, end):
    assert stored[0].get_yield_curve(start, end, None) is None


def test_tenor_selection(stored):
    store, raw = stored
    pair = store.get_yield_curve(D(2016, 1, 4), D(2016, 1, 8), ["1Y", "1M"])
    assert list(pair.columns) == ["1Y", "1M"]
    assert pair["1M"].tolist() == raw.loc[20160104:20160108, "M1"].tolist()
    one = store.get_yield_curve(start_date=D(2016, 1, 4), end_date=D(2016, 1, 8), tenor="10Y")
    assert isinstance(one, pd.Series) and one.tolist() == raw.loc[20160104:20160108, "Y10"].tolist()
    with pytest.raises(KeyError):
        store.get_yield_curve(D(2016, 1, 4), D(2016, 1, 8), "11Y")


def test_dates_must_be_dates(stored):
    with pytest.raises(AttributeError):
        stored[0].get_yield_curve("2016-01-04", D(2016, 1, 8), None)
    with pytest.raises(TypeError):  # the period's length is taken first
        stored[0].get_risk_free_rate(20160104, D(2016, 1, 8))


@pytest.mark.parametrize("start, days, column, row", [
    (D(2015, 1, 9), 10, "S0", 20150109),  # a stored date holding a number
    (D(2015, 1, 12), 10, "S0", 20150109),  # S0 is NaN on the 12th: the date before
    (D(2015, 1, 10), 10, "S0", 20150109),  # between two stored dates: the earlier
    (D(2018, 3, 1), 400, "Y1", 20171229),  # after the last stored date
    (D(2014, 6, 1), 10, "S0", 20150105),  # before the first: the first row
    (D(2016, 1, 4), 400, "Y1", 20160104),
    (D(2016, 1, 4), 20000, "Y50", 20160104),
])
def test_risk_free_rate(stored, start, days, column, row):
    store, raw = stored
    rate = store.get_risk_free_rate(start, start + datetime.timedelta(days=days))
    assert type(rate) is float and rate == raw.loc[row, column]


def test_a_period_without_any_stored_yield_gives_nan(stored):
    # Y50 is NaN on the first 185 rows
    assert np.isnan(stored[0].get_risk_free_rate(D(2015, 3, 2), D(2065, 3, 2)))


def test_the_tenor_choice_is_looked_up_at_call_time(stored, monkeypatch):
    store, raw = stored
    two_years = type("TenorPick", (), {"get_tenor_for": staticmethod(lambda start, end: "2Y")})
    monkeypatch.setattr(rate_curve_table, "tenor_pick", two_years)
    assert store.get_risk_free_rate(D(2016, 1, 4), D(2016, 1, 5)) == raw.loc[20160104, "Y2"]


def test_a_hand_made_curve(table):
    nan = float("nan")
    store = RateCurveTable(table({"date": [20150105, 20150106, 20150107], "Y1": [nan, nan, 0.03],
                                  "M1": [0.01, nan, nan]}))
    assert np.isnan(store.get_risk_free_rate(D(2015, 1, 6), D(2016, 1, 6)))  # no Y1 up to the 6th
    assert store.get_risk_free_rate(D(2015, 1, 7), D(2016, 1, 7)) == 0.03
    assert store.get_risk_free_rate(D(2015, 1, 7), D(2015, 2, 7)) == 0.01
    assert list(store.get_yield_curve(D(2015, 1, 5), D(2015, 1, 7), None).columns) == ["1Y", "1M"]
    assert not store._dates.flags.writeable


def test_an_empty_curve(table):
    store = RateCurveTable(table({"date": ([], "<u4"), "Y1": ([], "<f8")}))
    assert store.get_yield_curve(D(2015, 1, 5), D(2015, 1, 7), None) is None
    with pytest.raises(IndexError):
        store.get_risk_free_rate(D(2015, 1, 5), D(2016, 1, 7))


def test_a_curve_without_dates(table):
    with pytest.raises(KeyError, match="date"):
        RateCurveTable(table({"day": [20150105], "Y1": [0.03]}))
