"""Orders: order styles, creation, ids, status operations, fills and the state dictionary."""
import datetime
import decimal
import fractions
import os
import subprocess
import sys
import types

import pytest

from voxtrel.const import ORDER_STATUS, ORDER_TYPE, POSITION_EFFECT, SIDE
from voxtrel.model import order as order_module
from voxtrel.model.order import LimitOrder, MarketOrder, Order, OrderStyle
from voxtrel.model.trade import Trade
from voxtrel.utils import logger
from voxtrel.utils.repr import properties

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

FIELDS = ["_order_id", "_secondary_order_id", "_calendar_dt", "_trading_dt", "_quantity", "_order_book_id", "_side",
          "_position_effect", "_message", "_filled_quantity", "_status", "_frozen_price", "_type", "_avg_price",
          "_transaction_cost"]

PROPERTIES = [
    ("order_id", "[int] 唯一标识订单的id"),
    ("secondary_order_id", "[str] 实盘交易中交易所产生的订单ID"),
    ("trading_datetime", "[datetime.datetime] 订单的交易日期（对应期货夜盘）"),
    ("datetime", "[datetime.datetime] 订单创建时间"),
    ("quantity", "[int] 订单数量"),
    ("unfilled_quantity", "[int] 订单未成交数量"),
    ("order_book_id", "[str] 合约代码"),
    ("side", "[SIDE] 订单方向"),
    ("position_effect", "[POSITION_EFFECT] 订单开平（期货专用）"),
    ("message", "[str] 信息。比如拒单时候此处会提示拒单原因"),
    ("filled_quantity", "[int] 订单已成交数量"),
    ("status", "[ORDER_STATUS] 订单状态"),
    ("price", "[float] 订单价格，只有在订单类型为'限价单'的时候才有意义"),
    ("type", "[ORDER_TYPE] 订单类型"),
    ("avg_price", "[float] 成交均价"),
    ("transaction_cost", "[float] 费用"),
    ("frozen_price", "[float] 冻结价格"),
]

STATE_KEYS = ["order_id", "secondary_order_id", "calendar_dt", "trading_dt", "order_book_id", "quantity", "side",
              "position_effect", "message", "filled_quantity", "status", "frozen_price", "type", "transaction_cost",
              "avg_price"]


def warnings():
    return logger.user_system_log.texts("WARNING")


def fill_record(quantity, price, commission=0.0, tax=0.0):
    """Any object with the four figures fills an order."""
    return types.SimpleNamespace(last_quantity=quantity, last_price=price, commission=commission, tax=tax)


@pytest.fixture
def new_order(market):
    def make(quantity=1000, style=None, side=SIDE.BUY, order_book_id="000001.XSHE", position_effect=None, cls=Order):
        return cls.__from_create__(order_book_id, quantity, side, MarketOrder() if style is None else style,
                                   position_effect)
    return make


def snapshot(order):
    return dict(vars(order))


# ---------------------------------------------------------------------------
# order styles

def test_styles_print_as_the_order_type_they_make():
    assert repr(MarketOrder()) == repr(ORDER_TYPE.MARKET) == "ORDER_TYPE.MARKET"
    assert repr(LimitOrder(9.5)) == repr(ORDER_TYPE.LIMIT) == "ORDER_TYPE.LIMIT"
    assert MarketOrder.__repr__ == ORDER_TYPE.MARKET.__repr__
    assert repr(OrderStyle()).startswith("<voxtrel.model.order.OrderStyle object at ")
    assert issubclass(MarketOrder, OrderStyle) and issubclass(LimitOrder, OrderStyle)


@pytest.mark.parametrize("given, stored", [(10, 10.0), (9.5, 9.5), ("10.25", 10.25), (True, 1.0)])
def test_limit_price_is_stored_as_a_float(given, stored):
    style = LimitOrder(given)
    assert style.limit_price == stored and type(style.limit_price) is float
    assert style.get_limit_price() == stored
    style.limit_price = 11.0
    assert style.get_limit_price() == 11.0
    assert LimitOrder(limit_price=3).limit_price == 3.0


def test_a_float_limit_price_is_kept_itself():
    price = 12.34
    assert LimitOrder(price).limit_price is price


@pytest.mark.parametrize("given, error", [("ten", ValueError), (None, TypeError), ([1], TypeError)])
def test_limit_price_without_a_float_form(given, error):
    with pytest.raises(error):
        LimitOrder(given)


def test_style_prices():
    assert MarketOrder().get_limit_price() is None
    with pytest.raises(NotImplementedError) as info:
        OrderStyle().get_limit_price()
    assert info.value.args == ()


# ---------------------------------------------------------------------------
# the bare record

def test_bare_order_has_every_field_none_and_counts_as_final():
    order = Order()
    assert list(vars(order)) == FIELDS
    assert all(value is None for value in vars(order).values())
    assert order.is_final() is True and order.is_active() is False
    with pytest.raises(TypeError):
        repr(order)  # unfilled_quantity subtracts None from None
    with pytest.raises(AttributeError):
        order.get_state()


# ---------------------------------------------------------------------------
# creation

@pytest.mark.parametrize("style", [MarketOrder(), OrderStyle(), None, object(), 10.5],
                         ids=["market", "bare-style", "none", "object", "number"])
def test_any_style_but_a_limit_is_priced_at_market(market, style):
    order = Order.__from_create__("000001.XSHE", 100, SIDE.BUY, style, None)
    assert order.type == ORDER_TYPE.MARKET
    assert order.frozen_price == 0.0 and type(order.frozen_price) is float
    assert order.price == 0 and type(order.price) is int
    order.set_frozen_price(10.2)
    assert order.frozen_price == 10.2 and order.price == 0


def test_limit_style(new_order):
    order = new_order(style=LimitOrder(10))
    assert order.type == ORDER_TYPE.LIMIT
    assert order.frozen_price == 10.0 and order.price == 10.0
    order.set_frozen_price(11)
    assert order.price == 11


def test_a_derived_limit_style_counts_as_a_limit(new_order):
    class Pegged(LimitOrder):
        def get_limit_price(self):
            return 7.5
    order = new_order(style=Pegged(1))
    assert order.type == ORDER_TYPE.LIMIT and order.frozen_price == 7.5


def test_factory_fields(market, new_order):
    order = new_order(quantity=1000, side=SIDE.SELL, position_effect=POSITION_EFFECT.CLOSE)
    assert list(vars(order)) == FIELDS
    assert order.secondary_order_id is None
    assert order.datetime == market.start and order.trading_datetime == market.start
    assert order.quantity == 1000 and order.unfilled_quantity == 1000
    assert order.order_book_id == "000001.XSHE"
    assert order.side is SIDE.SELL and order.position_effect is POSITION_EFFECT.CLOSE
    assert order.message == "" and order.status is ORDER_STATUS.PENDING_NEW
    for name in ("filled_quantity", "avg_price", "transaction_cost"):
        assert getattr(order, name) == 0 and type(getattr(order, name)) is int
    assert order.is_final() is False and order.is_active() is False


def test_clocks_are_copied_once(market, new_order):
    market.env.calendar_dt = datetime.datetime(2017, 1, 3, 21, 5)
    market.env.trading_dt = datetime.datetime(2017, 1, 4, 9, 0)
    order = new_order()
    market.at(datetime.datetime(2017, 1, 5, 10, 0))
    assert order.datetime == datetime.datetime(2017, 1, 3, 21, 5)
    assert order.trading_datetime == datetime.datetime(2017, 1, 4, 9, 0)


def test_arguments_are_stored_unchecked(market):
    side, effect = object(), "OPEN"
    order = Order.__from_create__(order_book_id=5, quantity="many", side=side, style=None, position_effect=effect)
    assert order.order_book_id == 5 and order.quantity == "many"
    assert order.side is side and order.position_effect == effect


def test_factory_of_a_derived_class(new_order):
    class PluginOrder(Order):
        pass
    order = new_order(cls=PluginOrder)
    assert type(order) is PluginOrder and order.status is ORDER_STATUS.PENDING_NEW


def test_failing_limit_style_fails_the_factory(market):
    class Broken(LimitOrder):
        def get_limit_price(self):
            raise RuntimeError("no price")
    with pytest.raises(RuntimeError, match="no price"):
        Order.__from_create__("000001.XSHE", 1, SIDE.BUY, Broken(1), None)


def test_factory_needs_an_environment(monkeypatch):
    class NoRun(object):
        @classmethod
        def get_instance(cls):
            raise RuntimeError("no run")
    monkeypatch.setattr(order_module, "Environment", NoRun)
    with pytest.raises(RuntimeError, match="no run"):
        Order.__from_create__("000001.XSHE", 1, SIDE.BUY, None, None)


# ---------------------------------------------------------------------------
# ids

def test_ids_come_from_the_class_sequence(new_order):
    first, second = new_order(), new_order()
    assert isinstance(first.order_id, int) and second.order_id > first.order_id
    assert Order.order_id_gen() > second.order_id
    assert "_order_id_gen" in vars(Order)


def test_derived_class_draws_from_the_inherited_sequence(new_order):
    class PluginOrder(Order):
        pass
    new_order()
    ids = [new_order(cls=PluginOrder).order_id, new_order().order_id, new_order(cls=PluginOrder).order_id]
    assert ids == sorted(ids) and len(set(ids)) == 3
    assert "_order_id_gen" not in vars(PluginOrder)


@pytest.mark.parametrize("sequence", [iter(()), 42, None], ids=["exhausted", "not-an-iterator", "none"])
def test_a_sequence_that_fails_is_replaced_on_the_class(new_order, sequence):
    class PluginOrder(Order):
        _order_id_gen = sequence
    before = new_order().order_id
    order = new_order(cls=PluginOrder)
    assert order.order_id > before
    assert vars(PluginOrder)["_order_id_gen"] is not sequence
    assert new_order(cls=PluginOrder).order_id > order.order_id


def test_an_interrupt_of_the_sequence_propagates(new_order):
    def interrupting():
        raise KeyboardInterrupt
        yield

    class PluginOrder(Order):
        _order_id_gen = interrupting()
    with pytest.raises(KeyboardInterrupt):
        new_order(cls=PluginOrder)


def test_a_failing_fresh_sequence_propagates(monkeypatch, new_order):
    class PluginOrder(Order):
        _order_id_gen = iter(())
    monkeypatch.setattr(order_module, "id_gen", lambda: iter(()))
    with pytest.raises(StopIteration):
        new_order(cls=PluginOrder)


# ---------------------------------------------------------------------------
# properties and text form

def test_properties_in_declaration_order_with_their_help(new_order):
    order = new_order()
    assert list(properties(order)) == [name for name, _ in PROPERTIES]
    for name, doc in PROPERTIES:
        assert isinstance(vars(Order)[name], property)
        assert Order.__dict__[name].__doc__ == doc


def test_text_form_and_simple_object(new_order):
    order = new_order()
    dump = properties(order)
    assert order.__simple_object__() == dump and len(dump) == 17
    assert repr(order) == "Order(%r)" % (dump,)


def test_private_fields_are_what_the_properties_show(new_order):
    order = new_order()
    order._quantity = 50
    order._filled_quantity = 20
    assert order.quantity == 50 and order.unfilled_quantity == 30


def test_secondary_order_id_is_stored_as_text(new_order):
    order = new_order()
    order.set_secondary_order_id(12345)
    assert order.secondary_order_id == "12345"


# ---------------------------------------------------------------------------
# status operations

OPEN = [ORDER_STATUS.PENDING_NEW, ORDER_STATUS.ACTIVE, ORDER_STATUS.PENDING_CANCEL]
FINAL = [ORDER_STATUS.FILLED, ORDER_STATUS.REJECTED, ORDER_STATUS.CANCELLED]


def in_status(order, status):
    order._status = status
    return order


@pytest.mark.parametrize("status", OPEN + FINAL)
def test_is_final(new_order, status):
    assert in_status(new_order(), status).is_final() is (status in FINAL)


@pytest.mark.parametrize("status", OPEN + FINAL)
def test_active_from_any_status(new_order, status):
    order = in_status(new_order(), status)
    order.active()
    assert order.status is ORDER_STATUS.ACTIVE and order.is_active() is True


@pytest.mark.parametrize("status", OPEN + FINAL)
def test_pending_cancel_only_from_an_open_status(new_order, status):
    order = in_status(new_order(), status)
    order.set_pending_cancel()
    assert order.status is (ORDER_STATUS.PENDING_CANCEL if status in OPEN else status)
    assert order.message == "" and warnings() == []


@pytest.mark.parametrize("call, final_status, warned", [
    (lambda o: o.mark_rejected("x"), ORDER_STATUS.REJECTED, ["x"]),
    (lambda o: o.mark_cancelled("x"), ORDER_STATUS.CANCELLED, ["x"]),
    (lambda o: o.mark_cancelled("x", user_warn=False), ORDER_STATUS.CANCELLED, []),
    (lambda o: o.mark_cancelled("x", False), ORDER_STATUS.CANCELLED, []),
], ids=["rejected", "cancelled", "cancelled-quietly", "cancelled-quietly-positional"])
@pytest.mark.parametrize("status", OPEN + FINAL)
def test_closing_an_order(new_order, call, final_status, warned, status):
    order = in_status(new_order(), status)
    call(order)
    if status in OPEN:
        assert order.status is final_status and order.message == "x" and warnings() == warned
    else:
        assert order.status is status and order.message == "" and warnings() == []


def test_the_reason_is_shown_untranslated_as_is(new_order):
    new_order().mark_rejected("Order Rejected: {} 资金不足")
    assert warnings() == ["Order Rejected: {} 资金不足"]


def test_closing_asks_a_derived_is_final(new_order):
    class Sticky(Order):
        def is_final(self):
            return True
    order = new_order(cls=Sticky)
    order.mark_rejected("x")
    order.set_pending_cancel()
    assert order.status is ORDER_STATUS.PENDING_NEW


# ---------------------------------------------------------------------------
# fill

def test_two_fills(new_order):
    order = new_order(quantity=1000)
    order.fill(fill_record(400, 10.0, commission=1.0, tax=0.0))
    assert (order.filled_quantity, order.unfilled_quantity, order.avg_price, order.transaction_cost) == \
        (400, 600, 10.0, 1.0)
    assert order.status is ORDER_STATUS.PENDING_NEW
    order.fill(fill_record(600, 10.5, commission=1.5, tax=0.5))
    assert order.filled_quantity == 1000 and order.unfilled_quantity == 0
    assert order.avg_price == pytest.approx(10.3) and order.transaction_cost == 3.0
    assert order.status is ORDER_STATUS.FILLED


def test_fill_with_trades(market, new_order):
    order = new_order(quantity=300)
    for price in (10.0, 11.0, 12.0):
        order.fill(Trade.__from_create__(order.order_id, price, 100, SIDE.BUY, None, "000001.XSHE", 0.5, 0.25))
    assert order.avg_price == 11.0 and order.transaction_cost == 2.25 and order.status is ORDER_STATUS.FILLED


def test_the_average_price_becomes_a_float(new_order):
    order = new_order(quantity=10)
    order.fill(fill_record(5, 10))
    assert order.avg_price == 10.0 and type(order.avg_price) is float


# (avg_price, filled, cost) already on the order, then the trade's (quantity, price, commission,
# tax): floats, exactly held ints, ints past what a double holds, and numbers of other types
FIGURE_CASES = [
    ((0, 0, 0), (100, 10.1, 0.35, 0.0)),
    ((10.1, 300, 1.25), (700, 10.3, 0.45, 0.1)),
    ((1e-300, 3, 0.1), (1, 1e300, 0.2, 0.3)),
    ((7, 3, 2), (1, 0.1, 0.2, 0.7)),                          # int figures of a restored order
    ((3.3, 2 ** 53 - 1, 0.0), (2, 1.7, 0.1, 0.0)),
    ((3.3, 2 ** 60 + 1, 2 ** 60), (3, 1.7, 0.1, 0.2)),        # past 2**53: the number protocol
    ((0.0, 0, 0.0), (100, 10, 1, 2)),                          # int price and fees
    ((0.0, 0, 0.0), (100, float("nan"), float("inf"), 0.0)),
    ((2.5, 4, 0.0), (4, 10.0, 0.1, 0.2)),
    ((0.1, 10, 0.0), (10, 0.2, 0.1, 0.2)),
    ((0.0, 0, 0.0), (100, fractions.Fraction(21, 2), 0.5, 0.25)),
    ((decimal.Decimal(0), 0, decimal.Decimal(0)), (3, decimal.Decimal("10.1"), decimal.Decimal("0.3"),
                                                   decimal.Decimal("0.1"))),
    ((0.0, 0, 0.0), (-5, 10.1, 0.5, 0.0)),
]


@pytest.mark.parametrize("held, figures", FIGURE_CASES)
def test_fill_figures_are_the_interpreters_own_arithmetic(new_order, held, figures):
    avg_price, filled, cost = held
    quantity, price, commission, tax = figures
    order = new_order(quantity=2 ** 62)
    order._avg_price, order._filled_quantity, order._transaction_cost = avg_price, filled, cost
    order.fill(fill_record(quantity, price, commission, tax))
    new_filled = filled + quantity
    expected_avg = (avg_price * filled + price * quantity) / new_filled
    expected_cost = cost + (commission + tax)
    for got, expected in ((order.avg_price, expected_avg), (order.transaction_cost, expected_cost)):
        assert type(got) is type(expected)
        assert got == expected or (got != got and expected != expected)
    assert order.filled_quantity == new_filled


def test_fill_applies_in_any_status(new_order):
    order = new_order(quantity=100)
    order.mark_cancelled("gone", user_warn=False)
    order.fill(fill_record(100, 9.0))
    assert order.status is ORDER_STATUS.FILLED and order.filled_quantity == 100


@pytest.mark.parametrize("figures, error", [
    (dict(quantity=700, price=10.0), AssertionError),                   # over-fills
    (dict(quantity=100, price=None), TypeError),                        # price that does not multiply
    (dict(quantity=100, price=10.0, commission=None), TypeError),       # fees that do not add up
    (dict(quantity=100, price=10.0, tax="1"), TypeError),
    (dict(quantity="100", price=10.0), TypeError),
], ids=["over-fill", "price", "commission", "tax", "quantity"])
def test_a_trade_that_fails_leaves_the_order_as_it_was(new_order, figures, error):
    order = new_order(quantity=1000)
    order.fill(fill_record(400, 10.0, commission=1.0))
    before = snapshot(order)
    with pytest.raises(error) as info:
        order.fill(fill_record(**figures))
    assert snapshot(order) == before
    if error is AssertionError:
        assert info.value.args == ()


def test_a_trade_whose_figure_raises_leaves_the_order_as_it_was(new_order):
    class Faulty(object):
        last_quantity = 100
        last_price = 10.0
        commission = 1.0

        @property
        def tax(self):
            raise LookupError("tax unknown")
    order = new_order(quantity=1000)
    before = snapshot(order)
    with pytest.raises(LookupError):
        order.fill(Faulty())
    assert snapshot(order) == before


def test_a_fill_of_nothing_on_an_unfilled_order(new_order):
    order = new_order(quantity=1000)
    before = snapshot(order)
    with pytest.raises(ZeroDivisionError):
        order.fill(fill_record(0, 10.0))
    assert snapshot(order) == before


def test_the_over_fill_check_is_made_with_assertions_disabled():
    code = ("import types, datetime\n"
            "from voxtrel.environment import Environment\n"
            "from voxtrel.model.order import Order\n"
            "from voxtrel.const import SIDE\n"
            "Environment(types.SimpleNamespace(base=types.SimpleNamespace(start_date=datetime.date(2017, 1, 3))))\n"
            "o = Order.__from_create__('000001.XSHE', 10, SIDE.BUY, None, None)\n"
            "t = types.SimpleNamespace(last_quantity=11, last_price=1.0, commission=0.0, tax=0.0)\n"
            "try:\n    o.fill(t)\nexcept AssertionError:\n    print('refused', o.filled_quantity)\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], cwd=ROOT, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "refused 0"


def test_a_derived_order_is_checked_against_its_own_figures(new_order):
    class Capped(Order):
        @property
        def quantity(self):
            return 500
    order = new_order(quantity=1000, cls=Capped)
    with pytest.raises(AssertionError):
        order.fill(fill_record(600, 10.0))
    order.fill(fill_record(500, 10.0))
    assert order.status is ORDER_STATUS.FILLED and order.unfilled_quantity == 500


def test_an_order_class_changed_at_run_time_is_checked_against_its_figures(new_order, monkeypatch):
    order = new_order(quantity=1000)
    monkeypatch.setattr(Order, "quantity", property(lambda self: 100))
    with pytest.raises(AssertionError):
        order.fill(fill_record(200, 10.0))
    monkeypatch.undo()
    order.fill(fill_record(200, 10.0))
    assert order.filled_quantity == 200


def test_a_trade_class_changed_at_run_time_is_read_through_its_attributes(market, new_order, monkeypatch):
    order = new_order(quantity=1000)
    trade = Trade.__from_create__(order.order_id, 10.0, 100, SIDE.BUY, None, "000001.XSHE")
    monkeypatch.setattr(Trade, "last_quantity", property(lambda self: 1000))
    order.fill(trade)
    assert order.filled_quantity == 1000 and order.status is ORDER_STATUS.FILLED


def test_a_derived_trade_is_read_through_its_attributes(market, new_order):
    class Halved(Trade):
        @property
        def last_price(self):
            return self._price / 2
    order = new_order(quantity=100)
    order.fill(Halved.__from_create__(order.order_id, 10.0, 100, SIDE.BUY, None, "000001.XSHE"))
    assert order.avg_price == 5.0


# ---------------------------------------------------------------------------
# state dictionary

def test_state_of_a_new_market_order(new_order):
    order = new_order()
    state = order.get_state()
    assert list(state) == STATE_KEYS
    assert state["position_effect"] is None
    assert (state["side"], state["status"], state["type"], state["message"]) == ("BUY", "PENDING_NEW", "MARKET", "")
    for key in ("filled_quantity", "avg_price", "transaction_cost"):
        assert state[key] == 0 and type(state[key]) is int
    assert state["calendar_dt"] is order.datetime and state["trading_dt"] is order.trading_datetime


def test_state_round_trip_into_a_bare_order(new_order):
    order = new_order(style=LimitOrder(9.9), side=SIDE.SELL, position_effect=POSITION_EFFECT.CLOSE_TODAY)
    order.fill(fill_record(300, 9.9, commission=2.0))
    order.set_secondary_order_id("X-1")
    restored = Order()
    assert restored.set_state(order.get_state()) is None
    assert vars(restored) == vars(order)
    for name in FIELDS:
        assert getattr(restored, name) is getattr(order, name) or getattr(restored, name) == getattr(order, name)
    assert restored.side is SIDE.SELL and restored.position_effect is POSITION_EFFECT.CLOSE_TODAY
    assert restored.status is ORDER_STATUS.PENDING_NEW and restored.type is ORDER_TYPE.LIMIT


def test_restore_without_a_secondary_id_keeps_it(new_order):
    order = new_order()
    state = order.get_state()
    del state["secondary_order_id"]
    target = new_order()
    target.set_secondary_order_id("keep")
    target.set_state(state)
    assert target.secondary_order_id == "keep" and target.order_id == order.order_id


@pytest.mark.parametrize("change, missing", [
    ({"status": "LOST"}, "LOST"),
    ({"side": "UP"}, "UP"),
    ({"type": "STOP"}, "STOP"),
    ({"position_effect": "SHUT"}, "SHUT"),
    ({"avg_price": KeyError}, "avg_price"),
    ({"order_id": KeyError}, "order_id"),
    ({"message": KeyError, "status": "LOST"}, "message"),   # the first bad entry in key order
    ({"type": "STOP", "status": "LOST"}, "LOST"),
])
def test_a_state_that_cannot_be_restored_changes_nothing(new_order, change, missing):
    source = new_order(quantity=7)
    state = source.get_state()
    for key, value in change.items():
        if value is KeyError:
            del state[key]
        else:
            state[key] = value
    target = new_order(quantity=9)
    target.fill(fill_record(3, 1.0))
    before = snapshot(target)
    with pytest.raises(KeyError) as info:
        target.set_state(state)
    assert info.value.args == (missing,)
    assert snapshot(target) == before


def test_restore_is_not_validated_beyond_member_names(new_order):
    state = new_order().get_state()
    state.update(quantity="lots", calendar_dt="yesterday")
    order = Order()
    order.set_state(state)
    assert order.quantity == "lots" and order.datetime == "yesterday"


def test_restore_from_a_state_that_is_no_mapping(new_order):
    order = new_order()
    before = snapshot(order)
    with pytest.raises(TypeError):
        order.set_state(["order_id"])
    assert snapshot(order) == before


def test_member_name_helpers():
    assert Order._enum_to_str(SIDE.BUY) == "BUY"
    assert Order._str_to_enum(ORDER_STATUS, "FILLED") is ORDER_STATUS.FILLED
    with pytest.raises(KeyError):
        Order._str_to_enum(ORDER_STATUS, "filled")
