"""What the simulated accounts share: they keep their frozen cash, positions and fees current from
the broker's order and trade events, and take each trade once."""
from voxtrel.environment import Environment
from voxtrel.events import EVENT, Event
from voxtrel.model.cash_book import CashBook
from voxtrel.model.holding_record import HoldingRecord, Positions

_BASE_UPDATE_LAST_PRICE = HoldingRecord.update_last_price
_STATE_KEYS = ("total_cash", "transaction_cost", "backward_trade_set", "positions")


class SimAccount(CashBook):
    """An account kept current from the events that name it (``event.account is self``).

    A derived account supplies ``_frozen_for(order, quantity)`` (cash kept aside for `quantity`
    of an open order), ``_book_trade(trade)`` (the trade's effect on cash and positions) and
    ``_settle()`` (the end of a trading day), and names its position class."""

    position_class = None

    def __init__(self, total_cash, positions=None, backward_trade_set=None, register_event=True):
        if positions is None:
            positions = Positions(self.position_class)
        super().__init__(total_cash, positions, backward_trade_set, register_event)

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
            self._frozen_cash += self._frozen_for(event.order, event.order.unfilled_quantity)

    def _on_trade(self, event):
        if event.account is self:
            self._frozen_cash -= self._frozen_for(event.order, event.trade.last_quantity)
            self._apply_trade(event.trade)

    def _on_order_closed(self, event):
        if event.account is self and event.order.is_final():
            self._frozen_cash -= self._frozen_for(event.order, event.order.unfilled_quantity)

    def _on_prices(self, event):
        positions = self._positions
        if not positions:
            return
        if self.position_class.update_last_price is not _BASE_UPDATE_LAST_PRICE:
            for position in positions.values():
                position.update_last_price()
            return
        # the base's update_last_price written out, without its call into the hub per position
        get_last_price = Environment.get_instance().get_last_price
        for position in positions.values():
            price = get_last_price(position._order_book_id)
            if price == price:
                position._last_price = price

    def _on_settlement(self, event):
        # the day's bar set the prices of what was held then; what was bought since has none yet
        for position in self._positions.values():
            if position._last_price != position._last_price:
                position.update_last_price()
        self._settle()
        self._transaction_cost = 0
        # the day's trades are settled: their ids need not be kept (a long run would keep them all)
        self._backward_trade_set.clear()

    def _apply_trade(self, trade):
        if trade.exec_id in self._backward_trade_set:
            return
        self._book_trade(trade)
        self._transaction_cost += trade.transaction_cost
        self._backward_trade_set.add(trade.exec_id)

    def _drop_empty_positions(self):
        for order_book_id, position in list(self._positions.items()):
            if not position.quantity:
                del self._positions[order_book_id]

    def fast_forward(self, orders, trades=None):
        for trade in trades or ():
            self._apply_trade(trade)
        if orders is not None:
            self._frozen_cash = sum(self._frozen_for(o, o.unfilled_quantity) for o in orders if not o.is_final())

    # -- placing orders ----------------------------------------------------------------

    def _submit(self, env, order, reason):
        """Rejects `order` with `reason`, or hands it to the broker when there is none."""
        if reason is not None:
            order.mark_rejected(reason)
            env.event_bus.publish_event(Event(EVENT.ORDER_CREATION_REJECT, account=self, order=order))
        else:
            env.broker.submit_order(order)
        return order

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
        restored = Positions(self.position_class)
        for order_book_id, position_state in positions.items():
            restored.get_or_create(order_book_id).set_state(position_state)
        self._total_cash = total_cash
        self._transaction_cost = transaction_cost
        self._backward_trade_set = set(trade_ids)
        self._positions.clear()
        self._positions.update(restored)
