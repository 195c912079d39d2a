"""The position map with its stand-by positions, and the position base."""
import datetime
import math

import pytest

from voxtrel.interface import AbstractPosition
from voxtrel.model.holding_record import HoldingRecord, Positions
from voxtrel.utils import logger

from trading_stubs import StubPosition


class Made(object):
    """A position class that counts what it makes."""
    made = []

    def __init__(self, order_book_id):
        self.order_book_id = order_book_id
        Made.made.append(order_book_id)


@pytest.fixture
def positions():
    Made.made = []
    return Positions(Made)


def warnings():
    return logger.user_system_log.texts("WARNING")


# ---------------------------------------------------------------------------
# Positions

def test_a_new_map(positions):
    assert isinstance(positions, dict) and len(positions) == 0
    assert list(vars(positions)) == ["_position_cls", "_cached_positions"]
    assert positions._position_cls is Made and positions._cached_positions == {}
    assert Positions(position_cls=Made)._position_cls is Made


def test_reading_an_absent_id_gives_a_stand_by_position_the_map_does_not_hold(positions):
    standby = positions["000001.XSHE"]
    assert isinstance(standby, Made) and standby.order_book_id == "000001.XSHE"
    assert len(positions) == 0 and "000001.XSHE" not in positions
    assert positions.get("000001.XSHE") is None and list(positions.values()) == []
    assert positions["000001.XSHE"] is standby and Made.made == ["000001.XSHE"]


def test_get_or_create_enters_a_new_position(positions):
    standby = positions["000001.XSHE"]
    held = positions.get_or_create("000001.XSHE")
    assert held is not standby and positions["000001.XSHE"] is held and len(positions) == 1
    assert positions.get_or_create(key="000001.XSHE") is held
    assert Made.made == ["000001.XSHE", "000001.XSHE"]
    assert positions._cached_positions == {"000001.XSHE": standby}


def test_a_deleted_position_gives_the_old_stand_by_back(positions):
    standby = positions["000001.XSHE"]
    positions.get_or_create("000001.XSHE")
    del positions["000001.XSHE"]
    assert positions["000001.XSHE"] is standby


def test_direct_assignment_holds_a_position(positions):
    positions["000002.XSHE"] = "held"
    assert positions["000002.XSHE"] == "held" and positions.get_or_create("000002.XSHE") == "held"
    assert Made.made == []


def test_plain_dict_operations_make_nothing(positions):
    positions.get_or_create("a")
    assert "b" not in positions and positions.get("b", 0) == 0
    assert list(positions) == ["a"] and list(positions.items()) == [("a", positions["a"])]
    assert Made.made == ["a"]


@pytest.mark.parametrize("operation", [lambda p: p["x"], lambda p: p.get_or_create("x")], ids=["read", "create"])
def test_a_failing_position_class_leaves_both_tables_as_they_were(operation):
    def failing(order_book_id):
        raise ValueError("no such position")
    positions = Positions(failing)
    with pytest.raises(ValueError, match="no such position"):
        operation(positions)
    assert len(positions) == 0 and positions._cached_positions == {}


# ---------------------------------------------------------------------------
# HoldingRecord

def test_the_base_follows_the_contract_and_can_be_made_itself(market):
    assert issubclass(HoldingRecord, AbstractPosition)
    assert not HoldingRecord.__abstractmethods__
    assert HoldingRecord.__abandon_properties__ == ["total_orders", "total_trades"]
    assert math.isnan(HoldingRecord.NaN)
    record = HoldingRecord("000001.XSHE")
    assert repr(record).startswith("<voxtrel.model.holding_record.HoldingRecord object at ")


def test_construction(market):
    instrument = market.add("000001.XSHE")
    record = HoldingRecord(order_book_id="000001.XSHE")
    assert list(vars(record)) == ["_env", "_order_book_id", "_instrument", "_last_price"]
    assert record._env is market.env and record._instrument is instrument
    assert record.order_book_id == "000001.XSHE" and record._last_price is HoldingRecord.NaN
    assert HoldingRecord("unknown")._instrument is None


@pytest.mark.parametrize("member", [
    lambda r: r.get_state(), lambda r: r.set_state({}), lambda r: r.market_value, lambda r: r.transaction_cost,
    lambda r: r.type, lambda r: r.apply_settlement(), lambda r: r.apply_trade(None), lambda r: r.output_json(),
], ids=["get_state", "set_state", "market_value", "transaction_cost", "type", "apply_settlement", "apply_trade",
        "output_json"])
def test_declared_operations_raise_not_implemented(market, member):
    with pytest.raises(NotImplementedError) as info:
        member(HoldingRecord("a"))
    assert info.value.args == ()


def test_arguments_are_bound_before_not_implemented(market):
    with pytest.raises(TypeError):
        HoldingRecord("a").apply_trade()


def test_help_texts():
    assert HoldingRecord.market_value.__doc__ == "[float] 当前仓位市值"
    assert HoldingRecord.is_de_listed.__doc__ == "判断合约是否过期"
    assert HoldingRecord.total_orders.__doc__ == HoldingRecord.total_trades.__doc__ == "abandon"


def test_without_a_stored_price_every_read_asks_the_environment(market):
    record = StubPosition("000001.XSHE")
    assert math.isnan(record.last_price)
    market.prices["000001.XSHE"] = 10.0
    assert record.last_price == 10.0
    market.prices["000001.XSHE"] = 10.2
    assert record.last_price == 10.2 and math.isnan(record._last_price)


def test_update_keeps_the_last_known_price(market):
    record = StubPosition("000001.XSHE")
    assert record.update_last_price() is None and math.isnan(record._last_price)
    market.prices["000001.XSHE"] = 10.5
    record.update_last_price()
    market.prices["000001.XSHE"] = 11.0
    assert record.last_price == 10.5
    del market.prices["000001.XSHE"]
    record.update_last_price()
    assert record.last_price == 10.5


def test_a_price_of_another_number_type(market):
    class Price(float):
        pass
    record = StubPosition("a")
    market.env.get_last_price = lambda order_book_id: Price("nan")
    record.update_last_price()
    assert math.isnan(record._last_price)
    market.env.get_last_price = lambda order_book_id: Price(3.0)
    record.update_last_price()
    assert record.last_price == 3.0 and type(record.last_price) is Price


@pytest.mark.parametrize("now, expected", [
    (datetime.datetime(2017, 6, 9, 23, 59, 59), False),
    (datetime.datetime(2017, 6, 10), True),
    (datetime.datetime(2017, 6, 10, 15, 0), True),
    (datetime.datetime(2018, 1, 1), True),
])
def test_de_listing(market, now, expected):
    market.add("000001.XSHE", de_listed_date="2017-06-10")
    record = StubPosition("000001.XSHE")
    market.at(now)
    assert record.is_de_listed() is expected


def test_de_listing_asks_for_the_instrument_afresh(market):
    market.add("000001.XSHE")
    record = StubPosition("000001.XSHE")
    instrument = market.add("000001.XSHE", de_listed_date="2017-01-03")
    market.at(datetime.datetime(2017, 1, 4))
    assert record._instrument is not instrument and record.is_de_listed() is True
    instrument.de_listed_date = None
    assert record.is_de_listed() is False


def test_de_listing_of_a_record_without_the_date(market):
    record = StubPosition("a")  # the data facade knows no such instrument
    with pytest.raises(AttributeError):
        record.is_de_listed()


@pytest.mark.parametrize("name", ["total_orders", "total_trades"])
def test_deprecated_properties_warn_at_each_read(market, name):
    record = HoldingRecord("a")
    assert getattr(record, name) == 0 and getattr(record, name) == 0
    assert warnings() == ["[abandon] position.%s is no longer valid." % name] * 2


def test_a_concrete_position(market):
    position = StubPosition("a")
    assert isinstance(position, AbstractPosition) and position.type == "STOCK"
