"""The stock account: cash, frozen cash, fees and the stock positions, kept current from the
broker's order and trade events."""
from voxtrel.const import DEFAULT_ACCOUNT_TYPE, ORDER_STATUS, ORDER_TYPE, SIDE
from voxtrel.environment import Environment
from voxtrel.events import EVENT, Event
from voxtrel.model.cash_book import CashBook
from voxtrel.model.holding_record import Positions
from voxtrel.model.order import Order

from voxtrel_mod_sim.stock_position import StockPosition

_STATE_KEYS = ("total_cash", "transaction_cost", "backward_trade_set", "positions")


def _frozen_for(order, quantity):
    """Cash a buy order keeps aside for `quantity` of its shares (a sell keeps none)."""
    return order.frozen_price * quantity if order.side == SIDE.BUY else 0


class StockAccount(CashBook):
    def __init__(self, total_cash, positions=None, backward_trade_set=None, register_event=True):
        if positions is None:
            positions = Positions(StockPosition)
        super().__init__(total_cash, positions, backward_trade_set, register_event)

    # -- events -----------------------------------------------------------------------

    def register_event(self):
        bus = Environment.get_instance().event_bus
        bus.add_listener(EVENT.ORDER_CREATION_PASS, self._on_order_accepted)
        bus.add_listener(EVENT.TRADE, self._on_trade)
        bus.add_listener(EVENT.ORDER_CANCELLATION_PASS, self._on_order_closed)
        bus.add_listener(EVENT.ORDER_UNSOLICITED_UPDATE, self._on_order_closed)
        bus.add_listener(EVENT.PRE_BAR, self._on_prices)
        bus.add_listener(EVENT.SETTLEMENT, self._on_settlement)

    def _on_order_accepted(self, event):
        if event.account is self:
            self._frozen_cash += _frozen_for(event.order, event.order.unfilled_quantity)

    def _on_trade(self, event):
        if event.account is self:
            self._frozen_cash -= _frozen_for(event.order, event.trade.last_quantity)
            self._apply_trade(event.trade)

    def _on_order_closed(self, event):
        if event.account is self and event.order.is_final():
            self._frozen_cash -= _frozen_for(event.order, event.order.unfilled_quantity)

    def _on_prices(self, event):
        for position in self._positions.values():
            position.update_last_price()

    def _on_settlement(self, event):
        self._on_prices(event)
        for order_book_id, position in list(self._positions.items()):
            position.apply_settlement()
            if not position.quantity:
                del self._positions[order_book_id]
        self._transaction_cost = 0

    def _apply_trade(self, trade):
        if trade.exec_id in self._backward_trade_set:
            return
        self._positions.get_or_create(trade.order_book_id).apply_trade(trade)
        value = trade.last_price * trade.last_quantity
        cost = trade.transaction_cost
        if trade.side == SIDE.BUY:
            self._total_cash -= value + cost
        else:
            self._total_cash += value - cost
        self._transaction_cost += cost
        self._backward_trade_set.add(trade.exec_id)

    # -- orders -----------------------------------------------------------------------

    def order(self, order_book_id, quantity, style, target=False):
        """Places an order for `quantity` shares (sold when negative), or, with `target`, for
        what brings the position to `quantity` shares. Returns the Order, None when nothing is
        to be traded."""
        env = Environment.get_instance()
        if target:
            quantity = quantity - self._positions[order_book_id].quantity
        if quantity == 0:
            return None
        side = SIDE.BUY if quantity > 0 else SIDE.SELL
        order = Order.__from_create__(order_book_id, abs(quantity), side, style, None)
        reason = self._reject_reason(env, order)
        if reason is not None:
            order.mark_rejected(reason)
            env.event_bus.publish_event(Event(EVENT.ORDER_CREATION_REJECT, account=self, order=order))
            return order
        env.broker.submit_order(order)
        return order

    def _reject_reason(self, env, order):
        if order.side == SIDE.BUY:
            price = order.frozen_price if order.type == ORDER_TYPE.LIMIT else env.get_last_price(order.order_book_id)
            cost = price * order.quantity
            if cost > self.cash:
                return "Order Rejected: not enough money to buy {}, needs {:.2f}, cash {:.2f}".format(
                    order.order_book_id, cost, self.cash)
        else:
            held = self._positions[order.order_book_id].quantity
            if order.quantity > held:
                return "Order Rejected: not enough shares of {} to sell, needs {}, held {}".format(
                    order.order_book_id, order.quantity, held)
        return None

    # -- figures ----------------------------------------------------------------------

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.STOCK.name

    @property
    def total_value(self):
        return self._total_cash + self.market_value

    def fast_forward(self, orders, trades=None):
        for trade in trades or ():
            self._apply_trade(trade)
        if orders is not None:
            self._frozen_cash = sum(_frozen_for(o, o.unfilled_quantity) for o in orders
                                    if o.status in (ORDER_STATUS.PENDING_NEW, ORDER_STATUS.ACTIVE,
                                                    ORDER_STATUS.PENDING_CANCEL))

    # -- state ------------------------------------------------------------------------

    def get_state(self):
        return {
            "total_cash": self._total_cash,
            "transaction_cost": self._transaction_cost,
            "backward_trade_set": sorted(self._backward_trade_set),
            "positions": {order_book_id: p.get_state() for order_book_id, p in self._positions.items()},
        }

    def set_state(self, state):
        total_cash, transaction_cost, trade_ids, positions = (state[key] for key in _STATE_KEYS)
        restored = Positions(StockPosition)
        for order_book_id, position_state in positions.items():
            restored.get_or_create(order_book_id).set_state(position_state)
        self._total_cash = total_cash
        self._transaction_cost = transaction_cost
        self._backward_trade_set = set(trade_ids)
        self._positions.clear()
        self._positions.update(restored)
