"""The events of a daily run over the trading calendar of the data facade: for each trading day,
before trading (09:00), the day's bar (15:00), after trading (15:30) and settlement (17:00),
each with its calendar and trading time (the same for daily bars)."""
import datetime

from voxtrel.events import EVENT, Event
from voxtrel.interface import AbstractEventSource

DAY_EVENTS = ((EVENT.BEFORE_TRADING, datetime.time(9, 0)), (EVENT.BAR, datetime.time(15, 0)),
              (EVENT.AFTER_TRADING, datetime.time(15, 30)), (EVENT.SETTLEMENT, datetime.time(17, 0)))


class DailyEventSource(AbstractEventSource):
    def __init__(self, market_gateway, resume_after=None):
        """`resume_after`: (day, event type) of the last event that a resumed run has already
        been through; the events up to it are not given again."""
        self._market_gateway = market_gateway
        self._resume_after = resume_after

    def trading_days(self, start_date, end_date):
        """The trading days of the run, as dates."""
        return [d.date() for d in self._market_gateway.get_trading_dates(start_date, end_date)]

    def events(self, start_date, end_date, frequency):
        if frequency != "1d":
            raise NotImplementedError("the daily event source gives daily bars only, not {!r}".format(frequency))
        skip_to = None
        if self._resume_after is not None:
            day, event_type = self._resume_after
            skip_to = (day, [t for t, _ in DAY_EVENTS].index(event_type))
        combine = datetime.datetime.combine
        for day in self.trading_days(start_date, end_date):
            for index, (event_type, at) in enumerate(DAY_EVENTS):
                if skip_to is not None and (day, index) <= skip_to:
                    continue
                dt = combine(day, at)
                yield Event(event_type, calendar_dt=dt, trading_dt=dt)
