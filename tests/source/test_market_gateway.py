"""The data facade: construction, forwarding, the risk-free fallback, previous closes and
settlements, dividend and split look-ups by date, bars, series, snapshots and day-set queries;
over a recording source and over the sample bundle."""
import datetime
import math

import numpy as np
import pandas as pd
import pytest

from voxtrel.data.market_gateway import MarketGateway
from voxtrel.data.trading_dates_mixin import OutsideCalendar
from voxtrel.model.bar import BarObject
from voxtrel.model.snapshot import SnapshotObject
from voxtrel.utils.compat import clear_all_cached_functions

from source_fakes import FakeSource, bars

D = datetime.datetime


@pytest.fixture
def fake():
    clear_all_cached_functions()
    yield FakeSource()
    clear_all_cached_functions()


@pytest.fixture
def facade(fake):
    return MarketGateway(fake)


# ---------------------------------------------------------------------------------------
# Construction and forwarding

def test_the_class_and_its_bases():
    from voxtrel.data.listing_lookup import ListingLookup
    from voxtrel.data.trading_dates_mixin import TradingDatesMixin
    assert MarketGateway.__bases__ == (ListingLookup, TradingDatesMixin)
    own = [n for n, v in vars(MarketGateway).items() if callable(v) or hasattr(v, "cache_info")]
    assert own == [
        "__init__", "__getattr__", "get_trading_minutes_for", "get_account_type", "get_yield_curve",
        "get_risk_free_rate", "get_dividend", "get_split", "get_dividend_by_book_date", "get_split_by_ex_date",
        "_get_prev_close", "get_prev_close", "_get_prev_settlement", "get_prev_settlement", "get_settle_price",
        "get_bar", "history", "fast_history", "history_bars", "current_snapshot", "available_data_range",
        "get_margin_info", "get_commission_info", "get_ticks", "get_merge_ticks", "is_suspended", "is_st_stock",
        "non_subscribable", "non_redeemable", "public_fund_commission"]
    import inspect
    assert str(inspect.signature(MarketGateway.history_bars)) == (
        "(self, order_book_id, bar_count, frequency, field, dt, skip_suspended=True, include_now=False, "
        "adjust_type='pre', adjust_orig=None)")
    assert str(inspect.signature(MarketGateway.get_bar)) == "(self, order_book_id, dt, frequency='1d')"


def test_the_source_fills_the_lookup_and_the_calendar(facade, fake):
    assert facade._data_source is fake
    assert facade.instruments("IF1603") is fake.instruments[1]
    assert facade.get_previous_trading_date(D(2016, 1, 6, 14, 30)) == pd.Timestamp("2016-01-05")
    assert "get_risk_free_rate" not in vars(facade)


def test_missing_attributes_are_read_from_the_source(facade, fake):
    fake.extra = "from the source"
    assert facade.extra == "from the source"
    assert facade.get_all_instruments.__self__ is fake
    with pytest.raises(AttributeError, match="nonesuch"):
        facade.nonesuch


def test_a_facade_built_without_its_constructor_has_no_attributes():
    bare = MarketGateway.__new__(MarketGateway)
    with pytest.raises(AttributeError, match="'MarketGateway' object has no attribute 'get_ticks_of'"):
        bare.get_ticks_of
    with pytest.raises(AttributeError, match="_data_source"):
        bare._data_source
    assert not hasattr(bare, "anything")


def test_a_failing_source_fails_the_construction(fake):
    fake.get_all_instruments = lambda: [1]
    with pytest.raises(AttributeError):
        MarketGateway(fake)


def test_forwarded_operations(facade, fake):
    fake.minutes = None
    assert facade.get_trading_minutes_for("000001.XSHE", D(2016, 1, 4)) == []
    fake.minutes = ["m"]
    assert facade.get_trading_minutes_for("000001.XSHE", D(2016, 1, 4)) == ["m"]
    assert fake.calls[-1] == ("get_trading_minutes_for", fake.instruments[0], D(2016, 1, 4))
    assert facade.get_merge_ticks(["A"], D(2016, 1, 4)) == "ticks"
    assert fake.calls[-1] == ("get_merge_ticks", ["A"], D(2016, 1, 4), None)
    assert facade.get_settle_price("IF1603", D(2016, 1, 4)) == 3000.5
    assert math.isnan(facade.get_settle_price("000001.XSHE", D(2016, 1, 4)))
    assert fake.names().count("get_settle_price") == 1


@pytest.mark.parametrize("tenor, asked", [("1Y", ["1Y"]), (None, None), (["1Y", "3M"], ["1Y", "3M"])])
def test_the_yield_curve_wraps_a_single_tenor(facade, fake, tenor, asked):
    facade.get_yield_curve(datetime.date(2016, 1, 4), datetime.date(2016, 1, 8), tenor)
    assert fake.calls[-1] == ("get_yield_curve", datetime.date(2016, 1, 4), datetime.date(2016, 1, 8), asked)


def test_the_risk_free_rate_of_a_source_of_its_own_is_adopted(fake):
    fake.get_risk_free_rate = lambda start, end: ("own", start, end)
    facade = MarketGateway(fake)
    assert facade.get_risk_free_rate(1, 2) == ("own", 1, 2)
    assert "get_yield_curve" not in fake.names()


@pytest.mark.parametrize("curve, expected", [
    (None, 0.0),
    (pd.DataFrame({"1Y": []}), 0.0),
    (pd.DataFrame({"1Y": [float("nan")]}), 0.0),
    (pd.DataFrame({"1Y": [0.0315, 0.04]}), 0.0315),
])
def test_the_risk_free_fallback(facade, fake, curve, expected):
    fake.curve = curve
    start, end = datetime.date(2016, 1, 4), datetime.date(2017, 1, 4)
    assert facade.get_risk_free_rate(start, end) == expected
    assert fake.calls[-1] == ("get_yield_curve", start, start, ["1Y"])


def test_a_failing_rate_read_other_than_a_missing_one_propagates(fake):
    class Broken(FakeSource):
        @property
        def get_risk_free_rate(self):
            raise ValueError("broken")
    with pytest.raises(ValueError, match="broken"):
        MarketGateway(Broken())


# ---------------------------------------------------------------------------------------
# Previous close and settlement

def test_previous_closes_are_memoised_per_day(facade, fake):
    fake.history = np.array([12.5])
    assert facade.get_prev_close("000001.XSHE", D(2016, 1, 6, 14, 30)) == 12.5
    assert facade.get_prev_close("000001.XSHE", D(2016, 1, 6, 9, 31, 0, 250000)) == 12.5
    calls = [c for c in fake.calls if c[0] == "history_bars"]
    assert len(calls) == 1
    _, instrument, count, frequency, fields, dt, keywords = calls[0]
    assert (instrument, count, frequency, fields, dt) == (fake.instruments[0], 1, "1d", "close", pd.Timestamp("2016-01-05"))
    assert keywords["skip_suspended"] is False and keywords["include_now"] is False
    assert keywords["adjust_type"] == "pre" and keywords["adjust_orig"] == D(2016, 1, 6)


@pytest.mark.parametrize("history", [None, np.array([])])
def test_no_previous_close_is_nan(facade, fake, history):
    fake.history = history
    assert math.isnan(facade.get_prev_close("000001.XSHE", D(2016, 1, 6)))


def test_no_previous_trading_day_is_nan_not_the_last_day(facade, fake):
    fake.history = np.array([12.5])
    assert math.isnan(facade.get_prev_close("000001.XSHE", D(2016, 1, 4, 10)))
    assert math.isnan(facade.get_prev_settlement("IF1603", D(2016, 1, 4, 10)))
    assert "history_bars" not in fake.names()


def test_previous_settlements_of_futures_only(facade, fake):
    fake.history = np.array([3001.0])
    assert math.isnan(facade.get_prev_settlement("000001.XSHE", D(2016, 1, 6)))
    assert "history_bars" not in fake.names()
    assert facade.get_prev_settlement("IF1603", D(2016, 1, 6, 14, 30)) == 3001.0
    assert facade.get_prev_settlement("IF1603", D(2016, 1, 6, 9, 31)) == 3001.0
    calls = [c for c in fake.calls if c[0] == "history_bars"]
    assert len(calls) == 2                    # the time of day is kept in the memo key
    assert calls[0][4] == "settlement" and calls[0][6]["adjust_orig"] == D(2016, 1, 6, 14, 30)


def test_an_unknown_id_fails_where_the_type_is_read(facade):
    for call in (facade.get_prev_settlement, facade.get_settle_price, facade.get_dividend_by_book_date):
        with pytest.raises(AttributeError):
            call("nonesuch", D(2016, 1, 6))
    with pytest.raises(AttributeError):
        facade.get_dividend("nonesuch")


# ---------------------------------------------------------------------------------------
# Dividends and splits by date

DIVIDENDS = np.array([(20150601, 20150610, 20150611, 20150620, 0.5, 10),
                      (20160601, 20160610, 20160611, 20160620, 0.6, 10),
                      (20160605, 20160610, 20160612, 20160621, 0.7, 10),
                      (20170601, 20170612, 20170613, 20170620, 0.8, 10)],
                     dtype=[("announcement_date", "<u4"), ("book_closure_date", "<u4"), ("ex_dividend_date", "<u4"),
                            ("payable_date", "<u4"), ("dividend_cash_before_tax", "<f8"), ("round_lot", "<u4")])


def test_dividends_by_book_closure_date(facade, fake):
    fake.dividends[("000001.XSHE", False)] = DIVIDENDS
    row = facade.get_dividend_by_book_date("000001.XSHE", D(2016, 6, 10, 15))
    assert row["dividend_cash_before_tax"] == 0.6          # the first of the two rows of that day
    assert facade.get_dividend_by_book_date("000001.XSHE", datetime.date(2016, 6, 11)) is None
    assert facade.get_dividend_by_book_date("000001.XSHE", datetime.date(2018, 1, 1)) is None
    assert facade.get_dividend_by_book_date("000001.XSHE", pd.Timestamp("2015-06-10"))["round_lot"] == 10


def test_dividends_of_public_funds_come_from_their_table(facade, fake):
    fake.dividends[("000198", True)] = DIVIDENDS
    assert facade.get_dividend("000198") is DIVIDENDS
    assert facade.get_dividend_by_book_date("000198", datetime.date(2017, 6, 12)) is not None
    assert ("get_dividend", "000198", True) in fake.calls
    assert facade.get_dividend("000001.XSHE") is None
    assert fake.calls[-1] == ("get_dividend", "000001.XSHE", False)
    assert facade.get_dividend_by_book_date("000001.XSHE", datetime.date(2017, 6, 12)) is None


def test_splits_by_ex_date(facade, fake):
    fake.splits["000002.XSHE"] = np.array([(20160317000000, 2.0), (20170530000000, 1.5)],
                                          dtype=[("ex_date", "<u8"), ("split_factor", "<f8")])
    assert facade.get_split_by_ex_date("000002.XSHE", D(2016, 3, 17, 10)) == 2.0
    assert facade.get_split_by_ex_date("000002.XSHE", datetime.date(2016, 3, 18)) is None
    assert facade.get_split_by_ex_date("000002.XSHE", datetime.date(2018, 1, 1)) is None
    assert facade.get_split_by_ex_date("000001.XSHE", datetime.date(2016, 3, 17)) is None
    fake.splits["E"] = fake.splits["000002.XSHE"][:0]
    assert facade.get_split_by_ex_date("E", datetime.date(2016, 3, 17)) is None


# ---------------------------------------------------------------------------------------
# Bars, history, snapshots

def test_get_bar_builds_a_bar_object(facade, fake):
    fake.bar = bars([12.0])[0]
    bar = facade.get_bar("000001.XSHE", D(2016, 1, 4, 15))
    assert isinstance(bar, BarObject) and bar.close == 12.0 and bar.datetime == D(2016, 1, 4)
    assert fake.calls[-1] == ("get_bar", fake.instruments[0], D(2016, 1, 4, 15), "1d")
    fake.bar = None
    assert facade.get_bar("000001.XSHE", D(2016, 1, 4), "1d") is None


def test_history_bars_forwards_with_the_defaults(facade, fake):
    fake.history = "window"
    assert facade.history_bars("000001.XSHE", 5, "1d", "close", D(2016, 1, 6)) == "window"
    assert fake.calls[-1] == ("history_bars", fake.instruments[0], 5, "1d", "close", D(2016, 1, 6),
                              {"skip_suspended": True, "include_now": False, "adjust_type": "pre",
                               "adjust_orig": D(2016, 1, 6)})
    facade.history_bars("000001.XSHE", 5, "1d", ["close"], D(2016, 1, 6), False, True, "post", D(2016, 1, 1))
    assert fake.calls[-1][-1] == {"skip_suspended": False, "include_now": True, "adjust_type": "post",
                                  "adjust_orig": D(2016, 1, 1)}
    facade.history_bars(adjust_orig=None, dt=D(2016, 1, 6), field="close", frequency="1d", bar_count=2,
                        order_book_id="IF1603")
    assert fake.calls[-1][1] is fake.instruments[1] and fake.calls[-1][-1]["adjust_orig"] == D(2016, 1, 6)
    with pytest.raises(TypeError, match="missing"):
        facade.history_bars("000001.XSHE", 5, "1d")
    with pytest.raises(TypeError, match="unexpected keyword"):
        facade.history_bars("000001.XSHE", 5, "1d", "close", D(2016, 1, 6), fields="close")


def test_fast_history_keeps_suspended_days_and_adjusts_to_dt(facade, fake):
    fake.history = "window"
    assert facade.fast_history("000001.XSHE", 3, "1d", "close", D(2016, 1, 6)) == "window"
    assert fake.calls[-1][-1] == {"skip_suspended": False, "include_now": False, "adjust_type": "pre",
                                  "adjust_orig": D(2016, 1, 6)}


def test_history_is_a_series_indexed_by_datetime(facade, fake):
    window = bars([10.0, 11.0])
    fake.history = window[["datetime", "close"]]
    series = facade.history("000001.XSHE", 2, "1d", "close", D(2016, 1, 5))
    assert list(series) == [10.0, 11.0] and series.name is None
    assert list(series.index) == [D(2016, 1, 4), D(2016, 1, 5)]
    assert fake.calls[-1][4] == ["datetime", "close"] and fake.calls[-1][-1]["skip_suspended"] is False
    fake.history = None
    assert facade.history("000001.XSHE", 2, "1d", "close", D(2016, 1, 5)) is None


def test_the_daily_snapshot_from_the_bar(facade, fake):
    fake.bar = bars([12.0])[0]
    fake.history = np.array([11.5])
    snapshot = facade.current_snapshot("000001.XSHE", "1d", D(2016, 1, 5, 10))
    assert isinstance(snapshot, SnapshotObject)
    assert snapshot.last == 12.0 and snapshot.prev_close == 11.5 and snapshot.datetime == D(2016, 1, 4)
    assert fake.calls[-1][-1]["adjust_orig"] == D(2016, 1, 5, 10)     # dt as given, not cut to the day
    assert snapshot.volume == 100.0
    fake.bar = None
    empty = facade.current_snapshot("000001.XSHE", "1d", D(2016, 1, 4, 10))
    assert empty.datetime == D(2016, 1, 4, 10) and math.isnan(empty.last)


def test_other_snapshots_are_the_sources(facade, fake):
    fake.current_snapshot = lambda instrument, frequency, dt: ("snap", instrument.order_book_id, frequency)
    assert facade.current_snapshot("IF1603", "1m", D(2016, 1, 4, 10)) == ("snap", "IF1603", "1m")


# ---------------------------------------------------------------------------------------
# Day sets

@pytest.mark.parametrize("count", [1, 1.0, True])
def test_a_day_set_query_of_one_day(facade, fake, count):
    fake.suspended[D(2016, 1, 6)] = True
    assert facade.is_suspended("000001.XSHE", D(2016, 1, 6), count) is True
    assert fake.calls[-1] == ("is_suspended", "000001.XSHE", [D(2016, 1, 6)])


def test_a_day_set_query_of_several_trading_days(facade, fake):
    fake.suspended[pd.Timestamp("2016-01-05")] = True
    assert facade.is_suspended("000001.XSHE", D(2016, 1, 6, 15), 3) == [False, True, False]
    assert fake.calls[-1][2] == [pd.Timestamp("2016-01-04"), pd.Timestamp("2016-01-05"), pd.Timestamp("2016-01-06")]
    with pytest.raises(OutsideCalendar):
        facade.is_suspended("000001.XSHE", D(2016, 1, 6), 4)


def test_day_set_queries_the_source_lacks_fail(facade):
    with pytest.raises(AttributeError):
        facade.is_st_stock("000001.XSHE", D(2016, 1, 6))


# ---------------------------------------------------------------------------------------
# Over the sample bundle

def test_the_sample_bundle_through_the_facade(gateway):
    assert gateway.get_account_type("000001.XSHE") == "STOCK"
    window = gateway.history_bars("000002.XSHE", 3, "1d", ["close", "volume"], D(2016, 4, 6, 9, 31))
    assert window.dtype.names == ("close", "volume") and len(window) == 3
    assert gateway.history_bars("600999.XSHG", 3, "1d", "close", D(2016, 4, 6)) is None
    assert gateway.get_bar("000002.XSHE", D(2016, 4, 4)) is None            # a holiday
    bar = gateway.get_bar("000002.XSHE", D(2016, 4, 6, 14))
    assert bar.close == gateway.history_bars("000002.XSHE", 1, "1d", "close", D(2016, 4, 6), adjust_type="none")[0]
    assert gateway.get_prev_close("000002.XSHE", D(2016, 4, 6, 14)) == gateway.history_bars(
        "000002.XSHE", 1, "1d", "close", D(2016, 4, 5), skip_suspended=False, adjust_orig=D(2016, 4, 6))[0]
    assert math.isnan(gateway.get_prev_close("000002.XSHE", D(2015, 1, 5)))   # the bundle's first day
    assert gateway.get_prev_settlement("IF1603", D(2016, 3, 2)) == gateway.get_bar("IF1603", D(2016, 3, 1)).settlement


def test_the_previous_close_of_a_split_is_stated_in_the_new_shares(gateway):
    # 000002.XSHE split 2.0 on 2016-03-17: the close of the 16th, seen from the 17th, is halved
    before = gateway.history_bars("000002.XSHE", 1, "1d", "close", D(2016, 3, 16), adjust_type="none")[0]
    prev = gateway.get_prev_close("000002.XSHE", D(2016, 3, 17, 10))
    assert prev < before * 0.6


def test_dividends_splits_and_day_sets_of_the_sample_bundle(gateway):
    row = gateway.get_dividend_by_book_date("000001.XSHE", datetime.date(2016, 6, 14))
    assert row["ex_dividend_date"] == 20160615
    assert gateway.get_dividend_by_book_date("000001.XSHE", datetime.date(2016, 6, 13)) is None
    assert gateway.get_dividend_by_book_date("000198", datetime.date(2015, 1, 29)) is not None
    assert gateway.get_split_by_ex_date("000002.XSHE", datetime.date(2016, 3, 17)) == 2.0
    assert gateway.get_split_by_ex_date("510300.XSHG", datetime.date(2016, 7, 4)) == 3.0
    assert gateway.is_suspended("600000.XSHG", 20161114) is True
    assert gateway.is_suspended("600000.XSHG", datetime.date(2016, 11, 11), 3) == [False, False, True]
    assert gateway.is_st_stock("000004.XSHE", D(2015, 8, 7, 10)) is True
    assert gateway.non_subscribable("000311", datetime.date(2015, 9, 29)) is True
    assert gateway.non_redeemable("110022", datetime.date(2015, 9, 28), 2) == [False, True]


def test_rates_margin_and_commission_of_the_sample_bundle(gateway):
    start = datetime.date(2016, 1, 4)
    assert gateway.get_risk_free_rate(start, datetime.date(2017, 1, 4)) == gateway._data_source.get_risk_free_rate(
        start, datetime.date(2017, 1, 4))
    assert gateway.get_risk_free_rate(datetime.date(2015, 3, 2), datetime.date(2065, 3, 2)) == 0.0
    curve = gateway.get_yield_curve(start, start, "1Y")
    assert list(curve.columns) == ["1Y"]
    assert gateway.get_margin_info("IF1603")["long_margin_ratio"] == 0.15
    assert gateway.get_commission_info("IF1603") is gateway._data_source.get_commission_info(gateway.instruments("IF1603"))
    assert gateway.public_fund_commission("000311", False) == 0.005
    assert gateway.available_data_range("1d") == (datetime.date(2015, 1, 5), datetime.date(2017, 12, 29))
    with pytest.raises(NotImplementedError):
        gateway.get_ticks("000001.XSHE", start)
    with pytest.raises(NotImplementedError):
        gateway.current_snapshot("000001.XSHE", "1m", D(2016, 1, 4, 10))
    snapshot = gateway.current_snapshot("IF1603", "1d", D(2016, 3, 1, 10))
    assert snapshot.last == gateway.get_bar("IF1603", D(2016, 3, 1)).close
    assert snapshot.prev_settlement == gateway.get_bar("IF1603", D(2016, 3, 1)).prev_settlement


def test_a_bar_map_over_the_facade(gateway):
    """The bar objects and the bar map, driven by a run's environment, over the real facade."""
    import types
    from voxtrel.const import EXECUTION_PHASE, RUN_TYPE
    from voxtrel.environment import Environment
    from voxtrel.execution_context import ExecutionContext
    from voxtrel.model.bar import BarMap

    previous = Environment._env
    config = types.SimpleNamespace(base=types.SimpleNamespace(
        start_date=datetime.date(2016, 11, 14), end_date=datetime.date(2016, 11, 18), frequency="1d",
        accounts={"STOCK": 100000}, benchmark="000300.XSHG", margin_multiplier=1, run_type=RUN_TYPE.BACKTEST))
    env = Environment(config)
    try:
        env.market_gateway = gateway
        env.calendar_dt = env.trading_dt = D(2016, 11, 15, 15)
        bar_map = BarMap(gateway, "1d")
        bar_map.update_dt(env.calendar_dt)
        with ExecutionContext(EXECUTION_PHASE.ON_BAR):
            bar = bar_map["000001.XSHE"]
            assert bar.close == gateway.get_bar("000001.XSHE", env.calendar_dt).close
            assert bar.prev_close == gateway.get_prev_close("000001.XSHE", env.trading_dt)
            closes = gateway.history_bars("000001.XSHE", 5, "1d", "close", env.calendar_dt, skip_suspended=False)
            assert bar.mavg(5) == pytest.approx(closes.mean())
            assert bar.vwap(5) > 0
            assert bar.suspended is False
            assert bar_map[gateway.instruments("000001.XSHE").symbol].close == bar.close
            suspended = bar_map["600000.XSHG"]
            assert suspended.suspended is True and suspended.volume == 0
        with ExecutionContext(EXECUTION_PHASE.BEFORE_TRADING):
            # before trading the average ends with the previous trading day
            closes = gateway.history_bars("000001.XSHE", 5, "1d", "close", D(2016, 11, 14), skip_suspended=False,
                                          adjust_orig=D(2016, 11, 14))
            assert bar_map["000001.XSHE"].mavg(5) == pytest.approx(closes.mean())
    finally:
        Environment._env = previous


@pytest.mark.parametrize("call", [
    lambda g: g.history_bars("nonesuch", 3, "1d", "close", D(2016, 4, 6)),
    lambda g: g.get_bar("nonesuch", D(2016, 4, 6)),
    lambda g: g.get_margin_info("nonesuch"),
])
def test_an_unknown_id_reaches_the_default_source_as_none_and_fails_there(gateway, call):
    with pytest.raises(AttributeError, match="NoneType"):
        call(gateway)


def test_unknown_fields_and_frequencies_through_the_facade(gateway):
    assert gateway.history_bars("000001.XSHE", 3, "1d", "settlement", D(2016, 4, 6)) is None
    assert gateway.history_bars("000001.XSHE", 3, "1d", ["close", "nonesuch"], D(2016, 4, 6)) is None
    with pytest.raises(NotImplementedError):
        gateway.history_bars("000001.XSHE", 3, "1m", "close", D(2016, 4, 6))
    with pytest.raises(NotImplementedError):
        gateway.get_bar("000001.XSHE", D(2016, 4, 6), "tick")
    with pytest.raises(NotImplementedError):
        gateway.available_data_range("1m")
