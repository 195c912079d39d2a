"""Latest prices of a daily run, from the bars of the data facade.

Once the day's bar is out (the bar map stands on the current trading day) the latest price is
that bar's close; before it, the previous trading day's close. Prices are the stored ones,
not adjusted: they are what trades are made at. An instrument without a bar has no price (NaN)."""
from voxtrel.interface import AbstractPriceBoard

NAN = float("nan")


class DailyPriceBoard(AbstractPriceBoard):
    def __init__(self, env, bar_map):
        self._env = env
        self._bar_map = bar_map
        # the prices found for the clocks below (accounts ask for every position twice a day)
        self._bar_dt = self._trading_dt = None
        self._bar_current = False
        self._prices = {}

    def _refresh(self):
        """Starts afresh when the bar map or the trading clock has moved."""
        bar_dt, trading_dt = self._bar_map.dt, self._env.trading_dt
        if bar_dt is not self._bar_dt or trading_dt is not self._trading_dt:
            self._bar_dt, self._trading_dt = bar_dt, trading_dt
            self._bar_current = bar_dt is not None and bar_dt.date() == trading_dt.date()
            self._prices = {}

    def bar_is_current(self):
        """Whether the day's bar is out: the bar map stands on the current trading day."""
        self._refresh()
        return self._bar_current

    def current_bar(self, order_book_id):
        """The day's bar of the instrument, or None before the bar or without one."""
        self._refresh()
        if not self._bar_current:
            return None
        return self.bar_of_today(order_book_id)

    def bar_of_today(self, order_book_id):
        """current_bar once bar_is_current() has answered True at the same clocks."""
        bar = self._bar_map[order_book_id]
        return None if bar.isnan else bar

    def get_last_price(self, order_book_id):
        # _refresh's test written out: this runs for every position on every trading day
        if self._bar_map.dt is not self._bar_dt or self._env.trading_dt is not self._trading_dt:
            self._refresh()
        price = self._prices.get(order_book_id)
        if price is None:
            if self._bar_current:
                price = self._bar_map[order_book_id].close
            else:
                price = self._previous_close(order_book_id)
            self._prices[order_book_id] = price
        return price

    def get_limit_up(self, order_book_id):
        bar = self.current_bar(order_book_id)
        return NAN if bar is None else bar.limit_up

    def get_limit_down(self, order_book_id):
        bar = self.current_bar(order_book_id)
        return NAN if bar is None else bar.limit_down

    def _previous_close(self, order_book_id):
        gateway = self._env.market_gateway
        try:
            previous = gateway.get_previous_trading_date(self._trading_dt)
        except IndexError:  # the first day of the calendar: nothing before it
            return NAN
        bar = gateway.get_bar(order_book_id, previous)
        return NAN if bar is None else bar.close
