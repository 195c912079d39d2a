"""A daily backtest over a local data bundle, wired as the engine expects its start-up: the data
source and facade over the bundle, the bar map, the plug-in loaded by name (price board, broker,
accounts and portfolio; torn down at the end), the watch list, the state keeper (real-time
persistence, when a persist folder is given), the strategy loaded into its scope, then the
executor's run.

A run given a persist folder that holds the state of an earlier run with the same start date
and cash resumes it: the state is restored, ``init`` is not called again, and the run goes on
after the last event that the earlier run went through, up to the end date given now. State the
strategy needs across a resume lives on its context (module globals are set anew at load).
"""
import base64
import datetime
import json
import math
import os
import time
import traceback
import types

import numpy as np

from voxtrel.const import EXIT_CODE, PERSIST_MODE, RUN_TYPE
from voxtrel.environment import Environment
from voxtrel.events import EVENT

DEFAULT_BENCHMARK = "000300.XSHG"
PLUG_IN = "voxtrel_mod_sim.backtest_mod"  # installs the price board, broker, accounts and portfolio
STATE_KEY = "run"  # the one key of a run's state in its persist folder
# the events after which a run's progress is recorded, by the event they follow
_DONE_AFTER = {EVENT.POST_BEFORE_TRADING: EVENT.BEFORE_TRADING, EVENT.POST_BAR: EVENT.BAR,
               EVENT.POST_AFTER_TRADING: EVENT.AFTER_TRADING, EVENT.POST_SETTLEMENT: EVENT.SETTLEMENT}


class BadInput(Exception):
    """An input of a run that cannot be used; its text is the one line that says why."""


class Backtest(object):
    """What a run is given.

    strategy: path of the strategy file; start, end: dates; cash: starting cash of the stock
    account; bundle: the data bundle folder; persist: a folder to keep the run's state in (and
    resume from), or None; future_cash: starting cash of the futures account; benchmark: order
    book id of the benchmark (None: none; the default: 000300.XSHG when the bundle has it);
    safe_mode: False, True, or a text of comma-separated names to let through; fee_rules: a
    FeeRules of the simulation plug-in (None: its defaults); margin_multiplier: scales the
    futures margin rates."""

    def __init__(self, strategy, start, end, cash, bundle, persist=None, future_cash=0.0,
                 benchmark=DEFAULT_BENCHMARK, safe_mode=False, fee_rules=None, margin_multiplier=1.0):
        self.strategy = strategy
        self.start = start
        self.end = end
        self.cash = cash
        self.bundle = bundle
        self.persist = persist
        self.future_cash = future_cash
        self.benchmark = benchmark
        self.safe_mode = safe_mode
        self.fee_rules = fee_rules
        self.margin_multiplier = margin_multiplier


class RunResult(object):
    """What a finished run reports.

    days: the trading days run (all of them, over resumes), as dates; trades: the number of
    trades; figures: the portfolio's final figures (a dict); statistics: the risk summary
    (``Risk.all()``); benchmark and risk_free_rate: what the statistics were reckoned against;
    resumed_after: (day, event type) the run went on after, or None for a fresh run; timings:
    seconds spent in "set-up" (bundle, strategy, init), "run" (the executor's loop) and
    "statistics"."""

    def __init__(self, days, trades, figures, statistics, benchmark, risk_free_rate, resumed_after):
        self.timings = {}
        self.days = days
        self.trades = trades
        self.figures = figures
        self.statistics = statistics
        self.benchmark = benchmark
        self.risk_free_rate = risk_free_rate
        self.resumed_after = resumed_after


class RunRecord(object):
    """The run's own progress: the last event it went through, its daily returns and its trade
    count. A persistable, so that a resumed run knows where to go on and reports over the
    whole run. Its listeners must run before the state keeper's on the same events."""

    def __init__(self, env, backtest):
        self._env = env
        self._start = backtest.start.isoformat()
        self._cash = [float(backtest.cash), float(backtest.future_cash)]
        self.done = None  # (day, EVENT member) of the last event gone through
        self.returns = []  # [yyyymmdd, daily return] per trading day
        self.trades = 0
        bus = env.event_bus
        for event_type, done in _DONE_AFTER.items():
            bus.add_listener(event_type, self._marker(done))
        bus.add_listener(EVENT.POST_SETTLEMENT, self._on_settled)
        bus.add_listener(EVENT.TRADE, self._on_trade)

    def _marker(self, done):
        env = self._env

        def mark(event):
            self.done = (env.trading_dt.date(), done)
        return mark

    def _on_trade(self, event):
        self.trades += 1

    def _on_settled(self, event):
        day = self.done[0]
        self.returns.append([day.year * 10000 + day.month * 100 + day.day, self._env.portfolio.daily_returns])

    def matches(self, backtest):
        return self._start == backtest.start.isoformat() and self._cash == [float(backtest.cash),
                                                                            float(backtest.future_cash)]

    def describe(self):
        return "start date {}, cash {:g}, futures cash {:g}".format(self._start, *self._cash)

    def get_state(self):
        done = None if self.done is None else [self.done[0].isoformat(), self.done[1].name]
        return json.dumps({"start": self._start, "cash": self._cash, "done": done, "trades": self.trades,
                           "returns": self.returns}, sort_keys=True).encode("ascii")

    def set_state(self, state):
        value = json.loads(state.decode("ascii"))
        self._start, self._cash, self.trades = value["start"], value["cash"], value["trades"]
        self.returns = value["returns"]
        done = value["done"]
        self.done = None if done is None else (datetime.date.fromisoformat(done[0]), getattr(EVENT, done[1]))


class RunState(object):
    """The states of the run's persistables as one, kept under one key: the store writes a key
    in one step, so a run stopped while its state is being saved (killed, out of power) leaves
    the state of one moment, never the progress of one event with the portfolio of another."""

    def __init__(self, parts):
        self._parts = parts  # (name, persistable), restored in this order

    def get_state(self):
        states = {}
        for name, part in self._parts:
            state = part.get_state()
            if state is not None:
                states[name] = base64.b64encode(state).decode("ascii")
        return json.dumps(states, sort_keys=True).encode("ascii")

    def set_state(self, state):
        states = json.loads(state.decode("ascii"))
        for name, part in self._parts:
            if name in states:
                part.set_state(base64.b64decode(states[name]))


# ---------------------------------------------------------------------------------------
# Checks of the inputs: each failure is one line naming what is wrong

def _check_inputs(backtest):
    path = backtest.strategy
    if not os.path.exists(path):
        raise BadInput("strategy file {}: no such file".format(path))
    if not os.path.isfile(path):
        raise BadInput("strategy file {}: not a file".format(path))
    try:
        with open(path, "rb") as f:
            f.read().decode("utf-8")
    except OSError as e:
        raise BadInput("strategy file {}: cannot be read ({})".format(path, e.strerror or e)) from None
    except UnicodeDecodeError as e:
        raise BadInput("strategy file {}: not UTF-8 text (byte {} of it)".format(path, e.start)) from None
    for name in ("start", "end"):
        if not isinstance(getattr(backtest, name), datetime.date):
            raise BadInput("{} date must be a date, got {!r}".format(name, getattr(backtest, name)))
    if backtest.end < backtest.start:
        raise BadInput("end date {} is before start date {}".format(backtest.end, backtest.start))
    for name, value, least in (("cash", backtest.cash, "above 0"), ("future cash", backtest.future_cash, "at least 0"),
                               ("margin multiplier", backtest.margin_multiplier, "above 0")):
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or \
                not (value >= 0 if least == "at least 0" else value > 0):
            raise BadInput("{} must be a number {}, got {!r}".format(name, least, value))
    if not os.path.isdir(backtest.bundle):
        raise BadInput("bundle folder {}: {}".format(
            backtest.bundle, "not a folder" if os.path.exists(backtest.bundle) else "no such folder"))
    persist = backtest.persist
    if persist is not None:
        if os.path.exists(persist) and not os.path.isdir(persist):
            raise BadInput("persist folder {}: not a folder".format(persist))
        try:
            os.makedirs(persist, exist_ok=True)
        except OSError as e:
            raise BadInput("persist folder {}: cannot be made ({})".format(persist, e.strerror or e)) from None


def _open_bundle(path):
    from voxtrel.data.bundle_source import BundleSource
    from voxtrel.data.market_gateway import MarketGateway
    try:
        source = BundleSource(path)
        return source, MarketGateway(source)
    except (OSError, ValueError, RuntimeError, KeyError, IndexError) as e:
        raise BadInput("bundle folder {}: not a readable data bundle ({})".format(path, _one_line(e))) from None


def _one_line(error):
    text = str(error).strip().splitlines()
    return text[0] if text else type(error).__name__


def _config(backtest, benchmark):
    return types.SimpleNamespace(base=types.SimpleNamespace(
        start_date=backtest.start, end_date=backtest.end, frequency="1d",
        accounts={"STOCK": backtest.cash, "FUTURE": backtest.future_cash}, benchmark=benchmark,
        margin_multiplier=backtest.margin_multiplier, run_type=RUN_TYPE.BACKTEST))


def _benchmark_of(backtest, gateway):
    benchmark = backtest.benchmark
    if benchmark is None:
        return None
    if gateway.instruments(benchmark) is None:
        if benchmark == DEFAULT_BENCHMARK:
            return None
        raise BadInput("benchmark {}: not an instrument of the bundle".format(benchmark))
    return gateway.instruments(benchmark).order_book_id


# ---------------------------------------------------------------------------------------
# The run

def run_backtest(backtest):
    """Runs `backtest` (a Backtest) to its end date and returns its RunResult.

    Raises BadInput for an input that cannot be used (nothing has run then); the loader's
    CustomException for a strategy that fails to load, and InputRejected (or the parser's
    SyntaxError) for one that safe mode turns down; and whatever the strategy's handlers raise."""
    from voxtrel.core.executor import Executor
    from voxtrel.core.script_loader import FileScriptLoader
    from voxtrel.core.user_scope import UserScope
    from voxtrel.core.watch_list import WatchList
    from voxtrel.model.bar import BarMap
    from voxtrel.utils.compat import clear_all_cached_functions
    from voxtrel.utils.mod_importer import import_mod
    from voxtrel_mod_sim.event_source import DailyEventSource
    from voxtrel_mod_sim.strategy_runner import StrategyRunner, strategy_scope

    started = time.perf_counter()
    _check_inputs(backtest)
    source, gateway = _open_bundle(backtest.bundle)
    days = [d.date() for d in gateway.get_trading_dates(backtest.start, backtest.end)]
    if not days:
        first, last = gateway.available_data_range("1d")
        raise BadInput("no trading day from {} to {} in the bundle (it covers {} to {})".format(
            backtest.start, backtest.end, first, last))
    benchmark = _benchmark_of(backtest, gateway)

    env = Environment(_config(backtest, benchmark))
    mod = failure = None
    try:
        env.set_data_source(source)
        env.market_gateway = gateway
        bar_map = BarMap(gateway, "1d")
        mod = import_mod(PLUG_IN).load_mod()
        mod.start_up(env, types.SimpleNamespace(bar_map=bar_map, fee_rules=backtest.fee_rules))
        env.watch_list = WatchList()
        context = UserScope()
        record = RunRecord(env, backtest)

        keeper = None
        if backtest.persist is not None:
            from voxtrel.utils.file_state_store import FileStateStore
            from voxtrel.utils.state_keeper import StateKeeper
            store = FileStateStore(backtest.persist)
            env.set_persist_provider(store)
            keeper = StateKeeper(store, env.event_bus, PERSIST_MODE.REAL_TIME)
            keeper.register(STATE_KEY, RunState((
                ("run", record), ("context", context), ("universe", env.watch_list),
                ("portfolio", env.portfolio), ("broker", env.broker))))

        loader = FileScriptLoader(backtest.strategy)
        env.set_script_loader(loader)
        scope = loader.load(strategy_scope(context), backtest.safe_mode)
        try:
            runner = StrategyRunner(env, scope, context)
        except TypeError as e:
            raise BadInput("strategy file {}: {}".format(backtest.strategy, e)) from None

        resumed_after = _restore(keeper, backtest, record, env, bar_map)
        if resumed_after is None:
            runner.init()
        env.set_event_source(DailyEventSource(gateway, resume_after=resumed_after))
        ran = time.perf_counter()
        Executor(env).run(bar_map)
        reported = time.perf_counter()
        result = _result(env, gateway, record, benchmark, resumed_after)
        result.timings = {"set-up": ran - started, "run": reported - ran, "statistics": time.perf_counter() - reported}
        return result
    except BaseException as e:
        failure = e
        raise
    finally:
        try:
            if mod is not None:
                mod.tear_down(_exit_code(failure, backtest.strategy), failure)
        finally:
            Environment.reset_instance()
            clear_all_cached_functions()


def _exit_code(failure, strategy):
    """The code a run's end hands to the plug-in's tear-down: an error of the engine itself is
    an internal error; an interrupt, input the run cannot use and the strategy's own errors
    (raised in its file, refused by safe mode, or marked as the user's) are the user's."""
    if failure is None:
        return EXIT_CODE.EXIT_SUCCESS
    from IPython.core.error import InputRejected
    from voxtrel.utils.exception import CustomException, is_user_exc
    if (not isinstance(failure, Exception) or is_user_exc(failure)
            or isinstance(failure, (BadInput, CustomException, InputRejected, SyntaxError))
            or strategy_frames(failure, strategy)):
        return EXIT_CODE.EXIT_USER_ERROR
    return EXIT_CODE.EXIT_INTERNAL_ERROR


def strategy_frames(error, strategy):
    """The frames of `error`'s traceback that lie in the strategy file `strategy`, outermost first."""
    return [frame for frame in traceback.extract_tb(error.__traceback__) if frame.filename == strategy]


def _restore(keeper, backtest, record, env, bar_map):
    """Restores an earlier run's state from the persist folder; the (day, event type) it got
    to, or None for a fresh run."""
    if keeper is None:
        return None
    if env.persist_provider.load(STATE_KEY) is None:
        if os.listdir(backtest.persist):
            raise BadInput("persist folder {}: holds no run state (and is not empty)".format(backtest.persist))
        return None
    keeper.restore()
    if not record.matches(backtest):
        raise BadInput("persist folder {}: holds a run with {}; give the same or another folder".format(
            backtest.persist, record.describe()))
    day, event_type = record.done
    # the clocks and the bar map where the earlier run left them
    at = datetime.datetime.combine(day, datetime.time(15, 0) if event_type != EVENT.BEFORE_TRADING else
                                   datetime.time(9, 0))
    env.calendar_dt = env.trading_dt = at
    if event_type != EVENT.BEFORE_TRADING:
        bar_map.update_dt(datetime.datetime.combine(day, datetime.time(15, 0)))
    return record.done


def _benchmark_returns(gateway, benchmark, days):
    """Close-to-close returns of the benchmark on the days (0 where it has no bar)."""
    if benchmark is None:
        return np.zeros(len(days))
    last = datetime.datetime.combine(days[-1], datetime.time(15, 0))
    bars = gateway.history_bars(benchmark, len(days) + 1, "1d", ["datetime", "close"], last,
                                skip_suspended=False, adjust_type="none")
    closes = {} if bars is None else {int(dt) // 1000000: float(c) for dt, c in zip(bars["datetime"], bars["close"])}
    returns, previous = [], None
    if bars is not None and len(bars) and int(bars["datetime"][0]) // 1000000 < _day(days[0]):
        previous = float(bars["close"][0])
    for day in days:
        close = closes.get(_day(day))
        returns.append(close / previous - 1 if close is not None and previous else 0.0)
        if close is not None:
            previous = close
    return np.array(returns)


def _day(d):
    return d.year * 10000 + d.month * 100 + d.day


def _result(env, gateway, record, benchmark, resumed_after):
    from voxtrel.utils.risk import Risk
    days = [datetime.date(d // 10000, d // 100 % 100, d % 100) for d, _ in record.returns]
    portfolio = env.portfolio
    figures = {"total_value": portfolio.total_value, "cash": portfolio.cash, "market_value": portfolio.market_value,
               "unit_net_value": portfolio.unit_net_value, "positions": len(portfolio.positions)}
    if not days:
        return RunResult(days, record.trades, figures, {}, benchmark, 0.0, resumed_after)
    rate = gateway.get_risk_free_rate(days[0], days[-1])
    returns = np.array([r for _, r in record.returns], dtype=float)
    risk = Risk(returns, _benchmark_returns(gateway, benchmark, days), rate, (days[-1] - days[0]).days + 1)
    return RunResult(days, record.trades, figures, risk.all(), benchmark, rate, resumed_after)
