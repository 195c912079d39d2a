"""The futures tables: margin and commission records by underlying and trading kind, and the
trading periods by underlying, checked against the published terms."""
import datetime

import pytest

from voxtrel.const import COMMISSION_TYPE, HEDGE_TYPE, MARGIN_TYPE
from voxtrel.data import contract_sheet
from voxtrel.data.contract_sheet import CN_FUTURE_INFO
from voxtrel.utils import fallback_contract_sheet as sessions
from voxtrel.utils.time_codec import TimeRange

# symbol, commission type, margin ratio, open and close commission, close-today commission
SPECULATION = """
SM V 0.05 3.0 0.0 | SR V 0.05 3.0 0.0 | JD M 0.08 0.00015 0.00015 | T V 0.02 3.0 0.0 | P V 0.05 2.5 0.0
BB M 0.2 0.0001 5e-05 | RM V 0.05 1.5 0.0 | RS V 0.05 2.0 2.0 | J M 0.05 6e-05 3e-05 | RI V 0.05 2.5 2.5
ER V 0.05 2.5 2.5 | L V 0.05 2.0 0.0 | PP M 0.05 5e-05 2.5e-05 | SN V 0.05 3.0 0.0 | I M 0.05 6e-05 3e-05
TA V 0.05 3.0 3.0 | AL V 0.05 3.0 0.0 | ZC V 0.05 4.0 0.0 | TC V 0.05 4.0 0.0 | LR V 0.05 3.0 0.0
RU M 0.08 4.5e-05 4.5e-05 | M V 0.05 1.5 0.0 | TF V 0.012 3.0 3.0 | MA V 0.07 1.4 0.0 | ME V 0.07 1.4 0.0
WR M 0.2 4e-05 4e-05 | RB M 0.06 4.5e-05 0.0 | C V 0.05 1.2 0.0 | JR V 0.05 3.0 3.0 | SF V 0.05 3.0 0.0
OI V 0.05 2.5 0.0 | RO V 0.05 2.5 0.0 | CF V 0.05 4.3 0.0 | BU M 0.07 3e-05 0.0 | JM M 0.05 6e-05 3e-05
IH M 0.4 2.3e-05 0.0023 | FG V 0.05 3.0 0.0 | PM V 0.05 5.0 5.0 | FB M 0.2 0.0001 5e-05 | CS V 0.05 1.5 0.0
B V 0.05 2.0 2.0 | IC M 0.4 2.3e-05 0.0023 | WH V 0.05 2.5 0.0 | WS V 0.05 2.5 0.0 | FU M 0.2 2e-05 2e-05
AU V 0.06 10.0 0.0 | CU M 0.08 2.5e-05 0.0 | V V 0.05 2.0 0.0 | Y V 0.05 2.5 0.0 | AG M 0.08 5e-05 0.0
PB M 0.05 4e-05 0.0 | IF M 0.4 2.3e-05 0.0023 | A V 0.05 2.0 0.0 | NI V 0.07 6.0 0.0 | HC M 0.06 4e-05 0.0
ZN V 0.06 3.0 0.0 | SC V 0.07 20.0 0.0
"""

KEYS = ["short_margin_ratio", "close_commission_today_ratio", "commission_type", "close_commission_ratio",
        "margin_type", "long_margin_ratio", "open_commission_ratio"]
INDEX_FUTURES = ("IF", "IH", "IC")


def expected_record(commission_type, margin, commission, close_today, margin_type=MARGIN_TYPE.BY_MONEY):
    return {"short_margin_ratio": margin, "close_commission_today_ratio": close_today,
            "commission_type": commission_type, "close_commission_ratio": commission, "margin_type": margin_type,
            "long_margin_ratio": margin, "open_commission_ratio": commission}


def speculation_rows():
    rows = []
    for item in SPECULATION.replace("\n", " | ").split("|"):
        if item.strip():
            symbol, kind, margin, commission, close_today = item.split()
            commission_type = COMMISSION_TYPE.BY_MONEY if kind == "M" else COMMISSION_TYPE.BY_VOLUME
            rows.append((symbol, commission_type, float(margin), float(commission), float(close_today)))
    return rows


ROWS = speculation_rows()
INDEX_HEDGE = expected_record(COMMISSION_TYPE.BY_MONEY, 0.2, 2.5e-05, 0.000115)


def test_module_namespace():
    assert contract_sheet.COMMISSION_TYPE is COMMISSION_TYPE and contract_sheet.MARGIN_TYPE is MARGIN_TYPE
    assert [n for n in vars(contract_sheet) if not n.startswith("__")] == ["COMMISSION_TYPE", "MARGIN_TYPE",
                                                                            "CN_FUTURE_INFO"]


def test_symbols_kinds_and_keys_in_order():
    assert len(ROWS) == 57 and list(CN_FUTURE_INFO) == [r[0] for r in ROWS]
    assert list(CN_FUTURE_INFO)[0] == "SM" and list(CN_FUTURE_INFO)[-1] == "SC"
    for kinds in CN_FUTURE_INFO.values():
        assert list(kinds) == ["hedge", "speculation", "arbitrage"]
        assert [h.value for h in HEDGE_TYPE] == list(kinds)
        for record in kinds.values():
            assert list(record) == KEYS


@pytest.mark.parametrize("symbol, commission_type, margin, commission, close_today", ROWS, ids=[r[0] for r in ROWS])
def test_records_of_each_symbol(symbol, commission_type, margin, commission, close_today):
    kinds = CN_FUTURE_INFO[symbol]
    speculation = expected_record(commission_type, margin, commission, close_today)
    assert kinds["speculation"] == speculation
    if symbol in INDEX_FUTURES:
        assert kinds["hedge"] == INDEX_HEDGE and kinds["arbitrage"] == INDEX_HEDGE
    else:
        assert kinds["hedge"] == speculation
        if symbol in ("T", "TF", "SC"):
            assert kinds["arbitrage"] == speculation
        else:
            assert kinds["arbitrage"] == expected_record(commission_type, 0.0, commission, close_today, None)
    for record in kinds.values():
        assert record["commission_type"] in (COMMISSION_TYPE.BY_MONEY, COMMISSION_TYPE.BY_VOLUME)
        assert all(type(record[k]) is float for k in KEYS if k not in ("commission_type", "margin_type"))


def test_invariants_over_all_records():
    records = [(symbol, kind, record) for symbol, kinds in CN_FUTURE_INFO.items() for kind, record in kinds.items()]
    assert len(records) == 171 and len({id(r) for _, _, r in records}) == 171
    for symbol, kind, record in records:
        assert record["long_margin_ratio"] == record["short_margin_ratio"]
        assert record["open_commission_ratio"] == record["close_commission_ratio"]
        assert record["commission_type"] is CN_FUTURE_INFO[symbol]["speculation"]["commission_type"]
        if kind != "arbitrage":
            assert record["margin_type"] is MARGIN_TYPE.BY_MONEY
        if record["margin_type"] is None:
            assert record["long_margin_ratio"] == 0.0
    margins = [r["long_margin_ratio"] for _, _, r in records if r["long_margin_ratio"]]
    assert min(margins) == 0.012 == CN_FUTURE_INFO["TF"]["arbitrage"]["long_margin_ratio"]
    assert max(r["open_commission_ratio"] for _, _, r in records) == 20.0 == CN_FUTURE_INFO["SC"]["speculation"][
        "open_commission_ratio"]


def test_edge_entries():
    assert "AP" not in CN_FUTURE_INFO
    with pytest.raises(KeyError):
        CN_FUTURE_INFO["AP"]
    for twin, same in [("ER", "RI"), ("ME", "MA"), ("RO", "OI"), ("TC", "ZC"), ("WS", "WH")]:
        assert CN_FUTURE_INFO[twin] == CN_FUTURE_INFO[same]
    cu = CN_FUTURE_INFO["CU"]["arbitrage"]
    assert cu["margin_type"] is None and cu["commission_type"] is COMMISSION_TYPE.BY_MONEY
    assert cu["open_commission_ratio"] == 2.5e-05 and cu["close_commission_today_ratio"] == 0.0
    assert CN_FUTURE_INFO["IF"]["speculation"]["close_commission_today_ratio"] == 0.0023
    assert CN_FUTURE_INFO["IF"]["speculation"] is CN_FUTURE_INFO["IF"]["speculation"]
    assert CN_FUTURE_INFO["TF"]["arbitrage"]["margin_type"] is MARGIN_TYPE.BY_MONEY


# ---------------------------------------------------------------------------
# trading periods

def ranges(*pairs):
    out = []
    for text in pairs:
        start, end = text.split("-")
        out.append(TimeRange(start=datetime.time(*map(int, start.split(":"))),
                             end=datetime.time(*map(int, end.split(":")))))
    return out


DAY = ("09:01-10:15", "10:31-11:30", "13:31-15:00")
GROUPS = [
    (ranges(*DAY), "WR FU CS C L V PP BB FB JD WH PM RI SF SM RS JR LR AP"),
    (ranges("21:01-23:30", *DAY), "Y M A B P J JM I CF SR OI TA MA ZC FG RM"),
    (ranges("21:01-23:59", "00:00-01:00", *DAY), "CU AL ZN PB SN NI"),
    (ranges("21:01-23:00", *DAY), "RB HC BU RU"),
    (ranges("21:01-23:59", "00:00-02:30", *DAY), "AU AG SC"),
    (ranges("09:31-11:30", "13:01-15:00"), "IF IH IC"),
    (ranges("09:16-11:30", "13:01-15:15"), "T TF"),
]


def test_session_module_namespace():
    assert sessions.time is datetime.time and sessions.TimeRange is TimeRange
    assert [n for n in vars(sessions) if not n.startswith("__")] == (
        ["time", "TimeRange", "TRADING_PERIOD_DICT", "STOCK_TRADING_PERIOD"]
        + ["time_period%d" % i for i in range(1, 8)])


def test_groups_share_one_list_each():
    table = sessions.TRADING_PERIOD_DICT
    assert len(table) == 53
    assert list(table) == " ".join(symbols for _, symbols in GROUPS).split()
    for number, (periods, symbols) in enumerate(GROUPS, 1):
        group_list = getattr(sessions, "time_period%d" % number)
        assert group_list == periods and all(type(r) is TimeRange for r in group_list)
        for symbol in symbols.split():
            assert table[symbol] is group_list
    assert table["CU"] is table["NI"] is sessions.time_period3 and table["CU"] is not table["AU"]


def test_stock_periods_and_lookups():
    assert sessions.STOCK_TRADING_PERIOD == ranges("09:31-11:30", "13:01-15:00") == sessions.time_period6
    assert sessions.STOCK_TRADING_PERIOD is not sessions.time_period6
    assert sessions.STOCK_TRADING_PERIOD[0] is not sessions.time_period6[0]
    assert sessions.time_period1[0] is not sessions.time_period2[1]  # equal ranges, objects of their own
    assert sessions.TRADING_PERIOD_DICT["AP"] is sessions.time_period1
    for missing in ("ER", "ME", "RO", "TC", "WS", "IF88"):
        with pytest.raises(KeyError):
            sessions.TRADING_PERIOD_DICT[missing]


def test_every_range_is_a_day_range_of_whole_minutes():
    lists = [sessions.STOCK_TRADING_PERIOD] + [getattr(sessions, "time_period%d" % i) for i in range(1, 8)]
    assert [len(x) for x in lists] == [2, 3, 4, 5, 4, 5, 2, 2]
    for periods in lists:
        for r in periods:
            assert r.start <= r.end
            for t in r:
                assert t.second == t.microsecond == 0 and t.tzinfo is None


def test_both_tables_share_52_symbols():
    both = set(CN_FUTURE_INFO) & set(sessions.TRADING_PERIOD_DICT)
    assert len(both) == 52
    assert set(sessions.TRADING_PERIOD_DICT) - both == {"AP"}
    assert set(CN_FUTURE_INFO) - both == {"ER", "ME", "RO", "TC", "WS"}
