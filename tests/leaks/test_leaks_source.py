"""No reference or memory is left behind by the default data source, the data facade and the
instrument lookup: every entry point that allocates, its error paths included. Queries run over
the sample bundle (their memos warmed first); constructions over the sample bundle run fewer
rounds (opening it checks every chunk file). Each case first checks that it ends the way it is
meant to."""
import datetime
import os
import sys

import numpy as np
import pandas as pd
import pytest

from voxtrel.data.bundle_source import BundleSource
from voxtrel.data.listing_lookup import ListingLookup
from voxtrel.data.market_gateway import MarketGateway
from voxtrel.data.trading_dates_mixin import OutsideCalendar
from voxtrel.model.instrument import Instrument

from leak_cases import check

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "source"))
from source_fakes import FakeSource, bars  # noqa: E402

D = datetime.datetime
FIVE = ["open", "high", "low", "close", "volume"]


class S:
    """The objects of the cases, filled by the fixture below."""


class WriteableBars(BundleSource):
    """Arrays of another kind (writeable, signed datetime): numpy's steps and adjust_bars serve them."""

    def _all_day_bars_of(self, instrument):
        out = BundleSource._all_day_bars_of(self, instrument)
        return out.astype([(n, "<i8" if n == "datetime" else out.dtype[n]) for n in out.dtype.names])

    def _filtered_day_bars(self, instrument):
        return self._all_day_bars_of(instrument)


def row(target, *args, raises=None, id, **kwargs):
    """A case on S: `target` names an attribute path ("source.get_bar") or is a callable."""
    return pytest.param(target, args, kwargs, raises, id=id)


def resolve(target):
    if callable(target):
        return target
    obj = S
    for part in target.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.fixture(scope="module", autouse=True)
def objects(sample_bundle):
    S.bundle = sample_bundle
    S.source = BundleSource(sample_bundle)
    S.gateway = MarketGateway(S.source)
    S.plain = WriteableBars(sample_bundle)
    S.fake = FakeSource()
    S.fake._record = lambda *call, **kwargs: None   # its record of calls would grow with every call
    S.fake.history = np.array([12.5])
    S.fake.bar = bars([12.0])[0]
    S.fake.curve = pd.DataFrame({"1Y": [0.03]})
    S.fake_gateway = MarketGateway(S.fake)
    S.bare = MarketGateway.__new__(MarketGateway)
    i = S.gateway.instruments
    S.stock, S.split, S.index, S.future, S.fund = i("000001.XSHE"), i("000002.XSHE"), i("000300.XSHG"), i("IF1603"), i("000311")
    S.no_data = i("600999.XSHG")
    S.odd = Instrument({"order_book_id": "X", "type": "Option"})
    S.lookup = ListingLookup(S.source.get_all_instruments())
    S.records = S.source.get_all_instruments()
    yield
    for name in [n for n in vars(S) if not n.startswith("__")]:
        delattr(S, name)


NEAR = D(2016, 4, 6, 9, 31)      # within one factor period of 000002.XSHE, seen from itself
FAR = D(2017, 1, 3)              # a reference across its split

SOURCE = [
    row("source.history_bars", "@split", 20, "1d", "close", NEAR, adjust_orig=NEAR, id="window-one-field"),
    row("source.history_bars", "@split", 60, "1d", FIVE, NEAR, adjust_orig=NEAR, id="window-five-fields"),
    row("source.history_bars", "@split", 20, "1d", "close", NEAR, adjust_orig=FAR, id="adjusted-one-field"),
    row("source.history_bars", "@split", 60, "1d", FIVE, NEAR, adjust_orig=FAR, id="adjusted-five-fields"),
    row("source.history_bars", "@split", 60, "1d", None, NEAR, adjust_type="post", adjust_orig=None,
        id="adjusted-records"),
    row("source.history_bars", "@split", 60, "1d", "volume", NEAR, adjust_orig=FAR, id="adjusted-volume"),
    row("source.history_bars", "@split", 5, "1d", [], NEAR, adjust_orig=FAR, id="no-fields"),
    row("source.history_bars", "@split", 5, "1d", ("close", "open"), NEAR, adjust_orig=FAR, raises=IndexError,
        id="fields-tuple"),
    row("source.history_bars", "@split", 5, "1d", "datetime", NEAR, id="unadjusted-field"),
    row("source.history_bars", "@split", 5, "1d", None, NEAR, adjust_type="none", id="adjust-none"),
    row("source.history_bars", "@index", 5, "1d", "close", NEAR, id="index"),
    row("source.history_bars", "@future", 5, "1d", ["close", "settlement"], D(2016, 3, 1), id="future"),
    row("source.history_bars", "@split", 5, "1d", ["close", "nonesuch"], NEAR, id="missing-field"),
    row("source.history_bars", "@no_data", 5, "1d", "close", NEAR, id="no-data"),
    row("source.history_bars", "@odd", 5, "1d", "close", NEAR, raises=KeyError, id="unknown-type"),
    row("source.history_bars", "@split", 5, "1m", "close", NEAR, raises=NotImplementedError, id="minute"),
    row("source.history_bars", "@split", 2.5, "1d", "close", NEAR, raises=TypeError, id="bad-count"),
    row("source.history_bars", "@split", 5, "1d", "close", "today", raises=AttributeError, id="bad-dt"),
    row("source.history_bars", "@split", 5, "1d", "close", NEAR, adjust_orig="x", raises=AttributeError,
        id="bad-orig"),
    row("source.history_bars", "@split", 5, "1d", raises=TypeError, id="missing-argument"),
    row("source.history_bars", "@split", 5, "1d", "close", NEAR, adjust="pre", raises=TypeError,
        id="unexpected-keyword"),
    row("plain.history_bars", "@split", 20, "1d", "close", NEAR, adjust_orig=FAR, id="numpy-steps-adjusted"),
    row("plain.history_bars", "@split", 20, "1d", FIVE, NEAR, adjust_type="none", id="numpy-steps-unadjusted"),
    row("plain.get_bar", "@split", NEAR, "1d", id="numpy-steps-get_bar"),
    row("source.get_bar", "@split", NEAR, "1d", id="get_bar"),
    row("source.get_bar", "@split", D(2016, 4, 4), "1d", id="get_bar-none"),
    row("source.get_bar", "@split", NEAR, "1m", raises=NotImplementedError, id="get_bar-minute"),
    row("source.get_settle_price", "@future", D(2016, 3, 1), id="get_settle_price"),
    row("source.get_settle_price", "@future", D(2016, 3, 19), id="get_settle_price-nan"),
    row("source._all_day_bars_of", "@split", id="all_day_bars"),
    row("source._filtered_day_bars", "@split", id="filtered_day_bars"),
    row("source._index_of", "@odd", raises=KeyError, id="index_of-unknown"),
    row(BundleSource._are_fields_valid, ["close", "x"], ("close",), id="are_fields_valid"),
    row("source.available_data_range", "1d", id="available_data_range"),
    row("source.available_data_range", "1m", raises=NotImplementedError, id="available_data_range-minute"),
    row("source.get_margin_info", "@future", id="get_margin_info"),
    row("source.get_margin_info", "@stock", raises=AttributeError, id="get_margin_info-no-rate"),
    row("source.get_commission_info", "@future", id="get_commission_info"),
    row("source.public_fund_commission", "@fund", True, id="public_fund_commission"),
    row("source.public_fund_commission", "@odd", True, raises=AttributeError, id="public_fund_commission-no-type"),
    row("source.get_dividend", "000001.XSHE", id="get_dividend"),
    row("source.get_dividend", "000198", True, id="get_dividend-public-fund"),
    row("source.get_split", "000002.XSHE", id="get_split"),
    row("source.get_ex_cum_factor", "000002.XSHE", id="get_ex_cum_factor"),
    row("source.is_suspended", "000858.XSHE", [20160512, D(2016, 5, 13)], id="is_suspended"),
    row("source.is_st_stock", "000004.XSHE", [20150807], id="is_st_stock"),
    row("source.non_subscribable", "000311", [20150929], id="non_subscribable"),
    row("source.non_redeemable", "110022", ["x"], raises=AttributeError, id="non_redeemable-not-a-day"),
    row("source.get_risk_free_rate", datetime.date(2016, 1, 4), datetime.date(2017, 1, 4), id="get_risk_free_rate"),
    row("source.get_risk_free_rate", datetime.date(2015, 3, 2), datetime.date(2065, 3, 2),
        id="get_risk_free_rate-none-stored"),
    row("source.get_trading_calendar", id="get_trading_calendar"),
    row("source.get_all_instruments", id="get_all_instruments"),
    row("source.current_snapshot", "@stock", "1d", NEAR, raises=NotImplementedError, id="current_snapshot"),
    row("source.get_ticks", "000001.XSHE", NEAR, raises=NotImplementedError, id="get_ticks"),
]

OPENING = [
    row(lambda: BundleSource(S.bundle), id="BundleSource"),
    row(lambda: BundleSource(os.path.join(S.bundle, "nonesuch")), raises=RuntimeError, id="BundleSource-missing"),
    row(lambda: BundleSource(os.path.join(S.bundle, "instruments.pk")), raises=OSError, id="BundleSource-a-file"),
    row(lambda: MarketGateway(S.source), id="MarketGateway"),
    row(lambda: MarketGateway(object()), raises=AttributeError, id="MarketGateway-no-source"),
    row(lambda: ListingLookup(S.records), id="ListingLookup"),
    row(lambda: ListingLookup([1]), raises=AttributeError, id="ListingLookup-not-instruments"),
]

GATEWAY = [
    row("gateway.history_bars", "000002.XSHE", 20, "1d", "close", NEAR, id="history_bars"),
    row("gateway.history_bars", "000002.XSHE", 60, "1d", FIVE, NEAR, adjust_orig=FAR, id="history_bars-adjusted"),
    row("gateway.history_bars", "沪深300", 5, "1d", "close", NEAR, id="history_bars-by-symbol"),
    row("gateway.history_bars", "000002.XSHE", 5, "1d", raises=TypeError, id="history_bars-missing-argument"),
    row("gateway.history_bars", "nonesuch", 5, "1d", "close", NEAR, raises=AttributeError,
        id="history_bars-unknown-id"),
    row("gateway.fast_history", "000002.XSHE", 5, "1d", ["close", "volume"], NEAR, id="fast_history"),
    row("gateway.history", "000002.XSHE", 5, "1d", "close", NEAR, id="history", options="pandas"),
    row("gateway.history", "600999.XSHG", 5, "1d", "close", NEAR, id="history-none"),
    row("gateway.get_bar", "000002.XSHE", NEAR, id="get_bar"),
    row("gateway.get_bar", "000002.XSHE", D(2016, 4, 4), "1d", id="get_bar-none"),
    row("gateway.get_bar", "000002.XSHE", NEAR, "1m", raises=NotImplementedError, id="get_bar-minute"),
    row("gateway.get_prev_close", "000002.XSHE", NEAR, id="get_prev_close"),
    row("gateway.get_prev_close", "000002.XSHE", D(2015, 1, 5, 10), id="get_prev_close-first-day"),
    row("gateway.get_prev_close", "000002.XSHE", "today", raises=TypeError, id="get_prev_close-bad-dt"),
    row("gateway._get_prev_close", "000002.XSHE", NEAR, id="_get_prev_close"),
    row("gateway.get_prev_settlement", "IF1603", D(2016, 3, 2, 10), id="get_prev_settlement"),
    row("gateway.get_prev_settlement", "000002.XSHE", NEAR, id="get_prev_settlement-stock"),
    row("gateway.get_settle_price", "IF1603", D(2016, 3, 2), id="get_settle_price"),
    row("gateway.get_dividend", "000198", id="get_dividend-public-fund"),
    row("gateway.get_dividend_by_book_date", "000001.XSHE", datetime.date(2016, 6, 14), id="dividend_by_book_date"),
    row("gateway.get_dividend_by_book_date", "000001.XSHE", datetime.date(2016, 6, 13),
        id="dividend_by_book_date-none"),
    row("gateway.get_split_by_ex_date", "000002.XSHE", datetime.date(2016, 3, 17), id="split_by_ex_date"),
    row("gateway.get_split_by_ex_date", "000002.XSHE", "x", raises=AttributeError, id="split_by_ex_date-bad-date"),
    row("gateway.current_snapshot", "IF1603", "1d", D(2016, 3, 1, 10), id="current_snapshot"),
    row("gateway.current_snapshot", "000002.XSHE", "1d", D(2016, 4, 4, 10), id="current_snapshot-no-bar"),
    row("gateway.current_snapshot", "000002.XSHE", "1m", NEAR, raises=NotImplementedError,
        id="current_snapshot-minute"),
    row("gateway.is_suspended", "600000.XSHG", 20161114, id="is_suspended"),
    row("gateway.is_suspended", "600000.XSHG", datetime.date(2016, 11, 14), 3, id="is_suspended-count"),
    row("gateway.is_suspended", "600000.XSHG", datetime.date(2015, 1, 6), 3, raises=OutsideCalendar,
        id="is_suspended-outside"),
    row("gateway.is_st_stock", "000004.XSHE", 20150807, id="is_st_stock"),
    row("gateway.non_redeemable", "110022", datetime.date(2015, 9, 28), 2, id="non_redeemable"),
    row("gateway.get_yield_curve", datetime.date(2016, 1, 4), datetime.date(2016, 1, 8), "1Y", id="get_yield_curve",
        options="pandas"),
    row("gateway.get_risk_free_rate", datetime.date(2016, 1, 4), datetime.date(2017, 1, 4), id="get_risk_free_rate"),
    row("fake_gateway.get_risk_free_rate", datetime.date(2016, 1, 4), datetime.date(2017, 1, 4),
        id="risk_free_fallback", options="pandas"),
    row("gateway.get_margin_info", "IF1603", id="get_margin_info"),
    row("gateway.get_commission_info", "IF1603", id="get_commission_info"),
    row("gateway.public_fund_commission", "000311", False, id="public_fund_commission"),
    row("gateway.available_data_range", "1d", id="available_data_range"),
    row("gateway.get_trading_minutes_for", "000001.XSHE", NEAR, raises=NotImplementedError,
        id="get_trading_minutes_for"),
    row("fake_gateway.get_trading_minutes_for", "000001.XSHE", NEAR, id="get_trading_minutes_for-none"),
    row("gateway.get_ticks", "000001.XSHE", NEAR, raises=NotImplementedError, id="get_ticks"),
    row("gateway.get_account_type", "000001.XSHE", id="get_account_type"),
    row(lambda: S.gateway.get_all_instruments, id="getattr-forwarded"),
    row(lambda: S.gateway.nonesuch, raises=AttributeError, id="getattr-missing"),
    row(lambda: S.bare.nonesuch, raises=AttributeError, id="getattr-no-source"),
    row("gateway.get_previous_trading_date", "2016-05-04", id="get_previous_trading_date"),
]

LOOKUP = [
    row("lookup.instruments", "000001.XSHE", id="instruments"),
    row("lookup.instruments", ["000001.XSHE", "nonesuch", "上证180"], id="instruments-list"),
    row("lookup.instruments", [["x"]], raises=TypeError, id="instruments-unhashable"),
    row("lookup.instruments", 5, raises=TypeError, id="instruments-not-iterable"),
    row("lookup._instrument", "nonesuch", id="_instrument-none"),
    row("lookup.sector", "Financials", id="sector"),
    row("lookup.industry", "J66", id="industry"),
    row("lookup.all_instruments", ["CS", "ETF"], D(2016, 1, 4), id="all_instruments"),
    row("lookup.all_instruments", None, "2016-01-04", raises=AttributeError, id="all_instruments-bad-dt"),
    row("lookup.get_future_contracts", "IF", D(2016, 3, 1, 10, 0, 0, 5), id="get_future_contracts"),
    row("lookup.get_future_contracts", "IF", "2016-03-01", raises=TypeError, id="get_future_contracts-bad-date"),
]

# Opening reads every entry: fewer rounds; a leaked object per call would leave 60 blocks or more.
SLOW = {"warmup": 30, "repeat": 60, "slack": 40}
# pandas fills caches of its own for a while
PANDAS = {"warmup": 100, "repeat": 300, "slack": 60}


def arguments(args, kwargs):
    """'@name' stands for S.name (objects made by the fixture)."""
    pick = lambda v: getattr(S, v[1:]) if isinstance(v, str) and v.startswith("@") else v  # noqa: E731
    return tuple(pick(a) for a in args), {k: pick(v) for k, v in kwargs.items()}


def options_of(kwargs):
    name = kwargs.pop("options", None)
    return PANDAS if name == "pandas" else {}


@pytest.mark.parametrize("target, args, kwargs, raises", SOURCE)
def test_data_source(leakcheck, capsys, target, args, kwargs, raises):
    kwargs = dict(kwargs)
    options = options_of(kwargs)
    args, kwargs = arguments(args, kwargs)
    check(leakcheck, resolve(target), args, kwargs, raises, options)
    capsys.readouterr()


@pytest.mark.parametrize("target, args, kwargs, raises", OPENING)
def test_opening(leakcheck, target, args, kwargs, raises):
    check(leakcheck, resolve(target), args, kwargs, raises, SLOW)


@pytest.mark.parametrize("target, args, kwargs, raises", GATEWAY)
def test_data_facade(leakcheck, capsys, target, args, kwargs, raises):
    kwargs = dict(kwargs)
    options = options_of(kwargs)
    args, kwargs = arguments(args, kwargs)
    check(leakcheck, resolve(target), args, kwargs, raises, options)
    capsys.readouterr()


@pytest.mark.parametrize("target, args, kwargs, raises", LOOKUP)
def test_instrument_lookup(leakcheck, target, args, kwargs, raises):
    check(leakcheck, resolve(target), args, kwargs, raises, {})
