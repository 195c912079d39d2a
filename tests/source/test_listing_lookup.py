"""The instrument lookup: by id and symbol, the fixed index symbols, the queries by type and date,
sector, industry and futures underlying."""
import datetime

import pytest

from voxtrel.data.listing_lookup import ListingLookup
from voxtrel.model.instrument import Instrument

D = datetime.datetime


def inst(order_book_id, symbol=None, type="CS", listed="2010-01-04", de_listed="0000-00-00", **extra):
    return Instrument(dict(order_book_id=order_book_id, symbol=symbol or order_book_id, type=type,
                           listed_date=listed, de_listed_date=de_listed, **extra))


def ids(instruments):
    return [i.order_book_id for i in instruments]


def test_a_repeated_id_resolves_to_the_later_record_at_the_first_place():
    first, other, later = inst("A", "a1"), inst("B", "b"), inst("A", "a2")
    lookup = ListingLookup([first, other, later])
    assert lookup.instruments("A") is later
    assert lookup.all_instruments(None) == [later, other]
    assert list(lookup._instruments) == ["A", "B"]


def test_symbols_and_the_fixed_index_symbols():
    records = [
        inst("000300.XSHG", "沪深300", "INDX"), inst("X1", "沪深300"),     # a later one shares the symbol
        inst("000905.XSHG", "中证500", "INDX"),
        inst("SSE180.INDX", "上证180", "INDX"), inst("000010.XSHG", "上证180指数", "INDX"),
        inst("IDX.INDX", "某指数", "INDX"),
        inst("S1", "same"), inst("S2", "same"),
    ]
    lookup = ListingLookup(records)
    assert lookup.instruments("沪深300").order_book_id == "000300.XSHG"
    assert lookup.instruments("中证500").order_book_id == "000905.XSHG"
    assert lookup.instruments("上证180").order_book_id == "000010.XSHG"
    assert lookup.instruments("某指数") is None       # an INDX id is found by its id alone
    assert lookup.instruments("IDX.INDX") is records[5]
    assert lookup.instruments("same") is records[7]  # the later one
    assert lookup.instruments("nonesuch") is None


@pytest.mark.parametrize("present, expected", [
    ([], {}),
    (["000300.XSHG"], {"s300": "000300.XSHG"}),
    (["000300.XSHG", "000905.XSHG"], {"s300": "000300.XSHG", "s905": "000905.XSHG"}),
    (["000300.XSHG", "SSE180.INDX"], {"s300": "000300.XSHG"}),   # 000905 missing ends the fixed entries
    (["000300.XSHG", "000905.XSHG", "SSE180.INDX"], {"s300": "000300.XSHG", "s905": "000905.XSHG",
                                                     "s180": "000010.XSHG"}),
])
def test_the_first_missing_fixed_id_ends_the_fixed_entries(present, expected):
    symbols = {"000300.XSHG": "s300", "000905.XSHG": "s905", "SSE180.INDX": "s180"}
    # plain stocks carrying the symbols first, so that only a fixed entry maps a symbol to an index
    records = [inst("P" + s, s) for s in symbols.values()] + [inst(i, symbols[i], "INDX") for i in present]
    lookup = ListingLookup(records)
    fixed = {s: v for s, v in lookup._sym_id_map.items() if not v.startswith("P")}
    assert fixed == expected


def test_instruments_of_a_sequence_keeps_order_and_repeats_and_drops_unknown():
    a, b = inst("A", "alpha"), inst("B", "beta")
    lookup = ListingLookup([a, b])
    assert lookup.instruments(["A", "nonesuch", "beta", "A"]) == [a, b, a]
    assert lookup.instruments([]) == []
    assert lookup.instruments(("beta",)) == [b]
    with pytest.raises(TypeError):
        lookup.instruments([["A"]])   # not a key
    with pytest.raises(TypeError):
        lookup.instruments(5)


def test_all_instruments_by_type_and_listing_day():
    records = [inst("A", listed="2016-01-04", de_listed="2016-03-01"), inst("F", type="Future", listed="2016-01-04"),
               inst("B", listed="2016-02-01")]
    lookup = ListingLookup(records)
    assert ids(lookup.all_instruments(None)) == ["A", "F", "B"]
    assert ids(lookup.all_instruments(["CS"])) == ["A", "B"]
    assert ids(lookup.all_instruments({"Future"}, D(2016, 1, 4, 23, 59))) == ["F"]
    assert ids(lookup.all_instruments(None, D(2016, 3, 1, 15))) == ["A", "F", "B"]   # de-listing day included
    assert ids(lookup.all_instruments(None, D(2016, 3, 2))) == ["F", "B"]
    assert ids(lookup.all_instruments(None, D(2016, 1, 3))) == []
    assert ids(lookup.all_instruments(None, D(2999, 12, 31))) == ["F", "B"]          # default far de-listing date
    with pytest.raises(TypeError):
        lookup.all_instruments()
    with pytest.raises(AttributeError):
        lookup.all_instruments(None, "2016-01-04")


def test_sector_and_industry_list_stocks_only():
    records = [inst("A", sector_code="Financials", industry_code="J66"),
               inst("I", type="INDX", sector_code="Financials", industry_code="J66"),
               inst("E", type="ETF"),   # no codes at all: never read
               inst("B", sector_code="Energy", industry_code="B06"),
               inst("C", sector_code="Financials", industry_code="J67")]
    lookup = ListingLookup(records)
    assert lookup.sector("Financials") == ["A", "C"]
    assert lookup.industry("J66") == ["A"]
    assert lookup.sector("nonesuch") == []


def test_future_contracts_of_an_underlying_on_a_day():
    records = [inst("IF1606", type="Future", underlying_symbol="IF", listed="2015-10-19", de_listed="2016-06-17"),
               inst("IF1603", type="Future", underlying_symbol="IF", listed="2015-07-20", de_listed="2016-03-18"),
               inst("IF88", type="Future", underlying_symbol="IF"), inst("IF99", type="Future", underlying_symbol="IF"),
               inst("RB1605", type="Future", underlying_symbol="RB"), inst("IFX", "IF")]
    lookup = ListingLookup(records)
    assert lookup.get_future_contracts("IF", D(2016, 3, 1, 10)) == ["IF1603", "IF1606"]
    assert lookup.get_future_contracts("IF", D(2016, 3, 18, 15)) == ["IF1603", "IF1606"]   # de-listing day
    assert lookup.get_future_contracts("IF", D(2015, 10, 19)) == ["IF1603", "IF1606"]      # listing day
    assert lookup.get_future_contracts("IF", D(2016, 3, 19)) == ["IF1606"]
    assert lookup.get_future_contracts("CU", D(2016, 3, 1)) == []
    with pytest.raises(TypeError):
        lookup.get_future_contracts("IF")


def test_future_contracts_on_the_listing_day_with_a_fraction_of_a_second():
    # the day is cut to midnight, microseconds too: the contract listed that day is current
    records = [inst("IF1606", type="Future", underlying_symbol="IF", listed="2015-10-19", de_listed="2016-06-17")]
    lookup = ListingLookup(records)
    assert lookup.get_future_contracts("IF", D(2015, 10, 19, 9, 30, 0, 500000)) == ["IF1606"]


def test_the_sample_instruments_through_the_facade(gateway):
    assert gateway.instruments("000001.XSHE").symbol == gateway.instruments(gateway.instruments("000001.XSHE").symbol).symbol
    assert gateway.instruments("上证180").order_book_id == "000010.XSHG"
    assert "600999.XSHG" in ids(gateway.all_instruments(["CS"]))
    assert "600999.XSHG" not in ids(gateway.all_instruments(["CS"], D(2017, 12, 29)))
    assert gateway.get_future_contracts("IF", D(2016, 2, 22)) == sorted(gateway.get_future_contracts("IF", D(2016, 2, 22)))
    assert "IF1701" in gateway.get_future_contracts("IF", D(2016, 2, 22))
