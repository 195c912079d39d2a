"""No reference or memory is left behind by the strategy API (the exported calls with their
phase guard, argument rules and error marking, the registration functions, order_book_id
resolution, order styles, the order placement calls) nor by the plot store: each entry point that
allocates per call runs many times, its error paths included. Each case first checks that it
ends the way it is meant to, so that an error case really runs its error path."""
import datetime
import types

import numpy as np
import pandas as pd
import pytest

from voxtrel.api import core_calls as calls
from voxtrel.api import extra_calls as extra
from voxtrel.const import EXECUTION_PHASE as P
from voxtrel.environment import Environment
from voxtrel.execution_context import ExecutionContext, PhaseError
from voxtrel.model.instrument import Instrument, IndustryCode, SectorCode
from voxtrel.model.order import LimitOrder, Order
from voxtrel.utils.chart_series import ChartSeries
from voxtrel.utils.exception import VXInvalidArgument

from leak_cases import CASE_FIELDS, case, check

D = datetime.datetime
NOW = D(2017, 1, 4, 10, 30)
CALENDAR = [pd.Timestamp(d) for d in ("2016-12-29", "2016-12-30", "2017-01-03", "2017-01-04", "2017-01-05")]


def _instrument(order_book_id, symbol, type_="CS"):
    return Instrument({"order_book_id": order_book_id, "symbol": symbol, "type": type_, "sector_code": "Financials",
                       "industry_code": "J66", "listed_date": "2000-01-04", "de_listed_date": "0000-00-00"})


class Gateway(object):
    """The facade's operations that the calls use, answering from fixed tables; keeps nothing."""
    listed = [_instrument("000001.XSHE", "平安银行"), _instrument("000002.XSHE", "万科A"),
              _instrument("510050.XSHG", "50ETF", "ETF")]
    by_key = dict([(i.order_book_id, i) for i in listed] + [(i.symbol, i) for i in listed])
    dividends = np.array([(20161220,), (20170103,), (20170104,)], dtype=[("announcement_date", "<u4")])
    bars = np.arange(5.0)

    def instruments(self, sym_or_ids):
        if isinstance(sym_or_ids, str):
            return self.by_key.get(sym_or_ids)
        return [self.by_key[k] for k in sym_or_ids if k in self.by_key]

    def all_instruments(self, types, dt=None):
        return [i for i in self.listed if types is None or i.type in types]

    def is_suspended(self, order_book_id, dt, count=1):
        return order_book_id == "000002.XSHE"

    def sector(self, code):
        return [i.order_book_id for i in self.listed if i.type == "CS" and i.sector_code == code]

    def industry(self, code):
        return [i.order_book_id for i in self.listed if i.type == "CS" and i.industry_code == code]

    def get_previous_trading_date(self, date, n=1):
        return [d for d in CALENDAR if d < pd.Timestamp(date).normalize()][-n]

    def get_next_trading_date(self, date, n=1):
        return [d for d in CALENDAR if d > pd.Timestamp(date).normalize()][n - 1]

    def get_trading_dates(self, start_date, end_date):
        return [d for d in CALENDAR if pd.Timestamp(start_date) <= d <= pd.Timestamp(end_date)]

    def get_yield_curve(self, start_date, end_date, tenor=None):
        return None

    def history_bars(self, order_book_id, bar_count, frequency, field, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        return self.bars

    def get_dividend(self, order_book_id):
        return self.dividends if order_book_id == "000001.XSHE" else None

    def current_snapshot(self, order_book_id, frequency, dt):
        return None


class Broker(object):
    open_orders = []

    def get_open_orders(self):
        return self.open_orders

    def cancel_order(self, order):
        return None


class Portfolio(object):
    result = None

    def order(self, order_book_id, quantity, style, target=False):
        return self.result


class Universe(object):
    members = {"000001.XSHE"}

    def get_universe(self):
        return set(self.members)

    def update_universe(self, members):
        pass


@pytest.fixture(autouse=True)
def env():
    """An environment over the tables above; the previous one and the phase stack come back."""
    previous = Environment._env
    phases = list(ExecutionContext._stack)
    config = types.SimpleNamespace(base=types.SimpleNamespace(start_date=NOW.date(), frequency="1d"))
    env = Environment(config)
    env.calendar_dt = env.trading_dt = NOW
    env.market_gateway = Gateway()
    env.broker = Broker()
    env.portfolio = Portfolio()
    universe = Universe()
    env.get_universe, env.update_universe = universe.get_universe, universe.update_universe
    env.plot_store = ChartSeries()
    yield env
    Environment._env = previous
    ExecutionContext._stack[:] = phases


def in_phase(phase, fn):
    def run(*args, **kwargs):
        with ExecutionContext(phase):
            return fn(*args, **kwargs)
    run.__name__ = "{}-in-{}".format(getattr(fn, "__name__", "call"), phase.name)
    return run


def on_bar(fn):
    return in_phase(P.ON_BAR, fn)


def on_init(fn):
    return in_phase(P.ON_INIT, fn)


INS = Gateway.listed[0]
# pandas keeps a few blocks of its own while it builds frames of datetimes (a plain DataFrame of
# the same rows does too): far fewer than one per call
FRAMES = {"warmup": 2000, "slack": 100}


def ids():
    return (x for x in ["000001.XSHE", "平安银行"])


# ---------------------------------------------------------------------------------------
# the exported calls

CALLS = [
    case(on_bar(calls.get_order), "x"),
    case(on_bar(calls.get_open_orders)),
    case(on_bar(calls.cancel_order), "order"),
    case(on_bar(calls.cancel_order), None, raises=KeyError),
    case(on_init(calls.update_universe), "000001.XSHE"),
    case(on_init(calls.update_universe), ["平安银行", INS, "000002.XSHE"]),
    case(on_init(lambda: calls.update_universe(ids())), id="update_universe-generator"),
    case(on_init(calls.subscribe), "万科A"),
    case(on_init(calls.subscribe), [INS, "000002.XSHE"]),
    case(on_init(lambda: calls.subscribe(ids())), id="subscribe-generator"),
    case(on_init(calls.unsubscribe), INS),
    case(on_init(calls.unsubscribe), ("000001.XSHE", "000002.XSHE")),
    case(on_init(calls.get_yield_curve)),
    case(on_init(calls.get_yield_curve), D(2017, 1, 3, 15), "1Y"),
    case(on_init(calls.get_yield_curve), "2017-01-04", raises=VXInvalidArgument, id="yield-curve-too-late"),
    case(on_bar(calls.history_bars), "000001.XSHE", 5, "1d"),
    case(on_bar(calls.history_bars), INS, 5, "1d", "close", include_now=True, adjust_type="none"),
    case(in_phase(P.BEFORE_TRADING, calls.history_bars), "平安银行", 5, "1d", ["close", "open"]),
    case(on_bar(calls.history_bars), "000001.XSHE", 5, "1m", raises=VXInvalidArgument, id="history-minutes"),
    case(on_bar(calls.history_bars), "NOPE", 5, "1d", raises=VXInvalidArgument, id="history-unknown-id"),
    case(on_bar(calls.history_bars), "000001.XSHE", 0, "1d", raises=VXInvalidArgument, id="history-bar-count"),
    case(on_bar(calls.history_bars), "000001.XSHE", fields="x", raises=TypeError, id="history-misfit"),
    case(on_bar(lambda: calls.history_bars("000001.XSHE", 2, "1d", iter(["close"]))), id="history-iterator"),
    case(on_init(calls.all_instruments), options=FRAMES),
    case(on_init(calls.all_instruments), "Stock", "2016-12-30", options=FRAMES),
    case(on_init(calls.all_instruments), ["Fund", "CS"], options=FRAMES),
    case(on_init(calls.instruments), "平安银行"),
    case(on_init(calls.instruments), ["000001.XSHE", "NOPE"]),
    case(on_init(calls.sector), "金融"),
    case(on_init(calls.sector), SectorCode.Financials),
    case(on_init(calls.industry), IndustryCode.J66),
    case(on_init(calls.industry), 5, raises=VXInvalidArgument, id="industry-bad-code"),
    case(on_init(calls.get_trading_dates), "2016-12-30", datetime.date(2017, 1, 4)),
    case(on_init(calls.get_previous_trading_date), "2017-01-04", 2),
    case(on_init(calls.get_next_trading_date), D(2017, 1, 3, 9)),
    case(on_init(calls.get_next_trading_date), "2017-01-04", 0, raises=VXInvalidArgument, id="next-date-bad-n"),
    case(on_init(calls.get_dividend), "000001.XSHE", "2016-12-01", 1, k=2),
    case(on_init(calls.get_dividend), "000002.XSHE", "2016-12-01"),
    case(on_init(calls.get_dividend), "000001.XSHE", "2017-02-01", raises=VXInvalidArgument, id="dividend-late"),
    case(on_bar(calls.plot), "pnl", 1.5),
    case(on_bar(calls.plot), "pnl", "1.5", raises=VXInvalidArgument, id="plot-text-value"),
    case(on_bar(calls.current_snapshot), "平安银行"),
    case(on_init(calls.current_snapshot), "平安银行", raises=PhaseError, id="snapshot-in-init"),
    case(in_phase(P.AFTER_TRADING, calls.plot), "pnl", 1, raises=PhaseError, id="plot-after-trading"),
    case(calls.history_bars, "000001.XSHE", 5, "1d", raises=PhaseError, id="history-global"),
]


@pytest.mark.parametrize(CASE_FIELDS, CALLS)
def test_calls(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


# ---------------------------------------------------------------------------------------
# the bodies' own errors, the shared functions and the registration

def body(call):
    return call.__wrapped__.__wrapped__.__wrapped__


def plain(a, b=1):
    return a


def raising(make_error):
    # a new error each time: one object raised again and again would grow its traceback
    def call(a, b=1):
        raise make_error()
    return calls.api_exc_patch(call)


def interrupted():
    try:
        raising(KeyboardInterrupt)(1)
    except KeyboardInterrupt:
        pass


def exported(func):
    def run():
        try:
            return calls.export_as_api(func)
        finally:
            calls.__all__.pop()
    return run


def registered():
    try:
        calls.register_api("leak_call", plain)
    finally:
        calls.__all__.pop()
        del calls.leak_call


def looped():
    def f():
        return 1
    g = types.SimpleNamespace(__wrapped__=None)
    f.__wrapped__ = g
    g.__wrapped__ = f
    return calls.decorate_api_exc(f)


CHECKED = types.SimpleNamespace(_vx_exception_checked=True)


def checked(*args):
    return args


checked.__wrapped__ = CHECKED
STYLE = LimitOrder(3)

SHARED = [
    case(body(calls.history_bars), "000001.XSHE", 5, "1d", None, True, False, "both", raises=RuntimeError,
         id="history-adjust-type"),
    case(body(calls.history_bars), 7, 5, "1d", raises=VXInvalidArgument, id="history-id-type"),
    case(body(calls.history_bars), "NOPE", 5, "1d", raises=AttributeError, id="history-unknown"),
    case(body(calls.subscribe), [5], raises=VXInvalidArgument, id="subscribe-bad-item"),
    case(body(calls.unsubscribe), 5, raises=VXInvalidArgument, id="unsubscribe-not-iterable"),
    case(calls.assure_order_book_id, INS),
    case(calls.assure_order_book_id, "平安银行"),
    case(calls.assure_order_book_id, 5, raises=VXInvalidArgument),
    case(calls.cal_style, None, None),
    case(calls.cal_style, 10, None),
    case(calls.cal_style, 10, STYLE),
    case(calls.cal_style, STYLE, None),
    case(calls.cal_style, 10, 5, raises=RuntimeError, id="cal_style-bad-style"),
    case(calls.cal_style, "ten", None, raises=ValueError, id="cal_style-bad-price"),
    case(calls.to_date, "2017-01-04"),
    case(calls.to_date, D(2017, 1, 4, 9)),
    case(calls.to_date, datetime.date(2017, 1, 4)),
    case(calls.to_date, 20170104, raises=VXInvalidArgument),
    case(calls.api_exc_patch(plain), 1, b=2, id="marking-result"),
    case(calls.api_exc_patch(plain), raises=TypeError, id="marking-misfit"),
    case(calls.api_exc_patch(plain), 1, c=3, raises=TypeError, id="marking-misfit-keyword"),
    case(raising(lambda: TypeError("inside")), 1, raises=TypeError, id="marking-inner-type-error"),
    case(raising(lambda: KeyError("k")), 1, raises=KeyError, id="marking-system"),
    case(raising(lambda: VXInvalidArgument("v")), 1, raises=VXInvalidArgument, id="marking-invalid-argument"),
    case(interrupted, id="marking-interrupt"),
    case(calls.api_exc_patch, plain),
    case(calls.api_exc_patch, len),
    case(calls.decorate_api_exc, plain),
    case(calls.decorate_api_exc, checked),
    case(looped),
    case(exported(plain), id="export-function"),
    case(exported(dict), id="export-class"),
    case(registered),
]


@pytest.mark.parametrize(CASE_FIELDS, SHARED)
def test_shared(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


# ---------------------------------------------------------------------------------------
# the order placement calls and the plot store

ORDER = Order.__new__(Order)


def portfolio_result(value, fn):
    def run(*args, **kwargs):
        Environment.get_instance().portfolio.result = value
        return fn(*args, **kwargs)
    run.__name__ = fn.__name__
    return run


STORE = ChartSeries()

EXTRA = [
    case(extra.order, "000001.XSHE", 100),
    case(extra.order_to, "000001.XSHE", 100, 10.0),
    case(portfolio_result(ORDER, extra.order), "000001.XSHE", 100, style=STYLE, id="order-one-order"),
    case(portfolio_result([ORDER], extra.order_to), "000001.XSHE", 100, id="order_to-list"),
    case(extra.order, "000001.XSHE", "100", raises=VXInvalidArgument),
    case(extra.order, "000001.XSHE", 100, style=1, raises=RuntimeError, id="order-bad-style"),
    case(extra.order_to, "000001.XSHE", raises=TypeError, id="order_to-misfit"),
    case(on_bar(extra.symbol), "000001.XSHE"),
    case(on_bar(extra.symbol), ["000001.XSHE", ["平安银行", "NOPE"]], "; "),
    case(on_bar(extra.symbol), INS, raises=TypeError, id="symbol-not-iterable"),
    case(extra.now_time_str),
    case(extra.now_time_str, "%Y-%m-%d"),
    case(ChartSeries),
    case(STORE.add_plot, D(2017, 1, 4), "pnl", 1.5),
    case(STORE.add_plot, [], "pnl", 1.5, raises=TypeError, id="add_plot-unhashable-time"),
    case(STORE.get_plots),
]


@pytest.mark.parametrize(CASE_FIELDS, EXTRA)
def test_extra_calls_and_plot_store(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)
