"""Enumerations and constants of voxtrel.const."""
import copy
import enum
import pickle
import re

import pytest

from voxtrel import const
from voxtrel.const import (
    BAR_STATUS,
    COMMISSION_TYPE,
    CURRENCY,
    DAYS_CNT,
    DEFAULT_ACCOUNT_TYPE,
    EXC_TYPE,
    EXECUTION_PHASE,
    EXIT_CODE,
    HEDGE_TYPE,
    INSTRUMENT_TYPE,
    MARGIN_TYPE,
    MATCHING_TYPE,
    NIGHT_TRADING_NS,
    ORDER_STATUS,
    ORDER_TYPE,
    PERSIST_MODE,
    POSITION_EFFECT,
    RUN_TYPE,
    SIDE,
    UNDERLYING_SYMBOL_PATTERN,
    CustomEnum,
)


def named(*names):
    return [(n, n) for n in names]


# Every enumeration with all its (name, value) pairs in definition order.
ENUMERATIONS = {
    EXECUTION_PHASE: [
        ("GLOBAL", "[全局]"),
        ("ON_INIT", "[程序初始化]"),
        ("BEFORE_TRADING", "[日内交易前]"),
        ("OPEN_AUCTION", "[集合竞价]"),
        ("ON_BAR", "[盘中 handle_bar 函数]"),
        ("ON_TICK", "[盘中 handle_tick 函数]"),
        ("AFTER_TRADING", "[日内交易后]"),
        ("FINALIZED", "[程序结束]"),
        ("SCHEDULED", "[scheduler函数内]"),
    ],
    RUN_TYPE: named("BACKTEST", "PAPER_TRADING", "LIVE_TRADING"),
    DEFAULT_ACCOUNT_TYPE: [("TOTAL", 0), ("BENCHMARK", 1), ("STOCK", 2), ("FUTURE", 3), ("OPTION", 4)],
    BAR_STATUS: named("LIMIT_UP", "LIMIT_DOWN", "NORMAL", "ERROR"),
    MATCHING_TYPE: named("CURRENT_BAR_CLOSE", "NEXT_BAR_OPEN", "NEXT_TICK_LAST", "NEXT_TICK_BEST_OWN",
                         "NEXT_TICK_BEST_COUNTERPARTY"),
    ORDER_TYPE: named("MARKET", "LIMIT"),
    ORDER_STATUS: named("PENDING_NEW", "ACTIVE", "FILLED", "REJECTED", "PENDING_CANCEL", "CANCELLED"),
    SIDE: named("BUY", "SELL"),
    POSITION_EFFECT: named("OPEN", "CLOSE", "CLOSE_TODAY"),
    EXC_TYPE: named("USER_EXC", "SYSTEM_EXC", "NOTSET"),
    INSTRUMENT_TYPE: named("CS", "FUTURE", "OPTION", "ETF", "LOF", "INDX", "FENJI_MU", "FENJI_A", "FENJI_B")
    + [("PUBLIC_FUND", "PublicFund")],
    PERSIST_MODE: named("ON_CRASH", "REAL_TIME", "ON_NORMAL_EXIT"),
    MARGIN_TYPE: named("BY_MONEY", "BY_VOLUME"),
    COMMISSION_TYPE: named("BY_MONEY", "BY_VOLUME"),
    EXIT_CODE: named("EXIT_SUCCESS", "EXIT_USER_ERROR", "EXIT_INTERNAL_ERROR"),
    HEDGE_TYPE: [("HEDGE", "hedge"), ("SPECULATION", "speculation"), ("ARBITRAGE", "arbitrage")],
    CURRENCY: named("CNY", "USD", "EUR", "HKD", "GBP", "JPY") + [("KRW", "KWR")]
    + named("CAD", "AUD", "CHF", "SGD", "MYR", "IDR", "NZD", "VND", "THB", "PHP"),
}

ENUM_IDS = [cls.__name__ for cls in ENUMERATIONS]
ALL_MEMBERS = [member for cls in ENUMERATIONS for member in cls]

DEFINITION_ORDER = [
    "CustomEnum", "EXECUTION_PHASE", "RUN_TYPE", "DEFAULT_ACCOUNT_TYPE", "BAR_STATUS", "MATCHING_TYPE",
    "ORDER_TYPE", "ORDER_STATUS", "SIDE", "POSITION_EFFECT", "EXC_TYPE", "INSTRUMENT_TYPE", "PERSIST_MODE",
    "MARGIN_TYPE", "COMMISSION_TYPE", "EXIT_CODE", "HEDGE_TYPE", "DAYS_CNT", "CURRENCY",
    "UNDERLYING_SYMBOL_PATTERN", "NIGHT_TRADING_NS",
]


# ---------------------------------------------------------------------------
# the module

def test_module_defines_its_names_in_order_beside_enum():
    public = [name for name in vars(const) if not name.startswith("__")]
    assert public == ["Enum"] + DEFINITION_ORDER
    assert const.Enum is enum.Enum


def test_custom_enum_is_a_memberless_enum():
    assert CustomEnum.__bases__ == (enum.Enum,)
    assert list(CustomEnum) == []
    assert CustomEnum.__module__ == "voxtrel.const"


# ---------------------------------------------------------------------------
# the enumerations

@pytest.mark.parametrize("cls", ENUMERATIONS, ids=ENUM_IDS)
def test_members_names_and_values_in_order(cls):
    assert [(m.name, m.value) for m in cls] == ENUMERATIONS[cls]
    assert list(cls.__members__) == [name for name, _ in ENUMERATIONS[cls]]
    # no aliases: every name is its own member
    assert len(cls.__members__) == len(list(cls))


@pytest.mark.parametrize("cls", ENUMERATIONS, ids=ENUM_IDS)
def test_derives_from_custom_enum_under_its_own_name(cls):
    assert cls.__bases__ == (CustomEnum,)
    assert cls.__module__ == "voxtrel.const"
    assert cls.__qualname__ == cls.__name__
    assert getattr(const, cls.__name__) is cls


@pytest.mark.parametrize("cls", ENUMERATIONS, ids=ENUM_IDS)
def test_every_way_of_reaching_a_member_gives_the_singleton(cls):
    for name, value in ENUMERATIONS[cls]:
        member = getattr(cls, name)
        assert cls[name] is member
        assert cls.__members__[name] is member
        assert cls(value) is member


@pytest.mark.parametrize("member", ALL_MEMBERS, ids=repr)
def test_repr_str_and_format_are_class_dot_name(member):
    expected = "{}.{}".format(type(member).__name__, member.name)
    assert repr(member) == expected
    assert str(member) == expected
    assert format(member, "") == expected
    assert "{}".format(member) == expected
    assert repr([member]) == "[{}]".format(expected)


@pytest.mark.parametrize("member", ALL_MEMBERS, ids=repr)
def test_members_survive_pickle_and_copy_as_themselves(member):
    assert pickle.loads(pickle.dumps(member)) is member
    assert copy.deepcopy(member) is member


def test_repr_reads_the_class_name_when_called():
    class LOCAL(CustomEnum):
        ONE = 1

    assert repr(LOCAL.ONE) == "LOCAL.ONE"
    LOCAL.__name__ = "RENAMED"
    assert repr(LOCAL.ONE) == "RENAMED.ONE"


def test_repr_of_a_subclass_member_uses_the_subclass_name():
    class PLUGIN_KIND(CustomEnum):
        FIRST = "first"

    assert repr(PLUGIN_KIND.FIRST) == "PLUGIN_KIND.FIRST"
    assert PLUGIN_KIND("first") is PLUGIN_KIND.FIRST


def test_members_are_hashable_keys():
    table = {member: i for i, member in enumerate(ALL_MEMBERS)}
    assert len(table) == len(ALL_MEMBERS)
    assert len(set(ALL_MEMBERS)) == len(ALL_MEMBERS)
    assert table[SIDE.SELL] == ALL_MEMBERS.index(SIDE.SELL)


@pytest.mark.parametrize("a, b", [
    (DEFAULT_ACCOUNT_TYPE.FUTURE, INSTRUMENT_TYPE.FUTURE),
    (MARGIN_TYPE.BY_MONEY, COMMISSION_TYPE.BY_MONEY),
    (MARGIN_TYPE.BY_VOLUME, COMMISSION_TYPE.BY_VOLUME),
    (ORDER_STATUS.FILLED, "FILLED"),
    (DEFAULT_ACCOUNT_TYPE.STOCK, 2),
    (SIDE.BUY, SIDE.SELL),
])
def test_a_member_equals_only_itself(a, b):
    assert a != b
    assert not a == b


def test_same_named_or_valued_members_of_two_enumerations_stay_distinct_keys():
    assert MARGIN_TYPE.BY_MONEY.value == COMMISSION_TYPE.BY_MONEY.value
    keys = {MARGIN_TYPE.BY_MONEY: 1, COMMISSION_TYPE.BY_MONEY: 2,
            DEFAULT_ACCOUNT_TYPE.FUTURE: 3, INSTRUMENT_TYPE.FUTURE: 4}
    assert len(keys) == 4
    assert keys[COMMISSION_TYPE.BY_MONEY] == 2


@pytest.mark.parametrize("cls, value, member", [
    (CURRENCY, "KWR", CURRENCY.KRW),
    (HEDGE_TYPE, "hedge", HEDGE_TYPE.HEDGE),
    (DEFAULT_ACCOUNT_TYPE, 2, DEFAULT_ACCOUNT_TYPE.STOCK),
    (INSTRUMENT_TYPE, "PublicFund", INSTRUMENT_TYPE.PUBLIC_FUND),
    (EXIT_CODE, "EXIT_SUCCESS", EXIT_CODE.EXIT_SUCCESS),
])
def test_call_with_the_written_value(cls, value, member):
    assert cls(value) is member


@pytest.mark.parametrize("cls, value", [
    (CURRENCY, "KRW"),
    (INSTRUMENT_TYPE, "PUBLIC_FUND"),
    (HEDGE_TYPE, "HEDGE"),
    (EXIT_CODE, 0),
    (DEFAULT_ACCOUNT_TYPE, "STOCK"),
    (DEFAULT_ACCOUNT_TYPE, 5),
    (SIDE, SIDE.BUY.name.lower()),
])
def test_call_with_an_unknown_value_raises_value_error(cls, value):
    with pytest.raises(ValueError):
        cls(value)


@pytest.mark.parametrize("lookup, error", [
    (lambda: SIDE.HOLD, AttributeError),
    (lambda: SIDE["HOLD"], KeyError),
    (lambda: CURRENCY["KWR"], KeyError),
])
def test_lookup_of_an_unknown_name_raises_the_standard_error(lookup, error):
    with pytest.raises(error):
        lookup()


def test_name_lookup_of_krw_succeeds():
    assert CURRENCY["KRW"] is CURRENCY.KRW
    assert CURRENCY.KRW.name == "KRW"
    assert CURRENCY.KRW.value == "KWR"


def test_account_type_values_are_plain_ints():
    assert DEFAULT_ACCOUNT_TYPE.STOCK.name == "STOCK"
    assert all(type(m.value) is int for m in DEFAULT_ACCOUNT_TYPE)


@pytest.mark.parametrize("cls, count", [
    (EXECUTION_PHASE, 9), (CURRENCY, 17), (INSTRUMENT_TYPE, 10), (MATCHING_TYPE, 5), (ORDER_STATUS, 6),
])
def test_member_counts(cls, count):
    assert len(cls) == count


@pytest.mark.parametrize("change", [
    lambda: setattr(SIDE, "BUY", "x"),
    lambda: delattr(SIDE, "BUY"),
    lambda: setattr(SIDE.BUY, "name", "x"),
    lambda: setattr(SIDE.BUY, "value", "x"),
], ids=["reassign", "delete", "rename", "revalue"])
def test_members_cannot_be_changed(change):
    buy = SIDE.BUY
    with pytest.raises(AttributeError):
        change()
    assert SIDE.BUY is buy
    assert (buy.name, buy.value) == ("BUY", "BUY")


def test_execution_phase_labels_use_ascii_brackets_and_spaces():
    for phase in EXECUTION_PHASE:
        assert phase.value[0] == "[" and phase.value[-1] == "]"
    assert EXECUTION_PHASE.ON_BAR.value.count(" ") == 2
    assert EXECUTION_PHASE.ON_TICK.value.count(" ") == 2
    assert " " not in EXECUTION_PHASE.SCHEDULED.value


# ---------------------------------------------------------------------------
# plain constants

def test_days_cnt_is_a_plain_class_of_ints():
    assert DAYS_CNT.__bases__ == (object,)
    assert not isinstance(DAYS_CNT, enum.EnumMeta)
    assert type(DAYS_CNT.DAYS_A_YEAR) is int and DAYS_CNT.DAYS_A_YEAR == 365
    assert type(DAYS_CNT.TRADING_DAYS_A_YEAR) is int and DAYS_CNT.TRADING_DAYS_A_YEAR == 252


@pytest.mark.parametrize("code, symbol", [("IF1712", "IF"), ("rb1801", "rb"), ("SC88", "SC")])
def test_underlying_symbol_pattern(code, symbol):
    assert isinstance(UNDERLYING_SYMBOL_PATTERN, str)
    assert UNDERLYING_SYMBOL_PATTERN == r"([a-zA-Z]+)\d+"
    assert re.match(UNDERLYING_SYMBOL_PATTERN, code).group(1) == symbol


@pytest.mark.parametrize("code", ["1712", "IF", ""])
def test_underlying_symbol_pattern_needs_letters_then_digits(code):
    assert re.match(UNDERLYING_SYMBOL_PATTERN, code) is None


def test_night_trading_list():
    assert type(NIGHT_TRADING_NS) is list
    assert NIGHT_TRADING_NS == [
        "CU", "AL", "ZN", "PB", "SN", "NI", "RB", "HC", "BU", "RU", "AU", "AG", "Y", "M", "A",
        "B", "P", "J", "JM", "I", "CF", "SR", "OI", "MA", "ZC", "FG", "RM", "CY", "TA",
    ]
    assert "CY" in NIGHT_TRADING_NS and "SC" not in NIGHT_TRADING_NS
    assert all(s.isupper() for s in NIGHT_TRADING_NS)


def test_repr_does_not_leak(leakcheck):
    leakcheck(repr, SIDE.BUY)
    leakcheck(EXECUTION_PHASE, "[全局]")
    leakcheck(SIDE, "HOLD")
