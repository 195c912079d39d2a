"""The calls over the real data facade and default data source, on the sample bundle (skipped
until the data facade is built)."""
import datetime
import types

import numpy as np
import pytest

from voxtrel.const import EXECUTION_PHASE as P
from voxtrel.environment import Environment
from voxtrel.execution_context import ExecutionContext
from voxtrel.model.instrument import SectorCode

market_gateway = pytest.importorskip("voxtrel.data.market_gateway")
bundle_source = pytest.importorskip("voxtrel.data.bundle_source")

D = datetime.datetime
NOW = D(2017, 1, 4, 15, 0)


@pytest.fixture(scope="module")
def gateway(sample_bundle):
    return market_gateway.MarketGateway(bundle_source.BundleSource(sample_bundle))


@pytest.fixture
def env(gateway):
    previous = Environment._env
    phases = list(ExecutionContext._stack)
    config = types.SimpleNamespace(base=types.SimpleNamespace(
        start_date=NOW.date(), end_date=datetime.date(2017, 1, 31), frequency="1d",
        accounts={"STOCK": 1000000}, benchmark=None, margin_multiplier=1, run_type=None))
    env = Environment(config)
    env.market_gateway = gateway
    env.calendar_dt = env.trading_dt = NOW
    yield env
    Environment._env = previous
    ExecutionContext._stack[:] = phases


def _day(value):
    return value.date() if hasattr(value, "date") else value


def test_daily_history_ends_with_the_bar_of_the_phase(env, calls):
    with ExecutionContext(P.ON_BAR):
        bars = calls.history_bars("000001.XSHE", 3, "1d")
        closes = calls.history_bars("华新银行", 3, "1d", "close")
    with ExecutionContext(P.BEFORE_TRADING):
        before = calls.history_bars("000001.XSHE", 3, "1d")
    assert bars.dtype.names == ("datetime", "open", "high", "low", "close", "volume")
    assert len(bars) == 3 and bars["datetime"][-1] // 1000000 == 20170104
    assert before["datetime"][-1] // 1000000 == 20170103
    assert np.array_equal(closes, bars["close"])


def test_listing_calls(env, calls):
    with ExecutionContext(P.ON_INIT):
        ins = calls.instruments("华新银行")
        assert ins.order_book_id == "000001.XSHE"
        stocks = calls.all_instruments("Stock")
        assert "000001.XSHE" in set(stocks["order_book_id"]) and "sector_code" in stocks.columns
        everything = calls.all_instruments()
        assert list(everything.columns) == ["order_book_id", "symbol", "type", "listed_date", "de_listed_date"]
        assert {"INDX", "Future", "ETF"} <= set(everything["type"])
        assert "000001.XSHE" in calls.sector(SectorCode.Financials)
        assert "000001.XSHE" in calls.industry("J66")


def test_a_suspended_stock_is_left_out(env, calls):
    # 600000.XSHG is suspended from 2016-11-11 to 2017-01-05
    with ExecutionContext(P.ON_INIT):
        stocks = set(calls.all_instruments("Stock")["order_book_id"])
    assert "600000.XSHG" not in stocks and "000001.XSHE" in stocks


def test_calendar_calls(env, calls):
    with ExecutionContext(P.ON_INIT):
        assert [_day(d) for d in calls.get_trading_dates("2017-01-03", "20170105")] == [
            datetime.date(2017, 1, d) for d in (3, 4, 5)]
        assert _day(calls.get_previous_trading_date("2017-01-04")) == datetime.date(2017, 1, 3)
        assert _day(calls.get_next_trading_date("2017-01-04", 2)) == datetime.date(2017, 1, 6)


def test_dividends_and_yield_curve(env, calls):
    with ExecutionContext(P.ON_INIT):
        rows = calls.get_dividend("000001.XSHE", "2016-01-01")
        curve = calls.get_yield_curve()
        one = calls.get_yield_curve("2017-01-03", "1Y")
    assert rows is not None and len(rows) >= 1
    assert all(20160101 <= d <= 20170103 for d in rows["announcement_date"])
    assert curve is not None and len(curve) == 1
    assert list(one.columns) == ["1Y"]


def test_snapshot(env, calls):
    with ExecutionContext(P.ON_BAR):
        snapshot = calls.current_snapshot("000001.XSHE")
        close = calls.history_bars("000001.XSHE", 1, "1d", "close")[-1]
    assert snapshot.last == pytest.approx(close)
