"""Fixtures for the engine-core tests: a fresh stand-in environment per test.

make_config(**base)
    The run configuration as an attribute tree, ``config.base.<key>``. Defaults for every key
    the engine reads:
        start_date=date(2017, 1, 3), end_date=date(2017, 1, 10), frequency="1d",
        accounts={"STOCK": 1000000}, benchmark="000300.XSHG", margin_multiplier=1,
        run_type=RUN_TYPE.BACKTEST
    Keyword arguments replace these or add further base keys.

make_env(config=None, **base)
    Builds a ``voxtrel.environment.Environment`` over ``config`` (default: ``make_config(**base)``)
    with a real ``EventBus``; it becomes ``Environment.get_instance()``. Components
    (``event_source``, ``market_gateway``, ``portfolio``, ``broker``, ``watch_list``,
    ``plot_store``, ``price_board``, ...) start as None: set the ones a test needs as
    attributes. Calling it again replaces the instance.

env
    ``make_env()`` with the defaults.

After each test that uses them, the environment instance and the execution-phase stack are
restored to what they were before the test.
"""
import datetime
import types

import pytest

from voxtrel.const import RUN_TYPE
from voxtrel.environment import Environment
from voxtrel.execution_context import ExecutionContext

DEFAULT_BASE = dict(
    start_date=datetime.date(2017, 1, 3),
    end_date=datetime.date(2017, 1, 10),
    frequency="1d",
    accounts={"STOCK": 1000000},
    benchmark="000300.XSHG",
    margin_multiplier=1,
    run_type=RUN_TYPE.BACKTEST,
)


def _make_config(**base):
    values = dict(DEFAULT_BASE)
    values["accounts"] = dict(values["accounts"])
    values.update(base)
    return types.SimpleNamespace(base=types.SimpleNamespace(**values))


@pytest.fixture
def make_config():
    return _make_config


@pytest.fixture
def make_env():
    previous = Environment._env
    phases = list(ExecutionContext._stack)

    def make(config=None, **base):
        if config is None:
            config = _make_config(**base)
        elif base:
            raise TypeError("give either a config or base keys, not both")
        return Environment(config)

    yield make
    Environment._env = previous
    ExecutionContext._stack[:] = phases


@pytest.fixture
def env(make_env):
    return make_env()
