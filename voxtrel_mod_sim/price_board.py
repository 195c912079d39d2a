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
        self._seen = None  # the (bar map time, trading time) the answer below was found for
        self._bar_current = False
        self._previous = {}  # previous closes of the current day, by order book id
        self._previous_day = None

    def bar_is_current(self):
        """Whether the day's bar is out: the bar map stands on the current trading day."""
        bar_dt, trading_dt = self._bar_map.dt, self._env.trading_dt
        if self._seen is None or self._seen[0] is not bar_dt or self._seen[1] is not trading_dt:
            self._seen = (bar_dt, trading_dt)
            self._bar_current = bar_dt is not None and bar_dt.date() == trading_dt.date()
        return self._bar_current

    def current_bar(self, order_book_id):
        """The day's bar of the instrument, or None before the bar or without one."""
        if not self.bar_is_current():
            return None
        bar = self._bar_map[order_book_id]
        return None if bar.isnan else bar

    def get_last_price(self, order_book_id):
        if self.bar_is_current():
            return self._bar_map[order_book_id].close
        return self._previous_close(order_book_id)

    def get_limit_up(self, order_book_id):
        bar = self.current_bar(order_book_id)
        return NAN if bar is None else bar.limit_up

    def get_limit_down(self, order_book_id):
        bar = self.current_bar(order_book_id)
        return NAN if bar is None else bar.limit_down

    def _previous_close(self, order_book_id):
        gateway = self._env.market_gateway
        day = self._env.trading_dt.date()
        if day != self._previous_day:
            self._previous_day, self._previous = day, {}
        price = self._previous.get(order_book_id)
        if price is None:
            try:
                previous = gateway.get_previous_trading_date(day)
            except IndexError:  # the first day of the calendar: nothing before it
                previous = None
            bar = None if previous is None else gateway.get_bar(order_book_id, previous)
            price = self._previous[order_book_id] = NAN if bar is None else bar.close
        return price
