"""Rules that every module gets from the shared layer: module globals stay alive while a call
uses them, even when user code rebinds them meanwhile; calls of our functions count against the
recursion limit; one function type serves every module; lookups that fail raise real errors."""
import datetime
import gc
import pickle
import weakref

import pytest

from voxtrel.core import executor, user_scope, watch_list
from voxtrel.core.user_scope import UserScope
from voxtrel.events import EventBus
from voxtrel.utils import compat, risk, time_codec
from voxtrel.utils.risk import Risk
from voxtrel.utils.state_keeper import CoreObjectsPersistProxy


HEARD = []  # (logger name, line): the loggers themselves must not be held by the tests


class Recorder:
    """A logger that notes what it is told in HEARD, under its name."""

    def __init__(self, name="later"):
        self.name = name

    def _record(self, message, *args, **kwargs):
        HEARD.append((self.name, message.format(*args)))

    debug = info = warn = warning = error = exception = _record


@pytest.fixture(autouse=True)
def _heard():
    HEARD.clear()
    yield
    HEARD.clear()


class Rebinding:
    """Rebinds a module global to a new object when pickled or unpickled, then fails: the old
    object loses its last reference while the call that looked it up still runs."""

    def __init__(self, module, name, on_load=False):
        self.module, self.name, self.on_load = module, name, on_load

    def _rebind(self):
        setattr(self.module, self.name, Recorder())
        gc.collect()

    def __reduce__(self):
        if self.on_load:
            return (_rebind_and_fail, (self.module.__name__, self.name))
        self._rebind()
        raise ValueError("cannot pickle")


def _rebind_and_fail(module_name, name):
    import sys
    setattr(sys.modules[module_name], name, Recorder())
    gc.collect()
    raise ValueError("cannot unpickle")


def test_context_state_keeps_its_logger_while_a_value_rebinds_it(monkeypatch):
    monkeypatch.setattr(user_scope, "user_system_log", Recorder("first"))
    scope = UserScope()
    scope.bad = Rebinding(user_scope, "user_system_log")
    scope.good = 1
    state = scope.get_state()
    assert HEARD == [("first", "context.bad can not pickle")]
    assert set(pickle.loads(state)) == {"good"}


def test_context_restore_keeps_its_loggers_while_a_value_rebinds_them(monkeypatch):
    monkeypatch.setattr(user_scope, "system_log", Recorder("debug"))
    monkeypatch.setattr(user_scope, "user_system_log", Recorder("first"))
    state = pickle.dumps({"bad": pickle.dumps(Rebinding(user_scope, "user_system_log", on_load=True)),
                          "good": pickle.dumps(2)})
    scope = UserScope()
    scope.set_state(state)
    assert scope.good == 2
    assert ("first", "context.bad can not restore") in HEARD


def test_watch_list_keeps_its_logger_while_the_logger_rebinds_itself(monkeypatch):
    class SelfReplacing(Recorder):
        def warn(self, message, *args):
            super().warn(message, *args)
            watch_list.user_system_log = Recorder()
            gc.collect()

    monkeypatch.setattr(watch_list, "user_system_log", SelfReplacing("first"))

    class Gateway:
        def instruments(self, order_book_id):
            return None

    class Env:
        event_bus = EventBus()
        market_gateway = Gateway()
        trading_dt = datetime.datetime(2017, 1, 3)

    monkeypatch.setattr(watch_list, "Environment", type("E", (), {"get_instance": staticmethod(lambda: Env)}))
    members = watch_list.WatchList()
    members.update(["A.XSHE", "B.XSHE", "C.XSHE"])
    members._clear_de_listed(None)
    assert [name for name, _ in HEARD] == ["first"] * 3
    assert members.get() == set()


class Table(dict):
    """Not a plain dict, so that a freed one is not kept on the interpreter's free list."""


def test_risk_table_stays_alive_while_a_period_rebinds_it(monkeypatch):
    monkeypatch.setattr(risk, "ANNUALIZATION_FACTORS", Table(risk.ANNUALIZATION_FACTORS))

    class Period(str):
        def __hash__(self):
            risk.ANNUALIZATION_FACTORS = {}
            gc.collect()
            return str.__hash__(self)

        def __eq__(self, other):
            return str.__eq__(self, other)

    assert risk._annual_factor(Period("daily")) == 244


# ---------------------------------------------------------------------------------------
# Recursion through our own functions, with no Python frame between the calls


def test_a_persist_proxy_holding_itself_ends_in_recursion_error():
    proxy = CoreObjectsPersistProxy(None)
    proxy._objects["scheduler"] = proxy
    with pytest.raises(RecursionError):
        proxy.get_state()


def test_a_risk_property_aliasing_itself_ends_in_recursion_error():
    class R(Risk):
        beta = Risk.alpha

    r = R([0.01, -0.02, 0.03], [0.0, 0.01, 0.02], 0.03, 3)
    with pytest.raises(RecursionError):
        r.alpha


def test_a_time_codec_cycle_ends_in_recursion_error(monkeypatch):
    monkeypatch.setattr(time_codec, "convert_date_to_int", time_codec.convert_dt_to_int)
    with pytest.raises(RecursionError):
        time_codec.convert_dt_to_int(datetime.datetime(2017, 1, 3, 9, 30))


# ---------------------------------------------------------------------------------------
# The function type


def test_functions_of_every_module_share_one_type():
    kinds = {type(f) for f in (EventBus.publish_event, executor.Executor.run, compat.lru_cache,
                               time_codec.convert_dt_to_int, Risk.all, UserScope.get_state)}
    assert len(kinds) == 1


def test_functions_take_weak_references():
    f = compat.lru_cache(3)
    ref = weakref.ref(f)
    assert ref() is f
    del f
    gc.collect()
    assert ref() is None


def test_a_missing_module_name_is_a_key_error_not_a_system_error(monkeypatch):
    monkeypatch.delitem(compat.__dict__, "__name__")
    with pytest.raises(KeyError, match="__name__"):
        compat.lru_cache(3)
