"""Bar fields read from numpy records of every shape give what the record's own subscript gives:
the same value of the same type, or the same error, and never a value the array no longer holds."""
import numpy as np
import pytest

from voxtrel.model.bar import BarObject

from market_fakes import FakeGateway, daily_bars

STOCK = FakeGateway().instrument("000001.XSHE")
FIELDS = ["open", "close", "low", "high", "volume", "total_turnover", "settlement", "open_interest",
          "discount_rate", "acc_net_value", "unit_net_value"]


def plain_record():
    return daily_bars()[2]


def typed_record():
    """A packed record with integer fields of every width and an unaligned float64."""
    dtype = np.dtype([("datetime", "<u8"), ("volume", "<i4"), ("close", "<f8"), ("open", "<i8"),
                      ("high", "<u8"), ("low", "<f4"), ("open_interest", "<i2"), ("settlement", "<q"),
                      ("total_turnover", "<Q")])
    return np.array([(20160104150000, 7, 10.25, -3, 2 ** 63 + 5, 1.5, 9, -8, 2 ** 64 - 1)], dtype=dtype)[0]


def big_endian_record():
    return daily_bars().astype([(n, ">" + t[1:]) for n, t in daily_bars().dtype.descr])[1]


def view_record():
    """A multi-field view: reordered, with gaps where the left-out fields were."""
    return daily_bars()[["close", "volume", "open"]][3]


def titled_record():
    dtype = np.dtype({"names": ["close", "open"], "formats": ["<f8", "<f8"], "titles": ["Close", "Open"]})
    return np.array([(1.0, 2.0)], dtype=dtype)[0]


def subarray_record():
    return np.array([((1.0, 2.0), 3.0)], dtype=[("close", "<f8", (2,)), ("open", "<f8")])[0]


def padded_record():
    dtype = np.dtype({"names": ["close", "open"], "formats": ["<f8", "<f8"], "offsets": [0, 8], "itemsize": 24})
    return np.array([(1.0, 2.0)], dtype=dtype)[0]


def object_record():
    return np.array([(1.5, "x")], dtype=[("close", "<f8"), ("open", "O")])[0]


def text_record():
    return np.array([(1.5, "abc")], dtype=[("close", "<f8"), ("open", "<U3")])[0]


RECORDS = {
    "plain": plain_record,
    "typed": typed_record,
    "big-endian": big_endian_record,
    "multi-field view": view_record,
    "titles": titled_record,
    "subarray": subarray_record,
    "padded": padded_record,
    "object field": object_record,
    "text field": text_record,
    "np.record": lambda: daily_bars().view(np.recarray)[1],
    "0-d array": lambda: np.array(daily_bars()[0]),
    "void without fields": lambda: np.void(b"\x00" * 8),
}


def outcome(read):
    try:
        value = read()
    except Exception as e:
        return ("error", type(e), str(e))
    return ("value", type(value), value.tolist() if isinstance(value, np.ndarray) else value)


@pytest.mark.parametrize("make", RECORDS.values(), ids=list(RECORDS))
def test_fields_read_as_the_record_subscript_reads_them(make):
    record = make()
    b = BarObject(STOCK, record)
    for name in FIELDS:
        assert outcome(lambda: getattr(b, name)) == outcome(lambda: record[name]), name


def test_integer_fields_keep_their_exact_values():
    b = BarObject(STOCK, typed_record())
    assert (b.open, b.high, b.settlement, b.total_turnover) == (-3, 2 ** 63 + 5, -8, 2 ** 64 - 1)
    assert type(b.high) is np.uint64 and type(b.close) is np.float64 and b.close == 10.25


def test_a_writeable_array_changed_afterwards_is_read_afresh():
    bars = daily_bars(writeable=True)
    b = BarObject(STOCK, bars[0])
    assert b.close == 10.0 and not b.isnan
    bars["close"][0] = 12.5
    assert b.close == 12.5
    bars["close"][0] = np.nan
    assert b.isnan and np.isnan(b.last)


def test_renamed_fields_are_read_under_their_new_names():
    bars = daily_bars(writeable=True)
    dtype = bars.dtype
    b = BarObject(STOCK, bars[0])
    assert b.close == 10.0
    names = list(dtype.names)
    i, j = names.index("open"), names.index("close")
    names[i], names[j] = names[j], names[i]
    dtype.names = names  # renames in place: "close" is now the column that held the opens
    assert b.close == 9.5 and b.open == 10.0


def test_many_record_types_in_turn():
    """More record types than the layout table holds, read in turns, all stay right."""
    kinds = []
    for k in range(12):
        dtype = np.dtype([("pad%d" % i, "<f8") for i in range(k)] + [("close", "<f8"), ("volume", "<i8")])
        row = np.zeros(1, dtype=dtype)
        row["close"], row["volume"] = k + 0.5, k
        kinds.append((BarObject(STOCK, row[0]), k))
    for _ in range(3):
        for b, k in kinds:
            assert (b.close, b.volume, b.is_trading) == (k + 0.5, k, k > 0)


def test_missing_field_of_a_record_is_numpy_error():
    record = daily_bars()[0]
    with pytest.raises(ValueError, match="no field of name settlement"):
        BarObject(STOCK, record).settlement
    with pytest.raises(ValueError, match="no field of name open_interest"):
        BarObject(STOCK, record).open_interest


def test_nan_test_of_every_kind_of_close():
    assert BarObject(STOCK, daily_bars(close=np.nan)[0]).isnan
    assert BarObject(STOCK, {"close": np.float32("nan")}).isnan
    assert not BarObject(STOCK, {"close": 3}).isnan
    assert type(BarObject(STOCK, {"close": 1.0}).isnan) is np.bool_
    with pytest.raises(TypeError):
        BarObject(STOCK, {"close": None}).isnan
