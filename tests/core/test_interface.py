"""The plug-in contracts."""
import abc
import inspect

import pytest

from voxtrel import interface
from voxtrel.interface import (
    AbstractAccount,
    AbstractBroker,
    AbstractDataSource,
    AbstractMod,
    AbstractPosition,
    AbstractPriceBoard,
    Persistable,
)

# class: [(member, kind, parameters after self)], kinds: "method" and "property" are abstract,
# "plain" is an ordinary method.
CONTRACTS = {
    "AbstractAccount": [
        ("fast_forward", "method", "orders, trades"),
        ("order", "method", "order_book_id, quantity, style, target=False"),
        ("get_state", "method", ""),
        ("set_state", "method", "state"),
        ("type", "property", None),
        ("positions", "property", None),
        ("frozen_cash", "property", None),
        ("cash", "property", None),
        ("market_value", "property", None),
        ("transaction_cost", "property", None),
    ],
    "AbstractPosition": [
        ("get_state", "method", ""),
        ("set_state", "method", "state"),
        ("order_book_id", "method", ""),
        ("type", "property", None),
        ("market_value", "property", None),
        ("transaction_cost", "property", None),
    ],
    "AbstractScriptLoader": [("load", "method", "scope, safe_mode=False")],
    "AbstractEventSource": [("events", "method", "start_date, end_date, frequency")],
    "AbstractPriceBoard": [
        ("get_last_price", "method", "order_book_id"),
        ("get_limit_up", "method", "order_book_id"),
        ("get_limit_down", "method", "order_book_id"),
        ("get_a1", "plain", "order_book_id"),
        ("get_b1", "plain", "order_book_id"),
    ],
    "AbstractDataSource": [
        ("get_all_instruments", "plain", ""),
        ("get_trading_calendar", "plain", ""),
        ("get_yield_curve", "plain", "start_date, end_date, tenor=None"),
        ("get_dividend", "plain", "order_book_id"),
        ("get_split", "plain", "order_book_id"),
        ("get_bar", "plain", "instrument, dt, frequency"),
        ("get_settle_price", "plain", "instrument, date"),
        ("history_bars", "plain", "instrument, bar_count, frequency, fields, dt, skip_suspended=True, "
                                  "include_now=False, adjust_type='pre', adjust_orig=None"),
        ("current_snapshot", "plain", "instrument, frequency, dt"),
        ("get_trading_minutes_for", "plain", "instrument, trading_dt"),
        ("available_data_range", "plain", "frequency"),
        ("get_margin_info", "plain", "instrument"),
        ("get_commission_info", "plain", "instrument"),
        ("get_merge_ticks", "plain", "order_book_id_list, trading_date, last_dt=None"),
    ],
    "AbstractBroker": [
        ("get_portfolio", "method", ""),
        ("submit_order", "method", "order"),
        ("cancel_order", "method", "order"),
        ("get_open_orders", "method", "order_book_id=None"),
    ],
    "AbstractMod": [
        ("start_up", "method", "env, mod_config"),
        ("tear_down", "plain", "code, exception=None"),
    ],
    "AbstractPersistProvider": [
        ("store", "method", "key, value"),
        ("load", "method", "key"),
    ],
    "Persistable": [
        ("get_state", "method", ""),
        ("set_state", "method", "state"),
    ],
    "AbstractFrontendValidator": [
        ("can_submit_order", "method", "account, order"),
        ("can_cancel_order", "method", "account, order"),
    ],
    "AbstractGetDataMethod": [("get_data", "method", "order_book_id_list, trading_date, frequency")],
}
MEMBER_CASES = [(cls, name, kind, params) for cls, members in CONTRACTS.items() for name, kind, params in members]


def contract(name):
    return getattr(interface, name)


def abstract_names(name):
    return {m for m, kind, _ in CONTRACTS[name] if kind != "plain"}


def implementation(name, skip=(), value=None):
    """A subclass overriding every abstract member (but those in skip) with a class attribute."""
    namespace = {m: value for m in abstract_names(name) - set(skip)}
    return type("Impl" + name, (contract(name),), namespace)


def args_for(params):
    if not params:
        return []
    return [None for p in params.split(", ") if "=" not in p]


# ---------------------------------------------------------------------------------------
# Classes

def test_module_defines_the_contracts_in_order():
    names = [n for n in vars(interface) if not n.startswith("__")]
    assert names == ["abc", "with_metaclass"] + list(CONTRACTS)
    assert interface.abc is abc


@pytest.mark.parametrize("name", list(CONTRACTS))
def test_class_kind(name):
    cls = contract(name)
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "voxtrel.interface" and cls.__qualname__ == name
    assert cls.__doc__
    if name == "AbstractDataSource":
        assert type(cls) is type
        cls()  # plain: no override needed
    else:
        assert type(cls) is abc.ABCMeta
        assert set(cls.__abstractmethods__) == abstract_names(name)


@pytest.mark.parametrize("name", list(CONTRACTS))
def test_members_in_order_and_nothing_else(name):
    cls = contract(name)
    own = [n for n in vars(cls) if not (n.startswith("__") and n.endswith("__")) and n != "_abc_impl"]
    assert own == [m for m, _, _ in CONTRACTS[name]]
    extra = {n for n in vars(cls) if n.startswith("__")} - {
        "__module__", "__doc__", "__dict__", "__weakref__", "__abstractmethods__", "__subclasshook__"}
    assert extra == set()


@pytest.mark.parametrize("cls, name, kind, params", MEMBER_CASES)
def test_member_kind_signature_and_doc(cls, name, kind, params):
    member = vars(contract(cls))[name]
    if kind == "property":
        assert isinstance(member, abc.abstractproperty)
        assert member.__isabstractmethod__ and member.fset is None
        assert member.__doc__
        return
    assert getattr(member, "__isabstractmethod__", False) == (kind == "method")
    assert str(inspect.signature(member)) == "(self{})".format(", " + params if params else "")
    assert member.__doc__ and member.__qualname__ == cls + "." + name


# ---------------------------------------------------------------------------------------
# Instantiation

@pytest.mark.parametrize("name", [n for n in CONTRACTS if n != "AbstractDataSource"])
def test_abstract_contract_cannot_be_instantiated(name):
    with pytest.raises(TypeError, match="Can't instantiate abstract class " + name):
        contract(name)()


@pytest.mark.parametrize("name", [n for n in CONTRACTS if n != "AbstractDataSource"])
@pytest.mark.parametrize("value", [None, property(lambda self: 1), lambda self: 1])
def test_full_override_instantiates(name, value):
    assert isinstance(implementation(name, value=value)(), contract(name))


@pytest.mark.parametrize("cls, name", [(c, n) for c, n, k, _ in MEMBER_CASES if k != "plain"])
def test_each_missing_member_blocks_instantiation(cls, name):
    with pytest.raises(TypeError, match=r"Can't instantiate abstract class Impl{} with abstract method.* {}".format(
            cls, name)):
        implementation(cls, skip=[name])()


def test_account_needs_its_properties():
    class MethodsOnly(AbstractAccount):
        def fast_forward(self, orders, trades):
            pass

        def order(self, order_book_id, quantity, style, target=False):
            pass

        def get_state(self):
            pass

        def set_state(self, state):
            pass

    with pytest.raises(TypeError) as info:
        MethodsOnly()
    assert "cash, frozen_cash, market_value, positions, transaction_cost, type" in str(info.value)


def test_position_with_order_book_id_property():
    class Position(AbstractPosition):
        def get_state(self):
            return b""

        def set_state(self, state):
            pass

        order_book_id = property(lambda self: "000001.XSHE")
        type = property(lambda self: "STOCK")
        market_value = 1.0
        transaction_cost = 0.0

    assert Position().order_book_id == "000001.XSHE"


# ---------------------------------------------------------------------------------------
# Base bodies

@pytest.mark.parametrize("cls, name, kind, params", [c for c in MEMBER_CASES if (c[0], c[1]) != ("AbstractBroker", "get_portfolio")])
def test_base_operations_raise_not_implemented(cls, name, kind, params):
    base = contract(cls)
    obj = base() if cls == "AbstractDataSource" else implementation(cls)()
    with pytest.raises(NotImplementedError) as info:
        if kind == "property":
            vars(base)[name].fget(obj)
        else:
            getattr(base, name)(obj, *args_for(params))
    assert type(info.value) is NotImplementedError and info.value.args == ()


def test_unoverridden_plain_operations():
    class Board(AbstractPriceBoard):
        def get_last_price(self, order_book_id):
            return 1.0

        get_limit_up = get_limit_down = get_last_price

    board = Board()
    assert board.get_last_price("x") == 1.0
    for call in (lambda: board.get_a1("x"), lambda: board.get_b1(order_book_id="x")):
        with pytest.raises(NotImplementedError):
            call()

    class Mod(AbstractMod):
        def start_up(self, env, mod_config):
            pass

    with pytest.raises(NotImplementedError):
        Mod().tear_down("EXIT_SUCCESS")


def test_data_source_defaults():
    source = AbstractDataSource()
    with pytest.raises(NotImplementedError):
        source.history_bars("ins", 5, "1d", "close", None)
    with pytest.raises(NotImplementedError):
        source.get_merge_ticks([], None)

    class Source(AbstractDataSource):
        def get_bar(self, instrument, dt, frequency):
            return {"close": 1.0}

    assert Source().get_bar(None, None, "1d") == {"close": 1.0}
    with pytest.raises(NotImplementedError):
        Source().get_split("x")


def test_broker_get_portfolio_base_returns_none():
    class Broker(AbstractBroker):
        def get_portfolio(self):
            return super(Broker, self).get_portfolio()

        def submit_order(self, order):
            pass

        def cancel_order(self, order):
            pass

        def get_open_orders(self, order_book_id=None):
            return []

    assert Broker().get_portfolio() is None


@pytest.mark.parametrize("call, message", [
    (lambda: AbstractDataSource().get_bar(1, 2), "missing 1 required positional argument: 'frequency'"),
    (lambda: AbstractDataSource().get_split(1, 2), "takes 2 positional arguments but 3 were given"),
    (lambda: AbstractDataSource().get_dividend("x", public_fund=True), "unexpected keyword argument 'public_fund'"),
    (lambda: AbstractDataSource().history_bars(), "missing 5 required positional arguments"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


# ---------------------------------------------------------------------------------------
# Persistable

class Base(object):
    def set_state(self, state):
        pass


class Both(Base):
    def get_state(self):
        return b""


class OnlyGet(object):
    def get_state(self):
        return b""


class NoneValued(object):
    get_state = None
    set_state = None


class Neither(object):
    pass


@pytest.mark.parametrize("cls, counts", [
    (Both, True),          # one defined here, one inherited
    (NoneValued, True),    # presence counts, not the value
    (OnlyGet, False),
    (Neither, False),
    (int, False),
])
def test_persistable_by_structure(cls, counts):
    assert issubclass(cls, Persistable) is counts
    assert isinstance(cls(), Persistable) is counts


def test_names_on_the_instance_do_not_count():
    obj = Neither()
    obj.get_state = obj.set_state = lambda *a: None
    assert not isinstance(obj, Persistable)


def test_subclass_of_persistable_keeps_the_ordinary_rules():
    class Sub(Persistable):
        def get_state(self):
            return b""

        def set_state(self, state):
            pass

    assert not issubclass(Both, Sub)
    assert issubclass(Sub, Persistable) and isinstance(Sub(), Persistable)

    class Half(Persistable):
        def get_state(self):
            return b""

    with pytest.raises(TypeError, match="set_state"):
        Half()


def test_registered_class_counts():
    class Registered(object):
        pass

    Persistable.register(Registered)
    assert issubclass(Registered, Persistable)


def test_subclasshook_answers():
    hook = Persistable.__subclasshook__
    assert hook(Both) is True
    assert hook(OnlyGet) is NotImplemented
    with pytest.raises(AttributeError, match="__mro__"):
        hook(object())


def test_no_leaks(leakcheck):
    source = AbstractDataSource()
    leakcheck(source.get_bar, 1, 2, 3)
    leakcheck(source.get_bar, 1)
    leakcheck(Persistable.__subclasshook__, Both)
    leakcheck(Persistable.__subclasshook__, Neither)
    leakcheck(AbstractAccount)
