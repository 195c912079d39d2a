"""Fixtures of the strategy API tests.

api
    A fresh stand-in environment over a FakeGateway (``api.gateway``, see fake_gateway.py), a
    recording broker (``api.broker``) and portfolio (``api.portfolio``), with both clocks at
    ``api.now`` (2017-01-04 10:30, a trading day, the previous one 2017-01-03).
    ``api.at(dt)`` moves the clocks, ``api.phase(member)`` enters an execution phase (a context
    manager), ``api.frequency(text)`` sets the run frequency. The previous environment and the
    phase stack come back after the test.
calls
    The module voxtrel.api.core_calls.
"""
import datetime
import types

import pytest

from voxtrel.const import EXECUTION_PHASE
from voxtrel.environment import Environment
from voxtrel.execution_context import ExecutionContext

from fake_gateway import FakeGateway

NOW = datetime.datetime(2017, 1, 4, 10, 30)


class RecordingBroker(object):
    def __init__(self):
        self.open_orders = []
        self.cancelled = []

    def get_open_orders(self):
        return self.open_orders

    def cancel_order(self, order):
        self.cancelled.append(order)
        return "ignored"


class RecordingPortfolio(object):
    def __init__(self):
        self.orders = []
        self.result = None

    def order(self, *args, **kwargs):
        self.orders.append((args, kwargs))
        return self.result


class Api(object):
    now = NOW

    def __init__(self, env):
        self.env = env
        self.gateway = env.market_gateway = FakeGateway()
        self.broker = env.broker = RecordingBroker()
        self.portfolio = env.portfolio = RecordingPortfolio()
        self.at(NOW)

    def at(self, dt):
        self.env.calendar_dt = self.env.trading_dt = dt

    def frequency(self, text):
        self.env.config.base.frequency = text

    @staticmethod
    def phase(member):
        return ExecutionContext(member)


@pytest.fixture
def api():
    previous = Environment._env
    phases = list(ExecutionContext._stack)
    config = types.SimpleNamespace(base=types.SimpleNamespace(
        start_date=NOW.date(), end_date=datetime.date(2017, 1, 31), frequency="1d",
        accounts={"STOCK": 1000000}, benchmark=None, margin_multiplier=1, run_type=None))
    yield Api(Environment(config))
    Environment._env = previous
    ExecutionContext._stack[:] = phases


@pytest.fixture
def calls():
    from voxtrel.api import core_calls
    return core_calls


@pytest.fixture
def on_bar(api):
    with api.phase(EXECUTION_PHASE.ON_BAR):
        yield api
