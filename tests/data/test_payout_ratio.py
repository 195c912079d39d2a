"""Dividends and factors: whole tables in memory, read-only, each instrument's run handed out as
a view of them."""
import numpy as np
import pytest

import reference
from voxtrel.data.payout_table import PayoutTable
from voxtrel.data.ratio_table import RatioTable

DIVIDEND = [("announcement_date", "<u4"), ("book_closure_date", "<u4"), ("ex_dividend_date", "<u4"),
            ("payable_date", "<u4"), ("dividend_cash_before_tax", "<f8"), ("round_lot", "<u4")]


def dividend_columns(n=3, cash=(12345, 0, 7)):
    return {"announcement_date": [20160511] * n, "closure_date": [20160614 + i for i in range(n)],
            "ex_date": ([20160615] * n, "<i8"), "payable_date": [20160620] * n, "extra": [1.5] * n,
            "cash_before_tax": (list(cash)[:n], "<u8"), "round_lot": ([10] * n, "<u2")}


def test_sample_dividends(entry):
    store = PayoutTable(entry("original_dividends.bcolz"))
    rows = store.get_dividend("000001.XSHE")
    assert rows.dtype == np.dtype(DIVIDEND)
    assert rows.tolist() == [(20160511, 20160614, 20160615, 20160620, 2.9, 10),
                             (20170511, 20170614, 20170615, 20170620, 1.7, 10)]
    fund = PayoutTable(entry("public_fund_dividends.bcolz")).get_dividend("000198")
    assert len(fund) == 6 and set(fund["round_lot"]) == {1}


def test_dividend_columns_are_renamed_retyped_and_scaled(table):
    store = PayoutTable(table(dividend_columns(), line_map={"A": [0, 3]}))
    rows = store.get_dividend(order_book_id="A")
    assert rows.dtype == np.dtype(DIVIDEND)
    assert rows["dividend_cash_before_tax"].tolist() == [1.2345, 0.0, 0.0007]
    assert rows["ex_dividend_date"].tolist() == [20160615] * 3 and rows["round_lot"].tolist() == [10] * 3


@pytest.mark.parametrize("missing", ["announcement_date", "closure_date", "ex_date", "payable_date",
                                     "cash_before_tax", "round_lot"])
def test_a_dividend_table_lacking_a_column(table, missing):
    columns = dividend_columns()
    del columns[missing]
    with pytest.raises(KeyError, match=missing):
        PayoutTable(table(columns, line_map={"A": [0, 3]}))


def test_sample_factors(entry):
    store = RatioTable(entry("split_factor.bcolz"))
    rows = store.get_factors("000002.XSHE")
    assert rows.dtype == np.dtype([("ex_date", "<u8"), ("split_factor", "<f8")])
    assert rows.tolist() == [(20160317000000, 2.0)]
    factors = RatioTable(entry("ex_cum_factor.bcolz")).get_factors("002001.XSHE")
    assert factors["ex_cum_factor"].tolist() == [1.0, 1.25, 1.0]


def test_factor_columns_keep_their_names_and_types(table):
    store = RatioTable(table({"b": ([1, 2, 3], ">i2"), "a": ([0.5, 1.5, 2.5], "<f4")}, line_map={"X": [1, 3]}))
    rows = store.get_factors("X")
    assert rows.dtype == np.dtype([("b", ">i2"), ("a", "<f4")]) and rows.tolist() == [(2, 1.5), (3, 2.5)]


@pytest.fixture(params=["payout", "ratio"])
def store_of(request, table):
    """A store of either kind over a table of three rows with the given line_map."""
    def make(line_map):
        if request.param == "payout":
            return PayoutTable(table(dividend_columns(), line_map=line_map)).get_dividend
        factors = {"start_date": [1, 2, 3], "ex_cum_factor": [1.0, 1.1, 1.2]}
        return RatioTable(table(factors, line_map=line_map)).get_factors
    return make


def test_runs(store_of):
    query = store_of({"A": [0, 2], "B": [2, 3], "EMPTY": [3, 3]})
    assert len(query("A")) == 2 and len(query("B")) == 1
    empty = query("EMPTY")
    assert empty is not None and len(empty) == 0
    assert query("NONE") is None and query(None) is None
    with pytest.raises(TypeError):
        query(["unhashable"])


def test_runs_are_read_only_views_of_one_table(store_of):
    query = store_of({"A": [0, 2]})
    first, second = query("A"), query("A")
    assert first is not second and np.shares_memory(first, second)
    assert not first.flags.writeable and not first.base.flags.writeable
    with pytest.raises(ValueError, match="read-only"):
        first[0] = first[1]


@pytest.mark.parametrize("run", reference.BAD_RUNS, ids=repr)
def test_a_run_outside_its_table_fails(store_of, run):
    query = store_of({"A": [0, 3], "BAD": run})
    with pytest.raises(ValueError, match=r"t\d\.bcolz: line_map gives 'BAD' the rows .* no run within its 3 rows"):
        query("BAD")
    assert len(query("A")) == 3


@pytest.mark.parametrize("cls", [PayoutTable, RatioTable])
def test_construction_needs_a_line_map(table, cls):
    with pytest.raises(KeyError, match="line_map"):
        cls(table(dividend_columns()))
