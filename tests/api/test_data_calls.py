"""History, instruments, sectors, calendar, dividends, yield curve and snapshot calls."""
import datetime

import numpy as np
import pandas as pd
import pytest

from voxtrel.const import EXC_TYPE, EXECUTION_PHASE as P
from voxtrel.model.instrument import IndustryCode, SectorCode
from voxtrel.utils.exception import VXInvalidArgument, get_exc_from_type

D = datetime.datetime
TODAY = pd.Timestamp("2017-01-04")
PREVIOUS = pd.Timestamp("2017-01-03")


def body_of(call):
    return call.__wrapped__.__wrapped__.__wrapped__


# ---------------------------------------------------------------------------------------
# get_yield_curve

def test_yield_curve_of_the_previous_trading_date(on_bar, calls):
    assert calls.get_yield_curve() == "curve"
    assert on_bar.gateway.asked("get_previous_trading_date") == [((datetime.date(2017, 1, 4), 1), {})]
    (args, kwargs), = on_bar.gateway.asked("get_yield_curve")
    assert args == () and kwargs == dict(start_date=PREVIOUS, end_date=PREVIOUS, tenor=None)
    # the calendar's own object, as it was answered
    from fake_gateway import CALENDAR
    assert kwargs["start_date"] is CALENDAR[CALENDAR.index(PREVIOUS)]


@pytest.mark.parametrize("date", ["2017-01-03", "20170103", datetime.date(2017, 1, 3), PREVIOUS,
                                  D(2017, 1, 3, 15, 0), "2016-12-28"])
def test_yield_curve_of_a_given_date(on_bar, calls, date):
    calls.get_yield_curve(date, "1Y")
    (_, kwargs), = on_bar.gateway.asked("get_yield_curve")
    # the converted date is what the facade gets, a time of day included
    assert kwargs == dict(start_date=pd.Timestamp(date), end_date=pd.Timestamp(date), tenor="1Y")
    assert isinstance(kwargs["start_date"], pd.Timestamp)


@pytest.mark.parametrize("date", ["2017-01-04", D(2017, 1, 4, 9), "2017-02-01"])
def test_yield_curve_of_a_later_date(on_bar, calls, date):
    with pytest.raises(VXInvalidArgument) as info:
        calls.get_yield_curve(date)
    assert str(info.value) == "get_yield_curve: {} >= now({})".format(pd.Timestamp(date), PREVIOUS)
    assert on_bar.gateway.asked("get_yield_curve") == []


@pytest.mark.parametrize("previous", [datetime.date(2017, 1, 3), D(2017, 1, 3), PREVIOUS])
def test_yield_curve_compares_calendar_days(on_bar, calls, monkeypatch, previous):
    # whatever date type the calendar answers with, the day decides; no pandas warning either
    monkeypatch.setattr(on_bar.gateway, "get_previous_trading_date", lambda date, n=1: previous)
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        calls.get_yield_curve(D(2017, 1, 3, 23, 59))
        calls.get_yield_curve()
        with pytest.raises(VXInvalidArgument):
            calls.get_yield_curve("2017-01-04")
    assert [k["start_date"] for _, k in on_bar.gateway.asked("get_yield_curve")] == [
        pd.Timestamp("2017-01-03 23:59"), previous]


# ---------------------------------------------------------------------------------------
# history_bars

def _history(api):
    (args, kwargs), = api.gateway.asked("history_bars")
    return args, kwargs


def test_history_bars_passes_to_the_facade(on_bar, calls):
    on_bar.env.calendar_dt = D(2017, 1, 4, 10, 31)
    assert calls.history_bars("平安银行", 5, "1d", "close") == "bars"
    args, kwargs = _history(on_bar)
    assert args == ("000001.XSHE", 5, "1d", "close", D(2017, 1, 4, 10, 31))
    assert kwargs == dict(skip_suspended=True, include_now=False, adjust_type="pre", adjust_orig=on_bar.now)


def test_history_bars_default_fields(on_bar, calls):
    calls.history_bars(on_bar.gateway.records[1], 2, "1d", skip_suspended=False, adjust_type="post")
    args, kwargs = _history(on_bar)
    assert args[0] == "600000.XSHG"
    assert args[3] == ["datetime", "open", "high", "low", "close", "volume"] and type(args[3]) is list
    assert kwargs["skip_suspended"] is False and kwargs["adjust_type"] == "post"
    calls.history_bars("600000.XSHG", 2, "1d")
    assert on_bar.gateway.asked("history_bars")[1][0][3] is not args[3]   # a new list each call


def test_history_bars_returns_what_the_facade_gives(on_bar, calls):
    on_bar.gateway.history_result = None
    assert calls.history_bars("000001.XSHE", 2, "1d") is None
    array = np.arange(3.0)
    on_bar.gateway.history_result = array
    assert calls.history_bars("000001.XSHE", 3, "1d", "close") is array


# run frequency, phase, include_now given -> window end, include_now passed
WINDOWS = [
    ("1d", P.BEFORE_TRADING, True, "previous", False),
    ("1d", P.BEFORE_TRADING, False, "previous", False),
    ("1d", P.ON_BAR, True, "calendar", False),
    ("1d", P.AFTER_TRADING, False, "calendar", False),
    ("1m", P.ON_BAR, False, "previous", False),
    ("tick", P.ON_TICK, False, "previous", False),
    ("1m", P.BEFORE_TRADING, True, "previous", False),
    ("1m", P.ON_BAR, True, "calendar", True),
    ("tick", P.SCHEDULED, True, "calendar", True),
]


@pytest.mark.parametrize("run, phase, include_now, end, passed", WINDOWS)
def test_daily_history_window(api, calls, run, phase, include_now, end, passed):
    api.frequency(run)
    api.env.calendar_dt = D(2017, 1, 4, 10, 31)
    with api.phase(phase):
        calls.history_bars("000001.XSHE", 3, "1d", include_now=include_now)
    args, kwargs = _history(api)
    assert args[4] == (PREVIOUS if end == "previous" else D(2017, 1, 4, 10, 31))
    assert kwargs["include_now"] is passed
    # prices are always adjusted as of the current trading datetime
    assert kwargs["adjust_orig"] == api.now
    if end == "previous":
        assert api.gateway.asked("get_previous_trading_date") == [((datetime.date(2017, 1, 4), 1), {})]


@pytest.mark.parametrize("phase", [P.BEFORE_TRADING, P.ON_BAR])
@pytest.mark.parametrize("include_now", [True, False])
def test_minute_history_in_a_minute_run(api, calls, phase, include_now):
    api.frequency("1m")
    api.env.calendar_dt = D(2017, 1, 4, 10, 31)
    with api.phase(phase):
        calls.history_bars("000001.XSHE", 3, "1m", include_now=include_now)
    args, kwargs = _history(api)
    assert args[4] == D(2017, 1, 4, 10, 31) and kwargs["include_now"] is include_now
    assert api.gateway.asked("get_previous_trading_date") == []


def test_minute_history_in_a_daily_run(on_bar, calls):
    with pytest.raises(VXInvalidArgument) as info:
        calls.history_bars("平安银行", 3, "1m")
    assert str(info.value) == "can not get minute history in day back test"
    # the instrument was resolved before the frequency was checked
    assert [a for a, _ in on_bar.gateway.asked("instruments")][-1] == ("平安银行",)
    assert on_bar.gateway.asked("history_bars") == []


@pytest.mark.parametrize("adjust_type", ["both", None, 1])
def test_invalid_adjust_type_in_the_body(on_bar, calls, adjust_type):
    # the rule refuses these first; the body repeats the test
    with pytest.raises(RuntimeError) as info:
        body_of(calls.history_bars)("000001.XSHE", 3, "1d", None, True, False, adjust_type)
    assert str(info.value).startswith("invalid adjust_type")
    assert repr(adjust_type) in str(info.value)
    assert get_exc_from_type(info.value) is EXC_TYPE.USER_EXC
    assert on_bar.gateway.asked("history_bars") == []


def test_history_bars_of_an_unknown_id_in_the_body(on_bar, calls):
    with pytest.raises(AttributeError):
        body_of(calls.history_bars)("NOPE", 3, "1d")
    with pytest.raises(VXInvalidArgument, match="^unsupported order_book_id type$"):
        body_of(calls.history_bars)(3, 3, "1d")


# ---------------------------------------------------------------------------------------
# all_instruments

FIVE = ["order_book_id", "symbol", "type", "listed_date", "de_listed_date"]


def test_all_instruments_of_stocks(on_bar, calls):
    frame = calls.all_instruments("Stock")
    assert list(frame["order_book_id"]) == ["000001.XSHE", "600000.XSHG", "600519.XSHG"]  # 000002 suspended
    assert {"sector_code", "industry_code", "round_lot"} <= set(frame.columns)
    (args, _), = on_bar.gateway.asked("all_instruments")
    assert args == ({"CS"}, on_bar.now)
    assert [a[0] for a, _ in on_bar.gateway.asked("is_suspended")] == [
        "000001.XSHE", "600000.XSHG", "600519.XSHG", "000002.XSHE"]
    assert all(a[1] == on_bar.now for a, _ in on_bar.gateway.asked("is_suspended"))


def test_all_instruments_of_funds(on_bar, calls):
    frame = calls.all_instruments("Fund")
    assert list(frame.columns) == FIVE
    assert list(frame["order_book_id"]) == ["510050.XSHG"]
    (args, _), = on_bar.gateway.asked("all_instruments")
    assert args[0] == {"ETF", "LOF", "SF", "FenjiA", "FenjiB", "FenjiMu"}
    assert on_bar.gateway.asked("is_suspended") == []


def test_all_instruments_of_every_type(on_bar, calls):
    frame = calls.all_instruments()
    assert list(frame.columns) == FIVE
    assert list(frame["order_book_id"]) == ["000001.XSHE", "600000.XSHG", "600519.XSHG", "510050.XSHG",
                                            "000300.XSHG", "IF1701"]
    assert frame["listed_date"][0] == D(2000, 1, 4)
    (args, _), = on_bar.gateway.asked("all_instruments")
    assert args[0] is None


@pytest.mark.parametrize("type_, one", [(["CS", "CS"], True), (("Future",), True), (["Stock", "CS"], True),
                                        (["CS", "INDX"], False), (["Stock", "Fund"], False)])
def test_all_instruments_frame_layout(on_bar, calls, type_, one):
    frame = calls.all_instruments(type_)
    assert (list(frame.columns) == FIVE) != one or frame.empty


def test_all_instruments_empty(on_bar, calls, monkeypatch):
    monkeypatch.setattr(on_bar.gateway, "all_instruments", lambda types, dt=None: [])
    one = calls.all_instruments("LOF")
    assert one.empty and list(one.columns) == []
    several = calls.all_instruments(["LOF", "SF"])
    assert several.empty and list(several.columns) == FIVE


@pytest.mark.parametrize("date, effective", [
    ("2017-02-01", D(2017, 1, 4, 10, 30)),
    (D(2017, 1, 4, 15), D(2017, 1, 4, 10, 30)),
    ("2016-12-30", D(2016, 12, 30)),
    (datetime.date(2016, 12, 30), D(2016, 12, 30)),
    (pd.Timestamp("2017-01-04 09:00"), D(2017, 1, 4, 9)),
])
def test_all_instruments_date(on_bar, calls, date, effective):
    calls.all_instruments("Stock", date)
    (args, _), = on_bar.gateway.asked("all_instruments")
    assert args[1] == effective and type(args[1]) is D


# ---------------------------------------------------------------------------------------
# instruments, sector, industry, calendar

def test_instruments(on_bar, calls):
    assert calls.instruments("平安银行") is on_bar.gateway.records[0]
    assert calls.instruments("NOPE") is None
    assert calls.instruments(["600000.XSHG", "NOPE", "IF1701"]) == [on_bar.gateway.records[1],
                                                                   on_bar.gateway.records[6]]
    assert [a for a, _ in on_bar.gateway.asked("instruments")][-1] == (["600000.XSHG", "NOPE", "IF1701"],)


@pytest.mark.parametrize("code, name", [("energy", "Energy"), ("金融", "Financials"), ("Financials", "Financials"),
                                        (SectorCode.Energy, "Energy"), (SectorCode.Financials, "Financials")])
def test_sector(on_bar, calls, code, name):
    result = calls.sector(code)
    assert on_bar.gateway.asked("sector") == [((name,), {})]
    assert result == (["000001.XSHE", "600000.XSHG", "000002.XSHE"] if name == "Financials" else [])


@pytest.mark.parametrize("code, expected", [("j66", "J66"), ("货币金融服务", "J66"), (IndustryCode.J66, "J66"),
                                            (IndustryCode.C15, "C15")])
def test_industry(on_bar, calls, code, expected):
    calls.industry(code)
    assert on_bar.gateway.asked("industry") == [((expected,), {})]


def test_calendar_calls(on_bar, calls):
    assert calls.get_trading_dates("2017-01-01", "20170104") == [PREVIOUS, TODAY]
    assert calls.get_previous_trading_date("2017-01-04") == PREVIOUS
    assert calls.get_previous_trading_date("2017-01-04", 2) == pd.Timestamp("2016-12-30")
    assert calls.get_next_trading_date(datetime.date(2016, 12, 30)) == PREVIOUS
    assert calls.get_next_trading_date("2016-12-30", n=3) == pd.Timestamp("2017-01-05")
    asked = [(n, a) for n, a, _ in on_bar.gateway.calls]
    assert asked == [
        ("get_trading_dates", ("2017-01-01", "20170104")),
        ("get_previous_trading_date", ("2017-01-04", 1)),
        ("get_previous_trading_date", ("2017-01-04", 2)),
        ("get_next_trading_date", (datetime.date(2016, 12, 30), 1)),
        ("get_next_trading_date", ("2016-12-30", 3)),
    ]


# ---------------------------------------------------------------------------------------
# get_dividend, to_date

def test_dividend_window(on_bar, calls):
    rows = calls.get_dividend("平安银行", "2016-12-01")
    assert list(rows["announcement_date"]) == [20161220, 20170103]
    assert on_bar.gateway.asked("get_dividend") == [(("000001.XSHE",), {})]
    assert rows.dtype == on_bar.gateway.get_dividend("000001.XSHE").dtype


def test_dividend_of_the_day_before(on_bar, calls):
    rows = calls.get_dividend("000001.XSHE", datetime.date(2017, 1, 3))
    assert list(rows["announcement_date"]) == [20170103]


def test_dividend_window_ends_the_calendar_day_before(on_bar, calls):
    # the day before the trading date, not the previous trading day: a Monday sees Sunday
    on_bar.at(D(2017, 1, 9, 10))
    rows = calls.get_dividend("000001.XSHE", "2017-01-01")
    assert list(rows["announcement_date"]) == [20170103, 20170104, 20170105]
    with pytest.raises(VXInvalidArgument):
        calls.get_dividend("000001.XSHE", "2017-01-09")
    assert len(calls.get_dividend("000001.XSHE", "2017-01-08")) == 0


@pytest.mark.parametrize("start", ["2017-01-04", D(2017, 1, 4, 9), "2017-03-01"])
def test_dividend_start_too_late(on_bar, calls, start):
    with pytest.raises(VXInvalidArgument) as info:
        calls.get_dividend("000001.XSHE", start)
    assert str(info.value) == "in get_dividend, start_date {} is later than the previous test day 2017-01-03".format(
        pd.Timestamp(start).date())
    assert on_bar.gateway.asked("get_dividend") == []


def test_dividend_date_checked_before_the_instrument(on_bar, calls):
    with pytest.raises(VXInvalidArgument, match="later than"):
        body_of(calls.get_dividend)(5, "2017-01-04")
    with pytest.raises(VXInvalidArgument, match="^unsupported order_book_id type$"):
        body_of(calls.get_dividend)(5, "2017-01-01")


def test_dividend_without_a_table(on_bar, calls):
    assert calls.get_dividend("600000.XSHG", "2016-01-01") is None
    assert calls.get_dividend("600000.XSHG", "2016-01-01", 1, 2, key="ignored") is None


def test_dividend_translated_message(on_bar, calls, monkeypatch):
    monkeypatch.setattr(calls, "_", lambda text: "<{}>".format(text))
    with pytest.raises(VXInvalidArgument, match=r"^<in get_dividend, start_date 2017-02-01 is later than the previous test day 2017-01-03>$"):
        calls.get_dividend("000001.XSHE", "2017-02-01")


@pytest.mark.parametrize("value", ["2017-01-04", "2017/1/4", datetime.date(2017, 1, 4), D(2017, 1, 4, 15, 30),
                                   pd.Timestamp("2017-01-04 09:31")])
def test_to_date(calls, value):
    day = calls.to_date(value)
    assert day == datetime.date(2017, 1, 4) and type(day) is datetime.date


@pytest.mark.parametrize("value", [20170104, None, 2017.0, [2017, 1, 4]])
def test_to_date_unknown_value(calls, value):
    with pytest.raises(VXInvalidArgument) as info:
        calls.to_date(value)
    assert str(info.value) == "unknown date value: {}".format(value)


# ---------------------------------------------------------------------------------------
# current_snapshot

@pytest.mark.parametrize("phase", [P.BEFORE_TRADING, P.ON_BAR, P.AFTER_TRADING])
@pytest.mark.parametrize("run", ["1d", "1m"])
def test_current_snapshot(api, calls, phase, run):
    api.frequency(run)
    api.env.calendar_dt = D(2017, 1, 4, 14, 0)
    with api.phase(phase):
        assert calls.current_snapshot("平安银行") == "snapshot"
    assert api.gateway.asked("current_snapshot") == [(("000001.XSHE", run, D(2017, 1, 4, 14, 0)), {})]
