"""Trades: the factory with its defaults, ids, the computed fee and the text form."""
import datetime

import pytest

from voxtrel.const import POSITION_EFFECT, SIDE
from voxtrel.model import trade as trade_module
from voxtrel.model.trade import Trade
from voxtrel.utils.repr import properties

FIELDS = ["_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id", "_commission", "_tax", "_trade_id",
          "_close_today_amount", "_side", "_position_effect", "_order_book_id", "_frozen_price"]
PROPERTIES = ["order_book_id", "trading_datetime", "datetime", "order_id", "last_price", "last_quantity",
              "commission", "tax", "transaction_cost", "side", "position_effect", "exec_id", "frozen_price",
              "close_today_amount"]


def test_bare_trade():
    trade = Trade()
    assert list(vars(trade)) == FIELDS and all(v is None for v in vars(trade).values())
    with pytest.raises(TypeError):
        trade.transaction_cost
    with pytest.raises(TypeError):
        repr(trade)


def test_factory_defaults(market):
    trade = Trade.__from_create__(7, 10.5, 200, SIDE.BUY, None, "000001.XSHE")
    assert list(vars(trade)) == FIELDS
    assert (trade.order_id, trade.last_price, trade.last_quantity) == (7, 10.5, 200)
    assert trade.commission == 0.0 and type(trade.commission) is float
    assert trade.tax == 0.0 and type(trade.tax) is float
    assert trade.transaction_cost == 0.0
    assert trade.close_today_amount == 0 and type(trade.close_today_amount) is int
    assert trade.frozen_price == 0 and type(trade.frozen_price) is int
    assert trade.side is SIDE.BUY and trade.position_effect is None and trade.order_book_id == "000001.XSHE"
    assert isinstance(trade.exec_id, int)
    assert trade.datetime == market.start and trade.trading_datetime == market.start


def test_factory_by_keyword(market):
    effect = POSITION_EFFECT.CLOSE_TODAY
    trade = Trade.__from_create__(order_id=3, price=4000, amount=2, side=SIDE.SELL, position_effect=effect,
                                  order_book_id="IF1701", commission=5.0, tax=1.5, trade_id="T-9",
                                  close_today_amount=1, frozen_price=3990.0)
    assert trade.exec_id == "T-9" and trade.transaction_cost == 6.5
    assert trade.close_today_amount == 1 and trade.frozen_price == 3990.0 and trade.position_effect is effect


def test_arguments_are_stored_unchanged(market):
    price, amount = object(), "two hundred"
    trade = Trade.__from_create__(None, price, amount, "BUY", 1, 2)
    assert trade.last_price is price and trade.last_quantity is amount
    assert trade.side == "BUY" and trade.position_effect == 1 and trade.order_book_id == 2


def test_ids(market):
    first = Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "a")
    second = Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "a")
    assert second.exec_id > first.exec_id
    given = Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "a", trade_id=12345)
    third = Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "a")
    assert given.exec_id == 12345
    assert third.exec_id > second.exec_id and Trade.trade_id_gen() > third.exec_id


@pytest.mark.parametrize("trade_id", [0, "", False])
def test_only_none_draws_an_id(market, trade_id):
    trade = Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "a", trade_id=trade_id)
    assert trade.exec_id is trade_id


def test_trade_and_order_sequences_are_their_own(market):
    from voxtrel.model.order import Order
    Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "a")
    Order.__from_create__("a", 1, SIDE.BUY, None, None)
    assert vars(Trade)["_trade_id_gen"] is not vars(Order)["_order_id_gen"]


def test_a_derived_class_gets_a_trade_of_its_own(market):
    class Fill(Trade):
        pass
    trade = Fill.__from_create__(1, 1.0, 1, SIDE.BUY, None, "a")
    assert type(trade) is Fill and isinstance(trade.exec_id, int)


def test_a_failing_sequence_is_replaced(market, monkeypatch):
    class Fill(Trade):
        _trade_id_gen = iter(())
    trade = Fill.__from_create__(1, 1.0, 1, SIDE.BUY, None, "a")
    assert isinstance(trade.exec_id, int) and "_trade_id_gen" in vars(Fill)
    monkeypatch.setattr(Fill, "_trade_id_gen", iter(()))
    monkeypatch.setattr(trade_module, "id_gen", lambda: 7)
    with pytest.raises(TypeError, match="not an iterator"):
        Fill.__from_create__(1, 1.0, 1, SIDE.BUY, None, "a")


def test_fee_is_tax_plus_commission_at_each_read(market):
    trade = Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "a", commission=5.0, tax=1.5)
    assert trade.transaction_cost == 6.5
    trade._tax = 2.5
    assert trade.transaction_cost == 7.5


def test_clocks_are_copied_once(market):
    trade = Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "a")
    market.at(datetime.datetime(2017, 1, 4, 10, 0))
    assert trade.datetime == market.start and trade.trading_datetime == market.start


def test_text_form(market):
    trade = Trade.__from_create__(1, 10.5, 100, SIDE.BUY, None, "000001.XSHE", commission=1.0)
    dump = properties(trade)
    assert list(dump) == PROPERTIES
    assert trade.__simple_object__() == dump
    assert repr(trade) == "Trade(%r)" % (dump,)
    for name in PROPERTIES:
        assert isinstance(vars(Trade)[name], property)


def test_output_json_is_not_offered(market):
    with pytest.raises(NotImplementedError) as info:
        Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "a").output_json()
    assert info.value.args == ()


def test_an_order_that_holds_a_trade_dumps_it_simply(market):
    trade = Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "a")

    class Holder(object):
        @property
        def last_trade(self):
            return trade
    assert properties(Holder()) == {"last_trade": properties(trade)}
