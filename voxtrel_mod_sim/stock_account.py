"""The stock account: cash, frozen cash, fees and the stock positions, kept current from the
broker's order and trade events.

Built with ``corporate_actions=True`` (as a backtest over a data bundle builds it) the account
also takes the bundle's splits and cash dividends before each trading day: on the ex-date a split
multiplies the shares held and a dividend becomes receivable, paid into cash on its payable date.
"""
from voxtrel.const import DEFAULT_ACCOUNT_TYPE, ORDER_TYPE, SIDE
from voxtrel.environment import Environment
from voxtrel.events import EVENT
from voxtrel.model.order import Order

from voxtrel_mod_sim.account_base import SimAccount
from voxtrel_mod_sim.corporate_actions import CorporateActions, day_int
from voxtrel_mod_sim.stock_position import StockPosition


class StockAccount(SimAccount):
    position_class = StockPosition

    def __init__(self, total_cash, positions=None, backward_trade_set=None, register_event=True,
                 corporate_actions=False):
        # dividends declared but not paid yet: [payable date (yyyymmdd), amount], by payable date
        self._dividends = []
        self._corporate_actions = CorporateActions() if corporate_actions else None
        super().__init__(total_cash, positions, backward_trade_set, register_event)

    # -- events -----------------------------------------------------------------------

    def register_event(self):
        super().register_event()
        if self._corporate_actions is not None:
            Environment.get_instance().event_bus.add_listener(EVENT.PRE_BEFORE_TRADING, self._on_day_start)

    def _frozen_for(self, order, quantity):
        """Cash a buy order keeps aside for `quantity` of its shares (a sell keeps none)."""
        return order.frozen_price * quantity if order.side == SIDE.BUY else 0

    def _book_trade(self, trade):
        self._positions.get_or_create(trade.order_book_id).apply_trade(trade)
        value = trade.last_price * trade.last_quantity
        cost = trade.transaction_cost
        if trade.side == SIDE.BUY:
            self._total_cash -= value + cost
        else:
            self._total_cash += value - cost

    def _settle(self):
        # a stock position's settlement leaves its shares alone: the empty ones are found on the way
        positions = self._positions
        empty = []
        for order_book_id, position in positions.items():
            position.apply_settlement()
            if not position.quantity:
                empty.append(order_book_id)
        for order_book_id in empty:
            del positions[order_book_id]

    def _on_day_start(self, event):
        today = day_int(Environment.get_instance().trading_dt)
        action_on = self._corporate_actions.on
        for order_book_id, position in self._positions.items():
            action = action_on(order_book_id, today)
            if action is not None and position.quantity:
                split_factor, per_share, payable = action
                amount = position.apply_corporate_action(per_share, split_factor)
                if amount:
                    self._dividends.append([payable, amount])
        if self._dividends:
            paid = sum(amount for payable, amount in self._dividends if payable <= today)
            self._dividends = [d for d in self._dividends if d[0] > today]
            self._total_cash += paid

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
        return self._submit(env, order, self._reject_reason(env, order))

    def _reject_reason(self, env, order):
        if order.side == SIDE.BUY:
            price = order.frozen_price if order.type == ORDER_TYPE.LIMIT else env.get_last_price(order.order_book_id)
            cost = price * order.quantity
            fees = getattr(env.broker, "fees", None)
            if fees is not None and price == price:
                cost += sum(fees(order, price, order.quantity))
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
    def dividend_receivable(self):
        return sum(amount for _, amount in self._dividends)

    @property
    def total_value(self):
        value = self._total_cash + self.market_value
        return value + self.dividend_receivable if self._dividends else value

    # -- state ------------------------------------------------------------------------

    def get_state(self):
        state = super().get_state()
        if self._dividends:
            state["dividends"] = [list(d) for d in self._dividends]
        return state

    def set_state(self, state):
        dividends = [[int(payable), amount] for payable, amount in state.get("dividends", ())]
        super().set_state(state)
        self._dividends = dividends
