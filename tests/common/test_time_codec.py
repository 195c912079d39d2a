"""Integer forms of dates and times and their conversions."""
import datetime
import functools
import pickle
import types

import numpy as np
import pandas as pd
import pytest

from voxtrel.utils import compat
from voxtrel.utils import time_codec as tc

DT = datetime.datetime
TZ8 = datetime.timezone(datetime.timedelta(hours=8))


# ---------------------------------------------------------------------------
# Plain-Python behaviour the module must match, result and error alike

def ref_convert_date_to_date_int(dt):
    return dt.year * 10000 + dt.month * 100 + dt.day


def ref_convert_date_to_int(dt):
    return (dt.year * 10000 + dt.month * 100 + dt.day) * 1000000


def ref_convert_dt_to_int(dt):
    return ref_convert_date_to_int(dt) + dt.hour * 10000 + dt.minute * 100 + dt.second


def ref_raw_date(dt_int):
    year, r = divmod(dt_int, 10000)
    month, day = divmod(r, 100)
    return DT(year, month, day)


def ref_convert_int_to_date(dt_int):
    dt_int = int(dt_int)
    if dt_int > 100000000:
        dt_int //= 1000000
    return ref_raw_date(dt_int)


def ref_convert_int_to_datetime(dt_int):
    dt_int = int(dt_int)
    year, r = divmod(dt_int, 10000000000)
    month, r = divmod(r, 100000000)
    day, r = divmod(r, 1000000)
    hour, r = divmod(r, 10000)
    minute, second = divmod(r, 100)
    return DT(year, month, day, hour, minute, second)


def ref_convert_ms_int_to_datetime(ms_dt_int):
    dt_int, ms_int = divmod(ms_dt_int, 1000)
    return ref_convert_int_to_datetime(dt_int).replace(microsecond=ms_int * 1000)


def ref_convert_date_time_ms_int_to_datetime(date_int, time_int):
    date_int, time_int = int(date_int), int(time_int)
    dt = ref_raw_date(date_int)
    hours, r = divmod(time_int, 10000000)
    minutes, r = divmod(r, 100000)
    seconds, millisecond = divmod(r, 1000)
    return dt.replace(hour=hours, minute=minutes, second=seconds, microsecond=millisecond * 1000)


def outcome(fn, *args):
    try:
        value = fn(*args)
    except Exception as e:  # noqa: BLE001 - the error is the outcome compared
        return ("raises", type(e), str(e))
    return ("value", type(value), value)


@pytest.fixture(params=["memoised", "direct"])
def codec(request, monkeypatch):
    """The module as loaded, or with its memoised names holding the bare converters."""
    if request.param == "direct":
        monkeypatch.setattr(tc, "_convert_int_to_date", tc._convert_int_to_date.__wrapped__)
        monkeypatch.setattr(tc, "convert_int_to_datetime", tc.convert_int_to_datetime.__wrapped__)
    return tc


HUGE = 10 ** 30
I64_MAX = 2 ** 63 - 1
I64_MIN = -2 ** 63

INT_INPUTS = [
    20170105, 20170105093015, 20170105093015500, 100000000, 100000001, 99991231, 99991231235959,
    0, -1, -20170105, 1, 10101, 20171305, 20170132, 20170229, 20160229, 20170105243015,
    20170105096015, 20170105093060, HUGE, -HUGE, I64_MAX, I64_MIN, I64_MAX + 1, I64_MIN - 1,
    2 ** 31 * 10 ** 10, 2 ** 31 * 10 ** 4, "20170105", " 20170105093015 ", "2017.0105", "abc", "",
    20170105.9, 20170105093015.0, -0.5, float("nan"), float("inf"), np.int64(20170105093015),
    np.int32(20170105), np.uint64(2 ** 64 - 1), np.float64(20170105.5), True, False, None, b"20170105",
    [20170105], datetime.date(2017, 1, 5),
]

MS_INPUTS = [
    20170105093015500, 20170105093015999, 20170105093015000, 2017010509301550, 20170105093015,
    20170105243015500, -1, 0, HUGE, -HUGE, I64_MAX, I64_MIN, 20170105093015500.0,
    np.int64(20170105093015500), np.float64(20170105093015500.0), "20170105093015500", None, True,
]

TIME_INPUTS = [
    93015500, 0, 235959999, 240000000, 236000000, 230060000, -1, 1000, 59999, 10 ** 20, -10 ** 20,
    HUGE, I64_MAX, I64_MIN, "93015500", 93015500.9, np.int64(93015500), None, "x",
]
DATE_INPUTS = [20170105, 20170105093015, 20171305, "20170105", np.int64(20170105), HUGE, None, 20170105.5]


def _ids(values):
    return [repr(v)[:40] for v in values]


@pytest.mark.parametrize("value", INT_INPUTS, ids=_ids(INT_INPUTS))
def test_int_to_date_matches_python(codec, value):
    assert outcome(codec.convert_int_to_date, value) == outcome(ref_convert_int_to_date, value)


@pytest.mark.parametrize("value", INT_INPUTS, ids=_ids(INT_INPUTS))
def test_memoised_date_function_matches_python(value):
    try:
        hash(value)
    except TypeError:
        pytest.skip("the memo rejects it before the function runs")
    fn = tc._convert_int_to_date.__wrapped__
    assert outcome(fn, value) == outcome(ref_raw_date, value)


@pytest.mark.parametrize("value", INT_INPUTS, ids=_ids(INT_INPUTS))
def test_int_to_datetime_matches_python(value):
    fn = tc.convert_int_to_datetime.__wrapped__
    assert outcome(fn, value) == outcome(ref_convert_int_to_datetime, value)


@pytest.mark.parametrize("value", MS_INPUTS, ids=_ids(MS_INPUTS))
def test_ms_int_to_datetime_matches_python(codec, value):
    assert outcome(codec.convert_ms_int_to_datetime, value) == outcome(ref_convert_ms_int_to_datetime, value)


@pytest.mark.parametrize("date_int", DATE_INPUTS, ids=_ids(DATE_INPUTS))
@pytest.mark.parametrize("time_int", TIME_INPUTS, ids=_ids(TIME_INPUTS))
def test_date_time_ms_to_datetime_matches_python(codec, date_int, time_int):
    assert (outcome(codec.convert_date_time_ms_int_to_datetime, date_int, time_int)
            == outcome(ref_convert_date_time_ms_int_to_datetime, date_int, time_int))


class FakeDate:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class OddYear(datetime.datetime):
    @property
    def year(self):
        return 1999


DATE_LIKE = [
    DT(2017, 1, 5, 9, 30, 15, 123456),
    DT(2017, 1, 5, 9, 30, 15, tzinfo=TZ8),
    datetime.date(2017, 1, 5),
    DT(1, 1, 1),
    DT(9999, 12, 31, 23, 59, 59, 999999),
    pd.Timestamp("2017-01-05 09:30:15.123456789"),
    OddYear(2017, 1, 5, 9, 30, 15),
    FakeDate(year=2017, month=1, day=5, hour=9, minute=30, second=15),
    FakeDate(year=2017.0, month=1, day=5, hour=9.5, minute=30, second=15),
    FakeDate(year=10 ** 20, month=1, day=5, hour=10 ** 20, minute=0, second=0),
    FakeDate(year=np.int64(2017), month=np.int64(1), day=np.int64(5), hour=1, minute=2, second=3),
    FakeDate(year="2017", month=1, day=5, hour=0, minute=0, second=0),
    FakeDate(year=2017, month=1),
    FakeDate(year=2017, month=1, day=5),
    datetime.time(9, 30),
    None,
    20170105,
]


@pytest.mark.parametrize("value", DATE_LIKE, ids=_ids(DATE_LIKE))
@pytest.mark.parametrize("fn, ref", [
    (tc.convert_date_to_date_int, ref_convert_date_to_date_int),
    (tc.convert_date_to_int, ref_convert_date_to_int),
    (tc.convert_dt_to_int, ref_convert_dt_to_int),
], ids=["date_int", "date_to_int", "dt_to_int"])
def test_to_int_matches_python(fn, ref, value):
    assert outcome(fn, value) == outcome(ref, value)


# ---------------------------------------------------------------------------
# The forms themselves

MOMENT = DT(2017, 1, 5, 9, 30, 15, 123456)


@pytest.mark.parametrize("fn, value, expected", [
    (tc.convert_date_to_date_int, MOMENT, 20170105),
    (tc.convert_date_to_int, MOMENT, 20170105000000),
    (tc.convert_dt_to_int, MOMENT, 20170105093015),
    (tc.convert_date_to_int, datetime.date(2017, 1, 5), 20170105000000),
    (tc.convert_dt_to_int, pd.Timestamp("2017-01-05 09:30:15.5"), 20170105093015),
    (tc.convert_int_to_date, 20170105093015, DT(2017, 1, 5)),
    (tc.convert_int_to_date, 20170105, DT(2017, 1, 5)),
    (tc.convert_int_to_date, "20170105", DT(2017, 1, 5)),
    (tc.convert_int_to_date, np.int64(20170105), DT(2017, 1, 5)),
    (tc.convert_int_to_date, 20170105.9, DT(2017, 1, 5)),
    (tc.convert_int_to_datetime, 20170105093015, DT(2017, 1, 5, 9, 30, 15)),
    (tc.convert_int_to_datetime, "20170105093015", DT(2017, 1, 5, 9, 30, 15)),
    (tc.convert_ms_int_to_datetime, 20170105093015500, DT(2017, 1, 5, 9, 30, 15, 500000)),
    (tc.convert_ms_int_to_datetime, 20170105093015007, DT(2017, 1, 5, 9, 30, 15, 7000)),
], ids=lambda v: repr(v)[:30] if not callable(v) else v.__name__)
def test_conversions(fn, value, expected):
    result = fn(value)
    assert result == expected
    assert type(result) is type(expected)


@pytest.mark.parametrize("date_int, time_int, expected", [
    (20170105, 93015500, DT(2017, 1, 5, 9, 30, 15, 500000)),
    (20170105, 0, DT(2017, 1, 5)),
    (20170105, 235959999, DT(2017, 1, 5, 23, 59, 59, 999000)),
    ("20170105", "1000", DT(2017, 1, 5, 0, 0, 1)),
])
def test_date_and_time_of_day(date_int, time_int, expected):
    assert tc.convert_date_time_ms_int_to_datetime(date_int, time_int) == expected


@pytest.mark.parametrize("fn, args, error, text", [
    (tc.convert_int_to_date, (100000000,), ValueError, "year 10000 is out of range"),
    (tc.convert_int_to_date, (20171305,), ValueError, "month must be in 1..12"),
    (tc.convert_int_to_date, (20170132,), ValueError, "day is out of range for month"),
    (tc.convert_int_to_date, (20170105093015500,), ValueError, "year 2017010 is out of range"),
    (tc.convert_int_to_date, (None,), TypeError, "int() argument must be"),
    (tc.convert_int_to_date, ("abc",), ValueError, "invalid literal for int()"),
    (tc.convert_int_to_date, (10 ** 30,), OverflowError, ""),
    (tc.convert_int_to_datetime, (20170105,), ValueError, "year 0 is out of range"),
    (tc.convert_int_to_datetime, (20170105093015500,), ValueError, "year 2017010 is out of range"),
    (tc.convert_int_to_datetime, (20170105243015,), ValueError, "hour must be in 0..23"),
    (tc.convert_int_to_datetime, (2 ** 63 - 1,), ValueError, "year 922337203 is out of range"),
    (tc.convert_int_to_datetime, (2 ** 31 * 10 ** 10,), OverflowError, "signed integer is greater than maximum"),
    (tc.convert_ms_int_to_datetime, (20170105093015500.0,), TypeError, "cannot be interpreted as an integer"),
    (tc.convert_ms_int_to_datetime, (None,), TypeError, "unsupported operand"),
    (tc.convert_date_time_ms_int_to_datetime, (20170105093015, 0), ValueError, "out of range"),
    (tc.convert_date_time_ms_int_to_datetime, (20170105, 240000000), ValueError, "hour must be in 0..23"),
    (tc.convert_date_time_ms_int_to_datetime, (20170105, 10 ** 20), OverflowError, ""),
    # the date fails before the time is looked at
    (tc.convert_date_time_ms_int_to_datetime, (20171305, 10 ** 20), ValueError, "month must be in 1..12"),
    (tc.convert_date_time_ms_int_to_datetime, (20170105, None), TypeError, "int() argument"),
    (tc.convert_date_to_date_int, (None,), AttributeError, "year"),
    (tc.convert_dt_to_int, (datetime.date(2017, 1, 5),), AttributeError, "hour"),
])
def test_bad_input(fn, args, error, text):
    with pytest.raises(error) as info:
        fn(*args)
    assert text in str(info.value)


# ---------------------------------------------------------------------------
# Memos

def test_memos_are_registered_standard_memos():
    date_memo, dt_memo = tc._convert_int_to_date, tc.convert_int_to_datetime
    registry = compat.cached_functions
    assert registry.index(date_memo) < registry.index(dt_memo)
    standard = type(functools.lru_cache(None)(lambda: None))
    assert type(date_memo) is standard and type(dt_memo) is standard
    assert date_memo.cache_parameters()["maxsize"] is None
    assert dt_memo.cache_parameters()["maxsize"] == 20480
    assert date_memo.__wrapped__.__name__ == "_convert_int_to_date"
    assert dt_memo.__wrapped__.__module__ == "voxtrel.utils.time_codec"


def test_datetime_memo_identity_and_clearing():
    first = tc.convert_int_to_datetime(20170105093016)
    assert tc.convert_int_to_datetime(20170105093016) is first
    compat.clear_all_cached_functions()
    again = tc.convert_int_to_datetime(20170105093016)
    assert again == first and again is not first


def test_date_memo_reached_through_the_converters():
    compat.clear_all_cached_functions()
    a = tc.convert_int_to_date(20170106093015)
    b = tc.convert_int_to_date("20170106")
    c = tc.convert_date_time_ms_int_to_datetime(20170106, 0)
    assert a is b
    assert c == a and c is not a  # a new datetime built from the memoised date
    assert tc._convert_int_to_date.cache_info().currsize == 1


def test_memo_keys_on_the_argument_before_conversion():
    compat.clear_all_cached_functions()
    tc.convert_int_to_datetime(20170105093015)
    tc.convert_int_to_datetime("20170105093015")
    assert tc.convert_int_to_datetime.cache_info().currsize == 2


def test_failed_conversion_stores_nothing():
    compat.clear_all_cached_functions()
    for _ in range(2):
        with pytest.raises(ValueError):
            tc.convert_int_to_datetime(20170105)
    assert tc.convert_int_to_datetime.cache_info().currsize == 0


# ---------------------------------------------------------------------------
# Collaborators are looked up in the module namespace at call time

def test_converters_call_through_the_namespace(monkeypatch):
    seen = []

    def fake_date(v):
        seen.append(("date", v))
        return DT(2000, 1, 2, tzinfo=TZ8)

    def fake_datetime(v):
        seen.append(("datetime", v))
        return pd.Timestamp("2000-01-02 03:04:05")

    monkeypatch.setattr(tc, "_convert_int_to_date", fake_date)
    monkeypatch.setattr(tc, "convert_int_to_datetime", fake_datetime)
    assert tc.convert_int_to_date(20170105093015) == DT(2000, 1, 2, tzinfo=TZ8)
    assert tc.convert_date_time_ms_int_to_datetime(20170105, 93015500) == DT(2000, 1, 2, 9, 30, 15, 500000,
                                                                            tzinfo=TZ8)
    result = tc.convert_ms_int_to_datetime(20170105093015500)
    assert isinstance(result, pd.Timestamp)
    assert result == pd.Timestamp("2000-01-02 03:04:05.5")
    assert seen == [("date", 20170105), ("date", 20170105), ("datetime", 20170105093015)]


def test_dt_to_int_uses_the_namespace_date_part(monkeypatch):
    monkeypatch.setattr(tc, "convert_date_to_int", lambda dt: 7)
    assert tc.convert_dt_to_int(MOMENT) == 7 + 93015


# ---------------------------------------------------------------------------
# Month bounds

@pytest.mark.parametrize("value, begin, end", [
    (DT(2017, 12, 15, 10), DT(2017, 12, 1), DT(2017, 12, 31, 23, 59, 59, 999999)),
    (DT(2016, 2, 10), DT(2016, 2, 1), DT(2016, 2, 29, 23, 59, 59, 999999)),
    (DT(2017, 2, 10), DT(2017, 2, 1), DT(2017, 2, 28, 23, 59, 59, 999999)),
    (DT(2017, 1, 31, 23, 59, 59, 999999), DT(2017, 1, 1), DT(2017, 1, 31, 23, 59, 59, 999999)),
    (DT(2017, 3, 15, 10, 30, 5, 7), DT(2017, 3, 1), DT(2017, 3, 31, 23, 59, 59, 999999)),
    (DT(2017, 12, 15, tzinfo=TZ8), DT(2017, 12, 1, tzinfo=TZ8), DT(2017, 12, 31, 23, 59, 59, 999999, tzinfo=TZ8)),
    (pd.Timestamp("2017-12-15 10:00"), pd.Timestamp("2017-12-01"), pd.Timestamp("2017-12-31 23:59:59.999999")),
])
def test_month_bounds(value, begin, end):
    got_begin, got_end = tc.get_month_begin_time(value), tc.get_month_end_time(value)
    assert (got_begin, got_end) == (begin, end)
    assert got_begin.tzinfo is value.tzinfo and got_end.tzinfo is value.tzinfo
    assert type(got_begin) is type(value) and type(got_end) is type(value)


def test_month_end_is_never_before_its_argument():
    last = DT(2017, 1, 31, 23, 59, 59, 999999)
    assert tc.get_month_end_time(last) >= last


def test_month_bounds_default_to_now(monkeypatch):
    class FakeDatetime:
        @staticmethod
        def now():
            return DT(2020, 2, 14, 8, 9, 10)

    monkeypatch.setattr(tc, "datetime", types.SimpleNamespace(datetime=FakeDatetime))
    assert tc.get_month_begin_time() == DT(2020, 2, 1)
    assert tc.get_month_end_time() == DT(2020, 2, 29, 23, 59, 59, 999999)


def test_month_bounds_of_the_real_now():
    before = DT.now()
    begin, end = tc.get_month_begin_time(), tc.get_month_end_time()
    after = DT.now()
    assert begin.day == 1 and begin.time() == datetime.time(0)
    assert begin <= after and before <= end
    assert end.time() == datetime.time(23, 59, 59, 999999)


def test_month_end_last_year():
    with pytest.raises(ValueError, match="year 10000 is out of range") as info:
        tc.get_month_end_time(DT(9999, 12, 3))
    assert isinstance(info.value.__context__, ValueError)  # the December failure it handled


@pytest.mark.parametrize("fn", [tc.get_month_begin_time, tc.get_month_end_time])
@pytest.mark.parametrize("value, error", [
    (datetime.date(2017, 1, 5), TypeError),
    (1.5, AttributeError),
    (20170105, AttributeError),
])
def test_month_bounds_bad_input(fn, value, error):
    with pytest.raises(error):
        fn(value)


def test_month_end_catches_only_value_errors():
    class Odd:
        month = 1

        def replace(self, **kwargs):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        tc.get_month_end_time(Odd())


# ---------------------------------------------------------------------------
# Calendar

CALENDAR = pd.DatetimeIndex(["2017-01-03", "2017-01-04", "2017-01-05", "2017-01-06"])


@pytest.mark.parametrize("dt, expected", [
    ("2017-01-05", "2017-01-04"),
    ("2017-01-05 10:00", "2017-01-05"),
    ("2017-01-09", "2017-01-06"),
    ("2017-01-03", "2017-01-06"),  # at or before the first entry: position -1
    ("2016-12-01", "2017-01-06"),
])
def test_get_last_date(dt, expected):
    result = tc.get_last_date(CALENDAR, pd.Timestamp(dt))
    assert isinstance(result, pd.Timestamp)
    assert result == pd.Timestamp(expected)


def test_get_last_date_empty_calendar():
    with pytest.raises(IndexError):
        tc.get_last_date(pd.DatetimeIndex([]), pd.Timestamp("2017-01-05"))


# ---------------------------------------------------------------------------
# TimeRange

def test_time_range():
    start, end = datetime.time(9, 30), datetime.time(11, 30)
    by_name = tc.TimeRange(start=start, end=end)
    by_position = tc.TimeRange(start, end)
    assert by_name == by_position == (start, end)
    assert hash(by_name) == hash((start, end))
    assert (by_name.start, by_name.end) == (start, end)
    assert tc.TimeRange._fields == ("start", "end")
    assert tc.TimeRange.__name__ == "TimeRange" and tc.TimeRange.__module__ == "voxtrel.utils.time_codec"
    assert isinstance(by_name, tuple)
    assert pickle.loads(pickle.dumps(by_name)) == by_name


# ---------------------------------------------------------------------------
# References

@pytest.mark.parametrize("fn, args", [
    (tc.convert_int_to_date, (20170105093015,)),
    (tc.convert_int_to_date, (10 ** 30,)),
    (tc.convert_int_to_date, ("x",)),
    (tc.convert_int_to_datetime.__wrapped__, (20170105093015,)),
    (tc.convert_int_to_datetime.__wrapped__, (20171305093015,)),
    (tc.convert_int_to_datetime.__wrapped__, (10 ** 30,)),
    (tc._convert_int_to_date.__wrapped__, (20170105.0,)),
    (tc.convert_ms_int_to_datetime, (20170105093015500,)),
    (tc.convert_ms_int_to_datetime, (20170105093015500.0,)),
    (tc.convert_date_time_ms_int_to_datetime, (20170105, 93015500)),
    (tc.convert_date_time_ms_int_to_datetime, (20170105, 10 ** 20)),
    (tc.convert_date_time_ms_int_to_datetime, (20170105, HUGE)),
    (tc.convert_dt_to_int, (MOMENT,)),
    (tc.convert_dt_to_int, (FakeDate(year=10 ** 20, month=1, day=5, hour=1, minute=0, second=0),)),
    (tc.convert_dt_to_int, (datetime.date(2017, 1, 5),)),
    (tc.get_month_end_time, (DT(2017, 12, 5),)),
    (tc.get_month_end_time, (DT(9999, 12, 5),)),
    (tc.get_month_begin_time, (None,)),
    (tc.get_last_date, (CALENDAR, pd.Timestamp("2017-01-05"))),
])
def test_no_reference_left_behind(leakcheck, fn, args):
    leakcheck(fn, *args)
