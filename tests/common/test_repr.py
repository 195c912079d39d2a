"""Text forms of model objects and the dictionary of their public properties."""
import abc
import functools
import pickle

import pytest

from voxtrel.const import ORDER_STATUS, SIDE
from voxtrel.utils import repr as repr_module
from voxtrel.utils.repr import dict_repr, iter_properties_of_class, properties, property_repr, slots, slots_repr


class Account(object):
    __repr__ = property_repr
    __abandon_properties__ = ["portfolio_value", "pnl"]

    def __init__(self, positions=None):
        self._positions = {} if positions is None else positions

    @property
    def total_value(self):
        return 100.0

    @property
    def portfolio_value(self):
        return 100.0

    @property
    def pnl(self):
        return 0

    @property
    def positions(self):
        return self._positions

    @property
    def _frozen(self):
        return 1


class StockAccount(Account):
    @property
    def dividend_receivable(self):
        return 0

    @property
    def pnl(self):  # abandoned through the base's list
        return 5


class Order(object):
    __repr__ = property_repr

    def __init__(self, order_id):
        self._order_id = order_id

    @property
    def order_id(self):
        return self._order_id

    @property
    def side(self):
        return SIDE.BUY

    def __simple_object__(self):
        return properties(self)


class Holder(object):
    __repr__ = property_repr

    def __init__(self, value):
        self._value = value

    @property
    def value(self):
        return self._value


def test_module_defines_names_in_order():
    names = [n for n in vars(repr_module) if not n.startswith("__")]
    assert names == ["six", "property_repr", "slots_repr", "dict_repr", "properties", "slots",
                     "iter_properties_of_class"]


# ---------------------------------------------------------------------------
# property_repr as a class's __repr__

def test_property_repr_binds_as_method():
    assert Account.__repr__ is property_repr
    assert Account.__dict__["__repr__"] is property_repr
    account = Account({"000001.XSHE": 1})
    text = "Account({'total_value': 100.0, 'positions': ['000001.XSHE']})"
    assert repr(account) == text
    assert str(account) == text
    assert account.__repr__() == text
    assert property_repr(account) == text


def test_property_repr_is_a_function_object():
    assert property_repr.__name__ == "property_repr"
    assert property_repr.__module__ == "voxtrel.utils.repr"
    assert pickle.loads(pickle.dumps(property_repr)) is property_repr

    @functools.wraps(property_repr)
    def wrapper(inst):
        return property_repr(inst)

    assert wrapper.__name__ == "property_repr"


@pytest.mark.parametrize("obj, text", [
    (object(), "object({})"),
    (5, "int({})"),
    (type("Foo", (object,), {"x": 1})(), "Foo({})"),
])
def test_objects_without_own_properties(obj, text):
    assert property_repr(obj) == text


def test_members_show_as_enumeration_name_and_member():
    class Trade(object):
        __repr__ = property_repr

        @property
        def side(self):
            return SIDE.SELL

        @property
        def status(self):
            return ORDER_STATUS.FILLED

    assert repr(Trade()) == "Trade({'side': SIDE.SELL, 'status': ORDER_STATUS.FILLED})"


# ---------------------------------------------------------------------------
# properties

def test_private_names_hidden_underscored_names_shown():
    class Item(object):
        @property
        def _secret(self):
            return 1

        @property
        def __mangled(self):
            return 2

        @property
        def order_book_id(self):
            return "000001.XSHE"

    assert properties(Item()) == {"order_book_id": "000001.XSHE"}


def test_abandoned_names_follow_each_class_list():
    # StockAccount has no list of its own: its own "pnl" is filtered by the inherited one
    assert list(properties(StockAccount())) == ["dividend_receivable", "total_value", "positions"]

    class Derived(Account):
        __abandon_properties__ = ["total_value", "extra"]

        @property
        def extra(self):
            return 1

    # "total_value" is declared by Account, whose own list does not name it
    assert properties(Derived()) == {"total_value": 100.0, "positions": []}


def test_no_list_anywhere_leaves_out_nothing():
    class Plain(object):
        @property
        def pnl(self):
            return 1

    assert properties(Plain()) == {"pnl": 1}


def test_overridden_property_once_at_subclass_place_getters_run_per_class():
    calls = []

    class Base(object):
        @property
        def a(self):
            calls.append("base")
            return "base"

        @property
        def b(self):
            return 2

    class Sub(Base):
        @property
        def c(self):
            return 3

        @property
        def a(self):
            calls.append("sub")
            return "sub"

    assert list(properties(Sub()).items()) == [("c", 3), ("a", "sub"), ("b", 2)]
    assert calls == ["sub", "sub"]


def test_multiple_inheritance_follows_mro():
    class A(object):
        @property
        def a(self):
            return "a"

    class B(object):
        @property
        def b(self):
            return "b"

    class C(A, B):
        @property
        def c(self):
            return "c"

    assert list(properties(C())) == ["c", "a", "b"]


@pytest.mark.parametrize("positions, shown", [
    ({}, []),
    ({"000001.XSHE": object(), "IF1701": object()}, ["000001.XSHE", "IF1701"]),
])
def test_positions_shown_as_their_keys(positions, shown):
    result = properties(Account(positions))
    assert result["positions"] == shown
    assert type(result["positions"]) is list


def test_positions_without_keys_raises():
    with pytest.raises(AttributeError):
        properties(Account(["000001.XSHE"]))


def test_simple_object_hook_applies_to_the_property_value_only():
    order = Order(7)
    assert repr(order) == "Order({'order_id': 7, 'side': SIDE.BUY})"
    assert properties(Holder(order)) == {"value": {"order_id": 7, "side": SIDE.BUY}}
    listed = properties(Holder([order]))["value"]
    assert listed[0] is order
    assert repr(Holder({"o": order})) == "Holder({'value': {'o': Order({'order_id': 7, 'side': SIDE.BUY})}})"


def test_values_are_the_objects_themselves():
    value = [1, 2]
    assert properties(Holder(value))["value"] is value


class FailingLookup(object):
    def __init__(self, exc):
        self.exc = exc

    def __getattr__(self, name):
        raise self.exc


@pytest.mark.parametrize("exc", [RuntimeError("lookup"), KeyError("x"), ValueError(), AttributeError()])
def test_failing_hook_lookup_counts_as_absent(exc):
    value = FailingLookup(exc)
    assert properties(Holder(value))["value"] is value


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3)])
def test_interrupt_during_hook_lookup_propagates(exc):
    with pytest.raises(type(exc)):
        properties(Holder(FailingLookup(exc)))


def test_hook_failure_propagates():
    class Bad(object):
        def __simple_object__(self):
            raise ValueError("dump")

    with pytest.raises(ValueError, match="dump"):
        repr(Holder(Bad()))


def test_getter_errors_propagate_without_fallback():
    class Contract(abc.ABC):
        __repr__ = property_repr

        @property
        @abc.abstractmethod
        def value(self):
            raise NotImplementedError

    class Partial(Contract):
        pass

    Partial.__abstractmethods__ = frozenset()  # as if a plug-in forgot the override
    with pytest.raises(NotImplementedError):
        repr(Partial())


def test_abandon_list_errors_other_than_missing_propagate():
    class Meta(type):
        @property
        def __abandon_properties__(cls):
            raise RuntimeError("list unavailable")

    class Odd(metaclass=Meta):
        @property
        def a(self):
            return 1

    with pytest.raises(RuntimeError, match="list unavailable"):
        properties(Odd())


def test_abandon_list_must_support_membership():
    class Odd(object):
        __abandon_properties__ = None

        @property
        def a(self):
            return 1

    with pytest.raises(TypeError):
        properties(Odd())


def test_self_referencing_properties_end_in_recursion_error():
    class Loop(object):
        __repr__ = property_repr

        @property
        def me(self):
            return self

    class Dump(object):
        @property
        def me(self):
            return self

        def __simple_object__(self):
            return properties(self)

    with pytest.raises(RecursionError):
        repr(Loop())
    with pytest.raises(RecursionError):
        properties(Dump())


def test_class_given_as_instance():
    # inst.__class__ is type, whose mro() needs an argument
    with pytest.raises(TypeError):
        properties(Account)


# ---------------------------------------------------------------------------
# iter_properties_of_class

def test_iter_properties_of_class_own_properties_in_order():
    class Contract(abc.ABC):
        @property
        @abc.abstractmethod
        def z(self):
            pass

        a = 1

        @property
        def _m(self):
            pass

        def method(self):
            pass

    class Sub(Contract):
        @property
        def b(self):
            pass

    assert list(iter_properties_of_class(Contract)) == ["z", "_m"]
    assert list(iter_properties_of_class(Sub)) == ["b"]
    assert list(iter_properties_of_class(object)) == []
    assert list(iter_properties_of_class(int)) == []  # getset descriptors are no properties


def test_iter_properties_of_class_is_lazy_and_ends_after_error():
    gen = iter_properties_of_class(5)
    assert iter(gen) is gen
    with pytest.raises(TypeError):
        next(gen)
    assert list(gen) == []

    class Descriptor(object):
        def __get__(self, obj, owner):
            raise LookupError("no class access")

    class Odd(object):
        @property
        def a(self):
            pass

        broken = Descriptor()

        @property
        def b(self):
            pass

    gen = iter_properties_of_class(Odd)
    assert next(gen) == "a"
    with pytest.raises(LookupError):
        next(gen)
    assert list(gen) == []


def test_iter_properties_of_class_reads_attributes_only_when_advanced():
    seen = []

    class Meta(type):
        def __getattribute__(cls, name):
            if name not in ("__dict__", "__class__"):
                seen.append(name)
            return type.__getattribute__(cls, name)

    class Watched(metaclass=Meta):
        @property
        def a(self):
            pass

        @property
        def b(self):
            pass

    gen = iter_properties_of_class(Watched)
    assert seen == []
    assert next(gen) == "a"
    assert "b" not in seen


def test_iter_properties_of_class_detects_class_changes():
    class Growing(object):
        @property
        def a(self):
            pass

        @property
        def b(self):
            pass

    gen = iter_properties_of_class(Growing)
    next(gen)
    Growing.c = property(lambda self: 1)
    with pytest.raises(RuntimeError):
        next(gen)


def test_property_subclasses_count_as_properties():
    class cached(property):
        pass

    class Item(object):
        @cached
        def value(self):
            return 1

    assert list(iter_properties_of_class(Item)) == ["value"]
    assert properties(Item()) == {"value": 1}


# ---------------------------------------------------------------------------
# slots and the attribute dictionary

class Pair(object):
    __slots__ = ("b", "a")

    def __init__(self, a=1, b=2):
        self.a, self.b = a, b


def test_slots_in_declared_order():
    assert slots(Pair()) == {"b": 2, "a": 1}
    assert list(slots(Pair())) == ["b", "a"]
    assert slots_repr(Pair("x", None)) == "Pair({'b': None, 'a': 'x'})"


def test_slots_of_most_derived_class_only():
    class More(Pair):
        __slots__ = ["c"]

        def __init__(self):
            Pair.__init__(self)
            self.c = 3

    assert slots_repr(More()) == "More({'c': 3})"


def test_text_slots_declare_one_name():
    class One(object):
        __slots__ = "value"

        def __init__(self):
            self.value = 9

    assert slots(One()) == {"value": 9}


@pytest.mark.parametrize("fn", [slots, slots_repr])
def test_slots_errors(fn):
    empty = Pair.__new__(Pair)
    with pytest.raises(AttributeError):
        fn(empty)
    with pytest.raises(AttributeError):
        fn(Holder(1))


def test_dict_repr_public_instance_attributes():
    class Item(object):
        kind = "class attribute"

        def __init__(self):
            self.b = 1
            self._hidden = 2
            self.a = "x"

        @property
        def shown(self):
            return 3

    assert dict_repr(Item()) == "Item({'b': 1, 'a': 'x'})"
    assert dict_repr(type("Empty", (object,), {})()) == "Empty({})"


def test_dict_repr_without_attribute_dictionary():
    with pytest.raises(AttributeError):
        dict_repr(Pair())
    with pytest.raises(AttributeError):
        dict_repr(5)


@pytest.mark.parametrize("fn", [property_repr, slots_repr, dict_repr, properties, slots, iter_properties_of_class])
def test_one_positional_argument(fn):
    with pytest.raises(TypeError):
        fn()
    with pytest.raises(TypeError):
        fn(1, 2)


def test_entry_points_do_not_leak(leakcheck):
    account = Account({"000001.XSHE": 1})
    leakcheck(repr, account)
    leakcheck(repr, Holder(Order(1)))
    leakcheck(properties, Holder(FailingLookup(RuntimeError())))
    leakcheck(properties, Account([1]))
    leakcheck(lambda: list(iter_properties_of_class(StockAccount)))
    leakcheck(lambda: list(iter_properties_of_class(5)))
    leakcheck(slots_repr, Pair())
    leakcheck(slots_repr, Pair.__new__(Pair))
    leakcheck(dict_repr, Holder(1))
