"""The portfolio: routing, sums and unit figures, the daily capture, the saved state, and the
merged positions view."""
import datetime
import json
import math
from decimal import Decimal

import jsonpickle
import pytest

from voxtrel.events import EVENT, Event
from voxtrel.model import portfolio as portfolio_module
from voxtrel.model.holding_record import Positions
from voxtrel.model.portfolio import MixedPositions, Portfolio
from voxtrel.utils.repr import properties

START_DATE = datetime.date(2017, 1, 3)

PROPERTIES = ["accounts", "stock_account", "future_account", "start_date", "units", "unit_net_value",
              "static_unit_net_value", "daily_pnl", "daily_returns", "total_returns", "annualized_returns",
              "total_value", "portfolio_value", "positions", "cash", "dividend_receivable", "transaction_cost",
              "market_value", "pnl", "starting_cash", "frozen_cash"]


class Account(object):
    """An account as the portfolio sees it: figures, positions, order, state."""

    def __init__(self, total_value=0, cash=0, frozen_cash=0, market_value=0, transaction_cost=0, positions=None,
                 **extra):
        self.total_value, self.cash, self.frozen_cash = total_value, cash, frozen_cash
        self.market_value, self.transaction_cost = market_value, transaction_cost
        self.positions = Positions(Standby) if positions is None else positions
        self.orders, self.restored = [], []
        self.state = {"cash": cash}
        vars(self).update(extra)

    def order(self, *args):
        self.orders.append(args)
        return "order result"

    def get_state(self):
        return self.state

    def set_state(self, state):
        self.restored.append(state)


class Standby(object):
    def __init__(self, order_book_id):
        self.order_book_id = order_book_id


def holding(*order_book_ids):
    positions = Positions(Standby)
    for order_book_id in order_book_ids:
        positions.get_or_create(order_book_id)
    return positions


@pytest.fixture
def make(market):
    def build(accounts=None, units=100, static=1.0, start_date=START_DATE, register_event=False):
        return Portfolio(start_date, static, units, {} if accounts is None else accounts,
                         register_event=register_event)
    return build


# ---------------------------------------------------------------------------
# construction and the daily capture

def test_fields(make):
    accounts = {"STOCK": Account()}
    p = make(accounts, units=10, static=1.5)
    assert list(vars(p)) == ["_start_date", "_static_unit_net_value", "_units", "_accounts", "_mixed_positions"]
    assert p.accounts is accounts and p._mixed_positions is None
    assert (p.start_date, p.static_unit_net_value, p.units) == (START_DATE, 1.5, 10)


def test_daily_capture_runs_ahead_of_earlier_listeners(market):
    seen = []
    account = Account(total_value=120)
    market.env.event_bus.add_listener(EVENT.PRE_BEFORE_TRADING, lambda e: seen.append(p.static_unit_net_value))
    p = Portfolio(start_date=START_DATE, static_unit_net_value=1.0, units=100, accounts={"STOCK": account})
    market.env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    assert seen == [1.2] and p.static_unit_net_value == 1.2
    account.total_value = 90
    assert p.daily_returns == pytest.approx(-0.25)
    assert p._pre_before_trading(None) is None and p.static_unit_net_value == 0.9


def test_no_capture_when_told(market, make):
    p = make({"STOCK": Account(total_value=120)})
    market.env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    assert p.static_unit_net_value == 1.0


def test_a_derived_registration_runs_instead(market):
    class Quiet(Portfolio):
        def register_event(self):
            self.registered = True
    p = Quiet(START_DATE, 1.0, 1, {})
    assert p.registered is True and market.env.event_bus._listeners[EVENT.PRE_BEFORE_TRADING] == []


def test_a_capture_that_fails_reaches_the_publisher(market):
    Portfolio(START_DATE, 1.0, 0, {"STOCK": Account(total_value=1)})
    with pytest.raises(ZeroDivisionError):
        market.env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))


# ---------------------------------------------------------------------------
# routing

def test_orders_go_to_the_account_of_the_instrument_type(market, make):
    stock, future = Account(), Account()
    p = make({"STOCK": stock, "FUTURE": future})
    style = object()
    assert p.order("000001.XSHE", 100, style) == "order result"
    assert p.order("IF1701", -2, style, True) == "order result"
    assert p.order(order_book_id="IF1701", quantity=1, style=style, target=False) == "order result"
    assert stock.orders == [("000001.XSHE", 100, style, False)]
    assert future.orders == [("IF1701", -2, style, True), ("IF1701", 1, style, False)]


def test_the_account_type_is_asked_at_every_order(market, make):
    asked = []
    market.env.get_account_type = lambda order_book_id: asked.append(order_book_id) or "STOCK"
    p = make({"STOCK": Account()})
    p.order("a", 1, None)
    p.order("a", 1, None)
    assert asked == ["a", "a"]


def test_no_account_of_that_type(make):
    future = Account()
    p = make({"FUTURE": future})
    assert p.stock_account is None and p.future_account is future
    with pytest.raises(KeyError):
        p.order("000001.XSHE", 100, None)
    assert future.orders == []


# ---------------------------------------------------------------------------
# sums and unit figures

def test_no_accounts(make):
    p = make()
    for name in ("total_value", "cash", "frozen_cash", "market_value", "transaction_cost", "dividend_receivable"):
        assert getattr(p, name) == 0 and type(getattr(p, name)) is int
    assert p.unit_net_value == 0.0 and type(p.unit_net_value) is float
    assert p.stock_account is None and p.future_account is None


def test_sums_in_account_order(make):
    p = make({"STOCK": Account(100.5, 50, 10, 50.5, 1.5, dividend_receivable=3),
              "FUTURE": Account(200, 150, 20, 50, 2)})
    assert (p.total_value, p.cash, p.frozen_cash, p.market_value, p.transaction_cost) == (300.5, 200, 30, 100.5, 3.5)
    assert p.dividend_receivable == 3 and p.portfolio_value == 300.5


def test_sums_keep_the_accounts_number_types(make):
    p = make({"STOCK": Account(total_value=Decimal("100.10")), "FUTURE": Account(total_value=Decimal("0.20"))},
             units=Decimal(100))
    assert p.total_value == Decimal("100.30") and p.unit_net_value == Decimal("1.003")


def test_a_failing_account_figure_propagates(make):
    class Failing(Account):
        @property
        def dividend_receivable(self):
            raise ValueError("not yet")
    p = make({"STOCK": Failing()})
    with pytest.raises(ValueError, match="not yet"):
        p.dividend_receivable


def test_unit_figures(make):
    p = make({"STOCK": Account(total_value=105)}, units=100, static=1.0)
    assert p.unit_net_value == pytest.approx(1.05)
    assert p.daily_pnl == pytest.approx(5.0)
    assert p.daily_returns == pytest.approx(0.05)
    assert p.total_returns == pytest.approx(0.05)
    assert p.pnl == pytest.approx(5.0)
    assert p.starting_cash == 100


@pytest.mark.parametrize("static", [0, 0.0, -0.0])
def test_daily_returns_against_a_zero_start(make, static):
    p = make({"STOCK": Account(total_value=105)}, static=static)
    assert p.daily_returns == 0 and type(p.daily_returns) is int


def test_daily_returns_against_a_nan_start(make):
    assert math.isnan(make({"STOCK": Account(total_value=105)}, static=float("nan")).daily_returns)


@pytest.mark.parametrize("name", ["unit_net_value", "total_returns", "annualized_returns", "pnl"])
def test_figures_over_no_units(make, name):
    with pytest.raises(ZeroDivisionError):
        getattr(make({"STOCK": Account(total_value=1)}, units=0), name)


def annualized(market, make, total_value, day):
    market.at(datetime.datetime.combine(day, datetime.time(15, 0)))
    return make({"STOCK": Account(total_value=total_value)}, units=100).annualized_returns


def test_annualized_returns_on_the_start_date(market, make):
    assert annualized(market, make, 101, START_DATE) == pytest.approx(1.01 ** 365.0 - 1)


@pytest.mark.parametrize("day", [START_DATE, datetime.date(2017, 2, 1), datetime.date(2019, 6, 30)])
def test_annualized_returns_of_an_unchanged_value(market, make, day):
    assert annualized(market, make, 100, day) == 0.0


def test_annualized_returns_in_calendar_days(market, make):
    # 365 days after the start the exponent is 365 / 366
    assert annualized(market, make, 110, datetime.date(2018, 1, 3)) == pytest.approx(1.1 ** (365 / 366.0) - 1)


def test_annualized_returns_of_a_negative_value_under_a_fractional_exponent_is_nan(market, make):
    result = annualized(market, make, -50, datetime.date(2017, 1, 5))  # exponent 365 / 3
    assert isinstance(result, float) and math.isnan(result)


def test_annualized_returns_of_a_negative_value_under_a_whole_exponent(market, make):
    # 5 days from the start: 365 / 5 = 73.0, a real power of a negative number
    assert annualized(market, make, -50, datetime.date(2017, 1, 7)) == pytest.approx((-0.5) ** 73 - 1)


def test_annualized_returns_of_nothing_left(market, make):
    assert annualized(market, make, 0, datetime.date(2017, 1, 5)) == -1.0


def test_annualized_returns_the_day_before_the_start(market, make):
    with pytest.raises(ZeroDivisionError):
        annualized(market, make, 101, datetime.date(2017, 1, 2))


def test_annualized_returns_with_a_start_that_is_a_datetime(market, make):
    p = make({"STOCK": Account(total_value=1)}, start_date=datetime.datetime(2017, 1, 3))
    with pytest.raises(TypeError):
        p.annualized_returns


def test_positions_view_is_made_once(make):
    p = make()
    assert p._mixed_positions is None
    view = p.positions
    assert isinstance(view, MixedPositions) and p.positions is view and p._mixed_positions is view


def test_text_form_and_help_texts(make):
    p = make({"STOCK": Account(total_value=100)})
    dump = properties(p)
    assert list(dump) == PROPERTIES and dump["positions"] == []
    assert repr(p) == "Portfolio(%r)" % (dump,)
    docs = {"accounts": "[dict] 账户字典", "stock_account": "[StockAccount] 股票账户",
            "future_account": "[FutureAccount] 期货账户", "start_date": "[datetime.datetime] 策略投资组合的开始日期",
            "units": "[float] 份额", "unit_net_value": "[float] 实时净值", "daily_pnl": "[float] 当日盈亏",
            "daily_returns": "[float] 当前最新一天的日收益", "total_returns": "[float] 累计收益率",
            "annualized_returns": "[float] 累计年化收益率", "total_value": "[float]总权益",
            "portfolio_value": "[Deprecated] 总权益", "positions": "[dict] 持仓", "cash": "[float] 可用资金",
            "market_value": "[float] 市值", "register_event": "注册事件"}
    for name in PROPERTIES + ["register_event"]:
        assert vars(Portfolio)[name].__doc__ == docs.get(name)


# ---------------------------------------------------------------------------
# saved state

def test_state_round_trip(make):
    stock, future = Account(), Account()
    stock.state = {"cash": 1.5, "raw": b"\x00\x01", "day": datetime.date(2017, 1, 4)}
    future.state = [1, 2]
    p = make({"STOCK": stock, "FUTURE": future}, units=1000, static=1.25)
    state = p.get_state()
    assert isinstance(state, bytes)
    plain = json.loads(state.decode("utf-8"))
    assert list(plain) == ["start_date", "static_unit_net_value", "units", "accounts"]
    assert list(plain["accounts"]) == ["STOCK", "FUTURE"]
    assert state == jsonpickle.encode({"start_date": START_DATE, "static_unit_net_value": 1.25, "units": 1000,
                                       "accounts": {"STOCK": stock.state, "FUTURE": [1, 2]}}).encode("utf-8")

    target_stock, target_future, untouched = Account(), Account(), Account()
    target = make({"FUTURE": target_future, "STOCK": target_stock, "OPTION": untouched},
                  units=1, static=1.0, start_date=datetime.date(2016, 1, 1))
    view = target.positions
    assert target.set_state(state) is None
    assert (target.start_date, target.static_unit_net_value, target.units) == (START_DATE, 1.25, 1000)
    assert target_stock.restored == [stock.state] and target_future.restored == [[1, 2]]
    assert untouched.restored == [] and target.positions is view


def test_saved_expressions_are_not_evaluated(make):
    evaluated = {"py/repr": "builtins/print('evaluated') or 3"}
    state = json.dumps({"start_date": None, "static_unit_net_value": evaluated, "units": 1, "accounts": {}})
    p = make()
    p.set_state(state.encode("utf-8"))
    assert p.static_unit_net_value is None


def saved(**changes):
    value = {"start_date": "2017-01-05", "static_unit_net_value": 2.0, "units": 5,
             "accounts": {"STOCK": "stock state", "FUTURE": "future state"}}
    for key, replacement in changes.items():
        if replacement is KeyError:
            del value[key]
        else:
            value[key] = replacement
    return json.dumps(value).encode("utf-8")


@pytest.mark.parametrize("state, error", [
    (saved(units=KeyError), KeyError),
    (saved(start_date=KeyError), KeyError),
    (saved(accounts=KeyError), KeyError),
    (saved(accounts={"STOCK": 1, "OPTION": 2}), KeyError),
    (saved(accounts={"OPTION": 2, "STOCK": 1}), KeyError),
    (saved(accounts=[1, 2]), AttributeError),
    (b"[1, 2]", TypeError),
    ("text, not bytes", AttributeError),
    (b"\xff\xfe", UnicodeDecodeError),
    (b"{not json", ValueError),
], ids=["no-units", "no-start", "no-accounts", "unknown-account-last", "unknown-account-first", "accounts-list",
        "not-a-dict", "text", "not-utf8", "not-json"])
def test_a_state_that_cannot_be_restored_changes_nothing(make, state, error):
    stock, future = Account(), Account()
    p = make({"STOCK": stock, "FUTURE": future}, units=100, static=1.0)
    with pytest.raises(error):
        p.set_state(state)
    assert (p.start_date, p.static_unit_net_value, p.units) == (START_DATE, 1.0, 100)
    assert stock.restored == [] and future.restored == []


def test_an_account_that_fails_its_restore(make):
    class Failing(Account):
        def set_state(self, state):
            raise ValueError("bad account state")
    stock, future = Account(), Failing()
    p = make({"STOCK": stock, "FUTURE": future})
    with pytest.raises(ValueError, match="bad account state"):
        p.set_state(saved())
    assert p.units == 5 and stock.restored == ["stock state"]


def test_state_decoding_is_looked_up_at_call_time(make, monkeypatch):
    calls = []
    real = jsonpickle.decode
    monkeypatch.setattr(portfolio_module.jsonpickle, "decode", lambda text, **kw: calls.append(kw) or real(text, **kw))
    make({"STOCK": Account(), "FUTURE": Account()}).set_state(saved())
    assert calls == [{"safe": True}]


# ---------------------------------------------------------------------------
# merged positions view

@pytest.fixture
def view(make):
    def build(**accounts):
        return make({name: Account(positions=positions) for name, positions in accounts.items()}).positions
    return build


def test_empty_view(market, view):
    asked = []
    market.env.get_account_type = lambda order_book_id: asked.append(order_book_id) or "STOCK"
    v = view()
    assert len(v) == 0 and v.keys() == [] and list(v) == [] and list(v.items()) == []
    assert repr(v) == "[]" and "a" not in v and v.values() == []
    assert v["000001.XSHE"] is None and asked == ["000001.XSHE"]


def test_view_over_a_stock_and_a_future(view):
    stocks, futures = holding("000001.XSHE"), holding("IF1701")
    v = view(STOCK=stocks, FUTURE=futures)
    assert v.keys() == ["000001.XSHE", "IF1701"] and list(v) == v.keys() and len(v) == 2
    assert v["000001.XSHE"] is stocks["000001.XSHE"] and v["IF1701"] is futures["IF1701"]
    assert "IF1701" in v and repr(v) == "['000001.XSHE', 'IF1701']"
    assert list(v.items()) == [("000001.XSHE", stocks["000001.XSHE"]), ("IF1701", futures["IF1701"])]


def test_a_position_not_held_is_the_accounts_stand_by(view):
    stocks = holding("000001.XSHE")
    v = view(STOCK=stocks)
    standby = v["600000.XSHG"]
    assert isinstance(standby, Standby) and standby is stocks["600000.XSHG"]
    assert "600000.XSHG" not in v and len(v) == 1


def test_a_type_the_portfolio_has_no_account_for(view):
    assert view(STOCK=holding("000001.XSHE"))["IF1701"] is None


def test_an_id_held_twice(view):
    first, second = holding("a", "b"), holding("b")
    v = view(STOCK=first, OPTION=second)
    assert v.keys() == ["a", "b", "b"] and list(v) == ["a", "b", "b"] and len(v) == 3
    items = list(v.items())
    assert items == [("a", first["a"]), ("b", second["b"])]  # merge_dicts keeps the later account's
    assert v.values() == [p for _, p in items]


def test_get_answers_the_first_holding_account_without_the_environment(market, view):
    def no_lookup(order_book_id):
        raise AssertionError("asked the environment")
    market.env.get_account_type = no_lookup
    first, second = holding("a", "b"), holding("b", "c")
    v = view(STOCK=first, FUTURE=second)
    assert v.get("b") is first["b"] and v.get("c") is second["c"]
    assert v.get("z") is None and v.get("z", 0) == 0 and v.get(key="z", default=1) == 1
    assert "z" not in first._cached_positions and "z" not in second._cached_positions


def test_iteration_collects_at_its_first_step(view):
    stocks = holding("b")
    v = view(STOCK=stocks)
    ids, pairs = iter(v), v.items()
    stocks.get_or_create("a")
    assert next(ids) == "a" and next(iter(pairs))[0] == "a"
    ids, pairs = iter(v), iter(v.items())
    assert next(ids) == "a" and next(pairs)[0] == "a"
    stocks.get_or_create("c")
    del stocks["b"]
    assert list(ids) == ["b"] and [k for k, _ in pairs] == ["b"]


def test_accounts_added_later_are_seen(make):
    p = make({"STOCK": Account(positions=holding("a"))})
    v = p.positions
    p.accounts["FUTURE"] = Account(positions=holding("IF1701"))
    assert v.keys() == ["IF1701", "a"] and len(v) == 2


@pytest.mark.parametrize("operation", [lambda v: v.keys(), lambda v: list(v), lambda v: 1 in v, repr,
                                       lambda v: list(v.items()), lambda v: v.values()],
                         ids=["keys", "iter", "in", "repr", "items", "values"])
def test_ids_that_do_not_order(view, operation):
    v = view(STOCK=holding("a"), FUTURE=holding(1))
    with pytest.raises(TypeError):
        operation(v)
    assert len(v) == 2


def test_errors_of_the_account_type_lookup_propagate(market, view):
    def failing(order_book_id):
        raise ValueError("unknown order_book_id")
    market.env.get_account_type = failing
    with pytest.raises(ValueError, match="unknown order_book_id"):
        view(STOCK=holding())["x"]


def test_view_base_stays_empty(view):
    v = view(STOCK=holding("000001.XSHE"))
    v["000001.XSHE"]
    v["000002.XSHE"]
    assert dict.__len__(v) == 0 and MixedPositions({}).keys() == []
