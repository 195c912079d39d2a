"""No reference or memory is left behind by the trading model (orders and order styles, trades,
the position map and position base, the account base, the portfolio and its merged positions
view) nor by a run through the simulation plug-in: each entry point that allocates per call runs
many times, its error paths included. Each case first checks that it ends the way it is meant
to, so that an error case really runs its error path."""
import datetime
import types

import pytest

from voxtrel.const import ORDER_STATUS, SIDE
from voxtrel.environment import Environment
from voxtrel.events import EVENT, Event, EventBus
from voxtrel.model import cash_book, holding_record, order, portfolio, trade
from voxtrel.model.cash_book import CashBook
from voxtrel.model.holding_record import HoldingRecord, Positions
from voxtrel.model.instrument import Instrument
from voxtrel.model.order import LimitOrder, MarketOrder, Order, OrderStyle
from voxtrel.model.portfolio import MixedPositions, Portfolio
from voxtrel.model.trade import Trade

from leak_cases import CASE_FIELDS, case, check

START = datetime.datetime(2017, 1, 3, 9, 31)
STOCK = "000001.XSHE"


class Quiet:
    """Stands in for the loggers: records kept by them would look like leaks."""

    def _drop(self, *args, **kwargs):
        pass

    debug = info = warn = warning = error = exception = _drop


class Market(object):
    """The environment's price board and data facade."""
    prices = {STOCK: 10.0, "600000.XSHG": 5.0}
    listed = {STOCK: Instrument({"order_book_id": STOCK, "type": "CS", "listed_date": "2000-01-04",
                                 "de_listed_date": "2017-06-10"})}

    def get_last_price(self, order_book_id):
        return self.prices.get(order_book_id)

    def instruments(self, order_book_id):
        return self.listed.get(order_book_id)


MARKET = Market()


def new_environment():
    """An environment over MARKET; it becomes the instance."""
    config = types.SimpleNamespace(base=types.SimpleNamespace(start_date=START.date(), accounts={"STOCK": 1e6}))
    env = Environment(config)
    env.calendar_dt = env.trading_dt = START
    env.price_board = env.market_gateway = MARKET
    return env


@pytest.fixture(autouse=True)
def environment(monkeypatch):
    for module in (order, holding_record, cash_book):
        monkeypatch.setattr(module, "user_system_log", Quiet())
    previous = Environment._env
    new_environment()
    yield
    Environment._env = previous


# The records of the tables below are made at import, in an environment of their own; the
# instance that was there before comes back right after.
_OUTSIDE = Environment._env
new_environment()

# ---------------------------------------------------------------------------
# orders and order styles

def new_order(quantity=10 ** 15, style=None):
    return Order.__from_create__(STOCK, quantity, SIDE.BUY, MarketOrder() if style is None else style, None)


class FailingLimit(LimitOrder):
    def get_limit_price(self):
        raise ValueError("no limit")


class Fill(object):
    def __init__(self, quantity, price=10.0, commission=1.0, tax=0.5):
        self.last_quantity, self.last_price, self.commission, self.tax = quantity, price, commission, tax


class FailingTax(Fill):
    @property
    def tax(self):
        raise LookupError("tax unknown")

    @tax.setter
    def tax(self, value):
        pass


def fill_to_the_end():
    o = new_order(quantity=100)
    o.fill(Trade.__from_create__(o.order_id, 10.0, 100, SIDE.BUY, None, STOCK))
    return o


def closing(operation):
    def run():
        o = new_order()
        operation(o)
        return o
    return run


def restore_into_bare(state):
    Order().set_state(state)


STATE = new_order(style=LimitOrder(9.5)).get_state()
OPEN_ORDER = new_order()
TRADE = Trade.__from_create__(1, 10.5, 100, SIDE.BUY, None, STOCK, 1.0, 0.5)


class DerivedOrder(Order):
    pass


DERIVED_ORDER = DerivedOrder.__from_create__(STOCK, 10 ** 15, SIDE.BUY, None, None)


class SequenceBroken(Order):
    pass


def with_broken_sequence():
    SequenceBroken._order_id_gen = iter(())
    return SequenceBroken.order_id_gen()


ORDERS = [
    case(Order, id="bare"),
    case(new_order, id="from-create-market"),
    case(new_order, style=LimitOrder(9.5), id="from-create-limit"),
    case(new_order, style=FailingLimit(1), raises=ValueError, id="from-create-failing-limit"),
    case(Order.order_id_gen, id="order-id-gen"),
    case(with_broken_sequence, id="order-id-gen-replaced"),
    case(Order._enum_to_str, SIDE.BUY),
    case(Order._str_to_enum, ORDER_STATUS, "FILLED"),
    case(Order._str_to_enum, ORDER_STATUS, "LOST", raises=KeyError, id="str-to-enum-unknown"),
    case(OPEN_ORDER.get_state, id="get-state"),
    case(Order().get_state, raises=AttributeError, id="get-state-bare"),
    case(restore_into_bare, STATE, id="set-state"),
    case(restore_into_bare, {k: v for k, v in STATE.items() if k != "avg_price"}, raises=KeyError,
         id="set-state-missing"),
    case(restore_into_bare, dict(STATE, side="UP"), raises=KeyError, id="set-state-unknown-member"),
    case(restore_into_bare, [1], raises=TypeError, id="set-state-not-a-mapping"),
    case(OPEN_ORDER.is_final, id="is-final"),
    case(OPEN_ORDER.is_active, id="is-active"),
    case(closing(lambda o: o.active()), id="active"),
    case(closing(lambda o: o.set_pending_cancel()), id="set-pending-cancel"),
    case(closing(lambda o: o.mark_rejected("no")), id="mark-rejected"),
    case(closing(lambda o: o.mark_cancelled("no")), id="mark-cancelled"),
    case(closing(lambda o: o.mark_cancelled("no", user_warn=False)), id="mark-cancelled-quietly"),
    case(fill_to_the_end().mark_rejected, "no", id="mark-rejected-final"),
    case(OPEN_ORDER.fill, TRADE, id="fill"),
    case(DERIVED_ORDER.fill, Fill(100), id="fill-derived"),
    case(fill_to_the_end, id="fill-to-the-end"),
    case(OPEN_ORDER.fill, Fill(10 ** 16), raises=AssertionError, id="fill-over"),
    case(new_order().fill, Fill(0), raises=ZeroDivisionError, id="fill-nothing"),
    case(OPEN_ORDER.fill, Fill(100, price=None), raises=TypeError, id="fill-bad-price"),
    case(OPEN_ORDER.fill, FailingTax(100), raises=LookupError, id="fill-failing-figure"),
    case(OPEN_ORDER.fill, object(), raises=AttributeError, id="fill-not-a-trade"),
    case(OPEN_ORDER.set_frozen_price, 10.5),
    case(OPEN_ORDER.set_secondary_order_id, 12345),
    case(OPEN_ORDER.__simple_object__, id="simple-object"),
    case(repr, OPEN_ORDER, id="order-repr"),
    case(repr, Order(), raises=TypeError, id="order-repr-bare"),
    case(lambda: (OPEN_ORDER.price, OPEN_ORDER.unfilled_quantity), id="computed-properties"),
    case(LimitOrder, 10, id="limit-style"),
    case(LimitOrder, "ten", raises=ValueError, id="limit-style-bad-price"),
    case(repr, MarketOrder(), id="market-style-repr"),
    case(OrderStyle().get_limit_price, raises=NotImplementedError, id="bare-style-price"),
]


@pytest.mark.parametrize(CASE_FIELDS, ORDERS)
def test_orders(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


# ---------------------------------------------------------------------------
# trades

def new_trade(**kwargs):
    return Trade.__from_create__(1, 10.5, 100, SIDE.BUY, None, STOCK, **kwargs)


TRADES = [
    case(Trade, id="bare"),
    case(new_trade, id="from-create"),
    case(new_trade, commission=5.0, tax=1.5, trade_id="T-1", close_today_amount=1, frozen_price=10.0,
         id="from-create-all"),
    case(Trade.__from_create__, 1, 2, raises=TypeError, id="from-create-missing"),
    case(Trade.trade_id_gen, id="trade-id-gen"),
    case(lambda: TRADE.transaction_cost, id="transaction-cost"),
    case(lambda: Trade().transaction_cost, raises=TypeError, id="transaction-cost-bare"),
    case(repr, TRADE, id="trade-repr"),
    case(TRADE.__simple_object__, id="simple-object"),
    case(TRADE.output_json, raises=NotImplementedError, id="output-json"),
]


@pytest.mark.parametrize(CASE_FIELDS, TRADES)
def test_trades(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


# ---------------------------------------------------------------------------
# positions and accounts

class Position(HoldingRecord):
    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        self._quantity = 100

    def get_state(self):
        return {}

    def set_state(self, state):
        pass

    @property
    def market_value(self):
        return self._quantity * self.last_price

    @property
    def transaction_cost(self):
        return 0

    @property
    def type(self):
        return "STOCK"


def failing_position(order_book_id):
    raise ValueError("no position")


def stand_by_read():
    return Positions(Position)[STOCK]


def create_twice():
    positions = Positions(Position)
    positions.get_or_create(STOCK)
    return positions.get_or_create(STOCK)


class Account(CashBook):
    def register_event(self):
        pass

    def order(self, order_book_id, quantity, style, target=False):
        return None

    @property
    def type(self):
        return "STOCK"

    @property
    def total_value(self):
        return self.cash + self.market_value

    def get_state(self):
        return {"total_cash": self._total_cash}

    def set_state(self, state):
        self._total_cash = state["total_cash"]


def holding(*order_book_ids):
    positions = Positions(Position)
    for order_book_id in order_book_ids:
        positions.get_or_create(order_book_id).update_last_price()
    return positions


RECORD = Position(STOCK)
UNPRICED = Position("600001.XSHG")
UNKNOWN = Position("unknown")
ACCOUNT = Account(100000.0, holding(STOCK, "600000.XSHG"))
FAILING_ACCOUNT = Account(0, Positions(HoldingRecord), register_event=False)
FAILING_ACCOUNT.positions.get_or_create(STOCK)
BASE = HoldingRecord(STOCK)

POSITIONS = [
    case(Positions, Position, id="positions"),
    case(stand_by_read, id="stand-by"),
    case(create_twice, id="get-or-create"),
    case(Positions(failing_position).__getitem__, STOCK, raises=ValueError, id="stand-by-failing"),
    case(Positions(failing_position).get_or_create, STOCK, raises=ValueError, id="get-or-create-failing"),
    case(HoldingRecord, STOCK, id="record"),
    case(lambda: RECORD.last_price, id="last-price-from-environment"),
    case(lambda: UNPRICED.last_price, id="last-price-none"),
    case(RECORD.update_last_price, id="update-last-price"),
    case(RECORD.is_de_listed, id="is-de-listed"),
    case(UNKNOWN.is_de_listed, raises=AttributeError, id="is-de-listed-unknown"),
    case(lambda: BASE.total_orders, id="total-orders"),
    case(lambda: BASE.market_value, raises=NotImplementedError, id="record-market-value"),
    case(BASE.apply_trade, TRADE, raises=NotImplementedError, id="record-apply-trade"),
    case(BASE.apply_trade, raises=TypeError, id="record-apply-trade-missing"),
    case(Account, 1000.0, Positions(Position), id="account"),
    case(Account, 1000.0, Positions(Position), backward_trade_set={1}, register_event=False, id="account-keywords"),
    case(lambda: ACCOUNT.cash, id="cash"),
    case(lambda: ACCOUNT.market_value, id="market-value"),
    case(lambda: FAILING_ACCOUNT.market_value, raises=NotImplementedError, id="market-value-failing"),
    case(lambda: ACCOUNT.portfolio_value, id="portfolio-value"),
    case(lambda: ACCOUNT.pnl, id="pnl"),
    case(repr, ACCOUNT, id="account-repr"),
    case(lambda: CashBook.register_event(ACCOUNT), raises=NotImplementedError, id="base-register-event"),
    case(CashBook.fast_forward, ACCOUNT, [], raises=NotImplementedError, id="base-fast-forward"),
    case(CashBook, 1.0, {}, raises=TypeError, id="abstract-account"),
]


@pytest.mark.parametrize(CASE_FIELDS, POSITIONS)
def test_positions_and_accounts(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


# ---------------------------------------------------------------------------
# portfolio and merged positions

class NoDividend(Account):
    pass


class Dividend(Account):
    dividend_receivable = 5.0


class DividendFails(Account):
    @property
    def dividend_receivable(self):
        raise ValueError("not yet")


def new_portfolio(accounts=None, units=200000.0, register_event=False):
    if accounts is None:
        accounts = {"STOCK": Account(100000.0, holding(STOCK)), "FUTURE": Dividend(100000.0, holding("IF1701"))}
    return Portfolio(START.date(), 1.0, units, accounts, register_event=register_event)


def registered_portfolio():
    Environment.get_instance().event_bus = EventBus()
    return new_portfolio(register_event=True)


PORTFOLIO = new_portfolio()
EMPTY = new_portfolio({})
NO_UNITS = new_portfolio(units=0)
NEGATIVE = new_portfolio({"STOCK": Account(-300000.0, holding())})
FAILING_DIVIDEND = new_portfolio({"STOCK": DividendFails(1.0, holding())})
SAVED = PORTFOLIO.get_state()
UNKNOWN_ACCOUNT = new_portfolio({"STOCK": Account(1.0, holding())}).get_state().replace(b'"STOCK"', b'"OPTION"')
VIEW = PORTFOLIO.positions
MIXED_IDS = new_portfolio({"STOCK": Account(1.0, holding(STOCK)), "OTHER": Account(1.0, {1: None})}).positions


def day_before_start():
    Environment.get_instance().trading_dt = datetime.datetime(2017, 1, 2)
    return PORTFOLIO.annualized_returns


def figures(p):
    return (p.total_value, p.cash, p.frozen_cash, p.market_value, p.transaction_cost, p.dividend_receivable,
            p.unit_net_value, p.daily_pnl, p.daily_returns, p.total_returns, p.pnl, p.starting_cash,
            p.portfolio_value, p.stock_account, p.future_account, p.accounts, p.start_date, p.units,
            p.static_unit_net_value)


# jsonpickle's look-ups fill caches of the interpreter for a while, as the state keeper's rows in
# the core table allow for; a leak of one block per call still shows well above this slack
STATE_CALLS = {"warmup": 1000, "slack": 200}

PORTFOLIOS = [
    case(new_portfolio, id="portfolio"),
    case(registered_portfolio, id="portfolio-registered"),
    case(PORTFOLIO.order, STOCK, 100, MarketOrder(), id="order"),
    case(EMPTY.order, STOCK, 100, MarketOrder(), raises=KeyError, id="order-no-account"),
    case(PORTFOLIO.get_state, id="get-state", options=STATE_CALLS),
    case(PORTFOLIO.set_state, SAVED, id="set-state", options=STATE_CALLS),
    case(PORTFOLIO.set_state, SAVED.replace(b'"units"', b'"unit"'), raises=KeyError, id="set-state-missing",
         options=STATE_CALLS),
    case(PORTFOLIO.set_state, UNKNOWN_ACCOUNT, raises=KeyError, id="set-state-unknown-account", options=STATE_CALLS),
    case(PORTFOLIO.set_state, b"\xff", raises=UnicodeDecodeError, id="set-state-not-utf8"),
    case(PORTFOLIO.set_state, b"{no json", raises=ValueError, id="set-state-not-json", options=STATE_CALLS),
    case(PORTFOLIO.set_state, "text", raises=AttributeError, id="set-state-text"),
    case(PORTFOLIO._pre_before_trading, None, id="daily-capture"),
    case(figures, PORTFOLIO, id="figures"),
    case(figures, EMPTY, id="figures-empty"),
    case(lambda: PORTFOLIO.annualized_returns, id="annualized-returns"),
    case(lambda: NEGATIVE.annualized_returns, id="annualized-returns-nan"),
    case(day_before_start, raises=ZeroDivisionError, id="annualized-returns-before-start"),
    case(lambda: NO_UNITS.unit_net_value, raises=ZeroDivisionError, id="no-units"),
    case(lambda: new_portfolio({"STOCK": NoDividend(1.0, holding())}).dividend_receivable, id="no-dividend"),
    case(lambda: FAILING_DIVIDEND.dividend_receivable, raises=ValueError, id="dividend-fails"),
    case(repr, PORTFOLIO, id="portfolio-repr"),
    case(lambda: new_portfolio().positions, id="positions-view"),
    case(MixedPositions, {}, id="view"),
    case(VIEW.__getitem__, STOCK, id="view-held"),
    case(VIEW.__getitem__, "600000.XSHG", id="view-stand-by"),
    case(VIEW.__getitem__, "no such id", raises=ValueError, id="view-unknown-id"),
    case(EMPTY.positions.__getitem__, STOCK, id="view-no-account"),
    case(VIEW.__contains__, STOCK, id="view-contains"),
    case(len, VIEW, id="view-len"),
    case(list, VIEW, id="view-iter"),
    case(VIEW.keys, id="view-keys"),
    case(lambda: list(VIEW.items()), id="view-items"),
    case(VIEW.values, id="view-values"),
    case(VIEW.get, STOCK, id="view-get"),
    case(VIEW.get, "nothing", 0, id="view-get-default"),
    case(repr, VIEW, id="view-repr"),
    case(MIXED_IDS.keys, raises=TypeError, id="view-keys-unordered"),
    case(lambda: list(MIXED_IDS.items()), raises=TypeError, id="view-items-unordered"),
    case(lambda: next(iter(MIXED_IDS)), raises=TypeError, id="view-iter-unordered"),
]


Environment._env = _OUTSIDE


@pytest.mark.parametrize(CASE_FIELDS, PORTFOLIOS)
def test_portfolio(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


# ---------------------------------------------------------------------------
# a run through the simulation plug-in

def simulated_day():
    from voxtrel_mod_sim import SimMod
    env = new_environment()
    SimMod().start_up(env, None)
    p = env.portfolio
    p.order(STOCK, 1000, MarketOrder())
    p.order(STOCK, -400, MarketOrder())
    p.order(STOCK, 10 ** 9, MarketOrder())  # rejected: not enough cash
    open_order = p.order(STOCK, 100, LimitOrder(1.0))
    env.broker.cancel_order(open_order)
    env.event_bus.publish_event(Event(EVENT.SETTLEMENT))
    state = p.get_state()
    p.set_state(state)
    return figures(p), open_order.get_state()


def test_simulated_day(leakcheck):
    check(leakcheck, simulated_day, (), {}, None, {"repeat": 300, "warmup": 30})
