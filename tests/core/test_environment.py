"""The stand-in environment hub and execution-phase guard."""
import datetime
import math
import types

import pytest

from voxtrel.const import EXECUTION_PHASE
from voxtrel.environment import Environment
from voxtrel.events import EventBus
from voxtrel.execution_context import ExecutionContext, PhaseError


# ---------------------------------------------------------------------------------------
# Environment

def test_one_instance_per_run(env, make_env):
    assert Environment.get_instance() is env
    assert Environment.get_instance() is Environment.get_instance()
    second = make_env()
    assert Environment.get_instance() is second


def test_no_instance(make_env):
    Environment.reset_instance()
    with pytest.raises(RuntimeError, match="Environment has not been created"):
        Environment.get_instance()


def test_configuration_and_bus(env):
    assert env.config.base.frequency == "1d"
    assert env.config.base.accounts == {"STOCK": 1000000}
    assert isinstance(env.event_bus, EventBus)
    for name in ("event_source", "broker", "portfolio", "market_gateway", "data_source", "price_board",
                 "persist_provider", "script_loader", "watch_list", "plot_store"):
        assert getattr(env, name) is None


def test_given_bus_is_kept(make_config):
    bus = EventBus()
    assert Environment(make_config(), event_bus=bus).event_bus is bus
    Environment.reset_instance()


@pytest.mark.parametrize("start, clock", [
    (datetime.date(2017, 1, 3), datetime.datetime(2017, 1, 3)),
    (datetime.datetime(2017, 1, 3, 9, 30), datetime.datetime(2017, 1, 3, 9, 30)),
])
def test_clocks_start_at_the_start_of_the_run(make_env, start, clock):
    env = make_env(start_date=start)
    assert env.calendar_dt == clock and env.trading_dt == clock
    assert env.calendar_dt.date() == datetime.date(2017, 1, 3)
    assert env.trading_dt.strftime("%Y%m%d") == "20170103"


@pytest.mark.parametrize("start", [None, "2017-01-03", 20170103])
def test_start_date_must_be_a_date(make_env, start):
    with pytest.raises(TypeError, match="config.base.start_date must be a date"):
        make_env(start_date=start)


def test_make_env_takes_config_or_base_keys(make_env, make_config):
    config = make_config(frequency="1m")
    assert make_env(config).config is config
    with pytest.raises(TypeError):
        make_env(config, frequency="1d")


def test_setters_and_getters(env):
    marker = object()
    for setter, attribute in [("set_event_source", "event_source"), ("set_broker", "broker"),
                              ("set_data_source", "data_source"), ("set_price_board", "price_board"),
                              ("set_persist_provider", "persist_provider"), ("set_script_loader", "script_loader")]:
        getattr(env, setter)(marker)
        assert getattr(env, attribute) is marker
    env.set_account_model("STOCK", int)
    env.set_position_model("STOCK", float)
    assert env.get_account_model("STOCK") is int
    assert env.get_position_model("STOCK") is float
    with pytest.raises(KeyError):
        env.get_account_model("FUTURE")


class FakeWatchList(object):
    def __init__(self):
        self._set = set()
        self.updates = []

    def get(self):
        return set(self._set)

    def update(self, universe):
        self.updates.append(universe)
        self._set = set(universe)


@pytest.mark.parametrize("with_watch_list", [False, True])
def test_universe(env, with_watch_list):
    if with_watch_list:
        env.watch_list = FakeWatchList()
    universe = env.get_universe()
    assert universe == set()
    universe.add("000001.XSHE")
    assert env.get_universe() == set()  # a copy
    env.update_universe(universe)
    assert env.get_universe() == {"000001.XSHE"}
    assert env.get_universe() is not env.get_universe()
    if with_watch_list:
        assert env.watch_list.updates == [universe]


def test_instrument_and_account_type(env):
    class Gateway(object):
        def instruments(self, order_book_id):
            return types.SimpleNamespace(order_book_id=order_book_id, type="Future")

    env.market_gateway = Gateway()
    assert env.get_instrument("IF1706").order_book_id == "IF1706"
    assert env.get_account_type("000001.XSHE") == "STOCK"
    assert env.get_account_type("IF1706") == "FUTURE"


@pytest.mark.parametrize("board_price, expected", [(10, 10.0), (None, math.nan), (2.5, 2.5)])
def test_last_price(env, board_price, expected):
    class Board(object):
        def get_last_price(self, order_book_id):
            return board_price

    assert math.isnan(env.get_last_price("000001.XSHE"))
    env.price_board = Board()
    price = env.get_last_price("000001.XSHE")
    assert type(price) is float
    assert price == expected or (math.isnan(price) and math.isnan(expected))


def test_can_cancel_order(env):
    order = types.SimpleNamespace(order_book_id="000001.XSHE")
    assert env.can_cancel_order(order) is True

    class Validator(object):
        def __init__(self, answer):
            self.answer, self.asked = answer, []

        def can_cancel_order(self, account, order):
            self.asked.append((account, order))
            return self.answer

    account = object()
    env.portfolio = types.SimpleNamespace(accounts={"STOCK": account})
    yes = Validator(True)
    env.add_frontend_validator(yes)
    assert env.can_cancel_order(order)
    assert yes.asked == [(account, order)]
    env.add_frontend_validator(Validator(False))
    assert not env.can_cancel_order(order)


def test_add_plot_stamps_the_calendar_clock(env):
    class Store(object):
        def __init__(self):
            self.points = []

        def add_plot(self, dt, series_name, value):
            self.points.append((dt, series_name, value))

    env.plot_store = Store()
    env.calendar_dt = datetime.datetime(2017, 1, 4, 15)
    assert env.add_plot("pnl", 1.5) is None
    assert env.plot_store.points == [(datetime.datetime(2017, 1, 4, 15), "pnl", 1.5)]


# ---------------------------------------------------------------------------------------
# ExecutionContext

@pytest.fixture
def phases(make_env):
    # make_env restores the phase stack after the test
    return ExecutionContext


def test_phase_outside_every_context(phases):
    assert ExecutionContext.phase() is EXECUTION_PHASE.GLOBAL


def test_nested_phases(phases):
    with ExecutionContext(EXECUTION_PHASE.ON_BAR) as ctx:
        assert isinstance(ctx, ExecutionContext)
        assert ExecutionContext.phase() is EXECUTION_PHASE.ON_BAR
        with ExecutionContext(EXECUTION_PHASE.SCHEDULED):
            assert ExecutionContext.phase() is EXECUTION_PHASE.SCHEDULED
        assert ExecutionContext.phase() is EXECUTION_PHASE.ON_BAR
    assert ExecutionContext.phase() is EXECUTION_PHASE.GLOBAL


def test_phase_is_left_on_error(phases):
    with pytest.raises(ZeroDivisionError):
        with ExecutionContext(EXECUTION_PHASE.ON_INIT):
            1 / 0
    assert ExecutionContext.phase() is EXECUTION_PHASE.GLOBAL


def plot(series_name, value=1):
    """Add a point to custom series."""
    return (series_name, value)


def test_enforce_phase_gives_a_plain_wrapper(phases):
    wrapped = ExecutionContext.enforce_phase(EXECUTION_PHASE.ON_BAR, EXECUTION_PHASE.SCHEDULED)(plot)
    assert isinstance(wrapped, types.FunctionType)
    assert wrapped is not plot
    assert wrapped.__name__ == "plot" and wrapped.__doc__ == plot.__doc__
    assert wrapped.__wrapped__ is plot


@pytest.mark.parametrize("phase", [EXECUTION_PHASE.ON_BAR, EXECUTION_PHASE.SCHEDULED])
def test_enforce_phase_allows_listed_phases(phases, phase):
    wrapped = ExecutionContext.enforce_phase(EXECUTION_PHASE.ON_BAR, EXECUTION_PHASE.SCHEDULED)(plot)
    with ExecutionContext(phase):
        assert wrapped("a", value=2) == ("a", 2)
        assert wrapped("b") == ("b", 1)


@pytest.mark.parametrize("phase", [None, EXECUTION_PHASE.ON_INIT, EXECUTION_PHASE.BEFORE_TRADING,
                                   EXECUTION_PHASE.AFTER_TRADING])
def test_enforce_phase_refuses_other_phases(phases, phase):
    called = []

    def body():
        called.append(1)

    wrapped = ExecutionContext.enforce_phase(EXECUTION_PHASE.ON_BAR)(body)
    if phase is None:
        with pytest.raises(PhaseError, match=r"body cannot be called in \[全局\]"):
            wrapped()
    else:
        with ExecutionContext(phase):
            with pytest.raises(PhaseError, match="body cannot be called in " + phase.value.replace("[", r"\[")):
                wrapped()
    assert called == []


def test_refusal_is_a_user_error(phases):
    exception = pytest.importorskip("voxtrel.utils.exception")
    wrapped = ExecutionContext.enforce_phase(EXECUTION_PHASE.ON_BAR)(plot)
    with pytest.raises(PhaseError) as info:
        wrapped("x")
    assert exception.is_user_exc(info.value)
    # a user error by its class, and still the RuntimeError it was
    assert isinstance(info.value, exception.VXUserError) and isinstance(info.value, RuntimeError)
    assert "voxtrel_exc" not in vars(info.value)


def test_phase_is_read_at_every_call(phases, monkeypatch):
    wrapped = ExecutionContext.enforce_phase(EXECUTION_PHASE.ON_BAR)(plot)
    monkeypatch.setattr(ExecutionContext, "phase", classmethod(lambda cls: EXECUTION_PHASE.ON_BAR))
    assert wrapped("x") == ("x", 1)
    monkeypatch.setattr(ExecutionContext, "phase", classmethod(lambda cls: EXECUTION_PHASE.ON_TICK))
    with pytest.raises(PhaseError, match=r"plot cannot be called in \[盘中 handle_tick 函数\]"):
        wrapped("x")


@pytest.mark.parametrize("bad", ["ON_BAR", None, 1])
def test_phases_must_be_members(phases, bad):
    with pytest.raises(TypeError, match="EXECUTION_PHASE"):
        ExecutionContext.enforce_phase(EXECUTION_PHASE.ON_BAR, bad)
    with pytest.raises(TypeError, match="EXECUTION_PHASE"):
        ExecutionContext(bad)
