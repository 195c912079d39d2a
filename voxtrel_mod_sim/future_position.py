"""The position of one futures contract: long (buy) and short (sell) contracts held, each split
into those opened today and older ones, marked to market at every settlement."""
from voxtrel.const import DEFAULT_ACCOUNT_TYPE, POSITION_EFFECT, SIDE
from voxtrel.model.holding_record import HoldingRecord

_STATE_KEYS = ("buy_old", "buy_today", "sell_old", "sell_today", "buy_price", "sell_price",
               "buy_avg_open_price", "sell_avg_open_price")


class FuturePosition(HoldingRecord):
    """Contracts held of one future.

    The holding prices (``buy_price``, ``sell_price``) are what the open profit is reckoned
    from: the last settlement price for contracts held over a settlement, the average opening
    price for those opened since. Closing takes older contracts first."""

    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        self._buy_old = self._buy_today = self._sell_old = self._sell_today = 0
        self._buy_price = self._sell_price = 0.0
        self._buy_avg_open_price = self._sell_avg_open_price = 0.0
        self._transaction_cost = 0
        self._rates = None  # (contract multiplier, long margin rate, short margin rate), on first use

    def _contract(self):
        if self._rates is None:
            env = self._env
            info = env.market_gateway.get_margin_info(self._order_book_id)
            multiplier = env.config.base.margin_multiplier
            self._rates = (float(self._instrument.contract_multiplier),
                           info["long_margin_ratio"] * multiplier, info["short_margin_ratio"] * multiplier)
        return self._rates

    # -- quantities and figures ---------------------------------------------------------

    @property
    def buy_quantity(self):
        return self._buy_old + self._buy_today

    @property
    def sell_quantity(self):
        return self._sell_old + self._sell_today

    @property
    def buy_today_quantity(self):
        return self._buy_today

    @property
    def sell_today_quantity(self):
        return self._sell_today

    @property
    def quantity(self):
        """Long contracts less short ones."""
        return self.buy_quantity - self.sell_quantity

    @property
    def buy_avg_open_price(self):
        return self._buy_avg_open_price

    @property
    def sell_avg_open_price(self):
        return self._sell_avg_open_price

    @property
    def contract_multiplier(self):
        return self._contract()[0]

    @property
    def market_value(self):
        """The signed value of the contracts held (short ones count negative)."""
        net = self.quantity
        return net * self.last_price * self._contract()[0] if net else 0.0

    @property
    def holding_pnl(self):
        """Open profit since the holding prices."""
        buy, sell = self.buy_quantity, self.sell_quantity
        if not buy and not sell:
            return 0.0
        last = self.last_price
        return ((last - self._buy_price) * buy + (self._sell_price - last) * sell) * self._contract()[0]

    @property
    def margin(self):
        buy, sell = self.buy_quantity, self.sell_quantity
        if not buy and not sell:
            return 0.0
        multiplier, long_rate, short_rate = self._contract()
        return (buy * long_rate + sell * short_rate) * self.last_price * multiplier

    def margin_of(self, side, quantity, price):
        """Margin that opening `quantity` contracts on `side` at `price` needs."""
        multiplier, long_rate, short_rate = self._contract()
        return quantity * price * multiplier * (long_rate if side == SIDE.BUY else short_rate)

    def close_today_part(self, side, quantity):
        """How much of closing `quantity` contracts with an order on `side` closes contracts
        opened today (older ones are closed first)."""
        old = self._sell_old if side == SIDE.BUY else self._buy_old
        return max(0, min(quantity, quantity - old))

    @property
    def transaction_cost(self):
        return self._transaction_cost

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.FUTURE.name

    # -- trades and settlement ------------------------------------------------------------

    def apply_trade(self, trade):
        """Takes one trade; returns the profit it realises (closing) or 0.0 (opening)."""
        quantity, price = trade.last_quantity, trade.last_price
        self._transaction_cost += trade.transaction_cost
        buying = trade.side == SIDE.BUY
        if trade.position_effect == POSITION_EFFECT.OPEN:
            if buying:
                held = self.buy_quantity
                self._buy_price = (self._buy_price * held + price * quantity) / (held + quantity)
                self._buy_avg_open_price = (self._buy_avg_open_price * held + price * quantity) / (held + quantity)
                self._buy_today += quantity
            else:
                held = self.sell_quantity
                self._sell_price = (self._sell_price * held + price * quantity) / (held + quantity)
                self._sell_avg_open_price = (self._sell_avg_open_price * held + price * quantity) / (held + quantity)
                self._sell_today += quantity
            return 0.0
        today_first = trade.position_effect == POSITION_EFFECT.CLOSE_TODAY
        multiplier = self._contract()[0]
        if buying:  # closes short contracts
            self._sell_old, self._sell_today = self._take(self._sell_old, self._sell_today, quantity, today_first)
            pnl = (self._sell_price - price) * quantity * multiplier
            if not self.sell_quantity:
                self._sell_price = self._sell_avg_open_price = 0.0
        else:
            self._buy_old, self._buy_today = self._take(self._buy_old, self._buy_today, quantity, today_first)
            pnl = (price - self._buy_price) * quantity * multiplier
            if not self.buy_quantity:
                self._buy_price = self._buy_avg_open_price = 0.0
        return pnl

    def _take(self, old, today, quantity, today_first):
        if quantity > old + today:
            raise ValueError("cannot close {} contracts of {}: {} held".format(quantity, self._order_book_id,
                                                                                old + today))
        if today_first:
            from_today = min(today, quantity)
            return old - (quantity - from_today), today - from_today
        from_old = min(old, quantity)
        return old - from_old, today - (quantity - from_old)

    def apply_settlement(self):
        """Marks the contracts to the day's settlement price (the last price when there is none);
        returns the profit that moves into the account's cash."""
        env = self._env
        settlement = env.market_gateway.get_settle_price(self._order_book_id, env.trading_dt.date())
        if settlement != settlement:
            settlement = self.last_price
        pnl = 0.0
        if self.buy_quantity or self.sell_quantity:
            pnl = ((settlement - self._buy_price) * self.buy_quantity
                   + (self._sell_price - settlement) * self.sell_quantity) * self._contract()[0]
            if self.buy_quantity:
                self._buy_price = settlement
            if self.sell_quantity:
                self._sell_price = settlement
        self._buy_old += self._buy_today
        self._sell_old += self._sell_today
        self._buy_today = self._sell_today = 0
        if settlement == settlement:
            self._last_price = settlement
        self._transaction_cost = 0
        return pnl

    # -- state --------------------------------------------------------------------------

    def get_state(self):
        return {"order_book_id": self._order_book_id, "buy_old": self._buy_old, "buy_today": self._buy_today,
                "sell_old": self._sell_old, "sell_today": self._sell_today, "buy_price": self._buy_price,
                "sell_price": self._sell_price, "buy_avg_open_price": self._buy_avg_open_price,
                "sell_avg_open_price": self._sell_avg_open_price, "last_price": self._last_price}

    def set_state(self, state):
        values = [state[key] for key in _STATE_KEYS]
        (self._buy_old, self._buy_today, self._sell_old, self._sell_today, self._buy_price, self._sell_price,
         self._buy_avg_open_price, self._sell_avg_open_price) = values
        # the last settlement price: what the contracts were marked to, not the day's close
        last = state.get("last_price")
        if last is not None:
            self._last_price = last

    def output_json(self):
        state = self.get_state()
        state.update(market_value=self.market_value, margin=self.margin, holding_pnl=self.holding_pnl)
        return state
