"""No reference or memory is left behind by the bundle stores, the field conversion, the price
adjustment and the tenor choice: every entry point that allocates, its error paths included.
Queries run on stores over the sample bundle; constructors over small entries written here
(opening a sample entry checks every chunk file, too slow to repeat thousands of times). Each
case first checks that it ends the way it is meant to."""
import datetime
import os
import pickle

import numpy as np
import pytest

from voxtrel.data import adjust, converter, tenor_pick
from voxtrel.data.calendar_table import CalendarTable
from voxtrel.data.daily_history import DailyHistory
from voxtrel.data.day_index import DayIndex
from voxtrel.data.listing_table import ListingTable
from voxtrel.data.payout_table import PayoutTable
from voxtrel.data.rate_curve_table import RateCurveTable
from voxtrel.data.ratio_table import RatioTable

from leak_cases import check

D = datetime.date


class Stores:
    """The stores and entries of a case, filled by the fixture below."""


S = Stores()


def row(target, *args, raises=None, id, **kwargs):
    """A case on S: `target` names an attribute path ("stocks.get_bars") or is a callable."""
    return pytest.param(target, args, kwargs, raises, id=id)


def resolve(target):
    if callable(target):
        return target
    obj = S
    for part in target.split("."):
        obj = getattr(obj, part)
    return obj


class Foreign(converter.Converter):
    """A converter of another kind: the store converts through its methods."""


@pytest.fixture(scope="module", autouse=True)
def stores(sample_bundle, bcolz_writer, tmp_path_factory):
    d = tmp_path_factory.mktemp("leak-entries")

    def path(name):
        return os.path.join(sample_bundle, name)

    S.stocks = DailyHistory(path("stocks.bcolz"), converter.StockBarConverter)
    S.foreign = DailyHistory(path("stocks.bcolz"), Foreign(converter.StockBarConverter._rules))
    S.dividends = PayoutTable(path("original_dividends.bcolz"))
    S.factors = RatioTable(path("ex_cum_factor.bcolz"))
    S.suspended = DayIndex(path("suspended_days.bcolz"))
    S.curve = RateCurveTable(path("yield_curve.bcolz"))
    S.instruments = ListingTable(path("instruments.pk"))
    S.calendar = CalendarTable(path("trading_dates.bcolz"))
    S.bars = S.stocks.get_bars("002001.XSHE")[200:260]
    S.int_bars = S.bars.astype([(n, "<i8" if n == "close" else S.bars.dtype[n]) for n in S.bars.dtype.names])
    S.ex = S.factors.get_factors("002001.XSHE")

    w = bcolz_writer
    dates = np.arange(20150105, 20150113, dtype=np.uint32)
    small = {"date": dates, "close": np.arange(8, dtype=np.uint32) * 10000, "volume": np.arange(8, dtype=np.uint64)}
    S.small_bars = w.write_ctable(str(d / "bars.bcolz"), small, chunklen=4, attrs={"line_map": {"A": [0, 8]}})
    S.bad_map = w.write_ctable(str(d / "bad_map.bcolz"), small, chunklen=4, attrs={"line_map": [0, 8]})
    S.no_map = w.write_ctable(str(d / "no_map.bcolz"), small, chunklen=4, attrs={"other": 1})
    S.damaged = w.write_ctable(str(d / "damaged.bcolz"), small, chunklen=4, attrs={"line_map": {}})
    with open(os.path.join(S.damaged, "close", "data", "__1.blp"), "r+b") as f:
        f.truncate(20)
    S.missing = str(d / "missing.bcolz")
    S.bad_runs = w.write_ctable(str(d / "bad_runs.bcolz"), small, chunklen=4,
                                attrs={"line_map": {"BAD": [3, 99], "A": [0, 8]}})
    S.bad_run_store = DailyHistory(S.bad_runs, converter.StockBarConverter)
    S.dividend_table = w.write_ctable(str(d / "dividends.bcolz"), {
        "announcement_date": dates, "closure_date": dates, "ex_date": dates, "payable_date": dates,
        "cash_before_tax": np.arange(8, dtype=np.uint32), "round_lot": np.full(8, 10, np.uint32)},
        chunklen=4, attrs={"line_map": {"A": [0, 8], "BAD": [9, 2]}})
    S.bad_dividends = PayoutTable(S.dividend_table)
    S.no_cash = w.write_ctable(str(d / "no_cash.bcolz"), {"announcement_date": dates}, attrs={"line_map": {}})
    S.days = w.write_carray(str(d / "days.bcolz"), dates, chunklen=4, attrs={"line_map": {"A": [0, 8], "BAD": [0, 9]}})
    S.bad_days = DayIndex(S.days)
    S.curve_table = w.write_ctable(str(d / "curve.bcolz"), {"date": dates, "Y1": np.linspace(0.02, 0.03, 8)},
                                   chunklen=4)
    S.no_date = w.write_ctable(str(d / "no_date.bcolz"), {"day": dates}, chunklen=4)
    S.calendar_array = w.write_carray(str(d / "dates.bcolz"), dates, chunklen=4, attrs={"n": 1})
    S.bad_calendar = w.write_carray(str(d / "bad_dates.bcolz"), np.array([20151340], np.uint32), attrs={"n": 1})
    records = [{"order_book_id": "A.XSHE", "type": "CS", "listed_date": "2015-01-05", "de_listed_date": "0000-00-00"}]
    S.listing = str(d / "instruments.pk")
    with open(S.listing, "wb") as f:
        pickle.dump(records, f, protocol=2)
    S.forbidden = str(d / "forbidden.pk")
    with open(S.forbidden, "wb") as f:
        f.write(b"\x80\x02cposix\nsystem\nq\x00X\x04\x00\x00\x00trueq\x01\x85q\x02Rq\x03.")
    S.not_records = str(d / "not_records.pk")
    with open(S.not_records, "wb") as f:
        pickle.dump([1, 2], f)
    yield
    for name in list(vars(S)):
        delattr(S, name)


CONSTRUCTION = [
    row(lambda: DailyHistory(S.small_bars, converter.StockBarConverter), id="DailyHistory"),
    row(lambda: DailyHistory(S.missing, converter.StockBarConverter), raises=FileNotFoundError,
        id="DailyHistory-missing"),
    row(lambda: DailyHistory(S.no_map, converter.StockBarConverter), raises=KeyError, id="DailyHistory-no-line-map"),
    row(lambda: DailyHistory(S.bad_map, converter.StockBarConverter), raises=ValueError,
        id="DailyHistory-line-map-not-a-mapping"),
    row(lambda: DailyHistory(S.damaged, converter.StockBarConverter), raises=ValueError, id="DailyHistory-damaged"),
    row(lambda: ListingTable(S.listing), id="ListingTable"),
    row(lambda: ListingTable(S.forbidden), raises=pickle.UnpicklingError, id="ListingTable-forbidden-global"),
    row(lambda: ListingTable(S.not_records), raises=TypeError, id="ListingTable-not-records"),
    row(lambda: ListingTable(S.missing), raises=FileNotFoundError, id="ListingTable-missing"),
    row(lambda: CalendarTable(S.calendar_array), id="CalendarTable"),
    row(lambda: CalendarTable(S.bad_calendar), raises=ValueError, id="CalendarTable-no-date"),
    row(lambda: CalendarTable(S.missing), raises=FileNotFoundError, id="CalendarTable-missing"),
    row(lambda: PayoutTable(S.dividend_table), id="PayoutTable"),
    row(lambda: PayoutTable(S.no_cash), raises=KeyError, id="PayoutTable-missing-column"),
    row(lambda: RatioTable(S.small_bars), id="RatioTable"),
    row(lambda: RatioTable(S.no_map), raises=KeyError, id="RatioTable-no-line-map"),
    row(lambda: DayIndex(S.days), id="DayIndex"),
    row(lambda: DayIndex(S.damaged), raises=ValueError, id="DayIndex-not-an-array"),
    row(lambda: RateCurveTable(S.curve_table), id="RateCurveTable"),
    row(lambda: RateCurveTable(S.no_date), raises=KeyError, id="RateCurveTable-no-date"),
    row(lambda: converter.Converter({}), id="Converter"),
]

BARS = [
    row("stocks.get_bars", "000001.XSHE", id="get_bars"),
    row("stocks.get_bars", "000001.XSHE", ["close", "datetime", "volume"], id="get_bars-fields"),
    row("stocks.get_bars", "000001.XSHE", ["close"], id="get_bars-one-field"),
    row("stocks.get_bars", "000017.XSHE", id="get_bars-empty-run"),
    row("stocks.get_bars", "600999.XSHG", id="get_bars-no-data"),
    row("foreign.get_bars", "000001.XSHE", id="get_bars-foreign-converter"),
    row("bad_run_store.get_bars", "BAD", raises=ValueError, id="get_bars-bad-run"),
    row("stocks.get_bars", "000001.XSHE", "close", raises=TypeError, id="get_bars-text-fields"),
    row("stocks.get_bars", "000001.XSHE", ["close", "nonesuch"], raises=KeyError, id="get_bars-missing-field"),
    row("stocks.get_bars", "000001.XSHE", ["close", "close"], raises=ValueError, id="get_bars-twice"),
    row("stocks.get_bars", ["unhashable"], raises=TypeError, id="get_bars-unhashable-id"),
    row("stocks.get_date_range", "000001.XSHE", id="get_date_range"),
    row("stocks.get_date_range", "000017.XSHE", raises=KeyError, id="get_date_range-empty-run"),
    row("stocks.get_date_range", "BAD", raises=KeyError, id="get_date_range-missing"),
    row(lambda: converter.StockBarConverter.convert("close", S.bars["close"]), id="convert"),
    row(lambda: converter.StockBarConverter.convert("x", S.bars["close"]), id="convert-no-rule"),
    row(lambda: converter.StockBarConverter.convert("close", "text"), raises=TypeError, id="convert-error"),
    row(lambda: converter.StockBarConverter.field_type("close", None), id="field_type"),
]

ADJUST = [
    row(lambda: adjust.adjust_bars(S.bars, S.ex, None, "pre", D(2017, 1, 3)), id="pre"),
    row(lambda: adjust.adjust_bars(S.bars, S.ex, None, "post", None), id="post"),
    row(lambda: adjust.adjust_bars(S.bars, S.ex, "close", "post", None), id="one-price"),
    row(lambda: adjust.adjust_bars(S.bars, S.ex, "volume", "post", None), id="volume"),
    row(lambda: adjust.adjust_bars(S.bars, S.ex, "total_turnover", "post", None), id="unadjusted-field"),
    row(lambda: adjust.adjust_bars(S.bars, S.ex, ["close", "volume"], "pre", D(2017, 1, 3)), id="field-list"),
    row(lambda: adjust.adjust_bars(S.bars[:5], S.ex, ["close", "volume"], "post", None), id="shortcut"),
    row(lambda: adjust.adjust_bars(S.bars, S.ex[:0], None, "post", None), id="no-factor-rows"),
    row(lambda: adjust.adjust_bars(S.bars, None, ["close"], "post", None), id="no-factors"),
    row(lambda: adjust.adjust_bars(S.int_bars, S.ex, "close", "post", None), id="integer-field"),
    row(lambda: adjust.adjust_bars(S.int_bars, S.ex, None, "post", None), raises=TypeError,
        id="integer-field-in-place"),
    row(lambda: adjust.adjust_bars(S.bars[["close"]], S.ex, None, "post", None), raises=ValueError,
        id="no-datetime"),
    row(lambda: adjust.adjust_bars(S.bars, S.ex, None, "pre", "a text"), raises=AttributeError, id="no-date"),
    row(lambda: adjust.adjust_bars([1], S.ex, None, "pre", "a text"), raises=TypeError, id="not-an-array"),
    row(lambda: adjust._factor_for_date(S.ex["start_date"], S.ex["ex_cum_factor"], 20160101000000),
        id="factor_for_date"),
    row(lambda: adjust._factor_for_date([], [], 5), raises=IndexError, id="factor_for_date-empty"),
]

STORES = [
    row("instruments.get_all_instruments", id="get_all_instruments"),
    row("calendar.get_trading_calendar", id="get_trading_calendar"),
    row("dividends.get_dividend", "000001.XSHE", id="get_dividend"),
    row("dividends.get_dividend", "600999.XSHG", id="get_dividend-none"),
    row("bad_dividends.get_dividend", "BAD", raises=ValueError, id="get_dividend-bad-run"),
    row("factors.get_factors", "000002.XSHE", id="get_factors"),
    row("factors.get_factors", "601398.XSHG", id="get_factors-empty-run"),
    row("suspended.contains", "000858.XSHE", [20160512, D(2016, 5, 13), np.int32(20160516), 20160516093000],
        id="contains"),
    row("suspended.contains", "600999.XSHG", [1, "x"], id="contains-absent"),
    row("suspended.contains", "000858.XSHE", [20160512, "x"], raises=AttributeError, id="contains-not-a-day"),
    row("bad_days.contains", "BAD", [20160512], raises=ValueError, id="contains-bad-run"),
    row("suspended.get_days", "000858.XSHE", id="get_days"),
    row("suspended.get_days", "600999.XSHG", id="get_days-absent"),
    row("bad_days._get_set", 0, 99, raises=ValueError, id="get_set-bad-run"),
    row("curve.get_yield_curve", D(2017, 12, 1), D(2018, 1, 5), None, id="get_yield_curve"),
    row("curve.get_yield_curve", D(2017, 12, 1), D(2017, 12, 8), ["1Y", "0S"], id="get_yield_curve-tenors"),
    row("curve.get_yield_curve", D(2017, 12, 1), D(2017, 12, 8), "1Y", id="get_yield_curve-one-tenor"),
    row("curve.get_yield_curve", D(2018, 12, 1), D(2019, 12, 8), None, id="get_yield_curve-none"),
    row("curve.get_yield_curve", D(2017, 12, 1), D(2017, 12, 8), "11Y", raises=KeyError,
        id="get_yield_curve-unknown-tenor"),
    row("curve.get_yield_curve", "2017-12-01", D(2017, 12, 8), None, raises=AttributeError,
        id="get_yield_curve-no-date"),
    row("curve.get_risk_free_rate", D(2015, 1, 12), D(2015, 1, 20), id="get_risk_free_rate"),
    row("curve.get_risk_free_rate", D(2015, 3, 2), D(2065, 3, 2), id="get_risk_free_rate-nan"),
    row("curve.get_risk_free_rate", 20150112, D(2015, 1, 20), raises=TypeError, id="get_risk_free_rate-no-date"),
    row(tenor_pick.get_tenor_for, D(2015, 1, 1), D(2016, 1, 1), id="get_tenor_for"),
    row(tenor_pick.get_tenor_for, D(2015, 1, 1), 5, raises=TypeError, id="get_tenor_for-error"),
]

SLOW = {"warmup": 30, "repeat": 300}
# pandas fills caches of its own for a while (column indexes, block managers): a leak of one
# block per call would still leave 300
PANDAS = {"warmup": 100, "repeat": 300, "slack": 60}


@pytest.mark.parametrize("target, args, kwargs, raises", CONSTRUCTION)
def test_construction(leakcheck, target, args, kwargs, raises):
    check(leakcheck, resolve(target), args, kwargs, raises, SLOW)


@pytest.mark.parametrize("target, args, kwargs, raises", BARS)
def test_day_bars(leakcheck, capsys, target, args, kwargs, raises):
    check(leakcheck, resolve(target), args, kwargs, raises, {})
    capsys.readouterr()


@pytest.mark.parametrize("target, args, kwargs, raises", ADJUST)
def test_adjustment(leakcheck, target, args, kwargs, raises):
    check(leakcheck, resolve(target), args, kwargs, raises, {})


@pytest.mark.parametrize("target, args, kwargs, raises", STORES)
def test_stores(leakcheck, target, args, kwargs, raises):
    options = PANDAS if "yield_curve" in str(target) else {}
    check(leakcheck, resolve(target), args, kwargs, raises, options)
