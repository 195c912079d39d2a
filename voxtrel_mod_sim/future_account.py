"""The futures account: a balance marked to market at every settlement, the margin of the
contracts held, and the futures positions, kept current from the broker's order and trade events.

The balance (``_total_cash``) holds the starting cash, realised and settled profit, less fees;
the total value adds the open profit since the last settlement; the available cash is the total
value less the margin and the frozen cash. Contracts are dropped at the settlement of their
de-listing (expiry) day, at its settlement price."""
from voxtrel.const import DEFAULT_ACCOUNT_TYPE, ORDER_TYPE, POSITION_EFFECT, SIDE
from voxtrel.environment import Environment
from voxtrel.model.order import Order
from voxtrel.utils.logger import user_system_log

from voxtrel_mod_sim.account_base import SimAccount
from voxtrel_mod_sim.future_position import FuturePosition


class FutureAccount(SimAccount):
    position_class = FuturePosition

    # -- events -----------------------------------------------------------------------

    def _frozen_for(self, order, quantity):
        """Margin an opening limit order keeps aside for `quantity` of its contracts."""
        if order.position_effect != POSITION_EFFECT.OPEN:
            return 0
        return self._positions[order.order_book_id].margin_of(order.side, quantity, order.frozen_price)

    def _book_trade(self, trade):
        pnl = self._positions.get_or_create(trade.order_book_id).apply_trade(trade)
        self._total_cash += pnl - trade.transaction_cost

    def _settle(self):
        for order_book_id, position in list(self._positions.items()):
            self._total_cash += position.apply_settlement()
            if position.is_de_listed():
                if position.buy_quantity or position.sell_quantity:
                    user_system_log.warn("{} expired: its {} long and {} short contracts closed at {}".format(
                        order_book_id, position.buy_quantity, position.sell_quantity, position.last_price))
                del self._positions[order_book_id]
        self._drop_empty_positions()

    def _drop_empty_positions(self):
        for order_book_id, position in list(self._positions.items()):
            if not position.buy_quantity and not position.sell_quantity:
                del self._positions[order_book_id]

    # -- orders -----------------------------------------------------------------------

    def order(self, order_book_id, quantity, style, target=False):
        """Orders `quantity` contracts: a positive quantity first closes short contracts, then
        opens long ones; a negative one the reverse. With `target`, orders what brings the
        position to `quantity` long (positive) or minus `quantity` short (negative) contracts,
        closing the other side. Returns the Order, a list of them (close, then open), or None."""
        env = Environment.get_instance()
        position = self._positions[order_book_id]
        legs = self._legs(position, quantity, target)
        orders = [self._submit(env, order, self._reject_reason(env, order, position))
                  for order in (Order.__from_create__(order_book_id, amount, side, style, effect)
                                for side, effect, amount in legs)]
        if not orders:
            return None
        return orders[0] if len(orders) == 1 else orders

    @staticmethod
    def _legs(position, quantity, target):
        """(side, position effect, amount) of the orders that carry out an order call."""
        buy, sell = position.buy_quantity, position.sell_quantity
        close, opened = POSITION_EFFECT.CLOSE, POSITION_EFFECT.OPEN
        legs = []
        if target:
            if quantity >= 0:
                legs += [(SIDE.BUY, close, sell)] if sell else []
                legs += [(SIDE.SELL, close, buy - quantity)] if buy > quantity else []
                legs += [(SIDE.BUY, opened, quantity - buy)] if quantity > buy else []
            else:
                legs += [(SIDE.SELL, close, buy)] if buy else []
                legs += [(SIDE.BUY, close, sell + quantity)] if sell > -quantity else []
                legs += [(SIDE.SELL, opened, -quantity - sell)] if -quantity > sell else []
        elif quantity > 0:
            closing = min(quantity, sell)
            legs += [(SIDE.BUY, close, closing)] if closing else []
            legs += [(SIDE.BUY, opened, quantity - closing)] if quantity > closing else []
        elif quantity < 0:
            closing = min(-quantity, buy)
            legs += [(SIDE.SELL, close, closing)] if closing else []
            legs += [(SIDE.SELL, opened, -quantity - closing)] if -quantity > closing else []
        return legs

    def _reject_reason(self, env, order, position):
        if order.position_effect != POSITION_EFFECT.OPEN:
            return None
        price = order.frozen_price if order.type == ORDER_TYPE.LIMIT else env.get_last_price(order.order_book_id)
        if price != price:
            return None  # the broker turns down an order without a price
        needed = position.margin_of(order.side, order.quantity, price)
        fees = getattr(env.broker, "fees", None)
        if fees is not None:
            needed += sum(fees(order, price, order.quantity))
        if needed > self.cash:
            return "Order Rejected: not enough money to open {} {}, needs {:.2f}, cash {:.2f}".format(
                order.quantity, order.order_book_id, needed, self.cash)
        return None

    # -- figures ----------------------------------------------------------------------

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.FUTURE.name

    @property
    def margin(self):
        return sum(position.margin for position in self._positions.values())

    @property
    def holding_pnl(self):
        return sum(position.holding_pnl for position in self._positions.values())

    @property
    def total_value(self):
        return self._total_cash + self.holding_pnl

    @property
    def cash(self):
        """Available cash: the total value less the margin and the frozen cash."""
        return self.total_value - self.margin - self._frozen_cash
