"""The broker of a daily backtest: orders fill at the close of the day's bar, with fees.

An order placed before the day's bar waits and fills at that bar's close (before the bar
handler runs); one placed once the bar is out fills at once at its close. An instrument that
does not trade that day (no bar, or a bar without volume: suspended) turns a market order down.
What is still open after trading is cancelled.

Fees: stocks and funds pay a commission of ``commission_rate`` of the traded value, at least
``min_commission`` per order (every order fills in one trade here), and stocks (type "CS") pay
the stamp tax ``stamp_tax_rate`` of the value on sells. Futures pay the commission of the data
facade's table for their underlying: by money (a rate of the contract value) or by volume (per
contract), with its rates for opening, closing and closing what was opened the same day.
``commission_multiplier`` scales every commission.
"""
from voxtrel.const import COMMISSION_TYPE, ORDER_TYPE, POSITION_EFFECT, SIDE
from voxtrel.events import EVENT

from voxtrel_mod_sim.broker import SimBroker


class FeeRules(object):
    """The fee rates of a run; the defaults are those of an ordinary mainland stock account."""

    def __init__(self, commission_rate=0.0008, min_commission=5.0, stamp_tax_rate=0.001, commission_multiplier=1.0):
        for name, value in (("commission_rate", commission_rate), ("min_commission", min_commission),
                            ("stamp_tax_rate", stamp_tax_rate), ("commission_multiplier", commission_multiplier)):
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not value >= 0:
                raise ValueError("{} must be a number of at least 0, got {!r}".format(name, value))
        self.commission_rate = float(commission_rate)
        self.min_commission = float(min_commission)
        self.stamp_tax_rate = float(stamp_tax_rate)
        self.commission_multiplier = float(commission_multiplier)


class CloseBroker(SimBroker):
    def __init__(self, env, price_board, fee_rules=None):
        super().__init__(env)
        self._price_board = price_board
        self._rules = FeeRules() if fee_rules is None else fee_rules
        self._last_trade_id = 0
        bus = env.event_bus
        bus.add_listener(EVENT.PRE_BAR, self._on_bar)
        bus.add_listener(EVENT.POST_AFTER_TRADING, self._on_close)

    @property
    def fee_rules(self):
        return self._rules

    def _on_bar(self, event):
        if self._open_orders:
            self.match()

    def _on_close(self, event):
        for _, order in list(self._open_orders):
            self.cancel_order(order)

    def _match(self, account, order):
        board = self._price_board
        if not board.bar_is_current():
            return  # waits for the day's bar
        bar = board.bar_of_today(order.order_book_id)
        if bar is None or not bar.is_trading:
            if order.type == ORDER_TYPE.MARKET:
                order.mark_rejected("Order Rejected: {} is not traded on {}.".format(
                    order.order_book_id, self._env.trading_dt.date()))
                self._forget(order)
                self._publish(EVENT.ORDER_UNSOLICITED_UPDATE, account, order)
            return
        super()._match(account, order)

    # -- fees -----------------------------------------------------------------------

    def fees(self, order, price, quantity):
        """(commission, tax) of filling `quantity` of `order` at `price`."""
        gateway = self._env.market_gateway
        instrument = gateway.instruments(order.order_book_id)
        rules = self._rules
        if instrument is not None and instrument.type == "Future":
            return self._future_commission(gateway, instrument, order, price, quantity) * rules.commission_multiplier, 0.0
        value = price * quantity
        commission = max(value * rules.commission_rate * rules.commission_multiplier, rules.min_commission)
        tax = value * rules.stamp_tax_rate if order.side == SIDE.SELL and instrument is not None and \
            instrument.type == "CS" else 0.0
        return commission, tax

    def _future_commission(self, gateway, instrument, order, price, quantity):
        info = gateway.get_commission_info(order.order_book_id)
        if order.position_effect == POSITION_EFFECT.OPEN:
            rated = ((info["open_commission_ratio"], quantity),)
        else:
            today = self._close_today_amount(order, quantity)
            rated = ((info["close_commission_ratio"], quantity - today), (info["close_commission_today_ratio"], today))
        if info["commission_type"] == COMMISSION_TYPE.BY_VOLUME:
            return sum(rate * amount for rate, amount in rated)
        value = price * float(instrument.contract_multiplier)
        return sum(rate * amount * value for rate, amount in rated)

    def _close_today_amount(self, order, quantity):
        effect = order.position_effect
        if effect == POSITION_EFFECT.CLOSE_TODAY:
            return quantity
        if effect != POSITION_EFFECT.CLOSE:  # opening, or a stock
            return 0
        account = self._account_of(order)
        if account is None:
            return 0
        return account.positions[order.order_book_id].close_today_part(order.side, quantity)

    def _trade(self, account, order, price, quantity):
        trade = super()._trade(account, order, price, quantity)
        self._last_trade_id = max(self._last_trade_id, trade.exec_id)
        return trade

    # -- state ------------------------------------------------------------------------

    def get_state(self):
        """The highest trade id handed out, so that a resumed run draws none of them again
        (accounts tell trades apart by their ids)."""
        return str(self._last_trade_id).encode("ascii") if self._last_trade_id else None

    def set_state(self, state):
        from voxtrel.utils import id_gen
        last = int(state.decode("ascii"))
        ids = id_gen()
        while next(ids) < last:
            pass
        self._last_trade_id = max(self._last_trade_id, last)
