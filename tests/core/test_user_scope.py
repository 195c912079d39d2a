"""The strategy context: text form, attribute-wise state, properties over the environment."""
import datetime as dt
import pickle
import sys
import types

import pytest

user_scope = pytest.importorskip("voxtrel.core.user_scope")
logger = pytest.importorskip("voxtrel.utils.logger")
const = pytest.importorskip("voxtrel.const")

UserScope = user_scope.UserScope
RunInfo = user_scope.RunInfo


def module_level_function(x):
    return x


class Interrupting(object):
    """Pickles fine; unpickling or pickling it (by flag) raises an interrupt."""

    def __init__(self, on_dump):
        self.on_dump = on_dump

    def __reduce__(self):
        if self.on_dump:
            raise KeyboardInterrupt
        return (_interrupt, ())


def _interrupt():
    raise KeyboardInterrupt


def warnings():
    return [r.text for r in logger.user_system_log.records if r.level == "WARNING"]


def debugs():
    return [r.text for r in logger.system_log.records if r.level == "DEBUG"]


@pytest.fixture
def ctx():
    return UserScope()


# ---------------------------------------------------------------------------
# text form

def test_new_context(ctx):
    assert repr(ctx) == "Context({})"
    assert vars(ctx) == {"_config": None}
    assert pickle.loads(ctx.get_state()) == {}
    assert ctx.get_state() == pickle.dumps({})


def test_text_form_shows_public_non_callable_attributes_in_setting_order(ctx):
    ctx.a = 1
    ctx.b = "x"
    ctx._c = 2
    ctx.f = module_level_function
    ctx.cls = dict  # callable too
    assert repr(ctx) == "Context({a = 1, b = 'x'})"
    ctx.a = [1, 2]  # a changed value keeps its place
    assert repr(ctx) == "Context({a = [1, 2], b = 'x'})"
    assert str(ctx) == repr(ctx)


def test_text_form_reflects_value_repr_errors(ctx):
    class Bad(object):
        def __repr__(self):
            raise RuntimeError("no text")

    ctx.bad = Bad()
    with pytest.raises(RuntimeError, match="no text"):
        repr(ctx)


# ---------------------------------------------------------------------------
# state

def test_state_holds_each_public_attribute_pickled_alone(ctx):
    ctx.a = 1
    ctx.b = "x"
    ctx._c = 2
    ctx.f = module_level_function
    outer = pickle.loads(ctx.get_state())
    assert list(outer) == ["a", "b", "f"]
    assert all(type(v) is bytes for v in outer.values())
    assert outer["a"] == pickle.dumps(1)
    assert pickle.loads(outer["f"]) is module_level_function
    assert warnings() == []


@pytest.mark.parametrize("make_value", [
    lambda: (lambda: 0),
    lambda: (i for i in range(3)),
    lambda: open(__file__),
    lambda: __import__("threading").Lock(),
], ids=["lambda", "generator", "open file", "lock"])
def test_unpicklable_value_costs_only_itself(ctx, make_value):
    value = make_value()
    try:
        ctx.a = 1
        ctx.bad = value
        ctx.z = [3]
        outer = pickle.loads(ctx.get_state())
        assert list(outer) == ["a", "z"]
        assert warnings() == ["context.bad can not pickle"]
    finally:
        if hasattr(value, "close"):
            value.close()


def test_round_trip_on_new_context(ctx):
    ctx.a = 1
    ctx.b = "x"
    ctx.when = dt.date(2017, 6, 1)
    ctx.picked = ["000001.XSHE", "600000.XSHG"]
    ctx._c = 2
    state = ctx.get_state()
    other = UserScope()
    assert other.set_state(state) is None
    assert vars(other) == {"_config": None, "a": 1, "b": "x", "when": dt.date(2017, 6, 1),
                           "picked": ["000001.XSHE", "600000.XSHG"]}
    assert repr(other) == repr(ctx)
    assert debugs() == ["restore context.a <class 'int'>", "restore context.b <class 'str'>",
                        "restore context.when <class 'datetime.date'>", "restore context.picked <class 'list'>"]
    assert warnings() == []


def test_restore_replaces_named_attributes_and_keeps_others(ctx):
    ctx.a = "old"
    ctx.kept = 5
    ctx.set_state(pickle.dumps({"a": pickle.dumps("new"), "_hidden": pickle.dumps(7)}))
    assert ctx.a == "new" and ctx.kept == 5
    assert ctx._hidden == 7  # restored names are not filtered
    assert list(vars(ctx)) == ["_config", "a", "kept", "_hidden"]


def test_restore_writes_the_dictionary_directly(ctx):
    # a property name in the state lands in the instance dictionary; the property still answers
    ctx.set_state(pickle.dumps({"slippage": pickle.dumps(0.1)}))
    assert vars(ctx)["slippage"] == 0.1
    with pytest.raises(NotImplementedError):
        ctx.slippage


@pytest.mark.parametrize("state, error", [
    (b"not a pickle", pickle.UnpicklingError),
    (b"", EOFError),
    (pickle.dumps(["a", "b"]), TypeError),
    (pickle.dumps(None), TypeError),
    ("text", TypeError),
], ids=["garbage", "empty", "list", "none", "str"])
def test_undecodable_state_raises_and_changes_nothing(ctx, state, error):
    ctx.a = 1
    before = dict(vars(ctx))
    with pytest.raises(error):
        ctx.set_state(state)
    assert vars(ctx) == before
    assert warnings() == [] and debugs() == []


class _Gone(object):
    pass


@pytest.mark.parametrize("stored", [
    b"garbage",
    "not bytes",
    None,
    "gone class",
], ids=["garbage bytes", "text", "none", "class no longer exists"])
def test_one_damaged_attribute_costs_only_itself(ctx, monkeypatch, stored):
    if stored == "gone class":
        stored = pickle.dumps(_Gone())
        monkeypatch.delattr(sys.modules[__name__], "_Gone")
    ctx.b = "before"
    state = pickle.dumps({"a": pickle.dumps(1), "b": stored, "new": stored, "c": pickle.dumps(3)})
    ctx.set_state(state)
    assert ctx.a == 1 and ctx.c == 3
    assert ctx.b == "before"
    assert not hasattr(ctx, "new")
    assert warnings() == ["context.b can not restore", "context.new can not restore"]
    assert debugs() == ["restore context.a <class 'int'>", "restore context.c <class 'int'>"]


def test_state_name_that_is_not_a_text_is_not_restored(ctx):
    ctx.set_state(pickle.dumps({1: pickle.dumps("x"), "a": pickle.dumps(2)}))
    assert vars(ctx) == {"_config": None, "a": 2}
    assert warnings() == ["context.1 can not restore"]


def test_interrupts_are_not_swallowed(ctx):
    ctx.a = Interrupting(on_dump=True)
    with pytest.raises(KeyboardInterrupt):
        ctx.get_state()
    other = UserScope()
    with pytest.raises(KeyboardInterrupt):
        other.set_state(pickle.dumps({"a": pickle.dumps(Interrupting(on_dump=False))}))


def test_restored_context_saves_the_same_state(ctx):
    ctx.a = {"x": (1, 2.5)}
    ctx.b = None
    other = UserScope()
    other.set_state(ctx.get_state())
    assert pickle.loads(other.get_state()) == pickle.loads(ctx.get_state())


# ---------------------------------------------------------------------------
# properties over the environment

@pytest.fixture
def config(make_config):
    return make_config(start_date=dt.date(2017, 1, 3), end_date=dt.date(2017, 6, 30), accounts={"STOCK": 100000},
                       margin_multiplier=1.5)


@pytest.fixture
def env(make_env, config):
    """A fresh stand-in environment of a run holding a stock account only."""
    env = make_env(config)
    env.calendar_dt = env.trading_dt = dt.datetime(2017, 6, 1, 9, 31)
    env.portfolio = types.SimpleNamespace(accounts={"STOCK": object()})
    env.update_universe({"000001.XSHE"})
    return env


def test_properties_read_the_environment_at_each_access(ctx, env):
    assert ctx.universe == {"000001.XSHE"}
    assert ctx.now == dt.datetime(2017, 6, 1, 9, 31)
    assert ctx.config is env.config
    assert ctx.portfolio is env.portfolio
    env.calendar_dt = dt.datetime(2017, 6, 1, 9, 32)
    env.update_universe({"600000.XSHG"})
    env.portfolio = None
    assert ctx.now == dt.datetime(2017, 6, 1, 9, 32)
    assert ctx.universe == {"600000.XSHG"}
    assert ctx.portfolio is None
    with pytest.raises(AttributeError):
        ctx.stock_account


def test_accounts(ctx, env):
    assert ctx.stock_account is env.portfolio.accounts["STOCK"]
    with pytest.raises(KeyError, match="FUTURE"):
        ctx.future_account
    assert warnings() == []


def test_deprecated_portfolios_warn_at_each_read(ctx, env):
    assert ctx.stock_portfolio is ctx.stock_account
    assert ctx.stock_portfolio is env.portfolio.accounts["STOCK"]
    assert warnings() == ["[abandon] context.stock_portfolio is no longer used."] * 2
    logger.clear_all_records()
    with pytest.raises(KeyError, match="FUTURE"):
        ctx.future_portfolio
    assert warnings() == ["[abandon] context.future_portfolio is no longer used."]


def test_deprecation_warning_is_translated(ctx, env, monkeypatch):
    monkeypatch.setattr(user_scope, "_", lambda text: "<" + text + ">")
    ctx.stock_portfolio
    assert warnings() == ["<[abandon] context.stock_portfolio is no longer used.>"]


@pytest.mark.parametrize("name", ["slippage", "benchmark", "margin_rate", "commission"])
def test_unimplemented_properties(ctx, env, name):
    with pytest.raises(NotImplementedError) as info:
        getattr(ctx, name)
    assert info.value.args == ()


@pytest.mark.parametrize("name", ["universe", "now", "run_info", "portfolio", "stock_account",
                                  "future_account", "config", "slippage", "benchmark", "margin_rate",
                                  "commission", "stock_portfolio", "future_portfolio"])
def test_properties_cannot_be_assigned(ctx, name):
    with pytest.raises(AttributeError):
        setattr(ctx, name, 1)
    assert name not in vars(ctx)


def test_run_info_is_built_at_each_read(ctx, env, make_config):
    first, second = ctx.run_info, ctx.run_info
    assert first is not second and type(first) is RunInfo
    assert (first.start_date, first.end_date, first.frequency, first.benchmark) == \
        (dt.date(2017, 1, 3), dt.date(2017, 6, 30), "1d", "000300.XSHG")
    assert first.stock_starting_cash == 100000
    assert first.future_starting_cash == 0 and type(first.future_starting_cash) is int
    assert first.margin_multiplier == 1.5 and first.run_type is const.RUN_TYPE.BACKTEST
    env.config = make_config(benchmark="000905.XSHG", accounts={"FUTURE": 50000.0})
    assert ctx.config is env.config
    third = ctx.run_info
    assert third.benchmark == "000905.XSHG" and first.benchmark == "000300.XSHG"
    assert (third.stock_starting_cash, third.future_starting_cash) == (0, 50000.0)
    # the context's own benchmark stays unimplemented
    with pytest.raises(NotImplementedError):
        ctx.benchmark


def test_run_info_copies_values_unchanged(make_config):
    marker = object()
    info = RunInfo(make_config(frequency=marker, accounts={"STOCK": marker}))
    assert info.frequency is marker and info.stock_starting_cash is marker
    assert list(vars(info)) == ["_start_date", "_end_date", "_frequency", "_stock_starting_cash",
                                "_future_starting_cash", "_benchmark", "_margin_multiplier", "_run_type"]
    with pytest.raises(AttributeError):
        info.frequency = "1m"


def test_run_info_text_form(config):
    text = repr(RunInfo(config))
    assert text.startswith("RunInfo({'start_date': datetime.date(2017, 1, 3), ")
    assert text.endswith("'margin_multiplier': 1.5, 'run_type': RUN_TYPE.BACKTEST})")
    assert RunInfo.__dict__["__repr__"] is user_scope.property_repr


def test_run_info_needs_the_configuration():
    with pytest.raises(AttributeError):
        RunInfo(types.SimpleNamespace())


def test_strategy_attributes_join_text_form_and_state(ctx):
    ctx.counter = 3
    assert repr(ctx) == "Context({counter = 3})"
    assert list(pickle.loads(ctx.get_state())) == ["counter"]


def test_class_layout():
    own = [k for k in vars(UserScope) if k not in ("__module__", "__qualname__", "__dict__", "__weakref__",
                                                   "__doc__")]
    assert own == ["__repr__", "__init__", "get_state", "set_state", "universe", "now", "run_info", "portfolio",
                   "stock_account", "future_account", "config", "slippage", "benchmark", "margin_rate",
                   "commission", "stock_portfolio", "future_portfolio"]
    assert UserScope.__doc__ is None and RunInfo.__doc__
    assert all(isinstance(vars(UserScope)[k], property) for k in own[4:])
    props = [k for k, v in vars(RunInfo).items() if isinstance(v, property)]
    assert props == ["start_date", "end_date", "frequency", "stock_starting_cash", "future_starting_cash",
                     "benchmark", "margin_multiplier", "run_type"]


def test_entry_points_do_not_leak(leakcheck, env, monkeypatch):
    # records kept by the loggers (and by pytest's log capture) would look like leaks
    quiet = types.SimpleNamespace(warn=lambda *args: None, debug=lambda *args: None)
    monkeypatch.setattr(user_scope, "user_system_log", quiet)
    monkeypatch.setattr(user_scope, "system_log", quiet)
    ctx = UserScope()
    ctx.a = 1
    ctx.b = "x"
    ctx.bad = lambda: 0
    state = pickle.dumps({"a": pickle.dumps(1), "b": b"garbage", 3: b"x"})
    leakcheck(repr, ctx)
    leakcheck(ctx.get_state)
    leakcheck(ctx.set_state, state)
    leakcheck(ctx.set_state, pickle.dumps([1]))
    leakcheck(lambda: ctx.run_info)
    leakcheck(lambda: ctx.stock_portfolio)
    leakcheck(lambda: ctx.future_account)
    leakcheck(lambda: ctx.slippage)


def test_universe_is_a_new_set_at_each_read(ctx, env):
    first = ctx.universe
    first.add("600000.XSHG")
    assert ctx.universe == {"000001.XSHE"}


def test_properties_pass_environment_errors_through(monkeypatch):
    class NoRun(Exception):
        pass

    class Environment(object):
        @classmethod
        def get_instance(cls):
            raise NoRun("no run")

    monkeypatch.setattr(user_scope, "Environment", Environment)
    ctx = UserScope()  # building the context does not touch the environment
    ctx.a = 1
    assert pickle.loads(ctx.get_state()) == {"a": pickle.dumps(1)}
    for name in ("universe", "now", "run_info", "portfolio", "config", "stock_account", "future_portfolio"):
        with pytest.raises(NoRun, match="no run"):
            getattr(ctx, name)
