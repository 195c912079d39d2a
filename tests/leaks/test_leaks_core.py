"""No reference or memory is left behind by the engine-core modules (events, contracts, executor,
script loading and compiling, safe-mode check, state keeping and storage, strategy context, watch
list, instruments, record codec, deep merge, command-line date, plug-in import): each entry point
that allocates per call runs many times, its error paths included. Each case first checks that
it ends the way it is meant to, so that an error case really runs its error path."""
import ast
import datetime
import enum
import pickle
import types

import pandas as pd
import pytest

from voxtrel import interface
from voxtrel.const import PERSIST_MODE, SIDE
from voxtrel.core import executor as executor_module
from voxtrel.core import script_loader, user_scope, watch_list
from voxtrel.environment import Environment
from voxtrel.events import EVENT, Event, EventBus, parse_event
from voxtrel.execution_context import ExecutionContext
from voxtrel.model import instrument
from voxtrel.utils import cli_types, file_state_store, map_merge, mod_importer, record_codec
from voxtrel.utils import script_compiler, state_keeper, transformer
from voxtrel.utils.exception import CustomException

import click
from IPython.core.error import InputRejected

from leak_cases import CASE_FIELDS, case, check

D = datetime.datetime




class Quiet:
    """Stands in for the loggers: records kept by them would look like leaks."""

    def _drop(self, *args, **kwargs):
        pass

    debug = info = warn = warning = error = exception = _drop


@pytest.fixture(autouse=True)
def quiet_logs(monkeypatch):
    for module, names in [(user_scope, ["user_system_log", "system_log"]), (watch_list, ["user_system_log"]),
                          (mod_importer, ["system_log"]), (state_keeper, ["system_log"])]:
        for name in names:
            monkeypatch.setattr(module, name, Quiet())


def _config(**base):
    values = dict(start_date=datetime.date(2017, 1, 3), end_date=datetime.date(2017, 1, 10), frequency="1d",
                  accounts={"STOCK": 1000000}, benchmark="000300.XSHG", margin_multiplier=1,
                  run_type=None)
    values.update(base)
    return types.SimpleNamespace(base=types.SimpleNamespace(**values))


@pytest.fixture
def env():
    """A fresh stand-in environment; the previous one and the phase stack come back after."""
    previous = Environment._env
    phases = list(ExecutionContext._stack)
    yield Environment(_config())
    Environment._env = previous
    ExecutionContext._stack[:] = phases


# ---------------------------------------------------------------------------
# events

BUS = EventBus()
BUS.add_listener(EVENT.BAR, lambda e: None)
BUS.add_listener(EVENT.TICK, lambda e: 1 / 0)
BUS.add_listener(EVENT.TRADE, lambda e: True)  # a true result stops the delivery
BUS.prepend_listener(EVENT.TRADE, lambda e: None)
BAR = Event(EVENT.BAR, a=1)


def publish_from_listener():
    bus = EventBus()
    bus.add_listener(EVENT.BAR, lambda e: bus.publish_event(Event(EVENT.TICK)))
    bus.add_listener(EVENT.TICK, lambda e: None)
    bus.publish_event(Event(EVENT.BAR))


def listener_cycle():
    bus = EventBus()
    e = Event(EVENT.TRADE)
    bus.add_listener(EVENT.TRADE, bus.publish_event)
    try:
        bus.publish_event(e)
    finally:
        bus._listeners.clear()  # the cycle through the bound method is broken here


EVENTS = [
    case(BUS.publish_event, BAR, id="publish"),
    case(BUS.publish_event, Event(EVENT.TICK), raises=ZeroDivisionError, id="publish-listener-fails"),
    case(BUS.publish_event, Event(EVENT.TRADE), id="publish-stopped"),
    case(BUS.publish_event, Event(EVENT.ORDER_PENDING_NEW), id="publish-no-listener"),
    case(BUS.publish_event, object(), raises=AttributeError, id="publish-not-an-event"),
    case(BUS.publish_event, raises=TypeError, id="publish-missing"),
    case(publish_from_listener, id="publish-nested"),
    case(listener_cycle, raises=RecursionError, options={"repeat": 30, "warmup": 3}, id="publish-cycle"),
    case(lambda: EventBus().add_listener(EVENT.BAR, print), id="add-listener"),
    case(lambda: EventBus().prepend_listener(EVENT.BAR, print), id="prepend-listener"),
    case(lambda: EventBus().add_listener([1], print), raises=TypeError, id="add-listener-unhashable"),
    case(Event, EVENT.BAR, id="event"),
    case(Event, EVENT.BAR, a=[1], b="x", id="event-payload"),
    case(Event, EVENT.BAR, event_type=1, raises=TypeError, id="event-type-twice"),
    case(Event, raises=TypeError, id="event-missing"),
    case(repr, Event(EVENT.BAR, a=[1], b="x"), id="event-repr"),
    case(parse_event, "bar"),
    case(parse_event, "nope", id="parse-event-unknown"),
    case(parse_event, 1, raises=AttributeError, id="parse-event-int"),
    case(EVENT, "bar", id="enum-by-value"),
    case(EVENT, "nope", raises=ValueError, id="enum-by-value-missing"),
]


@pytest.mark.parametrize(CASE_FIELDS, EVENTS)
def test_events(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


# ---------------------------------------------------------------------------
# plug-in contracts

class FullSource(interface.AbstractEventSource):
    def events(self, start_date, end_date, frequency):
        return iter(())


class Persisted:
    def get_state(self):
        pass

    def set_state(self, state):
        pass


class DataSource(interface.AbstractDataSource):
    pass


SOURCE = DataSource()

INTERFACE = [
    case(interface.AbstractAccount, raises=TypeError, id="abstract-instantiation"),
    case(FullSource, id="full-override"),
    case(SOURCE.get_bar, 1, 2, 3, raises=NotImplementedError, id="base-operation"),
    case(SOURCE.get_bar, 1, raises=TypeError, id="base-operation-missing"),
    case(SOURCE.get_yield_curve, 1, 2, raises=NotImplementedError, id="base-operation-default"),
    case(interface.Persistable.__subclasshook__, Persisted, id="subclasshook-yes"),
    case(interface.Persistable.__subclasshook__, int, id="subclasshook-no"),
    case(isinstance, Persisted(), interface.Persistable, id="isinstance-structural"),
    case(interface.Persistable.__subclasshook__, 5, raises=(TypeError, AttributeError), id="subclasshook-not-a-class"),
]


@pytest.mark.parametrize(CASE_FIELDS, INTERFACE)
def test_interface(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


# ---------------------------------------------------------------------------
# executor

class Replay(interface.AbstractEventSource):
    def __init__(self, script, generate=True):
        self.script = script
        self.generate = generate

    def events(self, start_date, end_date, frequency):
        return (e for e in self.script) if self.generate else self.script


class BarMap:
    def update_dt(self, dt):
        pass


def at(hour, event_type, **payload):
    return Event(event_type, calendar_dt=D(2017, 1, 4, hour), trading_dt=D(2017, 1, 4, hour), **payload)


DAY = [at(9, EVENT.BEFORE_TRADING), at(10, EVENT.BAR), at(11, EVENT.TICK), at(15, EVENT.AFTER_TRADING),
       at(17, EVENT.SETTLEMENT), Event(EVENT.TRADE), at(9, EVENT.OPEN_AUCTION)]


@pytest.mark.parametrize("script, generate, listener, raises", [
    (DAY, True, lambda e: None, None),
    (DAY, False, lambda e: None, None),
    ([Event(EVENT.BAR)], False, lambda e: None, AttributeError),
    (DAY, True, lambda e: 1 / 0, ZeroDivisionError),
    ([object()], False, lambda e: None, AttributeError),
    (5, False, lambda e: None, TypeError),
], ids=["day", "day-as-list", "bar-without-clock", "listener-fails", "not-an-event", "not-iterable"])
def test_executor(leakcheck, env, script, generate, listener, raises):
    env.event_bus.add_listener(EVENT.BAR, listener)
    env.event_source = Replay(script, generate)
    executor = executor_module.Executor(env)
    check(leakcheck, executor.run, (BarMap(),), {}, raises, {"repeat": 300, "warmup": 30})


def test_executor_construction(leakcheck, env):
    check(leakcheck, executor_module.Executor, (env,), {}, None, {})
    check(leakcheck, executor_module.Executor, (), {}, TypeError, {})


# ---------------------------------------------------------------------------
# script loading, compiling and the safe-mode check

STRATEGY = "def init(context):\n    context.ready = True\n\ndef handle_bar(context, bar_dict):\n    return bar_dict\n"


class Opaque(Exception):
    def __str__(self):
        raise ValueError("no text")


def user_functions():
    ns = {"shared": "module value"}
    exec("def init(context):\n    return shared\n", ns)
    return {"init": ns["init"]}


USER_FUNCTIONS = user_functions()


@pytest.fixture
def strategy_files(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "good.py").write_text(STRATEGY, encoding="utf-8")
    (tmp_path / "failing.py").write_text("x = 1 / 0\n", encoding="utf-8")
    (tmp_path / "bom.py").write_bytes(b"\xef\xbb\xbfx = 1\n")
    (tmp_path / "bad_utf.py").write_bytes(b"x = '\xff'\n")
    (tmp_path / "unsafe.py").write_text("import os\n", encoding="utf-8")
    return tmp_path


@pytest.mark.parametrize("path, safe_mode, raises", [
    ("good.py", False, None),
    ("good.py", True, None),
    ("bom.py", False, None),
    ("failing.py", False, CustomException),
    ("bad_utf.py", False, UnicodeDecodeError),
    ("unsafe.py", True, InputRejected),
    ("missing.py", False, FileNotFoundError),
    (0, False, TypeError),
], ids=["good", "good-safe", "bom", "failing", "bad-utf8", "unsafe", "missing", "not-a-path"])
def test_file_script_loader(leakcheck, strategy_files, path, safe_mode, raises):
    check(leakcheck, lambda: script_loader.FileScriptLoader(path).load({}, safe_mode), (), {}, raises, {})


SCRIPT_LOADERS = [
    case(lambda: script_loader.SourceCodeScriptLoader(STRATEGY).load({}), id="source"),
    case(lambda: script_loader.SourceCodeScriptLoader(STRATEGY).load({}, True), id="source-safe"),
    case(lambda: script_loader.SourceCodeScriptLoader("import os\n").load({}, True), raises=InputRejected,
         id="source-unsafe"),
    case(lambda: script_loader.SourceCodeScriptLoader("def f(): return 1/0\nf()\n").load({}, True),
         raises=CustomException, id="source-fails"),
    case(lambda: script_loader.SourceCodeScriptLoader(5).load({}), raises=CustomException,
         id="source-not-text"),
    case(lambda: script_loader.UserFuncScriptLoader(USER_FUNCTIONS).load({"shared": 1}), id="user-functions"),
    case(lambda: script_loader.UserFuncScriptLoader({"x": 1}).load({}), raises=AttributeError,
         id="user-functions-no-function"),
    case(lambda: script_loader.UserFuncScriptLoader(5).load({}), raises=AttributeError,
         id="user-functions-not-a-map"),
    case(script_loader.FileScriptLoader, raises=TypeError, id="file-loader-missing"),
]


@pytest.mark.parametrize(CASE_FIELDS, SCRIPT_LOADERS)
def test_script_loaders(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


COMPILE = [
    case(script_compiler.compile_strategy, "def f():\n    return 1\nx = f()\n", "strategy.py", {}, id="compile"),
    case(script_compiler.compile_strategy, "def f():\n    return 1 / 0\nf()\n", "strategy.py", {},
         raises=CustomException, id="compile-runtime-error"),
    case(script_compiler.compile_strategy, "x = (", "strategy.py", {}, raises=CustomException, id="compile-syntax"),
    case(script_compiler.compile_strategy, "x = 1\nreturn x\n", "strategy.py", {}, raises=CustomException,
         id="compile-return-outside"),
    case(script_compiler.compile_strategy, b"x = 1\n", "strategy.py", {}, id="compile-bytes"),
    case(script_compiler.compile_strategy, "x = 1", "strategy.py", [], raises=CustomException, id="compile-scope-list"),
    case(script_compiler.compile_strategy, "raise Opaque()\n", "strategy.py", {"Opaque": Opaque},
         raises=CustomException, id="compile-opaque-error"),
    case(script_compiler.compile_strategy, 5, "strategy.py", {}, raises=CustomException, id="compile-not-text"),
    case(script_compiler.compile_strategy, raises=TypeError, id="compile-missing"),
]


@pytest.mark.parametrize(CASE_FIELDS, COMPILE)
def test_script_compiler(leakcheck, capsys, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)
    capsys.readouterr()


class SubTransformer(transformer.Transformer):
    def visit_Call(self, node):
        return self.generic_visit(node)


TREE = ast.parse("def f(x):\n    return x.y.z(1, 'a')\n")
SUB = SubTransformer()


@pytest.fixture
def modules_dir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    for name, text in [("good.py", "x = 1\n"), ("bad.py", "import os\n"), ("a.py", "import b\n"),
                       ("b.py", "import a\n")]:
        (tmp_path / name).write_text(text, encoding="utf-8")
    (tmp_path / "c.so").write_bytes(b"")


@pytest.mark.parametrize("source", ["x = a.b.c", "import os", "x.eval", "exec.x", "import good", "import bad",
                                    "import a", "import c", "from . import x", "from os import path", "x = (",
                                    None])
def test_ast_parse(leakcheck, modules_dir, source):
    leakcheck(transformer.ast_parse, source)


TRANSFORMER = [
    case(transformer.ast_parse, "import os", "os,sys", id="ast-parse-allowed"),
    case(transformer.ast_parse, "1+" * 3000 + "1", options={"warmup": 10, "repeat": 100}, id="ast-parse-deep"),
    case(transformer.Transformer, id="transformer"),
    case(lambda: transformer.Transformer().reduce_dis(["os", "exec"]), id="reduce-dis"),
    case(lambda: transformer.Transformer().reduce_dis(5), raises=TypeError, id="reduce-dis-not-iterable"),
    case(lambda: transformer.Transformer().reset_dis(), id="reset-dis"),
    # the interpreter's caches for a Python subclass take a few thousand calls to settle
    case(SUB.visit, TREE, options={"warmup": 5000}, id="visit-subclass"),
    case(SUB.visit, ast.parse("f(open)"), raises=InputRejected, id="visit-disallowed"),
    case(transformer.Transformer().visit, TREE, id="visit"),
    case(transformer.Transformer().visit, 5, raises=InputRejected, id="visit-not-a-node"),
]


@pytest.mark.parametrize(CASE_FIELDS, TRANSFORMER)
def test_transformer(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


# ---------------------------------------------------------------------------
# state keeping and storage

class MemoryProvider:
    def __init__(self, data=None):
        self.data = dict(data or {})
        self.fail = {}

    def store(self, key, value):
        if key in self.fail:
            raise self.fail[key]
        self.data[key] = value

    def load(self, key, large_file=False):
        return self.data.get(key)


class Obj:
    def __init__(self, state=None):
        self.state = state

    def get_state(self):
        if isinstance(self.state, type) and issubclass(self.state, BaseException):
            raise self.state("no state")
        return self.state

    def set_state(self, state):
        if isinstance(self.state, type) and issubclass(self.state, BaseException):
            raise self.state("no state")


class Scheduler:
    def __init__(self, state=b"timers"):
        self.state = state

    def get_state(self):
        return self.state

    def set_state(self, state):
        pass


def keeper_scenario():
    provider = MemoryProvider({"a": b"A"})
    provider.fail["b"] = OSError("full")
    keeper = state_keeper.StateKeeper(provider, EventBus(), PERSIST_MODE.REAL_TIME)
    keeper.register("a", Obj(b"x"))
    keeper.register("b", Obj(b"y"))
    keeper.register("c", Obj(u"text"))
    keeper.register("d", Obj(RuntimeError))
    keeper.register("core", state_keeper.CoreObjectsPersistProxy(Scheduler()))
    keeper.persist()
    keeper.restore()


def register_twice():
    keeper = state_keeper.StateKeeper(MemoryProvider(), EventBus(), PERSIST_MODE.ON_CRASH)
    keeper.register("a", Obj())
    keeper.register("a", Obj())


STATE_KEEPER = [
    case(keeper_scenario, options={"warmup": 1000, "slack": 200}, id="persist-and-restore"),
    case(register_twice, raises=RuntimeError, id="register-twice"),
    case(state_keeper.StateKeeper, raises=TypeError, id="keeper-missing"),
    case(lambda: state_keeper.CoreObjectsPersistProxy(Scheduler()).get_state(), options={"warmup": 1000, "slack": 200},
         id="proxy-state"),
    case(lambda: state_keeper.CoreObjectsPersistProxy(Scheduler()).set_state(b'{"ghost": 1, "scheduler": 2}'),
         options={"warmup": 1000, "slack": 200}, id="proxy-restore"),
    case(lambda: state_keeper.CoreObjectsPersistProxy(Scheduler()).set_state(b"{bad"), raises=ValueError,
         options={"warmup": 1000, "slack": 200}, id="proxy-restore-bad"),
]


@pytest.mark.parametrize(CASE_FIELDS, STATE_KEEPER)
def test_state_keeper(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


@pytest.fixture
def store(tmp_path):
    (tmp_path / "persist" / "dir").mkdir(parents=True)
    s = file_state_store.FileStateStore(str(tmp_path / "persist"))
    s.store("k", b"value")
    return s


@pytest.mark.parametrize("method, args, raises", [
    ("store", ("k", b"value"), None),
    ("load", ("k",), None),
    ("load", ("k", True), None),
    ("load", ("missing",), None),
    ("load", ("dir",), OSError),
    ("store", ("dir", b"v"), OSError),
    ("store", ("k", u"text"), (TypeError, AssertionError)),
    ("load", ("../k",), ValueError),
    ("load", (3,), (TypeError, ValueError)),
    ("load", (), TypeError),
], ids=["store", "load", "load-large", "load-missing", "load-folder", "store-folder", "store-text",
        "load-outside", "load-not-a-key", "load-missing-argument"])
def test_file_state_store(leakcheck, store, method, args, raises):
    check(leakcheck, getattr(store, method), args, {}, raises, {"warmup": 50, "repeat": 300})


# ---------------------------------------------------------------------------
# strategy context and watch list

@pytest.fixture
def context(env):
    ctx = user_scope.UserScope()
    ctx.a = 1
    ctx.b = "x"
    ctx.bad = lambda: 0
    return ctx


CONTEXT_STATE = pickle.dumps({"a": pickle.dumps(1), "b": b"garbage", 3: b"x"})


# (the callable made from the context, arguments, outcome)
@pytest.mark.parametrize("make, args, raises", [
    (lambda ctx: ctx.__repr__, (), None),
    (lambda ctx: ctx.get_state, (), None),
    (lambda ctx: ctx.set_state, (CONTEXT_STATE,), None),
    (lambda ctx: ctx.set_state, (pickle.dumps([1]),), TypeError),
    (lambda ctx: ctx.set_state, (b"garbage",), pickle.UnpicklingError),
    (lambda ctx: lambda: ctx.universe, (), None),
    (lambda ctx: lambda: ctx.now, (), None),
    (lambda ctx: lambda: ctx.run_info, (), None),
    (lambda ctx: lambda: ctx.run_info.start_date, (), None),
    (lambda ctx: lambda: ctx.config, (), None),
    (lambda ctx: lambda: ctx.portfolio, (), None),
    (lambda ctx: lambda: ctx.stock_account, (), AttributeError),
    (lambda ctx: lambda: ctx.slippage, (), NotImplementedError),
    (lambda ctx: lambda: ctx.commission, (), NotImplementedError),
    (lambda ctx: user_scope.UserScope, (), None),
    (lambda ctx: user_scope.RunInfo, (), TypeError),
], ids=["repr", "get-state", "set-state", "set-state-not-a-dict", "set-state-garbage", "universe", "now",
        "run-info", "run-info-field", "config", "portfolio", "account-without-portfolio", "slippage",
        "commission", "instantiate", "run-info-missing"])
def test_user_scope(leakcheck, context, make, args, raises):
    check(leakcheck, make(context), args, {}, raises, {})


class Portfolio:
    accounts = {"STOCK": "the stock account"}


@pytest.mark.parametrize("name, raises", [("stock_account", None), ("stock_portfolio", None),
                                         ("future_account", KeyError), ("future_portfolio", KeyError)])
def test_user_scope_accounts(leakcheck, context, env, name, raises):
    env.portfolio = Portfolio()
    check(leakcheck, getattr, (context, name), {}, raises, {})


@pytest.mark.parametrize("name", ["universe", "now", "run_info", "portfolio", "config", "stock_account"])
def test_user_scope_without_a_run(leakcheck, monkeypatch, name):
    class NoRun(Exception):
        pass

    class NoEnvironment:
        @classmethod
        def get_instance(cls):
            raise NoRun("no run")

    monkeypatch.setattr(user_scope, "Environment", NoEnvironment)
    check(leakcheck, getattr, (user_scope.UserScope(), name), {}, NoRun, {})


def test_user_scope_state_skips_what_does_not_pickle(leakcheck, env):
    ctx = user_scope.UserScope()
    ctx.fn = lambda: 0
    ctx.value = 1
    check(leakcheck, ctx.get_state, (), {}, None, {})


def make_instrument(order_book_id, de_listed_date="0000-00-00"):
    return instrument.Instrument({"order_book_id": order_book_id, "symbol": order_book_id, "type": "CS",
                                  "listed_date": "2000-01-04", "de_listed_date": de_listed_date})


class Gateway:
    def __init__(self, *instruments):
        self.known = {i.order_book_id: i for i in instruments}

    def instruments(self, sym_or_ids):
        return self.known.get(sym_or_ids)


@pytest.fixture
def market(env):
    env.market_gateway = Gateway(make_instrument("000001.XSHE"), make_instrument("600000.XSHG"),
                                 make_instrument("000002.XSHE", de_listed_date="2017-06-05"))
    env.trading_dt = env.calendar_dt = D(2017, 6, 5, 15, 0)
    return env


def after_trading(env):
    env.event_bus.publish_event(Event(EVENT.AFTER_TRADING, calendar_dt=env.calendar_dt, trading_dt=env.trading_dt))


@pytest.fixture
def wl(market):
    return watch_list.WatchList()


@pytest.mark.parametrize("method, args, raises", [
    ("update", (["000001.XSHE", "NOPE.XSHE"],), None),
    ("update", ("000001.XSHE",), None),
    ("update", (5,), TypeError),
    ("update", ([[1]],), TypeError),
    ("get", (), None),
    ("get_state", (), None),
    ("set_state", (b'["000001.XSHE", "600000.XSHG"]',), None),
    ("set_state", (b"[[1]]",), ValueError),
    ("set_state", (b"{bad",), ValueError),
    ("set_state", ("[]",), TypeError),
], ids=["update", "update-text", "update-int", "update-nested", "get", "get-state", "set-state",
        "set-state-not-values", "set-state-garbage", "set-state-text"])
def test_watch_list(leakcheck, wl, method, args, raises):
    check(leakcheck, getattr(wl, method), args, {}, raises, {})


def test_watch_list_instrument_and_after_trading(leakcheck, wl, market):
    check(leakcheck, wl.update, (market.market_gateway.known["000001.XSHE"],), {}, None, {})

    def churn():
        wl.update(["000002.XSHE", "600000.XSHG"])
        after_trading(market)

    check(leakcheck, churn, (), {}, None, {})


# ---------------------------------------------------------------------------
# instruments

@pytest.fixture
def clock(monkeypatch):
    env = types.SimpleNamespace(calendar_dt=D(2017, 6, 1, 9, 31), trading_dt=D(2017, 6, 1, 9, 31))

    class Clock:
        @classmethod
        def get_instance(cls):
            return env

    monkeypatch.setattr(instrument, "Environment", Clock)
    return env


def record(**fields):
    base = {"order_book_id": "000001.XSHE", "symbol": "平安银行", "type": "CS",
            "listed_date": "2017-06-01", "de_listed_date": "2017-06-10"}
    base.update(fields)
    return base


STOCK = instrument.Instrument(record(maturity_date="2018-01-19"))
FUTURE = instrument.Instrument(record(type="Future", order_book_id="IF1706", maturity_date="2017-06-16"))
NO_DATES = instrument.Instrument({"order_book_id": "X", "type": "CS"})

INSTRUMENT = [
    case(instrument.Instrument, record(), id="instrument"),
    case(instrument.Instrument, record(type="Future", maturity_date="2017-06-16"), id="instrument-future"),
    case(instrument.Instrument, [], raises=TypeError, id="instrument-not-a-map"),
    case(instrument.Instrument, record(listed_date="2016-ab-03"), raises=ValueError, id="instrument-bad-date"),
    case(instrument.Instrument, raises=TypeError, id="instrument-missing"),
    case(repr, STOCK, id="repr"),
    case(lambda: STOCK.listing, id="listing"),
    case(lambda: STOCK.enum_type, id="enum-type"),
    case(lambda: NO_DATES.listing, raises=AttributeError, id="listing-no-dates"),
    case(STOCK.days_from_listed, id="days-from-listed"),
    case(FUTURE.days_to_expire, id="days-to-expire"),
    case(NO_DATES.days_from_listed, raises=AttributeError, id="days-from-listed-no-dates"),
    case(instrument.Instrument._fix_date, "2016-05-03", None, id="fix-date"),
    case(instrument.Instrument._fix_date, "0000-00-00", D(2999, 12, 31), id="fix-date-default"),
    case(instrument.Instrument._fix_date, "2016-05", None, raises=ValueError, id="fix-date-short"),
    case(instrument.Instrument._fix_date, "2016-ab-03", None, raises=ValueError, id="fix-date-letters"),
    case(instrument.Instrument._fix_date, 5, None, raises=AttributeError, id="fix-date-int"),
    case(repr, instrument.SectorCode.Energy, id="sector-repr"),
    case(repr, instrument.IndustryCode.C27, id="industry-repr"),
    case(instrument.SectorCodeItem, "cn", "en", "name", id="sector-item"),
    case(instrument.IndustryCodeItem, "C27", "name", id="industry-item"),
    case(instrument.IndustryCodeItem, "C27", raises=TypeError, id="industry-item-missing"),
]


@pytest.mark.parametrize(CASE_FIELDS, INSTRUMENT)
def test_instrument(leakcheck, clock, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


# ---------------------------------------------------------------------------
# record codec, deep merge, command-line date, plug-in import

RECORD = {"dt": D(2017, 1, 3, 9, 31), "d": datetime.date(2017, 1, 3), "s": SIDE.BUY}
RECORD_TEXT = record_codec.convert_dict_to_json(RECORD)


def enum_record(path):
    return '{"x": {"__enum__": true, "as_str": "%s"}}' % path


class Color(enum.Enum):
    RED = 1


# the JSON encoders leave a one-off few hundred blocks behind on first use
CODEC = {"warmup": 1000, "repeat": 5000, "slack": 400}

RECORDS = [
    case(record_codec.convert_dict_to_json, RECORD, options=CODEC, id="to-json"),
    case(record_codec.convert_dict_to_json, {"s": {1}}, raises=TypeError, options=CODEC, id="to-json-set"),
    case(record_codec.convert_json_to_dict, RECORD_TEXT, options=CODEC, id="from-json"),
    case(record_codec.convert_json_to_dict, enum_record("SIDE.BUY"), options=CODEC, id="from-json-enum"),
    case(record_codec.convert_json_to_dict, enum_record("DAYS_CNT.DAYS_A_YEAR"), raises=ValueError, options=CODEC,
         id="from-json-not-an-enum"),
    case(record_codec.convert_json_to_dict, enum_record("SIDE.HOLD"), raises=ValueError, options=CODEC,
         id="from-json-unknown-member"),
    case(record_codec.convert_json_to_dict, enum_record("SIDE.BUY.X"), raises=ValueError, options=CODEC,
         id="from-json-path-too-long"),
    case(record_codec.convert_json_to_dict, '{"__date__": true}', raises=KeyError, options=CODEC,
         id="from-json-bad-date"),
    case(record_codec.convert_json_to_dict, "{bad", raises=ValueError, options=CODEC, id="from-json-bad-text"),
    case(record_codec.custom_encode, D(999, 1, 2, 3, 4, 5, 6), options=CODEC, id="encode-datetime"),
    case(record_codec.custom_encode, datetime.date(2017, 1, 3), options=CODEC, id="encode-date"),
    case(record_codec.custom_encode, SIDE.BUY, options=CODEC, id="encode-enum"),
    case(record_codec.custom_encode, {1}, raises=TypeError, options=CODEC, id="encode-set"),
    case(record_codec.custom_encode, pd.NaT, raises=ValueError, options=CODEC, id="encode-nat"),
    case(record_codec.custom_decode, {"__datetime__": True, "as_str": "20170103T09:31:00.000000"}, options=CODEC,
         id="decode-datetime"),
    case(record_codec.custom_decode, {"a": 1}, options=CODEC, id="decode-plain"),
    case(record_codec.custom_decode, 5, raises=TypeError, options=CODEC, id="decode-int"),
]


@pytest.mark.parametrize(CASE_FIELDS, RECORDS)
def test_record_codec(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


class BadItems(dict):
    def items(self):
        return [("a", 1, 2)]


def deep(depth):
    d = {}
    for _ in range(depth):
        d = {"k": d}
    return d


MERGE = [
    case(lambda: map_merge.deep_update({"a": {"x": 1}, "b": [1]}, {"a": {"y": 2}, "b": 3}), id="merge"),
    case(map_merge.deep_update, None, {}, raises=AttributeError, id="merge-none"),
    case(map_merge.deep_update, BadItems(), {}, raises=ValueError, id="merge-bad-items"),
    case(map_merge.deep_update, {"a": {"x": 1}}, {"a": types.MappingProxyType({})}, raises=TypeError,
         id="merge-read-only"),
    case(lambda: map_merge.deep_update(deep(3000), deep(3000)), raises=RecursionError,
         options={"warmup": 5, "repeat": 50}, id="merge-too-deep"),
    case(map_merge.deep_update, raises=TypeError, id="merge-missing"),
]


@pytest.mark.parametrize(CASE_FIELDS, MERGE)
def test_map_merge(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


DATE_TYPE = cli_types.Date()

CLI = [
    case(DATE_TYPE.convert, "20170103", None, None, id="convert"),
    case(DATE_TYPE.convert, "", None, None, raises=click.BadParameter, id="convert-empty"),
    case(DATE_TYPE.convert, "not a date", None, None, raises=ValueError, id="convert-bad"),
    case(DATE_TYPE.convert, datetime.date(2017, 1, 3), None, None, id="convert-date"),
    case(lambda: DATE_TYPE.name, id="name"),
    case(cli_types.Date, "UTC", id="with-zone"),
    case(cli_types.Date, id="without-zone"),
]


@pytest.mark.parametrize(CASE_FIELDS, CLI)
def test_cli_types(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


@pytest.mark.parametrize("name, raises", [
    ("json.decoder", None),
    ("vx_no_such_mod", Exception),
    (None, Exception),
    ("json.no_such_sub", Exception),
], ids=["found", "missing", "none", "missing-submodule"])
def test_mod_importer(leakcheck, name, raises):
    check(leakcheck, mod_importer.import_mod, (name,), {}, raises, {})
