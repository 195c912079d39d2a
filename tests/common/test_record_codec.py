"""JSON records with tagged datetimes, dates and enumeration members."""
import datetime

import numpy as np
import pandas as pd
import pytest
import simplejson

from voxtrel import const
from voxtrel.const import DAYS_CNT, NIGHT_TRADING_NS, ORDER_STATUS, SIDE, CustomEnum
from voxtrel.utils import record_codec
from voxtrel.utils.record_codec import convert_dict_to_json, convert_json_to_dict, custom_decode, custom_encode

ALL_CONST_MEMBERS = [
    member
    for value in vars(const).values()
    if isinstance(value, type) and issubclass(value, CustomEnum)
    for member in value
]


def tagged(tag, text):
    return {tag: True, "as_str": text}


def enum_record(text):
    return simplejson.dumps(tagged("__enum__", text))


def nested(depth, leaf):
    root = cur = {}
    for _ in range(depth):
        cur["a"] = {}
        cur = cur["a"]
    cur["a"] = leaf
    return root


def test_module_imports():
    assert record_codec.json is simplejson
    assert record_codec.datetime is datetime
    assert record_codec.const is const


# ---------------------------------------------------------------------------
# writing

class TextYear(datetime.datetime):
    @property
    def year(self):
        return "2017"


@pytest.mark.parametrize("value, expected", [
    (datetime.datetime(2017, 1, 3, 9, 31), tagged("__datetime__", "20170103T09:31:00.000000")),
    (datetime.datetime(2017, 1, 3, 9, 31, 5, 42), tagged("__datetime__", "20170103T09:31:05.000042")),
    (pd.Timestamp("2017-01-03 09:31:00.123456"), tagged("__datetime__", "20170103T09:31:00.123456")),
    (datetime.datetime(2017, 1, 3, 9, 31, tzinfo=datetime.timezone(datetime.timedelta(hours=8))),
     tagged("__datetime__", "20170103T09:31:00.000000")),
    (datetime.date(2017, 1, 3), tagged("__date__", "20170103")),
    (SIDE.BUY, tagged("__enum__", "SIDE.BUY")),
    (ORDER_STATUS.FILLED, tagged("__enum__", "ORDER_STATUS.FILLED")),
    # a field that is no integer: the object's own strftime answers
    (TextYear(1999, 1, 3, 9, 31), tagged("__datetime__", "19990103T09:31:00.000000")),
], ids=["datetime", "microseconds", "timestamp", "aware", "date", "side", "status", "text-field"])
def test_custom_encode_tags(value, expected):
    result = custom_encode(value)
    assert result == expected
    assert list(result) == list(expected)  # tag first, then as_str
    assert result[next(iter(result))] is True


@pytest.mark.parametrize("value", [{1, 2}, np.int64(3), object(), b"bytes", 1 + 2j, None],
                         ids=["set", "np.int64", "object", "bytes", "complex", "None"])
def test_custom_encode_rejects_other_values(value):
    with pytest.raises(TypeError) as info:
        custom_encode(value)
    assert str(info.value) == "Unserializable object {} of type {}".format(value, type(value))


def test_nat_fails_as_its_strftime_does():
    with pytest.raises(ValueError, match="NaTType does not support strftime"):
        convert_dict_to_json({"t": pd.NaT})


def test_set_in_record_fails_with_its_text_and_type():
    with pytest.raises(TypeError, match=r"^Unserializable object \{1\} of type <class 'set'>$"):
        convert_dict_to_json({"a": [{1}]})


def test_convert_dict_to_json_writes_tagged_objects():
    text = convert_dict_to_json({"d": datetime.date(2017, 1, 3), "n": 1})
    assert simplejson.loads(text) == {"d": tagged("__date__", "20170103"), "n": 1}


@pytest.mark.parametrize("value, text", [
    ([1, "a", None], '[1, "a", null]'),
    (datetime.date(2017, 1, 3), '{"__date__": true, "as_str": "20170103"}'),
    (1.5, "1.5"),
])
def test_any_writable_value_is_accepted_at_the_top(value, text):
    assert convert_dict_to_json(value) == text


# ---------------------------------------------------------------------------
# round trips

def test_record_round_trip():
    record = {
        "dt": datetime.datetime(2017, 1, 3, 9, 31, 0, 123456),
        "date": datetime.date(2017, 1, 3),
        "side": SIDE.BUY,
        "nested": {"list": [datetime.date(2016, 2, 29), {"s": SIDE.SELL}], "n": 1.5, "t": "x"},
    }
    restored = convert_json_to_dict(convert_dict_to_json(record))
    assert restored == record
    assert restored["side"] is SIDE.BUY
    assert restored["nested"]["list"][1]["s"] is SIDE.SELL
    assert type(restored["date"]) is datetime.date


@pytest.mark.parametrize("year", [1, 999, 1000, 2017, 9999])
def test_datetimes_and_dates_of_any_year_round_trip(year):
    dt = datetime.datetime(year, 2, 3, 4, 5, 6, 7)
    d = datetime.date(year, 12, 31)
    restored = convert_json_to_dict(convert_dict_to_json({"dt": dt, "d": d}))
    assert restored == {"dt": dt, "d": d}
    assert type(restored["d"]) is datetime.date


@pytest.mark.parametrize("year, dt_text, d_text", [
    (1, "00010203T04:05:06.000007", "00011231"),
    (999, "09990203T04:05:06.000007", "09991231"),
    (1000, "10000203T04:05:06.000007", "10001231"),
    (2017, "20170203T04:05:06.000007", "20171231"),
])
def test_years_are_written_with_four_digits(year, dt_text, d_text):
    assert custom_encode(datetime.datetime(year, 2, 3, 4, 5, 6, 7))["as_str"] == dt_text
    assert custom_encode(datetime.date(year, 12, 31))["as_str"] == d_text


@pytest.mark.parametrize("year", [1000, 1969, 2017, 9999])
def test_years_from_1000_keep_the_strftime_text(year):
    dt = datetime.datetime(year, 7, 8, 23, 59, 58, 999999)
    assert custom_encode(dt)["as_str"] == dt.strftime("%Y%m%dT%H:%M:%S.%f")
    assert custom_encode(dt.date())["as_str"] == dt.date().strftime("%Y%m%d")


def test_timestamp_and_aware_datetime_read_back_as_naive_datetimes():
    ts = pd.Timestamp("2017-01-03 09:31:00.000001")
    aware = datetime.datetime(2017, 1, 3, 9, 31, tzinfo=datetime.timezone.utc)
    restored = convert_json_to_dict(convert_dict_to_json({"ts": ts, "aware": aware}))
    assert type(restored["ts"]) is datetime.datetime
    assert restored["ts"] == datetime.datetime(2017, 1, 3, 9, 31, 0, 1)
    assert restored["aware"] == datetime.datetime(2017, 1, 3, 9, 31)
    assert restored["aware"].tzinfo is None


@pytest.mark.parametrize("member", ALL_CONST_MEMBERS, ids=repr)
def test_every_constant_member_round_trips_to_the_singleton(member):
    assert convert_json_to_dict(convert_dict_to_json({"m": member}))["m"] is member


def test_tuple_reads_back_as_list():
    assert convert_json_to_dict(convert_dict_to_json({"t": (1, 2)})) == {"t": [1, 2]}


# ---------------------------------------------------------------------------
# reading

@pytest.mark.parametrize("obj", [{}, {"as_str": "20170103"}, {"a": 1, "date": True}])
def test_custom_decode_returns_untagged_objects_themselves(obj):
    assert custom_decode(obj) is obj


@pytest.mark.parametrize("obj, expected", [
    ({"__date__": True, "as_str": "20170103", "other": 1}, datetime.date(2017, 1, 3)),
    ({"__date__": False, "as_str": "20170103"}, datetime.date(2017, 1, 3)),
    ({"__datetime__": None, "as_str": "20170103T09:31:00.000000"}, datetime.datetime(2017, 1, 3, 9, 31)),
    ({"__enum__": 0, "as_str": "SIDE.SELL"}, SIDE.SELL),
    # the datetime tag is tested first, then the date tag
    ({"__enum__": True, "__date__": True, "__datetime__": True, "as_str": "20170103T09:31:00.000000"},
     datetime.datetime(2017, 1, 3, 9, 31)),
    ({"__enum__": True, "__date__": True, "as_str": "20170103"}, datetime.date(2017, 1, 3)),
], ids=["date-with-extra", "tag-false", "tag-null", "tag-zero", "datetime-first", "date-before-enum"])
def test_presence_of_a_tag_key_alone_decides(obj, expected):
    assert custom_decode(obj) == expected


def test_a_dictionary_holding_a_tag_key_reads_back_as_its_value():
    text = simplejson.dumps({"x": {"__date__": "yes", "as_str": "20170103"}})
    assert convert_json_to_dict(text) == {"x": datetime.date(2017, 1, 3)}


@pytest.mark.parametrize("text", [
    "DAYS_CNT.DAYS_A_YEAR",
    "DAYS_CNT.__class__",
    "Enum.__name__",
    "CustomEnum.__class__",
    "CustomEnum.mro",
    "SIDE.__class__",
    "SIDE._member_map_",
    "SIDE.HOLD",
    "SIDE.buy",
    "NOPE.BUY",
    "NIGHT_TRADING_NS.pop",
    "UNDERLYING_SYMBOL_PATTERN.upper",
    "__builtins__.open",
    "__loader__.get_data",
    ".BUY",
    "SIDE.",
])
def test_only_members_of_constant_enumerations_are_read(text):
    with pytest.raises(ValueError, match="not a member of an enumeration of voxtrel.const"):
        convert_json_to_dict(enum_record(text))
    assert len(NIGHT_TRADING_NS) == 29
    assert DAYS_CNT.DAYS_A_YEAR == 365


@pytest.mark.parametrize("text, message", [
    ("SIDE", "not enough values to unpack (expected 2, got 1)"),
    ("", "not enough values to unpack (expected 2, got 1)"),
    ("SIDE.BUY.name", "too many values to unpack (expected 2)"),
    ("voxtrel.const.SIDE.BUY", "too many values to unpack (expected 2)"),
])
def test_enum_text_needs_exactly_one_full_stop(text, message):
    with pytest.raises(ValueError) as info:
        convert_json_to_dict(enum_record(text))
    assert str(info.value) == message


def test_member_of_an_enumeration_defined_elsewhere_is_written_but_not_read():
    class LOCAL(CustomEnum):
        ONE = 1

    text = convert_dict_to_json({"m": LOCAL.ONE})
    assert simplejson.loads(text) == {"m": tagged("__enum__", "LOCAL.ONE")}
    with pytest.raises(ValueError):
        convert_json_to_dict(text)


@pytest.mark.parametrize("text, error", [
    ("not json", simplejson.JSONDecodeError),
    ('{"a": ', simplejson.JSONDecodeError),
    ('{"__date__": true}', KeyError),
    ('{"__enum__": true, "value": "SIDE.BUY"}', KeyError),
    ('{"__datetime__": true, "as_str": "20170103"}', ValueError),
    ('{"__datetime__": true, "as_str": "2017-01-03T09:31:00.000000"}', ValueError),
    ('{"__date__": true, "as_str": "2017-01-03"}', ValueError),
    ('{"__date__": true, "as_str": "20171301"}', ValueError),
    ('{"__date__": true, "as_str": 20170103}', TypeError),
    ('{"__enum__": true, "as_str": null}', AttributeError),
], ids=["text", "truncated", "date-no-as_str", "enum-no-as_str", "datetime-short", "datetime-hyphens",
        "date-hyphens", "month-13", "date-number", "enum-null"])
def test_bad_records_raise(text, error):
    with pytest.raises(error):
        convert_json_to_dict(text)


@pytest.mark.parametrize("value", [None, 3, ["{}"]])
def test_convert_json_to_dict_of_a_non_text(value):
    with pytest.raises(TypeError):
        convert_json_to_dict(value)


@pytest.mark.parametrize("value", [None, 3])
def test_custom_decode_of_a_non_mapping(value):
    with pytest.raises(TypeError):
        custom_decode(value)


# ---------------------------------------------------------------------------
# depth and references

def test_deep_record_gives_recursion_error_both_ways():
    deep = nested(100000, 1)
    with pytest.raises(RecursionError):
        convert_dict_to_json(deep)
    text = '{"a": ' * 100000 + "1" + "}" * 100000
    with pytest.raises(RecursionError):
        convert_json_to_dict(text)


def test_entry_points_do_not_leak(leakcheck):
    # simplejson's encoder leaves a one-off few hundred blocks behind on first use (a pure Python
    # hook does the same): many calls and a wider slack still catch a block lost per call
    check = lambda fn, arg: leakcheck(fn, arg, warmup=1000, repeat=10000, slack=400)
    record = {"dt": datetime.datetime(2017, 1, 3, 9, 31), "d": datetime.date(2017, 1, 3), "s": SIDE.BUY}
    text = convert_dict_to_json(record)
    check(convert_dict_to_json, record)
    check(convert_json_to_dict, text)
    check(convert_dict_to_json, {"s": {1}})
    check(convert_json_to_dict, enum_record("DAYS_CNT.DAYS_A_YEAR"))
    check(convert_json_to_dict, enum_record("SIDE.HOLD"))
    check(convert_json_to_dict, enum_record("SIDE.BUY.X"))
    check(convert_json_to_dict, '{"__date__": true}')
    check(custom_encode, datetime.datetime(999, 1, 2, 3, 4, 5, 6))
    check(custom_encode, {1})
    check(custom_encode, pd.NaT)
    check(custom_encode, TextYear(1999, 1, 3))
