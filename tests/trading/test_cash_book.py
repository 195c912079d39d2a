"""The account base: construction and listener registration, cash, market value, deprecations."""
import pytest

from voxtrel.interface import AbstractAccount
from voxtrel.model.cash_book import CashBook
from voxtrel.model.holding_record import HoldingRecord, Positions
from voxtrel.utils import logger
from voxtrel.utils.repr import properties

from trading_stubs import StubPosition

ABANDONED = ["portfolio_value", "starting_cash", "daily_returns", "total_returns", "pnl"]


class Worth(StubPosition):
    """A position worth what Worth.value says when it is made."""


class Account(CashBook):
    def __init__(self, *args, **kwargs):
        self.registered = []
        super().__init__(*args, **kwargs)

    def register_event(self):
        self.registered.append(dict(vars(self)))

    def order(self, order_book_id, quantity, style, target=False):
        return None

    @property
    def type(self):
        return "STOCK"

    @property
    def total_value(self):
        return self.cash + self.market_value


def warnings():
    return logger.user_system_log.texts("WARNING")


def holding(positions, **values):
    for order_book_id, value in values.items():
        Worth.value = value
        positions.get_or_create(order_book_id)
    return positions


def test_a_new_account(market):
    positions = Positions(Worth)
    account = Account(100000.0, positions)
    assert account.cash == 100000.0 and account.positions is positions
    for name in ("frozen_cash", "transaction_cost", "market_value"):
        assert getattr(account, name) == 0 and type(getattr(account, name)) is int
    assert len(account.registered) == 1
    seen = account.registered[0]
    assert [k for k in seen if k != "registered"] == ["_positions", "_frozen_cash", "_total_cash",
                                                       "_backward_trade_set", "_transaction_cost"]


@pytest.mark.parametrize("flag", [False, None, 0, ""])
def test_no_registration_when_told(market, flag):
    account = Account(1.0, Positions(Worth), register_event=flag)
    assert account.registered == []


def test_arguments_by_keyword_and_kept_by_reference(market):
    trades, positions = {"t1"}, Positions(Worth)
    account = Account(total_cash=5, positions=positions, backward_trade_set=trades, register_event=True)
    assert account._backward_trade_set is trades and account._positions is positions and account._total_cash == 5


def test_each_account_gets_a_trade_set_of_its_own(market):
    first, second = Account(1, Positions(Worth)), Account(1, Positions(Worth))
    first._backward_trade_set.add("t1")
    assert second._backward_trade_set == set() and first._backward_trade_set == {"t1"}


def test_the_base_without_its_registration(market):
    class Bare(CashBook):
        def order(self, order_book_id, quantity, style, target=False):
            return None
    with pytest.raises(NotImplementedError):
        Bare(1.0, Positions(Worth))
    bare = Bare(1.0, Positions(Worth), register_event=False)
    for member in (lambda: bare.type, lambda: bare.total_value, bare.get_state, lambda: bare.set_state(1),
                   bare.register_event, lambda: bare.fast_forward([]), lambda: bare.fast_forward([], [1])):
        with pytest.raises(NotImplementedError):
            member()
    with pytest.raises(NotImplementedError):
        repr(bare)  # the text form reads type and total_value


def test_order_stays_abstract():
    assert issubclass(CashBook, AbstractAccount)
    assert CashBook.__abstractmethods__ == frozenset({"order"})
    with pytest.raises(TypeError):
        CashBook(1.0, {})

    class NoOrder(CashBook):
        def register_event(self):
            pass
    with pytest.raises(TypeError):
        NoOrder(1.0, {})


def test_cash_is_total_minus_frozen_at_each_read(market):
    account = Account(1000, Positions(Worth))
    account._frozen_cash = 1500.5
    assert account.cash == -500.5
    account._total_cash = "a lot"
    with pytest.raises(TypeError):
        account.cash


def test_market_value_sums_the_held_positions(market):
    positions = holding(Positions(Worth), a=1500.0, b=2500.5)
    account = Account(0, positions)
    assert account.market_value == 4000.5
    Worth.value = 99.0
    positions["c"]  # a stand-by position counts for nothing
    assert account.market_value == 4000.5


def test_market_value_keeps_the_positions_number_types(market):
    from decimal import Decimal
    positions = holding(Positions(Worth), a=Decimal("1.10"), b=Decimal("2.20"))
    assert Account(0, positions).market_value == Decimal("3.30")
    positions = holding(Positions(Worth), a=1, b=2)
    assert type(Account(0, positions).market_value) is int


def test_market_value_propagates_the_first_failure(market):
    positions = Positions(HoldingRecord)
    positions.get_or_create("a")
    with pytest.raises(NotImplementedError):
        Account(0, positions).market_value


def test_any_mapping_of_positions(market):
    Worth.value = 2.5
    assert Account(0, {"a": Worth("a"), "b": Worth("b")}).market_value == 5.0


@pytest.mark.parametrize("name", ABANDONED)
def test_deprecated_properties_warn_once_per_read(market, name):
    account = Account(100.0, holding(Positions(Worth), a=5.0))
    expected = 105.0 if name == "portfolio_value" else 0
    assert getattr(account, name) == expected
    assert warnings() == ["[abandon] account.%s is no longer used." % name]


def test_portfolio_value_warns_before_it_reads_the_total(market):
    class Failing(Account):
        @property
        def total_value(self):
            raise RuntimeError("no total")
    with pytest.raises(RuntimeError):
        Failing(1, Positions(Worth)).portfolio_value
    assert warnings() == ["[abandon] account.portfolio_value is no longer used."]


def test_text_form_leaves_the_deprecated_figures_out(market):
    account = Account(100.0, holding(Positions(Worth), b=1.0, a=2.0))
    dump = properties(account)
    assert list(dump) == ["type", "total_value", "positions", "frozen_cash", "cash", "market_value",
                          "transaction_cost"]
    assert dump["positions"] == ["b", "a"]
    assert repr(account) == "Account(%r)" % (dump,) and warnings() == []


def test_class_attributes_and_help_texts():
    assert CashBook.__abandon_properties__ == ABANDONED
    assert CashBook.AGGRESSIVE_UPDATE_LAST_PRICE is False
    docs = {"register_event": "注册事件", "type": "[enum] 账户类型", "total_value": "[float]总权益",
            "positions": "[dict] 持仓", "frozen_cash": "[float] 冻结资金", "cash": "[float] 可用资金",
            "market_value": "[float] 市值", "transaction_cost": "[float] 总费用"}
    docs.update({name: "[已弃用] 请使用 total_value" for name in ABANDONED})
    for name, doc in docs.items():
        assert vars(CashBook)[name].__doc__ == doc
    assert vars(CashBook)["fast_forward"].__doc__.splitlines() == [
        "同步账户信息至最新状态",
        ":param orders: 订单列表，主要用来计算frozen_cash，如果为None则不计算frozen_cash",
        ":param trades: 交易列表，基于Trades 将当前Positions ==> 最新Positions"]
