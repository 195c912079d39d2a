"""Fixtures of the trading-model tests.

market
    A fresh stand-in environment (``market.env``, with a real event bus) whose price board and
    data facade answer from two tables the test fills: ``market.prices[order_book_id]`` (a
    missing id has no price: NaN) and ``market.add(order_book_id, type="CS", **record)`` (an
    Instrument record; an id never added is unknown: None). Both clocks start at ``market.start``
    (2017-01-03 09:31); ``market.at(dt)`` moves them.
    The previous environment instance comes back after the test.

sim
    ``market`` wired with the simulation plug-in: a SimBroker, one StockAccount of 100000.0
    under "STOCK", and ``sim.portfolio`` (start date 2017-01-03, static unit net value 1.0,
    100000.0 units) installed as the environment's portfolio, its listener registered.
"""
import datetime
import types

import pytest

from voxtrel.environment import Environment
from voxtrel.model.instrument import Instrument

START = datetime.datetime(2017, 1, 3, 9, 31)


class Market(object):
    """Price board and data facade of the environment, over two tables."""
    start = START

    def __init__(self, env):
        self.env = env
        self.prices = {}
        self._instruments = {}
        env.price_board = self
        env.market_gateway = self
        self.at(START)

    def get_last_price(self, order_book_id):
        return self.prices.get(order_book_id)

    def instruments(self, order_book_id):
        return self._instruments.get(order_book_id)

    def add(self, order_book_id, type="CS", **record):
        fields = {"order_book_id": order_book_id, "symbol": order_book_id, "type": type,
                  "listed_date": "2000-01-04", "de_listed_date": "0000-00-00"}
        fields.update(record)
        instrument = Instrument(fields)
        self._instruments[order_book_id] = instrument
        return instrument

    def at(self, dt):
        self.env.calendar_dt = self.env.trading_dt = dt


@pytest.fixture
def market():
    previous = Environment._env
    config = types.SimpleNamespace(base=types.SimpleNamespace(
        start_date=START.date(), end_date=datetime.date(2017, 1, 10), frequency="1d",
        accounts={"STOCK": 100000.0}, benchmark=None, margin_multiplier=1, run_type=None))
    yield Market(Environment(config))
    Environment._env = previous


@pytest.fixture
def sim(market):
    from voxtrel_mod_sim import SimMod
    SimMod().start_up(market.env, None)
    market.portfolio = market.env.portfolio
    market.account = market.portfolio.accounts["STOCK"]
    return market
