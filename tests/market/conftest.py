"""Fixtures for the market data tests.

gateway
    A fresh ``FakeGateway`` (see market_fakes).

env
    A ``voxtrel.environment.Environment`` for a daily back-test run with both clocks at
    2016-01-04 15:00 and ``gateway`` as its ``market_gateway``; it is ``Environment.get_instance()``
    for the test. The previous instance and the phase stack come back afterwards.
"""
import datetime

import pytest

from voxtrel.environment import Environment
from voxtrel.execution_context import ExecutionContext

from market_fakes import FakeGateway, make_config


@pytest.fixture
def gateway():
    return FakeGateway()


@pytest.fixture
def env(gateway):
    previous = Environment._env
    phases = list(ExecutionContext._stack)
    environment = Environment(make_config())
    environment.calendar_dt = environment.trading_dt = datetime.datetime(2016, 1, 4, 15)
    environment.market_gateway = gateway
    yield environment
    Environment._env = previous
    ExecutionContext._stack[:] = phases
