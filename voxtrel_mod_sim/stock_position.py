"""The position of one stock in the stock account."""
from voxtrel.const import DEFAULT_ACCOUNT_TYPE, SIDE
from voxtrel.model.holding_record import HoldingRecord


class StockPosition(HoldingRecord):
    """Shares held of one stock, their average cost and the day's fees."""

    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        self._quantity = 0
        self._avg_price = 0.0
        self._transaction_cost = 0

    @property
    def quantity(self):
        return self._quantity

    @property
    def avg_price(self):
        return self._avg_price

    @property
    def market_value(self):
        # an empty position is worth nothing, priced or not
        return self._quantity * self.last_price if self._quantity else 0.0

    @property
    def transaction_cost(self):
        return self._transaction_cost

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.STOCK.name

    def apply_trade(self, trade):
        amount = trade.last_quantity
        if trade.side == SIDE.BUY:
            held = self._quantity + amount
            self._avg_price = (self._avg_price * self._quantity + trade.last_price * amount) / held
            self._quantity = held
        else:
            if amount > self._quantity:
                raise ValueError("cannot sell {} shares of {}: {} held".format(amount, self._order_book_id,
                                                                               self._quantity))
            self._quantity -= amount
            if not self._quantity:
                self._avg_price = 0.0
        self._transaction_cost += trade.transaction_cost

    def apply_corporate_action(self, dividend_per_share, split_factor):
        """Takes an ex-date: the cash dividend on the shares held (returned), then the split,
        which multiplies the shares and divides their cost; the last price becomes the ex-price."""
        amount = self._quantity * dividend_per_share
        if split_factor != 1.0:
            self._quantity = int(round(self._quantity * split_factor))
            self._avg_price /= split_factor
        self._last_price = (self.last_price - dividend_per_share) / split_factor
        return amount

    def apply_settlement(self):
        self._transaction_cost = 0

    def get_state(self):
        return {"order_book_id": self._order_book_id, "quantity": self._quantity, "avg_price": self._avg_price}

    def set_state(self, state):
        quantity, avg_price = state["quantity"], state["avg_price"]
        self._quantity = quantity
        self._avg_price = avg_price

    def output_json(self):
        return {"order_book_id": self._order_book_id, "quantity": self._quantity, "avg_price": self._avg_price,
                "market_value": self.market_value}
