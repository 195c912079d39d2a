"""The trading model against plain-Python classes with the same semantics, in one run.

1. Order.fill with a Trade: an order of a large quantity takes the same trade again and
   again (it never fills completely, so every call takes the same path).
2. The portfolio's totals (total_value, cash, frozen_cash, market_value, transaction_cost)
   over 2 accounts x 200 positions. Accounts and positions are the same small plug-in classes
   on either side, written once and derived from each side's bases: a position is worth its
   quantity times its last price, an account its cash plus its positions' market value. The
   position prices are stored (update_last_price), as accounts do on every bar.
   The plug-in's own property frames bound both sides: the floor line times them alone (the
   800 position market values a round of totals reads, with no call into the engine) and gives
   the best ratio that any portfolio under them could reach.

Every figure is the best of many interleaved rounds, in ns per call, with the driving loop's
own cost taken off.

Run: /usr/bin/python3 bench/trading.py
"""
import collections
import datetime
import gc
import itertools
import operator
import os
import sys
import time
import types

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from voxtrel.const import ORDER_STATUS, ORDER_TYPE, SIDE  # noqa: E402
from voxtrel.environment import Environment  # noqa: E402
from voxtrel.model.cash_book import CashBook  # noqa: E402
from voxtrel.model.holding_record import HoldingRecord, Positions  # noqa: E402
from voxtrel.model.order import MarketOrder, Order  # noqa: E402
from voxtrel.model.portfolio import Portfolio  # noqa: E402
from voxtrel.model.trade import Trade  # noqa: E402


# ---------------------------------------------------------------------------------------
# plain-Python classes: what a user would write for the same behaviour

class PyTrade(object):
    def __init__(self, order_id, price, amount, side, commission=0.0, tax=0.0):
        self._order_id = order_id
        self._price = price
        self._amount = amount
        self._side = side
        self._commission = commission
        self._tax = tax

    @property
    def last_price(self):
        return self._price

    @property
    def last_quantity(self):
        return self._amount

    @property
    def commission(self):
        return self._commission

    @property
    def tax(self):
        return self._tax


class PyOrder(object):
    def __init__(self, quantity):
        self._quantity = quantity
        self._filled_quantity = 0
        self._avg_price = 0
        self._transaction_cost = 0
        self._status = ORDER_STATUS.PENDING_NEW
        self._type = ORDER_TYPE.MARKET

    @property
    def quantity(self):
        return self._quantity

    @property
    def filled_quantity(self):
        return self._filled_quantity

    @property
    def unfilled_quantity(self):
        return self._quantity - self._filled_quantity

    def fill(self, trade):
        quantity = trade.last_quantity
        if not self.filled_quantity + quantity <= self.quantity:
            raise AssertionError
        filled = self._filled_quantity + quantity
        avg_price = (self._avg_price * self._filled_quantity + trade.last_price * quantity) / filled
        transaction_cost = self._transaction_cost + (trade.commission + trade.tax)
        done = self.quantity - filled == 0
        self._avg_price = avg_price
        self._transaction_cost = transaction_cost
        self._filled_quantity = filled
        if done:
            self._status = ORDER_STATUS.FILLED


class PyHoldingRecord(object):
    NaN = float("NaN")

    def __init__(self, order_book_id):
        self._env = Environment.get_instance()
        self._order_book_id = order_book_id
        self._instrument = self._env.get_instrument(order_book_id)
        self._last_price = self.NaN

    @property
    def last_price(self):
        if self._last_price == self._last_price:
            return self._last_price
        return Environment.get_instance().get_last_price(self._order_book_id)

    def update_last_price(self):
        price = Environment.get_instance().get_last_price(self._order_book_id)
        if price == price:
            self._last_price = price


class PyPositions(dict):
    def __init__(self, position_cls):
        super().__init__()
        self._position_cls = position_cls
        self._cached_positions = {}

    def __missing__(self, key):
        if key not in self._cached_positions:
            self._cached_positions[key] = self._position_cls(key)
        return self._cached_positions[key]

    def get_or_create(self, key):
        if key not in self:
            self[key] = self._position_cls(key)
        return self[key]


class PyCashBook(object):
    def __init__(self, total_cash, positions, backward_trade_set=None, register_event=True):
        self._positions = positions
        self._frozen_cash = 0
        self._total_cash = total_cash
        self._backward_trade_set = set() if backward_trade_set is None else backward_trade_set
        self._transaction_cost = 0

    @property
    def positions(self):
        return self._positions

    @property
    def frozen_cash(self):
        return self._frozen_cash

    @property
    def cash(self):
        return self._total_cash - self._frozen_cash

    @property
    def market_value(self):
        return sum(position.market_value for position in self._positions.values())

    @property
    def transaction_cost(self):
        return self._transaction_cost


class PyPortfolio(object):
    def __init__(self, start_date, static_unit_net_value, units, accounts, register_event=True):
        self._start_date = start_date
        self._static_unit_net_value = static_unit_net_value
        self._units = units
        self._accounts = accounts
        self._mixed_positions = None

    @property
    def total_value(self):
        return sum(account.total_value for account in self._accounts.values())

    @property
    def cash(self):
        return sum(account.cash for account in self._accounts.values())

    @property
    def frozen_cash(self):
        return sum(account.frozen_cash for account in self._accounts.values())

    @property
    def market_value(self):
        return sum(account.market_value for account in self._accounts.values())

    @property
    def transaction_cost(self):
        return sum(account.transaction_cost for account in self._accounts.values())


# ---------------------------------------------------------------------------------------
# the plug-in classes, the same on either side

def plug_in_classes(position_base, account_base):
    class Position(position_base):
        def __init__(self, order_book_id):
            super().__init__(order_book_id)
            self._quantity = 0

        @property
        def market_value(self):
            return self._quantity * self.last_price

        @property
        def transaction_cost(self):
            return 0

        @property
        def type(self):
            return "STOCK"

        def get_state(self):
            return {}

        def set_state(self, state):
            pass

    class Account(account_base):
        @property
        def total_value(self):
            return self._total_cash + self.market_value

        @property
        def type(self):
            return "STOCK"

        def order(self, order_book_id, quantity, style, target=False):
            return None

    return Position, Account


def build_portfolio(portfolio_cls, positions_cls, position_base, account_base, accounts=2, per_account=200):
    position_cls, account_cls = plug_in_classes(position_base, account_base)
    books = {}
    for a in range(accounts):
        positions = positions_cls(position_cls)
        for i in range(per_account):
            position = positions.get_or_create("%06d.XSH%s" % (i, "EG"[a]))
            position._quantity = 100 * (i + 1)
            position.update_last_price()
        books["ACCOUNT%d" % a] = account_cls(1000000.0, positions, register_event=False)
    return portfolio_cls(datetime.date(2017, 1, 3), 1.0, 2000000.0, books, register_event=False)


def totals(p):
    return p.total_value, p.cash, p.frozen_cash, p.market_value, p.transaction_cost


class FloorPosition(object):
    """The plug-in position's market value with its price already at hand: no engine call."""

    def __init__(self, quantity, price):
        self._quantity = quantity
        self._last_price = price

    @property
    def market_value(self):
        return self._quantity * self._last_price


def floor_books(accounts=2, per_account=200):
    return [[FloorPosition(100 * (i + 1), 10.0 + i / 100.0) for i in range(per_account)] for _ in range(accounts)]


def drive_floor(books, _, n):
    value = operator.attrgetter("market_value")
    t0 = time.perf_counter_ns()
    for _ in itertools.repeat(None, n):
        for positions in books:     # total_value and market_value each walk every position
            sum(map(value, positions))
            sum(map(value, positions))
    return time.perf_counter_ns() - t0


# ---------------------------------------------------------------------------------------
# timing

def drive_fill(order, trade, n):
    fill = order.fill
    t0 = time.perf_counter_ns()
    for _ in itertools.repeat(None, n):
        fill(trade)
    return time.perf_counter_ns() - t0


def drive_totals(portfolio, _, n):
    t0 = time.perf_counter_ns()
    for _ in itertools.repeat(None, n):
        totals(portfolio)
    return time.perf_counter_ns() - t0


def empty_loop(a, b, n):
    t0 = time.perf_counter_ns()
    for _ in itertools.repeat(None, n):
        pass
    return time.perf_counter_ns() - t0


class Prices(object):
    def get_last_price(self, order_book_id):
        return 10.0 + int(order_book_id[:6]) / 100.0


class Gateway(object):
    def instruments(self, order_book_id):
        return None


def main(rounds=40):
    config = types.SimpleNamespace(base=types.SimpleNamespace(start_date=datetime.date(2017, 1, 3)))
    env = Environment(config)
    env.price_board = Prices()
    env.market_gateway = Gateway()

    big = 10 ** 12
    order = Order.__from_create__("000001.XSHE", big, SIDE.BUY, MarketOrder(), None)
    trade = Trade.__from_create__(order.order_id, 10.5, 100, SIDE.BUY, None, "000001.XSHE", 1.0, 0.5)
    cases = {
        ("fill", "native"): (drive_fill, order, trade, 20000),
        ("fill", "python"): (drive_fill, PyOrder(big), PyTrade(1, 10.5, 100, SIDE.BUY, 1.0, 0.5), 20000),
        ("totals", "native"): (drive_totals, build_portfolio(Portfolio, Positions, HoldingRecord, CashBook), None, 20),
        ("totals", "python"): (drive_totals, build_portfolio(PyPortfolio, PyPositions, PyHoldingRecord, PyCashBook),
                               None, 20),
        ("floor", "python"): (drive_floor, floor_books(), None, 20),
    }
    a, b = totals(cases["totals", "native"][1]), totals(cases["totals", "python"][1])
    assert a == b, (a, b)

    times = collections.defaultdict(lambda: float("inf"))
    gc.disable()
    try:
        for _ in range(rounds):
            for key, (drive, x, y, n) in cases.items():
                times[key] = min(times[key], drive(x, y, n))
                times["loop", n] = min(times["loop", n], empty_loop(None, None, n))
    finally:
        gc.enable()

    def per_call(key):
        n = cases[key][3]
        return (times[key] - times["loop", n]) / n

    print("ns per call, best of %d interleaved rounds" % rounds)
    print("%-34s %12s %12s %8s" % ("", "native", "python", "ratio"))
    for what, label in (("fill", "Order.fill(trade)"), ("totals", "portfolio totals, 2 x 200 positions")):
        native, python = per_call((what, "native")), per_call((what, "python"))
        print("%-34s %12.0f %12.0f %7.2fx" % (label, native, python, python / native))
    floor, plain = per_call(("floor", "python")), per_call(("totals", "python"))
    print("floor of the totals: the plug-in's 800 property frames alone %.0f ns; best ratio possible %.2fx"
          % (floor, plain / floor))


if __name__ == "__main__":
    main()
