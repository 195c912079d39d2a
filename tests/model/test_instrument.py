"""Instrument records: date conversion, text form, clock-dependent counts, code tables."""
import datetime as dt
import pickle
import types

import pytest

instrument = pytest.importorskip("voxtrel.model.instrument")
const = pytest.importorskip("voxtrel.const")
Instrument = instrument.Instrument

D = dt.datetime


@pytest.fixture
def clock(monkeypatch):
    """The run's clocks; the module reads them through Environment.get_instance() at each use."""
    env = types.SimpleNamespace(calendar_dt=D(2017, 6, 1, 9, 31), trading_dt=D(2017, 6, 1, 9, 31))

    class Environment(object):
        @classmethod
        def get_instance(cls):
            return env

    monkeypatch.setattr(instrument, "Environment", Environment)
    return env


def record(**fields):
    base = {"order_book_id": "000001.XSHE", "symbol": "平安银行", "type": "CS",
            "listed_date": "2017-06-01", "de_listed_date": "2017-06-10"}
    base.update(fields)
    return base


# ---------------------------------------------------------------------------
# construction and dates

@pytest.mark.parametrize("text, expected", [
    ("2016-05-03", D(2016, 5, 3)),
    ("2016-5-3", D(2016, 5, 3)),
    ("1991-04-03", D(1991, 4, 3)),
    ("2999-12-31", D(2999, 12, 31)),
])
def test_fix_date_parses_day_at_midnight(text, expected):
    got = Instrument._fix_date(text, None)
    assert got == expected and type(got) is dt.datetime and got.tzinfo is None


def test_fix_date_unknown_gives_the_default_itself():
    sentinel = object()
    assert Instrument._fix_date("0000-00-00", sentinel) is sentinel
    assert Instrument._fix_date(ds="0000-00-00", dflt=sentinel) is sentinel


@pytest.mark.parametrize("text, error, match", [
    ("2016-05", ValueError, r"not enough values to unpack \(expected 3, got 2\)"),
    ("20160503", ValueError, r"not enough values to unpack \(expected 3, got 1\)"),
    ("2016-05-03-01", ValueError, r"too many values to unpack \(expected 3\)"),
    ("2016-ab-03", ValueError, "invalid literal for int"),
    ("2016--03", ValueError, "invalid literal for int"),
    ("0000-01-01", ValueError, "year 0 is out of range"),
    ("2016-13-01", ValueError, "month must be in 1..12"),
    ("2016-02-30", ValueError, "day is out of range for month"),
    (D(2016, 5, 3), AttributeError, "split"),
    (20160503, AttributeError, "split"),
])
def test_fix_date_rejects(text, error, match):
    with pytest.raises(error, match=match):
        Instrument._fix_date(text, None)


def test_record_becomes_the_attribute_dictionary():
    d = record(maturity_date="2018-01-19", margin_rate=0.1)
    inst = Instrument(d)
    assert inst.__dict__ is d
    assert d["listed_date"] == D(2017, 6, 1)
    assert d["de_listed_date"] == D(2017, 6, 10)
    assert d["maturity_date"] == D(2018, 1, 19)
    assert inst.margin_rate == 0.1 and inst.symbol == "平安银行"
    d["symbol"] = "PAYH"
    inst.status = "Active"
    assert inst.symbol == "PAYH" and d["status"] == "Active"


@pytest.mark.parametrize("key, default", [
    ("listed_date", "DEFAULT_LISTED_DATE"),
    ("de_listed_date", "DEFAULT_DE_LISTED_DATE"),
    ("maturity_date", "DEFAULT_DE_LISTED_DATE"),
])
def test_unknown_dates_take_the_class_defaults(key, default):
    inst = Instrument(record(**{key: "0000-00-00"}))
    assert getattr(inst, key) is getattr(Instrument, default)


def test_default_dates():
    assert Instrument.DEFAULT_LISTED_DATE == D(1990, 1, 1)
    assert Instrument.DEFAULT_DE_LISTED_DATE == D(2999, 12, 31)


def test_keyword_argument_and_missing_keys():
    inst = Instrument(dic={"order_book_id": "X"})
    assert inst.__dict__ == {"order_book_id": "X"}
    for key in ("listed_date", "de_listed_date", "maturity_date", "type"):
        with pytest.raises(AttributeError):
            getattr(inst, key)


@pytest.mark.parametrize("not_a_dict", [[("a", 1)], None, types.SimpleNamespace(a=1)])
def test_record_must_be_a_dict(not_a_dict):
    with pytest.raises(TypeError, match="__dict__ must be set to a dictionary"):
        Instrument(not_a_dict)


def test_failing_date_keeps_earlier_conversions():
    d = record(de_listed_date="2017-06")
    with pytest.raises(ValueError):
        Instrument(d)
    assert d["listed_date"] == D(2017, 6, 1)
    assert d["de_listed_date"] == "2017-06"


def test_a_converted_record_cannot_be_built_again():
    d = record()
    Instrument(d)
    with pytest.raises(AttributeError):
        Instrument(d)


def test_instruments_compare_by_identity():
    a, b = Instrument(record()), Instrument(record())
    assert a != b and a == a
    assert len({a, b, a}) == 2


def test_pickles_with_its_record():
    inst = Instrument(record(type="Future", order_book_id="IF1706"))
    back = pickle.loads(pickle.dumps(inst))
    assert type(back) is Instrument and back.__dict__ == inst.__dict__


# ---------------------------------------------------------------------------
# text form

def test_text_form_follows_record_order():
    inst = Instrument({"order_book_id": "000001.XSHE", "listed_date": "1991-04-03"})
    assert repr(inst) == ("Instrument(order_book_id='000001.XSHE', "
                          "listed_date=datetime.datetime(1991, 4, 3, 0, 0))")
    assert str(inst) == repr(inst)
    assert repr(Instrument({"type": "CS", "round_lot": 100.0})) == "Instrument(type='CS', round_lot=100.0)"


def test_text_form_of_empty_record_and_subclass():
    assert repr(Instrument({})) == "Instrument()"

    class Stock(Instrument):
        pass

    assert repr(Stock({"a": 1})) == "Stock(a=1)"


class Pairs(object):
    """An attribute dictionary stand-in: items() gives what it was made with."""

    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


def shown_over(items):
    """The text form of an instrument whose __dict__ is a property giving Pairs(items)."""
    class Record(Instrument):
        @property
        def __dict__(self):
            return Pairs(items)

    return repr(Record.__new__(Record))


@pytest.mark.parametrize("items, text", [
    ([("a", 1), ("b", "x")], "Record(a=1, b='x')"),
    ([["a", 1], ["b", "x"]], "Record(a=1, b='x')"),
    ((pair for pair in [("a", 1)]), "Record(a=1)"),
    (["ab"], "Record(a='b')"),
    ([], "Record()"),
], ids=["tuples", "lists", "generator", "two-character text", "none"])
def test_text_form_over_any_pairs(items, text):
    assert shown_over(items) == text


@pytest.mark.parametrize("items, error, match", [
    ([("a",)], ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    ([["a"]], ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    ([("a", 1, 2)], ValueError, r"too many values to unpack \(expected 2\)"),
    ([("a", 1), 5], TypeError, "cannot unpack non-iterable int object"),
    ([None], TypeError, "cannot unpack non-iterable NoneType object"),
    (5, TypeError, "not iterable"),
], ids=["1-tuple", "1-list", "3-tuple", "int", "none", "items not iterable"])
def test_text_form_over_malformed_pairs_raises(items, error, match):
    with pytest.raises(error, match=match):
        shown_over(items)


def test_text_form_keeps_a_pair_that_its_key_changes():
    pair = []

    class Key(object):
        def __format__(self, spec):
            pair[:] = ["other", "changed"]
            return "key"

    pair[:] = [Key(), "value " * 3]
    assert shown_over([pair]) == "Record(key='value value value ')"


def test_date_parts_are_all_taken_before_any_is_converted():
    # a part's __int__ empties the list that split gave: the parts not converted yet live on
    parts = []

    class Part(object):
        def __init__(self, value):
            self.value = value

        def __int__(self):
            parts.clear()
            return self.value

    class Text(str):
        def split(self, sep):
            return parts

    parts[:] = [Part(2016), Part(5), Part(3)]
    assert Instrument._fix_date(Text("2016-05-03"), None) == D(2016, 5, 3)


# ---------------------------------------------------------------------------
# clock-dependent members

@pytest.mark.parametrize("now, expected", [
    (D(2017, 5, 31, 23, 59), False),
    (D(2017, 6, 1), True),
    (D(2017, 6, 5, 14, 0), True),
    (D(2017, 6, 10), True),
    (D(2017, 6, 10, 9, 31), False),
])
def test_listing_uses_the_calendar_clock(clock, now, expected):
    clock.calendar_dt = now
    clock.trading_dt = D(2000, 1, 1)  # must not matter
    assert Instrument(record()).listing is expected


def test_listing_without_de_listing_day(clock):
    clock.calendar_dt = D(2900, 1, 1)
    assert Instrument(record(de_listed_date="0000-00-00")).listing is True


@pytest.mark.parametrize("listed, de_listed, today, expected", [
    ("2017-06-01", "2017-06-10", D(2017, 6, 1, 9, 31), 0),
    ("2017-06-01", "2017-06-10", D(2017, 5, 31), -1),
    ("2017-06-01", "2017-06-10", D(2017, 6, 10, 15, 0), 9),
    ("2017-06-01", "2017-06-10", D(2017, 6, 11), -1),
    ("2017-06-01", "0000-00-00", D(2018, 6, 1), 365),
    ("0000-00-00", "0000-00-00", D(2017, 6, 1), -1),
    ("1990-01-01", "0000-00-00", D(2017, 6, 1), -1),
])
def test_days_from_listed(clock, listed, de_listed, today, expected):
    clock.trading_dt = today
    clock.calendar_dt = D(2000, 1, 1)  # must not matter
    got = Instrument(record(listed_date=listed, de_listed_date=de_listed)).days_from_listed()
    assert got == expected and type(got) is int


@pytest.mark.parametrize("fields, today, expected", [
    ({"type": "CS"}, D(2017, 6, 1), -1),
    ({"type": "Future", "order_book_id": "IF88"}, D(2017, 6, 1), -1),
    ({"type": "Future", "order_book_id": "IF99"}, D(2017, 6, 1), -1),
    ({"type": "Future", "order_book_id": "IF1706", "maturity_date": "2017-06-16"}, D(2017, 6, 16, 15, 0), 0),
    ({"type": "Future", "order_book_id": "IF1706", "maturity_date": "2017-06-16"}, D(2017, 6, 1), 15),
    ({"type": "Future", "order_book_id": "IF1706", "maturity_date": "2017-06-16"}, D(2017, 6, 17), -1),
    ({"type": "Future", "order_book_id": "8", "maturity_date": "2017-06-16"}, D(2017, 6, 1), 15),
    ({"type": "Future", "order_book_id": "IF1706", "maturity_date": "0000-00-00"}, D(2999, 12, 30), 1),
])
def test_days_to_expire(clock, fields, today, expected):
    clock.trading_dt = today
    assert Instrument(record(**fields)).days_to_expire() == expected


def test_days_to_expire_needs_the_record_keys(clock):
    # a non-futures type reads neither the id nor the maturity
    assert Instrument({"type": "ETF"}).days_to_expire() == -1
    with pytest.raises(AttributeError):
        Instrument({"type": "Future", "order_book_id": "IF1706"}).days_to_expire()
    with pytest.raises(AttributeError):
        Instrument({"order_book_id": "IF1706"}).days_to_expire()


def test_clock_members_read_the_environment_each_time(clock):
    inst = Instrument(record())
    clock.trading_dt = D(2017, 6, 2)
    assert inst.days_from_listed() == 1
    clock.trading_dt = D(2017, 6, 4)
    assert inst.days_from_listed() == 3


@pytest.mark.parametrize("text, member", [("CS", "CS"), ("Future", "FUTURE"), ("PublicFund", "PUBLIC_FUND"),
                                          ("INDX", "INDX"), ("FenjiA", "FENJI_A")])
def test_enum_type(text, member):
    assert Instrument({"type": text}).enum_type is getattr(const.INSTRUMENT_TYPE, member)


def test_enum_type_looks_the_converter_up_at_each_read(monkeypatch):
    inst = Instrument({"type": "CS"})
    monkeypatch.setattr(instrument, "instrument_type_str2enum", lambda text: ("converted", text))
    assert inst.enum_type == ("converted", "CS")


def test_enum_type_of_unknown_type_fails():
    with pytest.raises(ValueError):
        Instrument({"type": "NoSuchType"}).enum_type


@pytest.mark.parametrize("name", ["listing", "enum_type"])
def test_properties_are_read_only(name):
    inst = Instrument(record())
    with pytest.raises(AttributeError):
        setattr(inst, name, 1)


def test_record_keys_are_plain_attributes():
    inst = Instrument(record())
    inst.listed_date = D(2000, 1, 1)
    assert inst.__dict__["listed_date"] == D(2000, 1, 1)


def test_members_in_declaration_order():
    names = [k for k in vars(Instrument) if not k.startswith("__") or k in ("__init__", "__repr__")]
    assert names == ["DEFAULT_LISTED_DATE", "DEFAULT_DE_LISTED_DATE", "_fix_date", "__init__", "__repr__",
                     "listing", "days_from_listed", "enum_type", "days_to_expire"]
    assert isinstance(vars(Instrument)["_fix_date"], staticmethod)
    assert Instrument.__module__ == "voxtrel.model.instrument"


# ---------------------------------------------------------------------------
# sector and industry tables

def table(cls):
    return [(k, v) for k, v in vars(cls).items() if not k.startswith("_")]


def test_sector_table():
    items = table(instrument.SectorCode)
    assert len(items) == 10
    assert items[0][0] == "Energy" and items[-1][0] == "Industrials"
    assert all(name == item.name for name, item in items)
    energy = instrument.SectorCode.Energy
    assert (energy.name, energy.en, energy.cn) == ("Energy", "energy", "能源")
    assert repr(energy) == "Energy: energy, 能源" and str(energy) == repr(energy)
    assert instrument.SectorCode.Energy is energy


def test_industry_table():
    items = table(instrument.IndustryCode)
    assert [k for k, _ in items] == sorted(k for k, _ in items)
    assert len(items) == 90
    numbers = [int(code[1:]) for code, _ in items]
    assert numbers == list(range(1, 91))
    assert all(code == item.code for code, item in items)
    ic = instrument.IndustryCode
    assert (ic.A01.code, ic.A01.name) == ("A01", "农业")
    assert ic.S90.name == "综合"
    assert repr(ic.C27) == "C27:医药制造业"


@pytest.mark.parametrize("letter, first, last", [
    ("A", 1, 5), ("B", 6, 12), ("C", 13, 43), ("D", 44, 46), ("E", 47, 50), ("F", 51, 52), ("G", 53, 60),
    ("H", 61, 62), ("I", 63, 65), ("J", 66, 69), ("K", 70, 70), ("L", 71, 72), ("M", 73, 75), ("N", 76, 78),
    ("O", 79, 81), ("P", 82, 82), ("Q", 83, 84), ("R", 85, 89), ("S", 90, 90),
])
def test_industry_sections(letter, first, last):
    numbers = [int(code[1:]) for code, _ in table(instrument.IndustryCode) if code[0] == letter]
    assert numbers == list(range(first, last + 1))


def test_items_compare_by_identity_and_are_read_only():
    a = instrument.SectorCodeItem("能源", "energy", "Energy")
    b = instrument.SectorCodeItem(cn="能源", en="energy", name="Energy")
    assert a != b
    assert instrument.IndustryCodeItem("A01", "农业") != instrument.IndustryCode.A01
    energy = instrument.SectorCode.Energy
    with pytest.raises(AttributeError):
        energy.name = "Oil"
    assert energy.name == "Energy"
    assert vars(energy) == {"_SectorCodeItem__cn": "能源", "_SectorCodeItem__en": "energy",
                            "_SectorCodeItem__name": "Energy"}
    assert vars(instrument.IndustryCode.C27) == {"_IndustryCodeItem__code": "C27",
                                                 "_IndustryCodeItem__name": "医药制造业"}


def test_text_forms_read_the_private_fields():
    item = instrument.IndustryCodeItem(code="Z1", name="x")
    item._IndustryCodeItem__name = "y"
    assert repr(item) == "Z1:y"


@pytest.mark.parametrize("cls, name", [("SectorCode", "Oil"), ("IndustryCode", "Z99")])
def test_unknown_table_names(cls, name):
    with pytest.raises(AttributeError):
        getattr(getattr(instrument, cls), name)


@pytest.mark.parametrize("args", [(), ("a", "b"), ("a", "b", "c", "d")])
def test_sector_item_arguments(args):
    with pytest.raises(TypeError):
        instrument.SectorCodeItem(*args)


def test_module_order():
    names = [k for k in vars(instrument) if k in ("Instrument", "SectorCodeItem", "SectorCode",
                                                  "IndustryCodeItem", "IndustryCode")]
    assert names == ["Instrument", "SectorCodeItem", "SectorCode", "IndustryCodeItem", "IndustryCode"]


def test_entry_points_do_not_leak(leakcheck, clock):
    def build():
        return Instrument(record(maturity_date="2018-01-19"))

    inst = build()
    fut = Instrument(record(type="Future", order_book_id="IF1706", maturity_date="2017-06-16"))
    leakcheck(build)
    leakcheck(repr, inst)
    for bad in ("2016-05", "2016-05-03-01", "2016-ab-03", "0000-01-01", 5):
        leakcheck(Instrument._fix_date, bad, None)
    leakcheck(Instrument, [])
    leakcheck(lambda: inst.listing)
    leakcheck(inst.days_from_listed)
    leakcheck(fut.days_to_expire)
    leakcheck(repr, instrument.SectorCode.Energy)
    leakcheck(repr, instrument.IndustryCode.C27)
