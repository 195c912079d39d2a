"""A broker that fills each order at the instrument's current price, in full, as soon as it can.

A market order fills at once at the last price (and is rejected when there is none); a limit
order fills once the last price reaches its limit and waits among the open orders until then:
``match()`` tries the open orders again at the current prices. Fees come from ``fees()``
(none here).
"""
from voxtrel.const import ORDER_TYPE, SIDE
from voxtrel.events import EVENT, Event
from voxtrel.interface import AbstractBroker
from voxtrel.model.trade import Trade


class SimBroker(AbstractBroker):
    def __init__(self, env):
        self._env = env
        self._open_orders = []  # (account, order), in submission order

    def get_portfolio(self):
        return None

    def submit_order(self, order):
        account = self._account_of(order)
        self._publish(EVENT.ORDER_PENDING_NEW, account, order)
        if order.is_final():  # a listener turned it down
            return
        order.active()
        self._publish(EVENT.ORDER_CREATION_PASS, account, order)
        self._open_orders.append((account, order))
        self._match(account, order)

    def cancel_order(self, order):
        account = self._account_of(order)
        if order.is_final():
            self._publish(EVENT.ORDER_CANCELLATION_REJECT, account, order)
            return
        order.set_pending_cancel()
        self._publish(EVENT.ORDER_PENDING_CANCEL, account, order)
        order.mark_cancelled("{} order {} is cancelled.".format(order.order_book_id, order.order_id), user_warn=False)
        self._forget(order)
        self._publish(EVENT.ORDER_CANCELLATION_PASS, account, order)

    def get_open_orders(self, order_book_id=None):
        return [order for _, order in self._open_orders
                if order_book_id is None or order.order_book_id == order_book_id]

    def match(self):
        """Tries every open order again at the current prices."""
        for account, order in list(self._open_orders):
            self._match(account, order)

    def fees(self, order, price, quantity):
        """(commission, tax) of filling `quantity` of `order` at `price`."""
        return 0.0, 0.0

    # ---------------------------------------------------------------------------------

    def _match(self, account, order):
        price = self._env.get_last_price(order.order_book_id)
        if price != price:
            if order.type == ORDER_TYPE.MARKET:
                order.mark_rejected("Order Rejected: {} has no price to trade at.".format(order.order_book_id))
                self._forget(order)
                self._publish(EVENT.ORDER_UNSOLICITED_UPDATE, account, order)
            return
        if order.type == ORDER_TYPE.LIMIT:
            limit = order.frozen_price
            if (order.side == SIDE.BUY and price > limit) or (order.side == SIDE.SELL and price < limit):
                return
        trade = self._trade(account, order, price, order.unfilled_quantity)
        order.fill(trade)
        if order.is_final():
            self._forget(order)
        self._publish(EVENT.TRADE, account, order, trade=trade)

    def _trade(self, account, order, price, quantity):
        """The Trade that fills `quantity` of `order` at `price`, with its fees."""
        commission, tax = self.fees(order, price, quantity)
        return Trade.__from_create__(order.order_id, price, quantity, order.side, order.position_effect,
                                     order.order_book_id, commission=commission, tax=tax,
                                     close_today_amount=self._close_today_amount(order, quantity),
                                     frozen_price=order.frozen_price)

    def _close_today_amount(self, order, quantity):
        """How much of filling `quantity` of `order` closes what was opened the same day."""
        return 0

    def _account_of(self, order):
        portfolio = self._env.portfolio
        if portfolio is None:
            return None
        return portfolio.accounts.get(self._env.get_account_type(order.order_book_id))

    def _forget(self, order):
        self._open_orders = [(a, o) for a, o in self._open_orders if o is not order]

    def _publish(self, event_type, account, order, **payload):
        self._env.event_bus.publish_event(Event(event_type, account=account, order=order, **payload))
