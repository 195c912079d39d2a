"""The environment hub: one object per run holding the configuration, the clocks and the
run's components.

The runner builds it (``Environment(config)``) before any engine code needs it; engine code
reaches it through ``Environment.get_instance()`` at each use. Mods replace the default
components through the setters during their ``start_up``.

The configuration is any object read by attribute; the engine reads
``config.base.start_date``, ``end_date``, ``frequency``, ``accounts``, ``benchmark``,
``margin_multiplier`` and ``run_type``.

Clocks: ``calendar_dt`` and ``trading_dt`` start at midnight of ``config.base.start_date``
(so that code running before the first event sees the start of the run); from then on only
the executor writes them.

This module imports no extension module at load: the event bus and the plot store are
imported when an environment is built or first plots.
"""

import datetime

__all__ = ["Environment"]


def _start_of(start_date):
    if isinstance(start_date, datetime.datetime):
        return start_date
    if isinstance(start_date, datetime.date):
        return datetime.datetime.combine(start_date, datetime.time.min)
    raise TypeError("config.base.start_date must be a date, got {!r}".format(start_date))


class Environment(object):
    _env = None

    def __init__(self, config, event_bus=None):
        self.config = config
        self.calendar_dt = self.trading_dt = _start_of(config.base.start_date)
        if event_bus is None:
            from voxtrel.events import EventBus
            event_bus = EventBus()
        self.event_bus = event_bus

        self.event_source = None
        self.broker = None
        self.data_source = None
        self.market_gateway = None
        self.price_board = None
        self.persist_provider = None
        self.script_loader = None
        self.portfolio = None
        # The strategy's subscription: a watch list (anything with get() and update(...)),
        # or, until one is installed, a plain set kept here.
        self.watch_list = None
        self.plot_store = None
        self._universe = set()
        self._account_models = {}
        self._position_models = {}
        self._frontend_validators = []

        Environment._env = self

    @classmethod
    def get_instance(cls):
        """The run's environment."""
        env = Environment._env
        if env is None:
            raise RuntimeError("Environment has not been created: no run is set up")
        return env

    @classmethod
    def reset_instance(cls):
        """Forgets the run's environment (the runner calls it when a run is over)."""
        Environment._env = None

    # -- components ---------------------------------------------------------------

    def set_event_source(self, event_source):
        self.event_source = event_source

    def set_broker(self, broker):
        self.broker = broker

    def set_data_source(self, data_source):
        self.data_source = data_source

    def set_price_board(self, price_board):
        self.price_board = price_board

    def set_persist_provider(self, provider):
        self.persist_provider = provider

    def set_script_loader(self, script_loader):
        self.script_loader = script_loader

    def set_account_model(self, account_type, model):
        self._account_models[account_type] = model

    def get_account_model(self, account_type):
        return self._account_models[account_type]

    def set_position_model(self, account_type, model):
        self._position_models[account_type] = model

    def get_position_model(self, account_type):
        return self._position_models[account_type]

    def add_frontend_validator(self, validator):
        self._frontend_validators.append(validator)

    # -- universe -----------------------------------------------------------------

    def get_universe(self):
        """A new set of the subscribed order book ids: changing it changes nothing until it is
        handed to update_universe."""
        if self.watch_list is not None:
            return set(self.watch_list.get())
        return set(self._universe)

    def update_universe(self, universe):
        if self.watch_list is not None:
            self.watch_list.update(universe)
        else:
            self._universe = set(universe)

    # -- instruments, prices, accounts ------------------------------------------------

    def get_instrument(self, order_book_id):
        return self.market_gateway.instruments(order_book_id)

    def get_last_price(self, order_book_id):
        """The latest price as a float; NaN when none is known."""
        if self.price_board is None:
            return float("nan")
        price = self.price_board.get_last_price(order_book_id)
        if price is None:
            return float("nan")
        return float(price)

    def get_account_type(self, order_book_id):
        from voxtrel.utils import get_account_type
        return get_account_type(order_book_id)

    def can_cancel_order(self, order):
        """True unless a front-end validator refuses the cancellation."""
        if not self._frontend_validators:
            return True
        account = self._account_of(order)
        return all(v.can_cancel_order(account, order) for v in self._frontend_validators)

    def _account_of(self, order):
        if self.portfolio is None:
            return None
        return self.portfolio.accounts.get(self.get_account_type(order.order_book_id))

    # -- plots --------------------------------------------------------------------------

    def add_plot(self, series_name, value):
        """Adds a point to the named series, stamped with the calendar clock."""
        if self.plot_store is None:
            from voxtrel.utils.chart_series import ChartSeries
            self.plot_store = ChartSeries()
        self.plot_store.add_plot(self.calendar_dt, series_name, value)
