"""The default data source over the sample bundle: opening, history windows (cut, suspended days,
field selection, adjustment), single bars, reference look-ups, memos and bad input."""
import datetime
import os

import numpy as np
import pytest

from voxtrel.data.adjust import adjust_bars
from voxtrel.data.bundle_source import BundleSource
from voxtrel.data.rate_curve_table import RateCurveTable
from voxtrel.utils.compat import clear_all_cached_functions

D = datetime.datetime


def day(dt_int):
    d = int(dt_int) // 1000000
    return D(d // 10000, d // 100 % 100, d % 100)


def reference(source, instrument, bar_count, fields, dt, skip_suspended=True, adjust_type="pre", adjust_orig=None):
    """The window by the plain steps: the memoised array, a cut by the date, then adjust_bars."""
    bars = source._all_day_bars_of(instrument)
    if skip_suspended and instrument.type == "CS":
        bars = bars[bars["volume"] > 0]
    target = (dt.year * 10000 + dt.month * 100 + dt.day) * 1000000
    i = int(np.searchsorted(bars["datetime"], target, side="right"))
    window = bars[max(i - bar_count, 0):i] if bar_count > 0 else bars[i:i]
    if adjust_type == "none" or instrument.type in ("Future", "INDX"):
        return window if fields is None else window[fields]
    if isinstance(fields, str) and fields not in ("open", "close", "high", "low", "limit_up", "limit_down",
                                                  "acc_net_value", "unit_net_value", "volume"):
        return window[fields]
    return adjust_bars(window, source.get_ex_cum_factor(instrument.order_book_id), fields, adjust_type,
                       adjust_orig or dt)


def same(a, b):
    assert a.dtype == b.dtype
    if a.dtype.names:
        for name in a.dtype.names:
            np.testing.assert_array_equal(a[name], b[name])
    else:
        np.testing.assert_array_equal(a, b)


# ---------------------------------------------------------------------------------------
# Opening

def test_a_missing_bundle_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError) as e:
        BundleSource("no-bundle")
    assert str(e.value) == "bundle path {} not exist".format(os.path.join(str(tmp_path), "no-bundle"))


def test_a_file_in_place_of_the_folder_fails_at_the_first_entry(tmp_path):
    path = tmp_path / "bundle"
    path.write_text("not a folder")
    with pytest.raises(OSError, match="stocks.bcolz"):
        BundleSource(str(path))


@pytest.mark.parametrize("entry, error", [
    ("yield_curve.bcolz", OSError),
    ("instruments.pk", OSError),
    ("suspended_days.bcolz", OSError),
])
def test_a_missing_entry_fails_with_the_stores_error_naming_it(bundle_copy, entry, error):
    path = bundle_copy()
    target = os.path.join(path, entry)
    if os.path.isdir(target):
        import shutil
        shutil.rmtree(target)
    else:
        os.remove(target)
    with pytest.raises(error, match=entry.replace(".", r"\.")):
        BundleSource(path)


def test_an_unreadable_entry_fails_naming_it(bundle_copy):
    path = bundle_copy()
    # a folder where the instrument list should be: it cannot be read as a file
    os.remove(os.path.join(path, "instruments.pk"))
    os.mkdir(os.path.join(path, "instruments.pk"))
    with pytest.raises(OSError, match=r"instruments\.pk"):
        BundleSource(path)


@pytest.mark.parametrize("entry", ["stocks.bcolz", "ex_cum_factor.bcolz", "st_stock_days.bcolz"])
def test_a_damaged_entry_fails_at_opening_naming_it(bundle_copy, entry):
    path = bundle_copy()
    column = os.path.join(path, entry)
    if os.path.isdir(os.path.join(column, "data")):   # a carray: its own data
        data = os.path.join(column, "data")
    else:
        names = sorted(n for n in os.listdir(column) if os.path.isdir(os.path.join(column, n)) and n != "meta")
        data = os.path.join(column, names[-1], "data")
    with open(os.path.join(data, "__0.blp"), "r+b") as f:
        f.truncate(20)
    with pytest.raises(Exception, match=entry.replace(".", r"\.")):
        BundleSource(path)


def test_opening_reads_no_bar(sample_bundle, fresh_memos):
    source = BundleSource(sample_bundle)
    assert BundleSource._all_day_bars_of.cache_info().currsize == 0
    assert len(source._day_bars) == 5
    assert "_path" not in vars(source) and "path" not in vars(source)


def test_without_public_funds(bundle_copy, fresh_memos):
    import shutil
    path = bundle_copy()
    shutil.rmtree(os.path.join(path, "public_funds.bcolz"))
    source = BundleSource(path)
    assert len(source._day_bars) == 4
    for name in ("_public_fund_dividends", "_non_subscribable_days", "_non_redeemable_days"):
        assert not hasattr(source, name)
    fund = next(i for i in source.get_all_instruments() if i.type == "PublicFund")
    with pytest.raises(IndexError):
        source.get_bar(fund, D(2016, 1, 4), "1d")
    with pytest.raises(AttributeError):
        source.get_dividend(fund.order_book_id, public_fund=True)
    with pytest.raises(AttributeError):
        source.non_subscribable(fund.order_book_id, [20160104])


def test_public_funds_read_from_the_fifth_store(source, instrument):
    fund = instrument("000311")
    bars = source.history_bars(fund, 3, "1d", None, D(2016, 1, 6), adjust_orig=D(2016, 1, 6))
    assert list(bars["datetime"]) == [20160104000000, 20160105000000, 20160106000000]
    assert "volume" not in bars.dtype.names and "unit_net_value" in bars.dtype.names
    assert source.non_subscribable("000311", [20150929, 20151110]) == [True, False]


# ---------------------------------------------------------------------------------------
# History windows

WINDOW_CASES = [
    # id, bar_count, fields, dt, skip_suspended, adjust_type, adjust_orig
    ("000002.XSHE", 20, "close", D(2016, 4, 6), True, "pre", None),            # across the split
    ("000002.XSHE", 60, ["open", "high", "low", "close", "volume"], D(2016, 4, 6), True, "pre", None),
    ("000002.XSHE", 60, None, D(2016, 4, 6), True, "post", None),
    ("000002.XSHE", 30, "volume", D(2016, 7, 1), True, "pre", D(2015, 6, 1)),
    ("000002.XSHE", 30, ["datetime", "close"], D(2016, 7, 1), True, "pre", D(2017, 12, 1)),
    ("000002.XSHE", 30, "total_turnover", D(2016, 7, 1), True, "pre", None),
    ("002001.XSHE", 400, ["close", "volume"], D(2017, 2, 1), True, "pre", None),  # factors that fall back
    ("002001.XSHE", 5, "close", D(2017, 2, 1), True, "pre", D(2016, 6, 1)),
    ("601398.XSHG", 20, None, D(2016, 4, 6), True, "pre", None),             # an empty factor run
    ("300001.XSHE", 30, "close", D(2016, 2, 1), True, "pre", D(2017, 12, 1)),  # listed in the bundle's span
    ("510050.XSHG", 20, "close", D(2016, 1, 20), True, "pre", None),           # a fund's dividend
    ("000001.XSHG", 20, "close", D(2016, 1, 20), True, "post", None),          # an index: never adjusted
    ("IF1603", 10, ["close", "settlement"], D(2016, 3, 1), True, "pre", None),  # a future: never adjusted
    ("600000.XSHG", 50, ["close", "volume"], D(2017, 1, 20), True, "pre", None),   # the suspension skipped
    ("600000.XSHG", 50, ["close", "volume"], D(2017, 1, 20), False, "pre", None),  # and kept
    ("000002.XSHE", 20, "close", D(2016, 4, 6), True, "none", None),
]


@pytest.mark.parametrize("oid, count, fields, dt, skip, adjust_type, orig", [c for c in WINDOW_CASES if c])
def test_windows_match_the_plain_steps(source, instrument, oid, count, fields, dt, skip, adjust_type, orig):
    inst = instrument(oid)
    got = source.history_bars(inst, count, "1d", fields, dt, skip_suspended=skip, adjust_type=adjust_type,
                              adjust_orig=orig or dt)
    same(got, reference(source, inst, count, fields, dt, skip, adjust_type, orig))


def test_the_window_is_cut_by_the_day_of_dt(source, instrument):
    inst = instrument("000001.XSHE")
    closes = source._all_day_bars_of(inst)

    def window(count, dt, **kw):
        return source.history_bars(inst, count, "1d", "datetime", dt, adjust_orig=dt, **kw)

    assert list(window(2, D(2016, 4, 6, 9, 31))) == [20160405000000, 20160406000000]
    assert list(window(2, D(2016, 4, 6, 9, 31), include_now=True)) == list(window(2, D(2016, 4, 6)))
    assert list(window(1, D(2016, 4, 4))) == [20160401000000]     # a holiday: the day before
    assert len(window(10000, D(2016, 4, 6))) == int(np.sum(closes["datetime"] <= 20160406000000))
    assert len(window(0, D(2016, 4, 6))) == 0
    assert len(window(-3, D(2016, 4, 6))) == 0
    assert len(window(5, D(2014, 1, 1))) == 0
    assert list(window(1, D(2030, 1, 1))) == [closes["datetime"][-1]]
    assert list(window(np.int64(2), D(2016, 4, 6))) == [20160405000000, 20160406000000]
    with pytest.raises(TypeError):
        window(2.0, D(2016, 4, 6))


def test_suspended_days_count_only_when_kept(source, instrument):
    inst = instrument("600000.XSHG")   # no volume from 2016-11-11 to 2017-01-05
    skipped = source.history_bars(inst, 3, "1d", ["datetime", "volume"], D(2016, 12, 1), adjust_orig=D(2016, 12, 1))
    assert list(skipped["datetime"]) == [20161108000000, 20161109000000, 20161110000000]
    kept = source.history_bars(inst, 3, "1d", ["datetime", "volume"], D(2016, 12, 1), skip_suspended=False,
                               adjust_orig=D(2016, 12, 1))
    assert list(kept["volume"]) == [0.0, 0.0, 0.0]


def test_funds_and_indexes_are_never_filtered(source, instrument, fresh_memos):
    for oid in ("510050.XSHG", "000001.XSHG", "IF1603"):
        source.history_bars(instrument(oid), 5, "1d", "close", D(2016, 1, 20), adjust_orig=D(2016, 1, 20))
    assert BundleSource._filtered_day_bars.cache_info().currsize == 0


def test_unadjusted_results_are_read_only_views_and_adjusted_ones_new(source, instrument):
    inst = instrument("000002.XSHE")
    whole = source._all_day_bars_of(inst)
    filtered = source._filtered_day_bars(inst)
    assert not whole.flags.writeable and not filtered.flags.writeable
    for fields in (None, "close", ["close", "open"]):
        unadjusted = source.history_bars(inst, 5, "1d", fields, D(2016, 3, 1), adjust_orig=D(2016, 3, 1))
        assert not unadjusted.flags.writeable and np.shares_memory(unadjusted, filtered)
        plain = source.history_bars(inst, 5, "1d", fields, D(2016, 3, 1), adjust_type="none")
        assert not plain.flags.writeable and np.shares_memory(plain, filtered)
        adjusted = source.history_bars(inst, 5, "1d", fields, D(2016, 3, 1), adjust_orig=D(2017, 1, 3))
        assert adjusted.flags.writeable and not np.shares_memory(adjusted, filtered)
    with pytest.raises(ValueError, match="read-only"):
        source.history_bars(inst, 5, "1d", "close", D(2016, 3, 1), adjust_orig=D(2016, 3, 1))[0] = 0


def test_field_lists_come_back_in_the_order_asked(source, instrument):
    got = source.history_bars(instrument("000002.XSHE"), 3, "1d", ["close", "open"], D(2016, 4, 6),
                              adjust_orig=D(2017, 1, 3))
    assert got.dtype.names == ("close", "open")


@pytest.mark.parametrize("fields", ["nonesuch", ["close", "nonesuch"], ["settlement"], "settlement"])
def test_a_field_the_bars_lack_gives_none(source, instrument, fields):
    assert source.history_bars(instrument("000001.XSHE"), 3, "1d", fields, D(2016, 4, 6), adjust_orig=D(2016, 4, 6)) is None


def test_an_empty_field_list_selects_nothing_and_adjusts_nothing(source, instrument):
    inst = instrument("000002.XSHE")
    for orig in (D(2016, 4, 6), D(2017, 1, 3)):   # without and with a factor change
        got = source.history_bars(inst, 3, "1d", [], D(2016, 4, 6), adjust_orig=orig)
        assert len(got) == 0 and not got.flags.writeable


def test_an_id_without_bars_gives_none_and_is_reported_once(source, instrument, capsys, fresh_memos):
    inst = instrument("600999.XSHG")
    for _ in range(2):
        assert source.history_bars(inst, 3, "1d", "close", D(2016, 4, 6), adjust_orig=D(2016, 4, 6)) is None
        assert source.get_bar(inst, D(2016, 4, 6), "1d") is None
    assert capsys.readouterr().out == "No data for 600999.XSHG\n"
    assert np.isnan(source.get_settle_price(inst, D(2016, 4, 6)))
    clear_all_cached_functions()
    assert source.get_bar(inst, D(2016, 4, 6), "1d") is None
    assert capsys.readouterr().out == "No data for 600999.XSHG\n"


def test_an_empty_run_gives_empty_windows(source, instrument):
    inst = instrument("000017.XSHE")
    assert len(source.history_bars(inst, 3, "1d", None, D(2016, 4, 6), adjust_orig=D(2016, 4, 6))) == 0
    assert source.get_bar(inst, D(2016, 4, 6), "1d") is None


class CountingStore:
    """A day-bar store that counts its reads."""

    def __init__(self, store):
        self.store, self.reads = store, 0

    def get_bars(self, order_book_id, fields=None):
        self.reads += 1
        return self.store.get_bars(order_book_id, fields)


def test_the_bars_of_an_instrument_are_read_once_until_the_memos_are_cleared(sample_bundle, fresh_memos):
    source = BundleSource(sample_bundle)
    counting = CountingStore(source._day_bars[0])
    source._day_bars[0] = counting
    inst = next(i for i in source.get_all_instruments() if i.order_book_id == "000001.XSHE")
    for count in (1, 5, 20):
        source.history_bars(inst, count, "1d", "close", D(2016, 4, 6), adjust_orig=D(2016, 4, 6))
        source.get_bar(inst, D(2016, 4, 6), "1d")
    assert counting.reads == 1
    clear_all_cached_functions()
    source.history_bars(inst, 1, "1d", "close", D(2016, 4, 6), adjust_orig=D(2016, 4, 6))
    assert counting.reads == 2


class WriteableBars(BundleSource):
    """A source whose arrays are writeable, with a signed datetime: the plain numpy steps serve it."""

    def _all_day_bars_of(self, instrument):
        bars = BundleSource._all_day_bars_of(self, instrument)
        if bars is None:
            return None
        return bars.astype([(n, "<i8" if n == "datetime" else bars.dtype[n]) for n in bars.dtype.names])

    def _filtered_day_bars(self, instrument):
        bars = self._all_day_bars_of(instrument)
        return None if bars is None else bars[bars["volume"] > 0]


@pytest.mark.parametrize("fields, adjust_type", [("close", "pre"), (["close", "volume"], "pre"), (None, "none"),
                                                 ("datetime", "pre")])
def test_arrays_of_another_kind_give_the_same_windows_read_only(sample_bundle, fields, adjust_type):
    plain, ours = WriteableBars(sample_bundle), BundleSource(sample_bundle)
    inst = next(i for i in ours.get_all_instruments() if i.order_book_id == "000002.XSHE")
    args = (inst, 30, "1d", fields, D(2016, 4, 6))
    got = plain.history_bars(*args, adjust_type=adjust_type, adjust_orig=D(2016, 4, 6))
    want = ours.history_bars(*args, adjust_type=adjust_type, adjust_orig=D(2016, 4, 6))
    for name in (got.dtype.names or [None]):
        np.testing.assert_array_equal(got if name is None else got[name], want if name is None else want[name])
    if adjust_type == "none" or fields == "datetime":
        assert not got.flags.writeable
    record = plain.get_bar(inst, D(2016, 4, 6), "1d")
    assert record["close"] == ours.get_bar(inst, D(2016, 4, 6), "1d")["close"]
    with pytest.raises(ValueError, match="read-only"):
        record["close"] = 0


@pytest.mark.parametrize("call", [
    lambda s, i: s.history_bars(i, 3, "1m", "close", D(2016, 4, 6)),
    lambda s, i: s.get_bar(i, D(2016, 4, 6), "1m"),
    lambda s, i: s.available_data_range("1m"),
    lambda s, i: s.current_snapshot(i, "1d", D(2016, 4, 6)),
    lambda s, i: s.get_ticks("000001.XSHE", D(2016, 4, 6)),
    lambda s, i: s.get_trading_minutes_for("000001.XSHE", D(2016, 4, 6)),
    lambda s, i: s.get_merge_ticks(["000001.XSHE"], D(2016, 4, 6)),
])
def test_other_frequencies_and_intraday_data_are_not_served(source, instrument, call):
    with pytest.raises(NotImplementedError) as e:
        call(source, instrument("000001.XSHE"))
    assert e.value.args == ()


def test_an_instrument_type_outside_the_map_is_a_key_error(source):
    from voxtrel.model.instrument import Instrument
    odd = Instrument({"order_book_id": "X", "type": "Option"})
    with pytest.raises(KeyError):
        source.get_bar(odd, D(2016, 4, 6), "1d")
    with pytest.raises(KeyError):
        source.history_bars(odd, 3, "1d", "close", D(2016, 4, 6), adjust_orig=D(2016, 4, 6))


def test_bad_arguments_of_history_bars(source, instrument):
    inst = instrument("000001.XSHE")
    with pytest.raises(TypeError, match="missing"):
        source.history_bars(inst, 3, "1d")
    with pytest.raises(TypeError, match="unexpected keyword"):
        source.history_bars(inst, 3, "1d", "close", D(2016, 4, 6), adjust="pre")
    with pytest.raises(TypeError, match="multiple values"):
        source.history_bars(inst, 3, "1d", "close", D(2016, 4, 6), True, fields="close")
    with pytest.raises(AttributeError):
        source.history_bars(inst, 3, "1d", "close", "2016-04-06")
    with pytest.raises(AttributeError):   # adjusting needs a reference date
        source.history_bars(inst, 3, "1d", "close", D(2016, 4, 6), adjust_orig="today")
    assert source.history_bars(inst, 3, "1d", "close", D(2016, 4, 6), adjust_type="none", adjust_orig="x") is not None


# ---------------------------------------------------------------------------------------
# Single bars and reference data

def test_get_bar_gives_the_stored_record(source, instrument):
    inst = instrument("000001.XSHE")
    record = source.get_bar(inst, D(2016, 4, 6, 14, 30), "1d")
    assert record["datetime"] == 20160406000000
    whole = source._all_day_bars_of(inst)
    assert record == whole[whole["datetime"] == 20160406000000][0]
    assert source.get_bar(inst, datetime.date(2016, 4, 4), "1d") is None   # a holiday
    assert source.get_bar(inst, D(2030, 1, 1), "1d") is None
    with pytest.raises(ValueError, match="read-only"):
        record["close"] = 1.0


def test_settlement_prices(source, instrument):
    future = instrument("IF1603")
    assert source.get_settle_price(future, D(2016, 3, 1)) == source.get_bar(future, D(2016, 3, 1), "1d")["settlement"]
    assert np.isnan(source.get_settle_price(future, D(2016, 3, 19)))
    with pytest.raises(ValueError):
        source.get_settle_price(instrument("000001.XSHE"), D(2016, 3, 1))


def test_the_data_range_is_that_of_the_main_index(source):
    assert source.available_data_range("1d") == (datetime.date(2015, 1, 5), datetime.date(2017, 12, 29))
    assert source.available_data_range("tick") == source.available_data_range("1d")


def test_margin_commission_and_fees(source, instrument):
    future = instrument("IF1603")
    margin = source.get_margin_info(future)
    assert list(margin) == ["margin_type", "long_margin_ratio", "short_margin_ratio"]
    assert margin["long_margin_ratio"] == margin["short_margin_ratio"] == future.margin_rate
    from voxtrel.const import MARGIN_TYPE
    from voxtrel.data.contract_sheet import CN_FUTURE_INFO
    from voxtrel.data.public_fund_commission import PUBLIC_FUND_COMMISSION
    assert margin["margin_type"] is MARGIN_TYPE.BY_MONEY
    assert source.get_commission_info(future) is CN_FUTURE_INFO["IF"]["speculation"]
    fund = instrument("000311")
    assert source.public_fund_commission(fund, True) == PUBLIC_FUND_COMMISSION[fund.fund_type]["Buy"]
    assert source.public_fund_commission(fund, 0) == PUBLIC_FUND_COMMISSION[fund.fund_type]["Sell"]
    with pytest.raises(AttributeError):
        source.get_margin_info(instrument("000001.XSHE"))
    from voxtrel.model.instrument import Instrument
    with pytest.raises(KeyError):
        source.get_commission_info(Instrument({"underlying_symbol": "ZZ"}))
    with pytest.raises(KeyError):
        source.public_fund_commission(Instrument({"fund_type": "Nonesuch"}), True)


def test_dividends_splits_and_factors_are_read_only(source):
    dividends = source.get_dividend("000001.XSHE")
    assert list(dividends["ex_dividend_date"]) == [20160615, 20170615]
    fund_dividends = source.get_dividend("000198", public_fund=True)
    assert len(fund_dividends) == 6 and source.get_dividend("000198") is None
    splits = source.get_split("000002.XSHE")
    assert list(splits["ex_date"]) == [20160317000000] and list(splits["split_factor"]) == [2.0]
    factors = source.get_ex_cum_factor("000002.XSHE")
    assert list(factors["ex_cum_factor"])[:1] == [1.0] and len(factors) == 4
    for rows in (dividends, fund_dividends, splits, factors):
        assert not rows.flags.writeable
    assert source.get_split("600999.XSHG") is None and source.get_ex_cum_factor("600999.XSHG") is None


def test_day_sets(source):
    assert source.is_suspended("000858.XSHE", [20160512, datetime.date(2016, 5, 13), D(2016, 5, 17)]) == [True, True, False]
    assert source.is_st_stock("000004.XSHE", [20150807, 20150806]) == [True, False]
    assert source.non_redeemable("110022", [20150928]) == [True]
    assert source.is_suspended("600999.XSHG", ["anything"]) == [False]


def test_the_trading_calendar_and_instruments(source):
    calendar = source.get_trading_calendar()
    assert len(calendar) == 741 and calendar[0].year == 2015
    assert source.get_all_instruments() is source.get_all_instruments()
    assert len(source.get_all_instruments()) == 62


def test_the_yield_curve_and_the_risk_free_rate(source, sample_bundle):
    curve = source.get_yield_curve(datetime.date(2016, 1, 4), datetime.date(2016, 1, 8), ["1Y"])
    assert list(curve.columns) == ["1Y"] and len(curve) == 5
    store = RateCurveTable(os.path.join(sample_bundle, "yield_curve.bcolz"))
    start, end = datetime.date(2016, 1, 4), datetime.date(2017, 1, 4)
    assert source.get_risk_free_rate(start, end) == store.get_risk_free_rate(start, end)


def test_a_rate_without_any_stored_yield_is_zero(source, sample_bundle):
    # the 50-year yield is NaN on the first 185 rows: nothing to walk back to
    start, end = datetime.date(2015, 3, 2), datetime.date(2065, 3, 2)
    store = RateCurveTable(os.path.join(sample_bundle, "yield_curve.bcolz"))
    assert np.isnan(store.get_risk_free_rate(start, end))
    rate = source.get_risk_free_rate(start, end)
    assert rate == 0.0 and isinstance(rate, float)
