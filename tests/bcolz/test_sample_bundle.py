"""The sample bundle, read whole through the reader, holds every entry the data source opens,
consistent with itself and with what tools/README.md promises the stores' tests."""
import datetime
import hashlib
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

TABLES = ["stocks", "indexes", "futures", "funds", "public_funds", "original_dividends", "public_fund_dividends",
          "split_factor", "ex_cum_factor", "yield_curve"]
ARRAYS = ["trading_dates", "suspended_days", "st_stock_days", "non_subscribable_days", "non_redeemable_days"]
BAR_TABLES = {"stocks": {"CS"}, "indexes": {"INDX"}, "futures": {"Future"},
              "funds": {"ETF", "LOF", "FenjiA", "FenjiB", "FenjiMu"}, "public_funds": {"PublicFund"}}


@pytest.fixture(scope="module")
def bundle(probe, sample_bundle):
    out = {}
    for name in TABLES:
        handle = probe.open_table(os.path.join(sample_bundle, name + ".bcolz"))
        out[name] = (probe.read_table(handle), probe.table_info(handle))
    for name in ARRAYS:
        handle = probe.open_array(os.path.join(sample_bundle, name + ".bcolz"))
        out[name] = (probe.read_array(handle), probe.array_info(handle))
    with open(os.path.join(sample_bundle, "instruments.pk"), "rb") as f:
        out["instruments"] = {r["order_book_id"]: r for r in pickle.load(f)}
    return out


def runs(bundle, name):
    data, info = bundle[name]
    return data, info["attrs"]["line_map"]


def test_every_entry_is_there(sample_bundle):
    assert sorted(os.listdir(sample_bundle)) == sorted([n + ".bcolz" for n in TABLES + ARRAYS] + ["instruments.pk"])


def test_calendar(bundle):
    days, _ = bundle["trading_dates"]
    dates = [datetime.date(d // 10000, d // 100 % 100, d % 100) for d in days.tolist()]
    assert dates[0] == datetime.date(2015, 1, 5) and dates[-1] == datetime.date(2017, 12, 29)
    assert dates == sorted(set(dates))
    assert all(d.weekday() < 5 for d in dates)
    assert not [d for d in dates if (d.month, d.day) in {(1, 1), (5, 1), (10, 1), (10, 7)}]
    assert len(dates) == 741


@pytest.mark.parametrize("name", ["stocks", "indexes", "futures", "funds", "public_funds", "original_dividends",
                                  "public_fund_dividends", "split_factor", "ex_cum_factor"])
def test_runs_tile_their_table(bundle, name):
    data, line_map = runs(bundle, name)
    spans = sorted(tuple(v) for v in line_map.values())
    assert spans[0][0] == 0 and spans[-1][1] == len(data)
    assert all(a[1] == b[0] for a, b in zip(spans, spans[1:]))
    key = {"original_dividends": "closure_date", "public_fund_dividends": "closure_date", "split_factor": "ex_date",
           "ex_cum_factor": "start_date"}.get(name, "date")
    for s, e in spans:
        assert np.all(np.diff(data[key][s:e].astype(np.int64)) > 0)


@pytest.mark.parametrize("name", BAR_TABLES)
def test_bar_tables(bundle, name):
    data, line_map = runs(bundle, name)
    days = set(bundle["trading_dates"][0].tolist())
    assert set(data["date"].tolist()) <= days
    for oid in line_map:
        assert bundle["instruments"][oid]["type"] in BAR_TABLES[name]
    assert (data["low"] <= data["open"]).all() and (data["open"] <= data["high"]).all()
    assert (data["low"] <= data["close"]).all() and (data["close"] <= data["high"]).all()
    if "limit_up" in data.dtype.names and name != "public_funds":
        assert (data["limit_down"] <= data["low"]).all() and (data["high"] <= data["limit_up"]).all()
    # Every run crosses a chunk boundary of every column.
    chunklens = [c["chunklen"] for c in bundle[name][1]["columns"]]
    for s, e in (v for v in line_map.values() if v[1] - v[0] > 600):
        assert all(s // cl != (e - 1) // cl for cl in chunklens)


def test_stock_prices_are_plausible(bundle):
    data, line_map = runs(bundle, "stocks")
    close = data["close"] / 10000
    assert close.min() > 1 and close.max() < 1000
    assert (data["close"] % 100 == 0).all()  # a tick of 0.01 yuan
    s, e = line_map["600519.XSHG"]
    assert close[s:e].min() > 100


def test_suspended_days_are_zero_volume_days(bundle):
    bars, line_map = runs(bundle, "stocks")
    days, day_map = bundle["suspended_days"][0], bundle["suspended_days"][1]["attrs"]["line_map"]
    assert sorted(day_map) == ["000005.XSHE", "000858.XSHE", "600000.XSHG"]
    for oid, (s, e) in line_map.items():
        run = bars[s:e]
        stored = set(days[slice(*day_map[oid])].tolist()) if oid in day_map else set()
        assert set(run["date"][run["volume"] == 0].tolist()) == stored


def test_special_cases(bundle):
    stocks, stock_map = runs(bundle, "stocks")
    factors, factor_map = runs(bundle, "ex_cum_factor")
    st = bundle["st_stock_days"][1]["attrs"]["line_map"]
    assert stock_map["000017.XSHE"][0] == stock_map["000017.XSHE"][1]
    assert "600999.XSHG" not in stock_map and "600999.XSHG" in bundle["instruments"]
    assert factor_map["601398.XSHG"][0] == factor_map["601398.XSHG"][1]
    s, e = factor_map["002001.XSHE"]
    assert list(factors["ex_cum_factor"][s:e]) == [1.0, 1.25, 1.0]
    assert sorted(st) == ["000004.XSHE", "000005.XSHE"]
    assert bundle["instruments"]["000005.XSHE"]["symbol"].startswith("*ST")
    s, e = stock_map["600005.XSHG"]
    assert stocks["date"][e - 1] == 20170208
    assert bundle["instruments"]["600005.XSHG"]["de_listed_date"] == "2017-02-09"
    assert "SSE180.INDX" in bundle["instruments"]


def test_instrument_records(bundle):
    records = bundle["instruments"]
    assert len(records) == 62
    for r in records.values():
        assert {"order_book_id", "symbol", "type", "listed_date", "de_listed_date"} <= set(r)
        if r["type"] == "CS":
            assert r["order_book_id"].endswith((".XSHE", ".XSHG")) and r["sector_code"] and r["industry_code"]
        if r["type"] == "Future":
            assert r["order_book_id"].startswith(r["underlying_symbol"]) and r["margin_rate"] > 0
            assert r["maturity_date"] == r["de_listed_date"]
        if r["type"] == "PublicFund":
            assert r["fund_type"] in {"Index", "Stock", "Money", "Hybrid"}
    futures = runs(bundle, "futures")[1]
    assert {"IF1701", "IH1701", "IC1701"} <= set(futures)


def test_records_fit_the_instrument_model_and_the_futures_tables(bundle):
    from voxtrel.data.contract_sheet import CN_FUTURE_INFO
    from voxtrel.model.instrument import Instrument

    for record in bundle["instruments"].values():
        instrument = Instrument(dict(record))
        assert isinstance(instrument.listed_date, datetime.datetime)
        assert isinstance(instrument.de_listed_date, datetime.datetime)
        if record["type"] == "Future":
            assert "speculation" in CN_FUTURE_INFO[instrument.underlying_symbol]


def test_yield_curve(bundle):
    curve, info = bundle["yield_curve"]
    assert info["names"][0] == "date" and len(info["names"]) == 22
    assert list(curve["date"]) == list(bundle["trading_dates"][0])
    assert np.isnan(curve["Y50"][:185]).all() and not np.isnan(curve["Y50"][185:]).any()
    assert np.isnan(curve["S0"][5]) and not np.isnan(curve["S0"][4])
    assert 0.01 < np.nanmin(curve["S0"]) and np.nanmax(curve["Y50"]) < 0.08


def test_generation_is_deterministic(sample_bundle, tmp_path):
    script = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "make_bundle.py")
    again = str(tmp_path / "again")
    subprocess.run([sys.executable, script, again], check=True)

    def digest(root):
        h = hashlib.sha256()
        for dirpath, dirnames, filenames in sorted(os.walk(root)):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                h.update(os.path.relpath(path, root).encode() + open(path, "rb").read())
        return h.hexdigest()

    assert digest(again) == digest(sample_bundle)
