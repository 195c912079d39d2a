"""Price adjustment of day-bar windows by cumulative ex-rights factors, forward ("pre") and
backward (any other kind)."""
import datetime

import numpy as np
import pytest

import reference
from voxtrel.data import adjust
from voxtrel.data.adjust import FIELDS_REQUIRE_ADJUSTMENT, PRICE_FIELDS, _factor_for_date, adjust_bars
from voxtrel.data.converter import StockBarConverter
from voxtrel.data.daily_history import DailyHistory
from voxtrel.data.ratio_table import RatioTable

BAR = [("datetime", "<u8"), ("close", "<f8"), ("volume", "<f8"), ("total_turnover", "<u8")]
FACTOR = [("start_date", "<u8"), ("ex_cum_factor", "<f8")]


def day(y, m, d):
    return (y * 10000 + m * 100 + d) * 1000000


@pytest.fixture
def example():
    """Two factor rows (1.0 from 2015-01-05, 1.2 from 2016-03-01); a bar between them and one after."""
    bars = np.array([(day(2016, 1, 5), 10.0, 1000.0, 7), (day(2016, 3, 7), 9.0, 1000.0, 8)], BAR)
    factors = np.array([(day(2015, 1, 5), 1.0), (day(2016, 3, 1), 1.2)], FACTOR)
    return bars, factors


def test_forward_adjustment(example):
    bars, factors = example
    result = adjust_bars(bars, factors, None, "pre", datetime.date(2016, 3, 8))
    assert result["close"].tolist() == [8.333333333333334, 9.0]
    assert result["volume"].tolist() == [1200.0, 1000.0]
    assert result["datetime"].tolist() == bars["datetime"].tolist() and result["total_turnover"].tolist() == [7, 8]
    assert bars["close"].tolist() == [10.0, 9.0] and result.flags.writeable


@pytest.mark.parametrize("kind", ["post", "none of these", ""])
def test_backward_adjustment(example, kind):
    bars, factors = example
    result = adjust_bars(bars, factors, None, kind, None)
    assert result["close"].tolist() == [10.0, 10.799999999999999]
    assert result["volume"].tolist() == [1000.0, 833.3333333333334]


@pytest.mark.parametrize("fields, expected", [
    ("close", [10.0, 10.799999999999999]),
    ("volume", [1000.0, 833.3333333333334]),
    ("total_turnover", [7, 8]),
])
def test_one_field(example, fields, expected):
    bars, factors = example
    assert adjust_bars(bars, factors, fields, "post", None).tolist() == expected


def test_a_field_list_gives_a_new_array_of_those_fields(example):
    bars, factors = example
    result = adjust_bars(bars, factors, ["datetime", "close"], "post", None)
    assert result.dtype.names == ("datetime", "close")
    assert result["datetime"].tolist() == bars["datetime"].tolist()
    assert result["close"].tolist() == [10.0, 10.799999999999999]
    assert not np.shares_memory(result, bars) and bars["close"].tolist() == [10.0, 9.0]


def empty_factors():
    return np.zeros(0, FACTOR)


@pytest.mark.parametrize("factors", [None, empty_factors], ids=["none", "no-rows"])
def test_without_factors_the_input_comes_back(example, factors):
    bars, _ = example
    factors = factors() if callable(factors) else factors
    assert adjust_bars(bars, factors, None, "pre", datetime.date(2016, 3, 8)) is bars
    close = adjust_bars(bars, factors, "close", "post", None)
    assert np.shares_memory(close, bars) and close.tolist() == [10.0, 9.0]
    pair = adjust_bars(bars, factors, ["close", "volume"], "post", None)
    assert np.shares_memory(pair, bars) and pair.dtype.names == ("close", "volume")


def test_an_empty_window_comes_back(example):
    bars, factors = example
    assert adjust_bars(bars[:0], factors, None, "pre", datetime.date(2016, 3, 8)) is not None
    assert len(adjust_bars(bars[:0], factors, "close", "post", None)) == 0


@pytest.mark.parametrize("window, kind, orig", [
    (slice(1, 2), "pre", datetime.date(2016, 3, 8)),  # after the last start_date, orig too
    (slice(0, 1), "post", None),  # the factor of 2015 is 1.0, the base of "post"
])
def test_a_window_without_a_factor_change_comes_back_untouched(example, window, kind, orig):
    bars, factors = example
    window = bars[window]
    assert adjust_bars(window, factors, None, kind, orig) is window


def test_a_window_before_every_factor_is_unadjusted_backwards(example):
    bars, _ = example
    later = np.array([(day(2017, 1, 3), 1.1), (day(2017, 6, 1), 1.3)], FACTOR)
    assert adjust_bars(bars, later, None, "post", None) is bars


def test_factors_that_fall_back_inside_the_window_are_applied(example):
    # the first and last bars share the base factor 1.0; the middle one is in a 1.25 period
    bars = np.array([(day(2015, 12, 1), 10.0, 100.0, 1), (day(2016, 6, 1), 10.0, 100.0, 1),
                     (day(2017, 1, 3), 10.0, 100.0, 1)], BAR)
    factors = np.array([(day(2015, 1, 5), 1.0), (day(2015, 12, 31), 1.25), (day(2016, 12, 30), 1.0)], FACTOR)
    result = adjust_bars(bars, factors, None, "post", None)
    assert result is not bars
    assert result["close"].tolist() == [10.0, 12.5, 10.0]
    assert result["volume"].tolist() == [100.0, 80.0, 100.0]
    forward = adjust_bars(bars, factors, "close", "pre", datetime.date(2017, 1, 4))
    assert forward.tolist() == [10.0, 12.5, 10.0]


def test_bars_on_and_before_a_start_date(example):
    _, factors = example
    bars = np.array([(day(2015, 1, 4), 10.0, 1.0, 0), (day(2016, 2, 29), 10.0, 1.0, 0),
                     (day(2016, 3, 1), 10.0, 1.0, 0)], BAR)
    # base 1.2: before the first start_date the factor is 1 / 1.2
    result = adjust_bars(bars, factors, "close", "pre", datetime.datetime(2016, 3, 1, 14, 55))
    assert result.tolist() == [10.0 / 1.2, 10.0 / 1.2, 10.0]


def test_a_reference_date_before_every_factor_has_base_one(example):
    bars, factors = example
    assert adjust_bars(bars, factors, "close", "pre", datetime.date(2014, 1, 1)).tolist() == [10.0, 10.799999999999999]


def test_the_reference_date_counts_by_its_day_only(example):
    bars, factors = example
    late = adjust_bars(bars, factors, None, "pre", datetime.datetime(2016, 2, 29, 23, 59))
    early = adjust_bars(bars, factors, None, "pre", datetime.date(2016, 2, 29))
    assert reference.same(late, early)


def test_fields_of_other_types_are_multiplied_as_numpy_multiplies_them(example):
    _, factors = example
    bars = np.array([(day(2016, 1, 5), 10.0, 1000), (day(2016, 3, 7), 9.0, 1000)],
                    [("datetime", "<u8"), ("close", "<f4"), ("volume", "<i8")])
    assert reference.same(adjust_bars(bars, factors, "close", "post", None),
                          reference.adjust(bars, factors, "close", "post", None))
    assert reference.same(adjust_bars(bars, factors, "volume", "post", None),
                          reference.adjust(bars, factors, "volume", "post", None))
    with pytest.raises(TypeError, match="Cannot cast"):  # an integer field cannot take the product in place
        adjust_bars(bars, factors, None, "post", None)


@pytest.mark.parametrize("bars, fields, error", [
    (np.zeros(2, [("close", "<f8")]), None, ValueError),
    (np.zeros(2, BAR), ["close", "nonesuch"], KeyError),
    ([(1, 2.0)], None, TypeError),
])
def test_errors(example, bars, fields, error):
    with pytest.raises(error):
        adjust_bars(bars, example[1], fields, "post", None)


def test_a_reference_date_must_be_a_date(example):
    bars, factors = example
    with pytest.raises(AttributeError):
        adjust_bars(bars, factors, None, "pre", "2016-03-08")


def test_the_date_conversion_is_looked_up_at_call_time(example, monkeypatch):
    bars, factors = example
    monkeypatch.setattr(adjust, "convert_date_to_int", lambda d: day(2015, 6, 1))
    assert adjust_bars(bars, factors, "close", "pre", object()).tolist() == [10.0, 10.799999999999999]


@pytest.mark.parametrize("oid", ["000001.XSHE", "000002.XSHE", "002001.XSHE", "300001.XSHE", "600036.XSHG"])
def test_windows_of_the_sample_bundle_adjust_as_the_plain_steps(entry, oid):
    bars = DailyHistory(entry("stocks.bcolz"), StockBarConverter).get_bars(oid)
    factors = RatioTable(entry("ex_cum_factor.bcolz")).get_factors(oid)
    dates = [datetime.date(2015, 1, 5), datetime.date(2016, 3, 17), datetime.date(2016, 6, 14),
             datetime.date(2017, 12, 29), datetime.date(2018, 3, 1)]
    for start, length in [(0, 60), (200, 60), (280, 60), (len(bars) - 60, 60), (0, len(bars)), (100, 1)]:
        window = bars[start:start + length]
        for kind, orig in [("post", None)] + [("pre", d) for d in dates]:
            for fields in (None, "close", "volume", "total_turnover", ["close", "volume", "datetime"]):
                got = adjust_bars(window, factors, fields, kind, orig)
                assert reference.same(got, reference.adjust(window, factors, fields, kind, orig)), (start, kind, orig)
                if got is not window and not np.shares_memory(got, window):
                    assert got.flags.writeable


def test_factor_for_date():
    dates, factors = np.array([10, 20, 30], dtype=np.uint64), np.array([1.0, 1.5, 2.0])
    assert [_factor_for_date(dates, factors, d) for d in (9, 10, 19, 20, 30, 31)] == [1, 1.0, 1.0, 1.5, 2.0, 2.0]
    assert type(_factor_for_date(dates, factors, 5)) is int
    assert _factor_for_date([10], ["a"], 10) == "a"
    with pytest.raises(IndexError):
        _factor_for_date(np.array([], dtype=np.uint64), np.array([]), 5)


def test_field_sets():
    assert PRICE_FIELDS == {"open", "close", "high", "low", "limit_up", "limit_down", "acc_net_value",
                            "unit_net_value"}
    assert FIELDS_REQUIRE_ADJUSTMENT == PRICE_FIELDS | {"volume"}


def test_a_window_out_of_order_takes_each_bar_its_own_factor(entry):
    bars = DailyHistory(entry("stocks.bcolz"), StockBarConverter).get_bars("000002.XSHE")
    factors = RatioTable(entry("ex_cum_factor.bcolz")).get_factors("000002.XSHE")
    shuffled = bars[np.random.default_rng(5).permutation(len(bars))]
    for window in (bars[::-1], shuffled, bars[::7]):
        assert reference.same(adjust_bars(window, factors, None, "post", None),
                              reference.adjust(window, factors, None, "post", None))


def test_an_empty_field_list_selects_rows_and_is_refused_as_numpy_refuses_it(example):
    # bars[[]] selects no rows, so the factors of the window do not fit it; nothing is written
    # past the end of the selection
    bars, factors = example
    with pytest.raises(ValueError):
        reference.adjust(bars, factors, [], "post", None)
    with pytest.raises(ValueError):
        adjust_bars(bars, factors, [], "post", None)
