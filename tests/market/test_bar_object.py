"""Bars of one instrument: fields, limits and status, values fetched from the data facade,
averages, text form and subscript."""
import datetime
import math

import numpy as np
import pytest

from voxtrel.const import BAR_STATUS, EXECUTION_PHASE, RUN_TYPE
from voxtrel.execution_context import ExecutionContext
from voxtrel.model import bar as bar_module
from voxtrel.model.bar import NAMES, NANDict, BarObject

from market_fakes import FakeGateway, daily_bars

D = datetime.datetime
NAN = float("nan")
STOCK = FakeGateway().instrument("000001.XSHE")
IF = FakeGateway().instrument("IF1601")
RB = FakeGateway().instrument("RB1605")

PLAIN_FIELDS = ["open", "close", "low", "high", "volume", "total_turnover", "discount_rate", "acc_net_value",
                "unit_net_value", "settlement", "open_interest"]


def is_nan(value):
    return isinstance(value, float) and math.isnan(value)


def bar_of(instrument=STOCK, dt=None, **fields):
    return BarObject(instrument, fields, dt)


# ---------------------------------------------------------------------------
# module constants and construction

def test_names_and_nan_dict():
    assert NAMES == ["open", "close", "low", "high", "settlement", "limit_up", "limit_down", "volume",
                     "total_turnover", "discount_rate", "acc_net_value", "unit_net_value", "open_interest",
                     "basis_spread", "prev_settlement", "datetime"]
    assert list(NANDict) == NAMES and all(v is np.nan for v in NANDict.values())


def test_constructor_stores_the_six_fields_in_order():
    record = daily_bars()[0]
    b = BarObject(data=record, instrument=STOCK, dt=D(2016, 1, 4))
    assert list(b.__dict__) == ["_dt", "_data", "_prev_close", "_prev_settlement", "_basis_spread", "_instrument"]
    assert b["_data"] is record and b["_instrument"] is STOCK and b["_dt"] == D(2016, 1, 4)
    assert b["_prev_close"] is b["_prev_settlement"] is b["_basis_spread"] is None
    assert BarObject(STOCK, None)["_data"] is NANDict


@pytest.mark.parametrize("args, kwargs", [((STOCK,), {}), ((), {"data": {}}), ((STOCK, {}, None, 1), {})])
def test_constructor_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        BarObject(*args, **kwargs)


def test_index_map():
    assert BarObject.INDEX_MAP == {"IF": "000300.XSHG", "IH": "000016.XSHG", "IC": "000905.XSHG"}
    assert list(BarObject.INDEX_MAP) == ["IF", "IH", "IC"]


@pytest.mark.parametrize("name, text", [
    ("open", "[float] 当日开盘价"), ("low", "[float] 截止到当前的最低价"), ("high", "[float] 截止到当前的最高价"),
    ("_bar_status", "WARNING: 获取 bar_status 比较耗费性能，而且是lazy_compute，因此不要多次调用！！！！"),
    ("last", "[float] 当前最新价"), ("volume", "[float] 截止到当前的成交量"),
    ("total_turnover", "[float] 截止到当前的成交额"), ("prev_settlement", "[float] 昨日结算价（期货专用）"),
    ("open_interest", "[float] 截止到当前的持仓量（期货专用）"), ("order_book_id", "[str] 交易标的代码"),
    ("symbol", "[str] 合约简称"),
])
def test_help_texts(name, text):
    assert getattr(BarObject, name).__doc__ == "\n        " + text + "\n        "


def test_properties_are_read_only_and_in_class_order():
    props = [k for k, v in vars(BarObject).items() if isinstance(v, property)]
    assert props == ["open", "close", "low", "high", "limit_up", "limit_down", "prev_close", "_bar_status", "last",
                     "volume", "total_turnover", "discount_rate", "acc_net_value", "unit_net_value",
                     "basis_spread", "settlement", "prev_settlement", "open_interest", "datetime", "instrument",
                     "order_book_id", "symbol", "is_trading", "isnan", "suspended"]
    with pytest.raises(AttributeError):
        bar_of(close=1.0).close = 2.0


# ---------------------------------------------------------------------------
# plain fields

def test_nan_bar(env, gateway):
    b = BarObject(STOCK, None)
    for name in PLAIN_FIELDS + ["limit_up", "limit_down", "prev_settlement", "basis_spread", "last"]:
        assert is_nan(getattr(b, name)), name
    assert b.isnan and not b.is_trading and b.suspended
    assert b._bar_status == BAR_STATUS.ERROR
    assert gateway.called("is_suspended") == []
    assert b.prev_close == 9.5 and gateway.called("get_prev_close") == [("000001.XSHE", env.trading_dt)]


def test_fields_of_a_dict_and_their_missing_key_errors():
    data = {"close": 10, "volume": 0}
    b = BarObject(STOCK, data)
    assert b.close == 10 and b.last == 10 and b.is_trading is False
    data["close"] = 11  # held by reference
    assert b.close == 11
    for name in ["open", "settlement", "open_interest"]:
        with pytest.raises(KeyError, match=name):
            getattr(b, name)


def test_identity_fields():
    b = bar_of(close=1.0)
    assert b.instrument is STOCK and b.order_book_id == "000001.XSHE" and b.symbol == "平安银行"


# ---------------------------------------------------------------------------
# limits and status

@pytest.mark.parametrize("data, expected", [
    ({"limit_up": 11.0}, 11.0),
    ({"limit_up": 0}, NAN),
    ({"limit_up": 0.0}, NAN),
    ({"limit_up": NAN}, NAN),
    ({}, NAN),
])
def test_limit_up(data, expected):
    got = BarObject(STOCK, data).limit_up
    assert (is_nan(got) and is_nan(expected)) or got == expected


def test_limits_of_records_missing_or_zero():
    record = daily_bars(limit_down=0.0)[0]
    b = BarObject(STOCK, record)
    assert b.limit_up == record["limit_up"] and is_nan(b.limit_down)
    no_limits = np.zeros(1, dtype=[("close", "<f8")])[0]
    assert is_nan(BarObject(STOCK, no_limits).limit_up) and is_nan(BarObject(STOCK, no_limits).limit_down)


def test_limit_lets_other_errors_through():
    class Broken(dict):
        def __getitem__(self, key):
            raise RuntimeError(key)

    with pytest.raises(RuntimeError, match="limit_up"):
        BarObject(STOCK, Broken()).limit_up


@pytest.mark.parametrize("fields, status", [
    (dict(close=NAN, limit_up=11.0, limit_down=9.0), BAR_STATUS.ERROR),
    (dict(close=10.0, limit_up=0.0, limit_down=9.0), BAR_STATUS.ERROR),
    (dict(close=10.0, limit_down=9.0), BAR_STATUS.ERROR),
    (dict(close=11.0, limit_up=11.0, limit_down=9.0), BAR_STATUS.LIMIT_UP),
    (dict(close=9.0, limit_up=11.0, limit_down=9.0), BAR_STATUS.LIMIT_DOWN),
    (dict(close=10.0, limit_up=10.0, limit_down=10.0), BAR_STATUS.LIMIT_UP),
    (dict(close=10.0, limit_up=11.0, limit_down=0.0), BAR_STATUS.NORMAL),
    (dict(close=10.0, limit_up=11.0, limit_down=9.0), BAR_STATUS.NORMAL),
])
def test_bar_status(fields, status):
    assert bar_of(**fields)._bar_status is status


def test_last_follows_a_subclass_close():
    class Shifted(BarObject):
        @property
        def close(self):
            return 99.0

    assert Shifted(STOCK, {"close": 1.0}).last == 99.0


# ---------------------------------------------------------------------------
# values fetched from the facade

def test_prev_close_from_the_record_asks_nothing(env, gateway):
    assert bar_of(prev_close=8.0).prev_close == 8.0
    assert is_nan(bar_of(prev_close=NAN).prev_close)
    assert gateway.calls == []


def test_prev_close_is_fetched_once(env, gateway):
    b = bar_of(close=1.0)
    assert b.prev_close == 9.5 and b.prev_close == 9.5
    assert gateway.called("get_prev_close") == [("000001.XSHE", D(2016, 1, 4, 15))]
    env.trading_dt = D(2016, 1, 5, 15)
    assert b.prev_close == 9.5 and len(gateway.called("get_prev_close")) == 1


def test_prev_close_none_answer_is_asked_again(env, gateway):
    gateway.prev_close = None
    b = bar_of(close=1.0)
    assert b.prev_close is None and b.prev_close is None
    assert len(gateway.called("get_prev_close")) == 2


def test_prev_settlement_fetched_and_record_field(env, gateway):
    gateway.prev_settlement = 3000.0
    assert bar_of(IF, close=1.0).prev_settlement == 3000.0
    assert gateway.called("get_prev_settlement") == [("IF1601", D(2016, 1, 4, 15))]
    record = np.zeros(1, dtype=[("close", "<f8"), ("prev_settlement", "<f8")])
    record["prev_settlement"] = 2990.0
    assert BarObject(IF, record[0]).prev_settlement == 2990.0


def test_fetch_failure_propagates_and_leaves_the_field_unset(env, gateway):
    gateway.get_prev_close = None  # not callable
    b = bar_of(close=1.0)
    with pytest.raises(TypeError):
        b.prev_close
    assert b["_prev_close"] is None


def test_basis_spread_from_the_record(env):
    assert bar_of(IF, basis_spread=1.5).basis_spread == 1.5


@pytest.mark.parametrize("instrument, run_type", [
    (STOCK, RUN_TYPE.PAPER_TRADING), (STOCK, RUN_TYPE.BACKTEST), (IF, RUN_TYPE.BACKTEST)])
def test_basis_spread_reraises_the_lookup_error(env, gateway, instrument, run_type):
    env.config.base.run_type = run_type
    with pytest.raises(KeyError, match="basis_spread") as info:
        bar_of(instrument, close=1.0).basis_spread
    assert info.value.__context__ is None
    assert gateway.called("get_bar") == []


def test_basis_spread_of_an_index_future_in_paper_trading(env, gateway):
    env.config.base.run_type = RUN_TYPE.PAPER_TRADING
    gateway.bars["000300.XSHG"] = {"close": 3600.0}
    b = bar_of(IF, close=3620.0)
    assert b.basis_spread == 20.0 and b.basis_spread == 20.0
    assert gateway.called("get_bar") == [("000300.XSHG", None, "1m")]


def test_basis_spread_of_a_commodity_future_is_nan_without_asking(env, gateway):
    env.config.base.run_type = RUN_TYPE.PAPER_TRADING
    assert is_nan(bar_of(RB, close=3000.0).basis_spread)
    assert gateway.called("get_bar") == []


def test_basis_spread_without_an_index_bar_is_nan_asked_once(env, gateway):
    env.config.base.run_type = RUN_TYPE.PAPER_TRADING
    b = bar_of(IF, close=3620.0)
    assert is_nan(b.basis_spread) and is_nan(b.basis_spread)
    assert gateway.called("get_bar") == [("000300.XSHG", None, "1m")]


# ---------------------------------------------------------------------------
# time and suspension

def test_datetime_given_wins_over_the_record():
    record = daily_bars()[1]
    assert BarObject(STOCK, record).datetime == D(2016, 1, 5, 15)
    assert BarObject(STOCK, record, D(2020, 1, 1)).datetime == D(2020, 1, 1)


def test_nan_bar_without_time_has_no_datetime():
    with pytest.raises(ValueError):
        BarObject(STOCK, None).datetime
    with pytest.raises(ValueError):
        repr(BarObject(STOCK, None))


def test_suspended_asks_for_the_date_of_the_bar(env, gateway):
    gateway.suspended = True
    assert BarObject(STOCK, daily_bars()[0]).suspended is True
    ((order_book_id, date),) = gateway.called("is_suspended")
    assert order_book_id == "000001.XSHE" and date == 20160104 and type(date) is int


# ---------------------------------------------------------------------------
# averages

@pytest.mark.parametrize("frequency, sent", [("day", "1d"), ("1d", "1d"), ("minute", "1m"), ("1m", "1m"),
                                             ("5m", "5m")])
def test_average_frequency_names(env, gateway, frequency, sent):
    bar_of(close=1.0).mavg(5, frequency)
    assert gateway.called("fast_history")[0][2] == sent


@pytest.mark.parametrize("run_frequency, frequency, phase, previous_day", [
    ("1m", "1d", EXECUTION_PHASE.ON_BAR, True),
    ("1m", "1m", EXECUTION_PHASE.ON_BAR, False),
    ("1d", "1d", EXECUTION_PHASE.ON_BAR, False),
    ("1d", "1d", EXECUTION_PHASE.BEFORE_TRADING, True),
    ("1m", "1m", EXECUTION_PHASE.BEFORE_TRADING, True),
])
def test_average_window_end(env, gateway, run_frequency, frequency, phase, previous_day):
    env.config.base.frequency = run_frequency
    env.calendar_dt = D(2016, 1, 4, 10, 31)
    with ExecutionContext(phase):
        bar_of(close=1.0).vwap(3, frequency)
    (call,) = gateway.called("fast_history")
    assert call == ("000001.XSHE", 3, frequency, ["close", "volume"],
                    gateway.previous_trading_date if previous_day else env.calendar_dt)
    assert gateway.called("get_previous_trading_date") == ([(datetime.date(2016, 1, 4),)] if previous_day else [])


def test_mavg_and_vwap(env, gateway):
    gateway.history = daily_bars(volume=[1.0, 1.0, 1.0, 1.0, 6.0])
    b = bar_of(close=1.0)
    assert b.mavg(5) == 12.0 and gateway.called("fast_history")[0][3] == "close"
    assert b.vwap(5) == pytest.approx((10 + 11 + 12 + 13 + 14 * 6) / 10)
    gateway.history = daily_bars(volume=0.0)
    assert b.vwap(5) == 0 and type(b.vwap(5)) is int


def test_averages_without_history_are_nan(env, gateway):
    gateway.history = None
    b = bar_of(close=1.0)
    assert is_nan(b.mavg(5)) and is_nan(b.vwap(5))


def test_average_errors_propagate(env, gateway):
    gateway.fast_history = None
    with pytest.raises(TypeError):
        bar_of(close=1.0).mavg(5)


# ---------------------------------------------------------------------------
# text form and subscript

def test_repr_of_a_nan_bar():
    text = repr(BarObject(STOCK, None, D(2016, 1, 4, 15)))
    assert text == ("Bar(symbol: '平安银行', order_book_id: '000001.XSHE', "
                    "datetime: datetime.datetime(2016, 1, 4, 15, 0), error: 'DATA UNAVAILABLE' NaN BAR)")


def test_repr_of_a_dict_bar_keeps_its_order_without_datetime():
    b = BarObject(STOCK, {"volume": 5, "datetime": 20160104150000, "close": 10.5, "note": "x"})
    assert repr(b) == ("Bar(symbol: '平安银行', order_book_id: '000001.XSHE', "
                       "datetime: datetime.datetime(2016, 1, 4, 15, 0), volume: 5, close: 10.5, note: x)")


def test_repr_of_a_record_bar():
    b = BarObject(STOCK, daily_bars()[0])
    assert repr(b) == ("Bar(symbol: '平安银行', order_book_id: '000001.XSHE', "
                       "datetime: datetime.datetime(2016, 1, 4, 15, 0), open: 9.5, close: 10.0, high: 11.0, "
                       "low: 9.0, limit_up: 11.0, limit_down: 9.0, volume: 1000.0, total_turnover: 10000.0)")


def test_subscript_reads_the_instance_fields():
    b = bar_of(close=1.0)
    assert b["_instrument"] is STOCK
    with pytest.raises(KeyError):
        b["close"]
    with pytest.raises(KeyError):
        list(b)


def test_collaborators_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(bar_module, "convert_int_to_datetime", lambda v: ("converted", v, type(v)))
    assert bar_of(datetime=np.uint64(20160104150000)).datetime == ("converted", 20160104150000, int)
