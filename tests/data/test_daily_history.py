"""Day bars: the converters' field rules, and the store that reads an instrument's rows through
its table's line_map and hands them out converted, as a record array or one column."""
import os
import pathlib
import platform
import shutil
import subprocess
import sys

import numpy as np
import pytest

import reference
from voxtrel.data import converter as converter_module
from voxtrel.data import daily_history
from voxtrel.data.converter import (Converter, FundDayBarConverter, FutureDayBarConverter, IndexBarConverter,
                                    PublicFundDayBarConverter, Rule, StockBarConverter)
from voxtrel.data.daily_history import DailyHistory
from voxtrel.data.ratio_table import RatioTable

ROOT = pathlib.Path(__file__).resolve().parents[2]
BAR_TABLES = [("stocks.bcolz", StockBarConverter), ("indexes.bcolz", IndexBarConverter),
              ("futures.bcolz", FutureDayBarConverter), ("funds.bcolz", FundDayBarConverter),
              ("public_funds.bcolz", PublicFundDayBarConverter)]
PRICES = ["open", "close", "high", "low"]
LIMITS = ["limit_up", "limit_down"]


def raw_table(path):
    """The whole table in its stored types, and its line_map (read as a factor table is)."""
    store = RatioTable(path)
    return store._table, store._index


# ---------------------------------------------------------------------------------------
# Converters

@pytest.mark.parametrize("converter, rules", [
    (StockBarConverter, {**{f: (0.0001, 2) for f in PRICES + LIMITS}, "volume": (1, 0)}),
    (FutureDayBarConverter, {**{f: (0.0001, 3) for f in PRICES + LIMITS + ["settlement", "prev_settlement"]},
                             "volume": (1, 0), "basis_spread": (0.0001, 4)}),
    (FundDayBarConverter, {**{f: (0.0001, 3) for f in PRICES}, "volume": (1, 0),
                           **{f: (0.0001, 4) for f in ["acc_net_value", "unit_net_value", "discount_rate"] + LIMITS}}),
    (IndexBarConverter, {**{f: (0.0001, 2) for f in PRICES}, "volume": (1, 0)}),
    (PublicFundDayBarConverter, {f: (0.0001, 4) for f in PRICES + ["acc_net_value", "unit_net_value"] + LIMITS}),
], ids=lambda v: "" if isinstance(v, dict) else None)
def test_converter_rules(converter, rules):
    assert {name: (rule.multiplier, rule.round) for name, rule in converter._rules.items()} == rules
    assert all(type(rule) is Rule and rule.dtype is np.float64 for rule in converter._rules.values())
    assert all(type(rule.multiplier) is type(rules[name][0]) for name, rule in converter._rules.items())
    assert converter_module.float64 is np.float64


@pytest.mark.parametrize("converter, field, expected", [
    (StockBarConverter, "close", 12.35), (IndexBarConverter, "close", 12.35),
    (FutureDayBarConverter, "close", 12.346), (FundDayBarConverter, "close", 12.346),
    (PublicFundDayBarConverter, "close", 12.3456), (FundDayBarConverter, "acc_net_value", 12.3456),
    (FutureDayBarConverter, "basis_spread", -12.3456),
])
def test_stored_prices_convert_to_their_decimals(converter, field, expected):
    stored = np.array([-123456 if field == "basis_spread" else 123456], dtype=np.int64)
    assert converter.convert(field, stored).tolist() == [expected]


def test_exact_halves_round_to_even():
    # 0.125 and 0.375 are exact in binary: numpy's rounding takes them to the even neighbour
    rules = {"x": Rule(np.float64, 0.5, 2)}
    assert Converter(rules).convert("x", np.array([0.25, 0.75])).tolist() == [0.12, 0.38]


def test_a_column_without_rule_is_returned_itself():
    data = np.array([1, 2], dtype=np.uint64)
    assert StockBarConverter.convert("total_turnover", data) is data
    assert StockBarConverter.field_type("total_turnover", np.dtype("u8")) == np.dtype("u8")
    assert StockBarConverter.field_type("close", np.dtype("u4")) is np.float64
    assert StockBarConverter.convert("volume", np.array([1500], dtype=np.uint64)).dtype == np.uint64


def test_rules_other_than_a_missing_one_fail():
    class Rules(dict):
        def __getitem__(self, key):
            raise RuntimeError("broken rules")

    with pytest.raises(RuntimeError, match="broken rules"):
        Converter(Rules()).convert("close", np.array([1]))


# ---------------------------------------------------------------------------------------
# Whole day-bar arrays

@pytest.mark.parametrize("name, converter", BAR_TABLES, ids=[n for n, _ in BAR_TABLES])
def test_every_instrument_reads_as_the_plain_steps_give_it(entry, name, converter):
    store = DailyHistory(entry(name), converter)
    raw, line_map = raw_table(entry(name))
    for oid in line_map:
        got = store.get_bars(oid)
        assert reference.same(got, reference.bars(raw, line_map, converter, oid)), oid
        assert got.dtype.names == ("datetime",) + raw.dtype.names[1:]


def test_a_stock_record_array(entry):
    bars = DailyHistory(entry("stocks.bcolz"), StockBarConverter).get_bars("000001.XSHE")
    assert len(bars) == 741
    assert bars.dtype == np.dtype([("datetime", "<u8")] + [(f, "<f8") for f in PRICES + LIMITS + ["volume"]] +
                                  [("total_turnover", "<u8")])
    assert bars["datetime"][0] == 20150105000000 and bars["datetime"][-1] == 20171229000000
    assert (bars["datetime"] % 1000000 == 0).all()


@pytest.mark.parametrize("stored", ["<u4", ">u4", "<i8", "<u8", "<i2", "<u1", "<f8", ">f8", "<f4", "<i4"])
def test_any_stored_type_converts_as_numpy_converts_it(table, stored):
    values = np.array([123456, 2, 987654, 5, 0, 3, 77, 1000]).astype(stored)
    path = table({"date": (np.arange(20150105, 20150113), "<u4"), "close": values, "volume": values,
                  "open_interest": values}, line_map={"A": [1, 7]})
    store = DailyHistory(path, FutureDayBarConverter)
    raw, line_map = raw_table(path)
    assert reference.same(store.get_bars("A"), reference.bars(raw, line_map, FutureDayBarConverter, "A"))
    assert reference.same(store.get_bars("A", ["open_interest", "close"]),
                          reference.bars(raw, line_map, FutureDayBarConverter, "A", ["open_interest", "close"]))


@pytest.mark.parametrize("date_type", ["<u4", "<i8", ">u4", "<f8"])
def test_datetime_is_the_stored_date_times_a_million(table, date_type):
    path = table({"date": (np.array([20150105, 20160229]), date_type), "close": [10000, 20000]},
                 line_map={"A": [0, 2]})
    bars = DailyHistory(path, StockBarConverter).get_bars("A", ["datetime", "close"])
    assert bars["datetime"].tolist() == [20150105000000, 20160229000000]
    assert bars.dtype["datetime"] == np.uint64


class RecordingConverter(Converter):
    """Our converter with convert and field_type of a subclass: the store asks them."""
    calls = []

    def convert(self, name, data):
        self.calls.append(name)
        return super().convert(name, data)


def test_a_converter_of_another_kind_is_asked_for_every_field(entry):
    RecordingConverter.calls = []
    store = DailyHistory(entry("stocks.bcolz"), RecordingConverter(StockBarConverter._rules))
    raw, line_map = raw_table(entry("stocks.bcolz"))
    got = store.get_bars("600000.XSHG")
    assert RecordingConverter.calls == list(raw.dtype.names[1:])
    assert reference.same(got, reference.bars(raw, line_map, StockBarConverter, "600000.XSHG"))


def test_the_store_follows_a_change_of_converter_and_class(entry, monkeypatch):
    store = DailyHistory(entry("stocks.bcolz"), StockBarConverter)
    assert store.get_bars("000001.XSHE")["close"][0] == 10.5
    store._converter = Converter({"close": Rule(np.float64, 0.001, 0)})
    assert store.get_bars("000001.XSHE")["close"][0] == 105.0
    store._converter = StockBarConverter
    monkeypatch.setattr(Converter, "convert", lambda self, name, data: data * 0 + 7)
    assert store.get_bars("000001.XSHE")["close"][0] == 7.0


def test_a_rule_of_another_form_goes_through_convert(entry):
    class Plain:  # a rule with the attributes convert reads, no Rule
        dtype, multiplier, round = np.float32, 0.0001, 2

    store = DailyHistory(entry("stocks.bcolz"), Converter({"close": Plain(), "open": Rule(np.float32, 0.0001, 1)}))
    bars = store.get_bars("000001.XSHE", ["close", "open", "volume"])
    assert bars.dtype == np.dtype([("datetime", "<u8"), ("close", "<f4"), ("open", "<f4"), ("volume", "<u8")])
    assert bars["close"][0] == np.float32(10.5) and bars["open"][0] == np.float32(10.5)


# ---------------------------------------------------------------------------------------
# Field lists

@pytest.fixture(scope="module")
def stocks(sample_bundle):
    return DailyHistory(os.path.join(sample_bundle, "stocks.bcolz"), StockBarConverter)


def test_one_field_gives_its_converted_column(stocks):
    close = stocks.get_bars("000001.XSHE", ["close"])
    assert close.dtype == np.float64 and close.ndim == 1 and close[0] == 10.5
    volume = stocks.get_bars("000001.XSHE", ["volume"])
    assert volume.dtype == np.uint64 and volume[0] == 39700
    with pytest.raises(KeyError, match="datetime"):
        stocks.get_bars("000001.XSHE", ["datetime"])


def test_the_callers_field_list_stays_as_it_was(stocks):
    fields = ["datetime", "close", "datetime"]
    with pytest.raises(KeyError, match="datetime"):  # only the first "datetime" leaves the copy
        stocks.get_bars("000001.XSHE", fields)
    assert fields == ["datetime", "close", "datetime"]
    fields = ["datetime", "close"]
    bars = stocks.get_bars("000001.XSHE", fields)
    assert bars.dtype.names == ("datetime", "close")
    assert fields == ["datetime", "close"]


def test_field_selections(stocks):
    assert stocks.get_bars("000001.XSHE", ["close", "open"]).dtype.names == ("datetime", "close", "open")
    assert stocks.get_bars("000001.XSHE", ("close", "open")).dtype.names == ("datetime", "close", "open")
    only_dates = stocks.get_bars("000001.XSHE", [])
    assert only_dates.dtype.names == ("datetime",) and len(only_dates) == 741
    assert stocks.get_bars("000001.XSHE", ["total_turnover", "close"]).dtype["total_turnover"] == np.uint64


@pytest.mark.parametrize("fields, error, match", [
    (["close", "nonesuch"], KeyError, "nonesuch"),
    (["close", "close"], ValueError, "close"),
    ("close", TypeError, "fields must be None or a list"),
    (5, TypeError, ""),
])
def test_field_errors(stocks, fields, error, match):
    with pytest.raises(error, match=match):
        stocks.get_bars("000001.XSHE", fields)


def test_a_table_of_one_field_gives_a_column(table):
    path = table({"date": (np.array([20150105, 20150106]), "<u4"), "close": ([10000, 20000], "<u4")},
                 line_map={"A": [0, 2]})
    bars = DailyHistory(path, StockBarConverter).get_bars("A")
    assert bars.ndim == 1 and bars.tolist() == [1.0, 2.0]


def test_remove_drops_the_first_equal_element():
    items = ["a", "datetime", "b", "datetime"]
    DailyHistory._remove_(items, "datetime")
    assert items == ["a", "b", "datetime"]
    DailyHistory._remove_(items, "missing")
    assert items == ["a", "b", "datetime"]
    with pytest.raises(AttributeError):
        DailyHistory._remove_(("a",), "a")


# ---------------------------------------------------------------------------------------
# Instruments without bars, date ranges, shared arrays

def test_an_id_without_bars_is_reported_each_time(stocks, capsys):
    assert stocks.get_bars("600999.XSHG") is None
    assert stocks.get_bars("600999.XSHG", ["close"]) is None
    assert capsys.readouterr().out == "No data for 600999.XSHG\n" * 2


def test_the_report_is_translated(stocks, capsys, monkeypatch):
    monkeypatch.setattr(daily_history, "_", lambda text: {"No data for {}": "{} 没有数据"}[text])
    stocks.get_bars("600999.XSHG")
    assert capsys.readouterr().out == "600999.XSHG 没有数据\n"


def test_an_empty_run_gives_an_empty_array(stocks, capsys):
    bars = stocks.get_bars("000017.XSHE")
    assert len(bars) == 0 and bars.dtype.names[0] == "datetime"
    assert capsys.readouterr().out == ""


def test_date_range(stocks):
    assert stocks.get_date_range("000001.XSHE") == (20150105, 20171229)
    assert stocks.get_date_range("300001.XSHE") == (20160119, 20171229)
    assert stocks.get_date_range("600005.XSHG") == (20150105, 20170208)
    assert all(type(v) is int for v in stocks.get_date_range("000001.XSHE"))


@pytest.mark.parametrize("oid", ["600999.XSHG", "000017.XSHE"], ids=["absent", "empty-run"])
def test_date_range_of_an_id_without_rows_is_a_key_error(stocks, oid, capsys):
    with pytest.raises(KeyError, match=oid):
        stocks.get_date_range(oid)
    assert capsys.readouterr().out == ""


def test_bars_are_new_read_only_arrays(stocks):
    first, second = stocks.get_bars("000001.XSHE"), stocks.get_bars("000001.XSHE")
    assert not np.shares_memory(first, second)
    for bars in (first, first[10:20], first["close"], stocks.get_bars("000001.XSHE", ["close"]),
                 stocks.get_bars("000001.XSHE", ["close", "open"])):
        assert not bars.flags.writeable
        with pytest.raises(ValueError, match="read-only"):
            bars[0] = bars[1]


@pytest.mark.parametrize("run", reference.BAD_RUNS, ids=repr)
def test_a_run_outside_its_table_fails_every_read(table, run, capsys):
    path = table({"date": (np.arange(20150105, 20150115), "<u4"), "close": np.arange(10)},
                 line_map={"A": [0, 10], "BAD": run})
    store = DailyHistory(path, StockBarConverter)
    for read in (store.get_bars, lambda oid: store.get_bars(oid, ["close"]),
                 lambda oid: store.get_bars(oid, ["close", "datetime"]), store.get_date_range):
        with pytest.raises(ValueError, match=r"t\d\.bcolz: line_map gives 'BAD' the rows .* no run within its 10 rows"):
            read("BAD")
    assert len(store.get_bars("A")) == 10
    assert capsys.readouterr().out == ""


def test_construction_needs_a_line_map(table):
    path = table({"date": [20150105], "close": [1]})
    with pytest.raises(KeyError, match="line_map"):
        DailyHistory(path, StockBarConverter)
    path = table({"date": [20150105], "close": [1]}, attrs={"line_map": [1, 2]})
    with pytest.raises(ValueError, match="line_map is a list, not a mapping"):
        DailyHistory(path, StockBarConverter)


def test_a_table_without_date_fails_when_read(table):
    path = table({"day": [20150105], "close": [1], "open": [2]}, line_map={"A": [0, 1]})
    store = DailyHistory(path, StockBarConverter)
    with pytest.raises(KeyError, match="date"):
        store.get_bars("A")


# ---------------------------------------------------------------------------------------
# Kernel choice by CPU

# Prints whether the CPU has AVX2, then a digest of every id's bars of every bar table, and of
# a table of values that end on exact halves once scaled.
KERNEL_PROBE = """
import hashlib, os, sys
import numpy as np
from voxtrel.data import converter
from voxtrel.data.daily_history import DailyHistory
print(np.core._multiarray_umath.__cpu_features__["AVX2"])
halves = converter.Converter({f: converter.Rule(np.float64, 0.01, 1) for f in ("close", "open")})
for name, conv in [("stocks.bcolz", converter.StockBarConverter), ("futures.bcolz", converter.FutureDayBarConverter),
                   ("funds.bcolz", converter.FundDayBarConverter), ("halves.bcolz", halves)]:
    store = DailyHistory(os.path.join(sys.argv[1], name), conv)
    digest = hashlib.sha256()
    for oid in store._index:
        bars = store.get_bars(oid)
        for f in bars.dtype.names:
            digest.update(np.ascontiguousarray(bars[f]).tobytes())
    print(name, digest.hexdigest())
"""


@pytest.mark.skipif(platform.machine() != "x86_64" or not shutil.which("qemu-x86_64")
                    or os.environ.get("VX_SANITIZE") == "1",
                    reason="needs qemu-x86_64 to emulate CPUs with and without AVX2, and an "
                           "uninstrumented build")
def test_a_cpu_without_avx2_converts_with_the_same_results(sample_bundle, tmp_path, bcolz_writer):
    bundle = tmp_path / "bundle"
    shutil.copytree(sample_bundle, bundle)
    values = np.arange(-4000, 4000, dtype=np.int32) * 5  # x.5 after scaling: the halves go to even
    bcolz_writer.write_ctable(str(bundle / "halves.bcolz"), [("date", np.arange(len(values), dtype=np.uint32)),
                                                             ("close", values), ("open", values.astype(np.int64))],
                              chunklen=512, attrs={"line_map": {"A": [0, len(values)]}})
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    out = {}
    for cpu in ["Nehalem", "Haswell"]:
        run = subprocess.run(["qemu-x86_64", "-cpu", cpu, sys.executable, "-c", KERNEL_PROBE, str(bundle)],
                             capture_output=True, text=True, env=env, cwd=ROOT)
        assert run.returncode == 0, (cpu, run.returncode, run.stderr[-2000:])
        out[cpu] = run.stdout.splitlines()
    assert out["Nehalem"][0] == "False" and out["Haswell"][0] == "True"
    assert out["Nehalem"][1:] == out["Haswell"][1:] and len(out["Haswell"]) == 5
    # and both are this machine's, which the plain numpy steps check above
    here = subprocess.run([sys.executable, "-c", KERNEL_PROBE, str(bundle)], capture_output=True, text=True, env=env,
                          cwd=ROOT, check=True).stdout.splitlines()
    assert here[1:] == out["Haswell"][1:]
    rules = Converter({f: Rule(np.float64, 0.01, 1) for f in ("close", "open")})
    halves = DailyHistory(str(bundle / "halves.bcolz"), rules)
    raw, line_map = raw_table(str(bundle / "halves.bcolz"))
    assert reference.same(halves.get_bars("A", ["close", "open"]),
                          reference.bars(raw, line_map, halves._converter, "A", ["close", "open"]))
