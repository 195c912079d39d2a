"""Orders through the portfolio, filled by the simulation broker, as a run sees them: routing,
the order and trade events, cash, positions, market value, net value and returns, fees,
frozen cash of open orders, cancellation, rejection, settlement and saved state."""
import datetime
import pickle

import pytest

from voxtrel.const import ORDER_STATUS, ORDER_TYPE, SIDE
from voxtrel.events import EVENT, Event
from voxtrel.model.order import LimitOrder, MarketOrder, Order
from voxtrel.model.trade import Trade
from voxtrel.utils import logger

from voxtrel_mod_sim import SimBroker, SimMod, StockAccount, StockPosition

STOCK = "000001.XSHE"
OTHER = "600000.XSHG"

RECORDED = [EVENT.ORDER_PENDING_NEW, EVENT.ORDER_CREATION_PASS, EVENT.ORDER_CREATION_REJECT, EVENT.TRADE,
            EVENT.ORDER_PENDING_CANCEL, EVENT.ORDER_CANCELLATION_PASS, EVENT.ORDER_CANCELLATION_REJECT,
            EVENT.ORDER_UNSOLICITED_UPDATE]


@pytest.fixture
def events(sim):
    seen = []
    for event_type in RECORDED:
        sim.env.event_bus.add_listener(event_type, seen.append)
    return seen


@pytest.fixture
def priced(sim):
    sim.add(STOCK)
    sim.add(OTHER)
    sim.prices.update({STOCK: 10.0, OTHER: 5.0})
    return sim


class FutureDesk(object):
    """A futures account that only records what reaches it."""
    total_value = cash = frozen_cash = market_value = transaction_cost = 0

    def __init__(self):
        self.orders = []
        self.positions = {}

    def order(self, *args):
        self.orders.append(args)
        return "future order"

    def get_state(self):
        return {"future": True}

    def set_state(self, state):
        self.state = state


def test_an_order_through_the_portfolio_end_to_end(priced, events):
    p, account = priced.portfolio, priced.account
    assert isinstance(priced.env.broker, SimBroker) and p.stock_account is account
    futures = p.accounts["FUTURE"] = FutureDesk()

    assert p.order("IF1701", 1, MarketOrder()) == "future order"
    assert len(futures.orders) == 1 and events == []

    order = p.order(STOCK, 1000, MarketOrder())
    assert isinstance(order, Order) and order.order_book_id == STOCK and order.side is SIDE.BUY
    assert [e.event_type for e in events] == [EVENT.ORDER_PENDING_NEW, EVENT.ORDER_CREATION_PASS, EVENT.TRADE]
    assert all(e.order is order and e.account is account for e in events)
    trade = events[-1].trade
    assert isinstance(trade, Trade) and trade.order_id == order.order_id
    assert (trade.last_price, trade.last_quantity, trade.side) == (10.0, 1000, SIDE.BUY)
    assert order.status is ORDER_STATUS.FILLED and order.avg_price == 10.0 and order.unfilled_quantity == 0

    assert account.cash == 90000.0 and p.cash == 90000.0
    position = p.positions[STOCK]
    assert isinstance(position, StockPosition) and position.quantity == 1000 and position.avg_price == 10.0
    assert p.positions.keys() == [STOCK] and STOCK in p.positions and len(p.positions) == 1
    assert p.market_value == 10000.0 and p.total_value == 100000.0
    assert p.unit_net_value == 1.0 and p.total_returns == 0.0 and p.daily_returns == 0.0

    priced.prices[STOCK] = 11.0
    assert p.market_value == 11000.0 and p.total_value == 101000.0
    assert p.unit_net_value == pytest.approx(1.01) and p.total_returns == pytest.approx(0.01)
    assert p.daily_pnl == pytest.approx(1000.0) and p.daily_returns == pytest.approx(0.01)
    assert p.annualized_returns == pytest.approx(1.01 ** 365.0 - 1)

    # the next trading day starts from the captured value
    priced.at(datetime.datetime(2017, 1, 4, 9, 0))
    priced.env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    assert p.static_unit_net_value == pytest.approx(1.01) and p.daily_returns == pytest.approx(0.0)
    assert p.annualized_returns == pytest.approx(1.01 ** 182.5 - 1)

    sell = p.order(STOCK, -400, MarketOrder())
    assert sell.side is SIDE.SELL and sell.status is ORDER_STATUS.FILLED
    assert p.positions[STOCK].quantity == 600 and p.cash == pytest.approx(94400.0)
    assert p.total_value == pytest.approx(101000.0)


def test_order_to_a_target(priced):
    p = priced.portfolio
    p.order(STOCK, 300, MarketOrder())
    p.order(STOCK, 500, MarketOrder(), True)
    assert p.positions[STOCK].quantity == 500
    assert p.order(STOCK, 500, MarketOrder(), True) is None
    p.order(STOCK, 0, MarketOrder(), target=True)
    assert p.positions[STOCK].quantity == 0 and p.cash == 100000.0


def test_fees_reach_the_order_the_account_and_the_portfolio(priced):
    class Charging(SimBroker):
        def fees(self, order, price, quantity):
            return price * quantity * 0.001, 1.0 if order.side == SIDE.SELL else 0.0
    priced.env.set_broker(Charging(priced.env))
    p = priced.portfolio
    buy = p.order(STOCK, 1000, MarketOrder())
    sell = p.order(STOCK, -1000, MarketOrder())
    assert buy.transaction_cost == pytest.approx(10.0) and sell.transaction_cost == pytest.approx(11.0)
    assert p.transaction_cost == pytest.approx(21.0) and p.positions[STOCK].transaction_cost == pytest.approx(21.0)
    assert p.cash == pytest.approx(100000.0 - 21.0)


def test_a_limit_order_waits_with_its_cash_frozen(priced, events):
    p, broker = priced.portfolio, priced.env.broker
    order = p.order(STOCK, 1000, LimitOrder(9.5))
    assert order.status is ORDER_STATUS.ACTIVE and order.type is ORDER_TYPE.LIMIT
    assert broker.get_open_orders() == [order] and broker.get_open_orders(OTHER) == []
    assert p.frozen_cash == 9500.0 and p.cash == 90500.0 and p.total_value == 100000.0

    broker.match()
    assert order.status is ORDER_STATUS.ACTIVE
    priced.prices[STOCK] = 9.4
    broker.match()
    assert order.status is ORDER_STATUS.FILLED and order.avg_price == 9.4
    assert p.frozen_cash == 0.0 and p.cash == pytest.approx(100000.0 - 9400.0)
    assert broker.get_open_orders() == []
    assert [e.event_type for e in events] == [EVENT.ORDER_PENDING_NEW, EVENT.ORDER_CREATION_PASS, EVENT.TRADE]


def test_cancelling_an_open_order(priced, events):
    p, broker = priced.portfolio, priced.env.broker
    order = p.order(STOCK, 100, LimitOrder(9.0))
    broker.cancel_order(order)
    assert order.status is ORDER_STATUS.CANCELLED and "cancelled" in order.message
    assert p.frozen_cash == 0.0 and broker.get_open_orders() == []
    broker.cancel_order(order)
    assert [e.event_type for e in events][2:] == [EVENT.ORDER_PENDING_CANCEL, EVENT.ORDER_CANCELLATION_PASS,
                                                  EVENT.ORDER_CANCELLATION_REJECT]


@pytest.mark.parametrize("quantity, style, reason", [
    (20000, MarketOrder(), "not enough money"),
    (1000, LimitOrder(200.0), "not enough money"),
    (-100, MarketOrder(), "not enough shares"),
])
def test_rejected_orders_change_nothing(priced, events, quantity, style, reason):
    p = priced.portfolio
    order = p.order(STOCK, quantity, style)
    assert order.status is ORDER_STATUS.REJECTED and reason in order.message
    assert [e.event_type for e in events] == [EVENT.ORDER_CREATION_REJECT]
    assert logger.user_system_log.texts("WARNING") == [order.message]
    assert p.cash == 100000.0 and p.frozen_cash == 0 and len(p.positions) == 0


def test_a_market_order_without_a_price_is_rejected(priced, events):
    priced.add("000002.XSHE")
    priced.account._total_cash = float("inf")  # no cash check can stop it
    order = priced.portfolio.order("000002.XSHE", 100, MarketOrder())
    assert order.status is ORDER_STATUS.REJECTED and "no price" in order.message
    assert events[-1].event_type == EVENT.ORDER_UNSOLICITED_UPDATE and priced.env.broker.get_open_orders() == []


def test_settlement_closes_the_day(priced):
    p = priced.portfolio
    p.order(STOCK, 100, MarketOrder())
    p.order(OTHER, 100, MarketOrder())
    p.order(OTHER, -100, MarketOrder())
    assert p.positions.keys() == [STOCK, OTHER]
    priced.prices[STOCK] = 12.0
    priced.env.event_bus.publish_event(Event(EVENT.SETTLEMENT))
    assert p.positions.keys() == [STOCK] and p.positions[STOCK]._last_price == 12.0
    priced.prices[STOCK] = 13.0
    assert p.market_value == 1200.0
    priced.env.event_bus.publish_event(Event(EVENT.PRE_BAR))
    assert p.market_value == 1300.0


def test_a_trade_is_applied_once(priced):
    p, account = priced.portfolio, priced.account
    order = p.order(STOCK, 100, MarketOrder())
    trade = Trade.__from_create__(order.order_id, 10.0, 100, SIDE.BUY, None, STOCK)
    account.fast_forward(None, [trade, trade])
    assert p.positions[STOCK].quantity == 200 and trade.exec_id in account._backward_trade_set
    open_order = p.order(STOCK, 10, LimitOrder(1.0))
    account.fast_forward([order, open_order])
    assert account.frozen_cash == 10.0


def test_orders_round_trip_their_state(priced):
    order = priced.portfolio.order(STOCK, 1000, LimitOrder(10.5))
    restored = Order()
    restored.set_state(pickle.loads(pickle.dumps(order.get_state())))
    assert restored.get_state() == order.get_state() and vars(restored) == vars(order)


def test_the_portfolio_round_trips_its_state(priced):
    p = priced.portfolio
    p.order(STOCK, 1000, MarketOrder())
    p.order(OTHER, 200, MarketOrder())
    priced.prices[STOCK] = 11.0
    figures = (p.cash, p.market_value, p.total_value, p.unit_net_value)
    state = p.get_state()

    # a later run over the same accounts
    from voxtrel.environment import Environment
    later = Environment(priced.env.config)
    later.price_board = later.market_gateway = priced
    SimMod().start_up(later, None)
    q = later.portfolio
    assert q.total_value == 100000.0
    q.set_state(state)
    assert (q.cash, q.market_value, q.total_value, q.unit_net_value) == figures
    assert q.positions.keys() == [STOCK, OTHER] and q.positions[STOCK].quantity == 1000
    assert q.positions[OTHER].avg_price == 5.0 and q.start_date == p.start_date
    assert q.get_state() == state


def test_the_plugin_as_a_mod(market):
    SimMod().start_up(market.env, None)
    account = market.env.portfolio.stock_account
    assert isinstance(account, StockAccount) and account.cash == 100000.0
    assert market.env.get_account_model("STOCK") is StockAccount
    assert market.env.get_position_model("STOCK") is StockPosition
    assert market.env.portfolio.units == 100000.0 and market.env.portfolio.start_date == datetime.date(2017, 1, 3)
