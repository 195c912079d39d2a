"""No reference or memory is left behind by the common modules and by the shared layer's function
type and class builders: every entry point that allocates per call is run many times, its error
paths included, and neither the live blocks nor the reference counts of the objects involved may
grow. Each case first checks that it ends the way it is meant to (a result, or the error named),
so that an error case really runs its error path."""
import datetime
import gettext as std_gettext
import inspect
import pickle

import numpy as np
import pandas as pd
import pytest

from voxtrel import const
from voxtrel.utils import compat, i18n
from voxtrel.utils import exception as exc
from voxtrel.utils import repr as rp
from voxtrel.utils import time_codec as tc

from leak_cases import CASE_FIELDS, case, check

DT = datetime.datetime




# ---------------------------------------------------------------------------
# The function type: binding, argument errors, descriptor binding, signature, pickling

REPORT = exc.CustomError()
REPORT.set_msg("boom")
A_DATE = datetime.date(2017, 1, 5)
MARKED = exc.patch_user_exc(ValueError("marked"))
# a keyword name made at run time: not the interned text of the signature
DT_NAME = "".join(["d", "t"])


def fresh_signature(fn):
    """The signature built anew: the stored one is dropped first."""
    fn.__signature__ = None
    del fn.__signature__
    return fn.__signature__


def drop_twice(fn):
    fn.__signature__ = None
    del fn.__signature__
    del fn.__signature__


def set_name(fn, value):
    fn.__name__ = value


def round_trip(obj):
    return pickle.loads(pickle.dumps(obj))


DECORATOR = compat.lru_cache(4)
# Building signatures and pickling leave a few dozen blocks now and then (the interpreter's own
# caches settling), far fewer than one per call.
SETTLE = {"warmup": 3000, "slack": 100}

BINDING = [
    case(tc.convert_date_to_int, A_DATE, id="positional"),
    case(tc.convert_date_to_int, dt=A_DATE, id="keyword"),
    case(tc.convert_date_to_int, **{DT_NAME: A_DATE}, id="keyword-not-interned"),
    case(exc.patch_user_exc, MARKED, id="default-filled"),
    case(exc.patch_user_exc, MARKED, force=True, id="default-given-by-keyword"),
    case(exc.patch_user_exc, MARKED, True, id="default-given-by-position"),
    case(lambda: exc.CustomError().add_stack_info("s.py", 1, "f", "code"), id="mutable-default"),
    case(REPORT.set_msg, "boom", id="bound-method"),
    case(exc.CustomError.set_msg, REPORT, "boom", id="method-through-class"),
    case(exc.CustomError.__dict__["set_msg"].__get__, REPORT, exc.CustomError, id="get-binds"),
    case(exc.CustomError.__dict__["set_msg"].__get__, None, exc.CustomError, id="get-on-class"),
    case(compat.lru_cache, 4, typed=False, id="var-positional-and-keyword"),
    case(compat.lru_cache, id="var-positional-empty"),
]

ARGUMENT_ERRORS = [
    case(tc.convert_date_to_int, raises=TypeError, id="missing-one"),
    case(tc.get_last_date, raises=TypeError, id="missing-two"),
    case(REPORT.add_stack_info, raises=TypeError, id="missing-four"),
    case(exc.CustomError.set_exc, raises=TypeError, id="missing-all"),
    case(tc.convert_date_to_int, A_DATE, 1, raises=TypeError, id="too-many"),
    case(exc.patch_user_exc, MARKED, True, 3, raises=TypeError, id="too-many-with-optional"),
    case(tc.convert_date_to_int, bogus=1, raises=TypeError, id="unexpected-keyword"),
    case(tc.convert_date_to_int, A_DATE, bogus=1, raises=TypeError, id="unexpected-keyword-after-positional"),
    case(tc.convert_date_to_int, A_DATE, dt=A_DATE, raises=TypeError, id="multiple-values"),
    case(exc.patch_user_exc, force=True, raises=TypeError, id="missing-with-keyword"),
    case(REPORT.set_msg, raises=TypeError, id="bound-method-missing"),
    case(DECORATOR, raises=TypeError, id="closure-function-missing"),
]

INTROSPECTION = [
    case(lambda: tc.convert_date_to_int.__signature__, id="signature-stored"),
    case(inspect.signature, exc.patch_user_exc, options=SETTLE, id="signature-with-default"),
    case(fresh_signature, tc.convert_dt_to_int, options=SETTLE, id="signature-built"),
    case(fresh_signature, exc.CustomError.add_stack_info, options=SETTLE, id="signature-built-mutable-default"),
    case(fresh_signature, compat.lru_cache, options=SETTLE, id="signature-built-var-args"),
    case(fresh_signature, DECORATOR, options=SETTLE, id="signature-built-closure-function"),
    case(drop_twice, compat.to_utf8, raises=(KeyError, AttributeError), id="signature-dropped-twice"),
    case(pickle.dumps, tc.convert_date_to_int, options=SETTLE, id="pickle-function"),
    case(round_trip, exc.CustomError.set_msg, options=SETTLE, id="pickle-method"),
    case(pickle.dumps, REPORT.set_msg, options=SETTLE, id="pickle-bound-method"),
    case(pickle.dumps, DECORATOR, raises=(pickle.PicklingError, AttributeError), id="pickle-local-function"),
    case(repr, tc.convert_date_to_int, id="repr"),
    case(lambda: (compat.to_utf8.__name__, compat.to_utf8.__qualname__, compat.to_utf8.__module__,
                  compat.to_utf8.__doc__, compat.to_utf8.__dict__), id="attributes"),
    case(set_name, compat.to_utf8, "to_utf8", id="set-name"),
    case(set_name, compat.to_utf8, 5, raises=TypeError, id="set-name-not-text"),
    case(setattr, compat.to_utf8, "__qualname__", None, raises=TypeError, id="set-qualname-not-text"),
    case(setattr, compat.to_utf8, "custom_attribute", 1, id="set-attribute"),
]


@pytest.mark.parametrize(CASE_FIELDS, BINDING + ARGUMENT_ERRORS + INTROSPECTION)
def test_function_type(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


# ---------------------------------------------------------------------------
# Classes made through the builders: instantiation, properties, enumerations, named tuples

NO_STACKS = exc.CustomError()
del NO_STACKS.stacks
UNSIZED_STACKS = exc.CustomError()
UNSIZED_STACKS.stacks = 5

CLASSES = [
    case(exc.CustomError, id="instantiate"),
    case(exc.CustomError, 1, raises=TypeError, id="instantiate-too-many"),
    case(exc.ModifyExceptionFromType, const.EXC_TYPE.USER_EXC, id="instantiate-with-default"),
    case(exc.ModifyExceptionFromType, raises=TypeError, id="instantiate-missing"),
    case(exc.CustomException, REPORT, id="exception-class"),
    case(exc.CustomException, raises=TypeError, id="exception-class-missing"),
    case(exc.VXUserError, "x", id="exception-subclass"),
    case(exc.VXInvalidArgument, "x", id="exception-grandchild"),
    case(i18n.Localization, id="instantiate-default-from-module"),
    case(i18n.Localization, std_gettext.NullTranslations(), id="instantiate-given"),
    case(lambda: REPORT.stacks_length, id="property"),
    case(exc.CustomError.stacks_length.fget, REPORT, id="property-getter"),
    case(lambda: NO_STACKS.stacks_length, raises=AttributeError, id="property-attribute-missing"),
    case(lambda: UNSIZED_STACKS.stacks_length, raises=TypeError, id="property-unsized"),
    case(exc.CustomError.stacks_length.fget, 5, raises=AttributeError, id="property-getter-foreign"),
    case(repr, const.RUN_TYPE.BACKTEST, id="enum-repr"),
    case(const.CustomEnum.__repr__, object(), raises=AttributeError, id="enum-repr-foreign"),
    case(const.EXC_TYPE, "USER_EXC", id="enum-by-value"),
    case(const.EXC_TYPE, "nope", raises=ValueError, id="enum-by-value-missing"),
    case(lambda: list(const.ORDER_STATUS), id="enum-members"),
    case(tc.TimeRange, 1, 2, id="named-tuple"),
    case(tc.TimeRange, start=1, end=2, id="named-tuple-keywords"),
    case(tc.TimeRange, 1, raises=TypeError, id="named-tuple-missing"),
]


@pytest.mark.parametrize(CASE_FIELDS, CLASSES)
def test_built_classes(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


# ---------------------------------------------------------------------------
# compat

class RaisingDecode:
    @property
    def decode(self):
        raise RuntimeError("decode is broken")


class Registry:
    def __init__(self, fail=False):
        self.fail = fail

    def append(self, item):
        if self.fail:
            raise RuntimeError("registry is full")


class Unclearable:
    def cache_clear(self):
        raise RuntimeError("cannot clear")


MEMO = compat.lru_cache(8)(abs)

COMPAT = [
    case(compat.to_utf8, "text"),
    case(compat.from_utf8, b"ok"),
    case(compat.from_utf8, bytearray(b"ok")),
    case(compat.from_utf8, "already text"),
    case(compat.from_utf8, b"\xff", raises=UnicodeDecodeError),
    case(compat.from_utf8, RaisingDecode(), raises=RuntimeError),
    case(compat.from_utf8, raises=TypeError),
]


@pytest.mark.parametrize(CASE_FIELDS, COMPAT)
def test_compat(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


@pytest.mark.parametrize("registry, memoise, raises", [
    (Registry(), lambda: compat.lru_cache(4, typed=True)(len), None),
    (Registry(), lambda: compat.lru_cache(len), None),  # the decorator applied to the memo
    (Registry(fail=True), lambda: compat.lru_cache(4)(len), RuntimeError),
    (Registry(), lambda: compat.lru_cache("not a size")(len), TypeError),
    (Registry(), lambda: compat.lru_cache(4, bogus=1)(len), TypeError),
    (None, lambda: compat.lru_cache(4)(len), AttributeError),
], ids=["memoise", "memoise-function-as-size", "registry-fails", "bad-size", "bad-keyword", "no-registry"])
def test_compat_memoise(leakcheck, monkeypatch, registry, memoise, raises):
    monkeypatch.setattr(compat, "cached_functions", registry)
    check(leakcheck, memoise, (), {}, raises, {})


@pytest.mark.parametrize("registry, raises", [
    ([MEMO, MEMO], None),
    ([MEMO, Unclearable(), MEMO], RuntimeError),
    (5, TypeError),
    ([5], AttributeError),
], ids=["clear", "clear-fails", "not-iterable", "not-a-memo"])
def test_compat_clear_all(leakcheck, monkeypatch, registry, raises):
    monkeypatch.setattr(compat, "cached_functions", registry)
    check(leakcheck, compat.clear_all_cached_functions, (), {}, raises, {})


# ---------------------------------------------------------------------------
# time_codec

class FakeDate:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class StubbornDatetime(DT):
    """Every replace fails: the month-end fallback fails too, chained to the first failure."""

    def replace(self, *args, **kwargs):
        raise ValueError("no replacing")


class KeyErrorDatetime(DT):
    def replace(self, *args, **kwargs):
        raise KeyError("boom")


HUGE = 10 ** 30
CALENDAR = pd.DatetimeIndex(["2017-01-03", "2017-01-04", "2017-01-05", "2017-01-06"])
NP_CALENDAR = np.array([20170103, 20170104, 20170105, 20170106])
MOMENT = DT(2017, 1, 5, 9, 30, 15)

TIME_CODEC = [
    case(tc.convert_date_to_date_int, A_DATE),
    case(tc.convert_date_to_date_int, pd.Timestamp("2017-01-05"), id="date-int-subclass"),
    case(tc.convert_date_to_date_int, FakeDate(year=HUGE, month=1, day=5), id="date-int-huge"),
    case(tc.convert_date_to_date_int, 5, raises=AttributeError),
    case(tc.convert_date_to_int, MOMENT),
    case(tc.convert_date_to_int, FakeDate(year=2017, month=1, day=5), id="date-to-int-duck"),
    case(tc.convert_date_to_int, "x", raises=AttributeError),
    case(tc.convert_dt_to_int, MOMENT),
    case(tc.convert_dt_to_int, A_DATE, raises=AttributeError, id="dt-to-int-date"),
    case(tc.convert_dt_to_int, pd.Timestamp("2017-01-05 09:30:15"), id="dt-to-int-subclass"),
    case(tc.convert_dt_to_int, FakeDate(year=HUGE, month=1, day=5, hour=1, minute=0, second=0), id="dt-huge"),
    case(tc.convert_dt_to_int, FakeDate(year=2017, month=1, day=5, hour="x", minute=0, second=0),
         raises=TypeError, id="dt-bad-hour"),
    case(tc.convert_int_to_date, 20170105),
    case(tc.convert_int_to_date, 20170105093015, id="int-to-date-datetime-int"),
    case(tc.convert_int_to_date, "20170105", id="int-to-date-text"),
    case(tc.convert_int_to_date, np.int64(20170105), id="int-to-date-numpy"),
    case(tc.convert_int_to_date, HUGE, raises=(ValueError, OverflowError), id="int-to-date-huge"),
    case(tc.convert_int_to_date, 20171305, raises=ValueError, id="int-to-date-bad-month"),
    case(tc.convert_int_to_date, "x", raises=ValueError, id="int-to-date-not-a-number"),
    case(tc.convert_int_to_date, None, raises=TypeError, id="int-to-date-none"),
    case(tc._convert_int_to_date.__wrapped__, 20170105, id="date-of-int"),
    case(tc._convert_int_to_date.__wrapped__, 20170105.0, raises=TypeError, id="date-of-float"),
    case(tc._convert_int_to_date.__wrapped__, HUGE, raises=(ValueError, OverflowError), id="date-of-huge"),
    case(tc._convert_int_to_date.__wrapped__, "x", raises=TypeError, id="date-of-text"),
    case(tc.convert_int_to_datetime.__wrapped__, 20170105093015, id="datetime-of-int"),
    case(tc.convert_int_to_datetime.__wrapped__, HUGE, raises=(ValueError, OverflowError), id="datetime-of-huge"),
    case(tc.convert_int_to_datetime.__wrapped__, 20171305093015, raises=ValueError, id="datetime-of-bad"),
    case(tc.convert_int_to_datetime.__wrapped__, "x", raises=ValueError, id="datetime-of-text"),
    case(tc.convert_ms_int_to_datetime, 20170105093015500),
    case(tc.convert_ms_int_to_datetime, 20170105093015500.0, raises=TypeError, id="ms-float"),
    case(tc.convert_ms_int_to_datetime, HUGE, raises=(ValueError, OverflowError), id="ms-huge"),
    case(tc.convert_ms_int_to_datetime, 20171305093015500, raises=ValueError, id="ms-bad-month"),
    case(tc.convert_ms_int_to_datetime, "x", raises=TypeError, id="ms-text"),
    case(tc.convert_date_time_ms_int_to_datetime, 20170105, 93015500),
    case(tc.convert_date_time_ms_int_to_datetime, 20170105, 10 ** 20, raises=(ValueError, OverflowError),
         id="date-time-huge-time"),
    case(tc.convert_date_time_ms_int_to_datetime, 20170105, HUGE, raises=(ValueError, OverflowError),
         id="date-time-huger-time"),
    case(tc.convert_date_time_ms_int_to_datetime, HUGE, 93015500, raises=(ValueError, OverflowError),
         id="date-time-huge-date"),
    case(tc.convert_date_time_ms_int_to_datetime, 20171305, 93015500, raises=ValueError, id="date-time-bad-date"),
    case(tc.convert_date_time_ms_int_to_datetime, 20170105, 250000000, raises=ValueError, id="date-time-bad-hour"),
    case(tc.convert_date_time_ms_int_to_datetime, "x", 1, raises=ValueError, id="date-time-text"),
    case(tc.get_month_begin_time, MOMENT),
    case(tc.get_month_begin_time, id="month-begin-now"),
    case(tc.get_month_begin_time, "x", raises=TypeError, id="month-begin-text"),
    case(tc.get_month_begin_time, 5, raises=AttributeError, id="month-begin-int"),
    case(tc.get_month_end_time, DT(2017, 5, 5)),
    case(tc.get_month_end_time, DT(2017, 12, 5), id="month-end-december"),
    case(tc.get_month_end_time, id="month-end-now"),
    case(tc.get_month_end_time, DT(9999, 12, 5), raises=(ValueError, OverflowError), id="month-end-last-year"),
    case(tc.get_month_end_time, StubbornDatetime(2017, 5, 5), raises=ValueError, id="month-end-both-fail"),
    case(tc.get_month_end_time, KeyErrorDatetime(2017, 5, 5), raises=KeyError, id="month-end-other-error"),
    case(tc.get_month_end_time, 5, raises=AttributeError, id="month-end-int"),
    case(tc.get_last_date, CALENDAR, pd.Timestamp("2017-01-05")),
    case(tc.get_last_date, NP_CALENDAR, 20170105, id="last-date-array"),
    case(tc.get_last_date, pd.DatetimeIndex([]), pd.Timestamp("2017-01-05"), raises=IndexError, id="last-date-empty"),
    case(tc.get_last_date, [1, 2], 1, raises=AttributeError, id="last-date-list"),
]


@pytest.mark.parametrize(CASE_FIELDS, TIME_CODEC)
def test_time_codec(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


def test_month_end_failure_chains_the_first_one():
    with pytest.raises(ValueError) as caught:
        tc.get_month_end_time(StubbornDatetime(2017, 5, 5))
    assert isinstance(caught.value.__context__, ValueError)
    assert caught.value.__context__ is not caught.value


# ---------------------------------------------------------------------------
# exception

class NoMarks(Exception):
    def __setattr__(self, name, value):
        raise RuntimeError("no marks here")


class LookupFails(Exception):
    def __getattr__(self, name):
        raise RuntimeError("lookup fails")


class BadRepr:
    def __init__(self, error):
        self.error = error

    def __repr__(self):
        # a new exception each time: one raised again keeps every traceback it went through
        raise self.error()


def report_with(*entries, max_len=None):
    r = exc.CustomError()
    r.set_msg("boom")
    r.set_exc(ValueError, ValueError("boom"), None)
    for e in entries:
        r.stacks.append(e)
    if max_len is not None:
        r.max_exc_var_len = max_len
    return r


FULL_REPORT = report_with(("s.py", 1, "f", "x = 1", {"a": 1, "long": "x" * 300, "bad": BadRepr(ValueError)}),
                          ("t.py", 2, "g", "y = 2", {}))
NO_CLASS_REPORT = exc.CustomError()
NO_CLASS_REPORT.add_stack_info("s.py", 1, "f", "x")


def with_mark(mark, make_error, force=False):
    # a new exception each time: one raised again keeps every traceback it went through
    with exc.ModifyExceptionFromType(mark, force):
        raise make_error()


def marked():
    return exc.patch_user_exc(ValueError("marked"))


EXCEPTION = [
    case(exc.patch_user_exc, ValueError("fresh"), id="patch-user"),
    case(exc.patch_system_exc, MARKED, True, id="patch-system-forced"),
    case(exc.patch_system_exc, MARKED, id="patch-system-already-marked"),
    case(exc.patch_user_exc, None, raises=AttributeError, id="patch-none"),
    case(exc.patch_user_exc, NoMarks(), raises=RuntimeError, id="patch-refused"),
    case(exc.patch_user_exc, LookupFails(), raises=RuntimeError, id="patch-lookup-fails"),
    case(exc.get_exc_from_type, ValueError(), id="mark-absent"),
    case(exc.get_exc_from_type, MARKED, id="mark-present"),
    case(exc.get_exc_from_type, LookupFails(), raises=RuntimeError, id="mark-lookup-fails"),
    case(exc.is_user_exc, MARKED),
    case(exc.is_system_exc, ValueError()),
    case(exc.is_system_exc, LookupFails(), raises=RuntimeError, id="is-system-lookup-fails"),
    case(with_mark, const.EXC_TYPE.SYSTEM_EXC, ValueError, raises=ValueError, id="context-marks"),
    case(with_mark, const.EXC_TYPE.SYSTEM_EXC, marked, True, raises=ValueError, id="context-forced"),
    case(with_mark, const.EXC_TYPE.SYSTEM_EXC, marked, raises=ValueError, id="context-already-marked"),
    case(with_mark, const.EXC_TYPE.SYSTEM_EXC, NoMarks, raises=RuntimeError, id="context-mark-refused"),
    case(exc.ModifyExceptionFromType(const.EXC_TYPE.USER_EXC).__exit__, None, None, None, id="context-no-error"),
    case(REPORT.set_exc, ValueError, ValueError("x"), None),
    case(REPORT.set_msg, "message"),
    case(lambda: exc.CustomError().add_stack_info("s.py", 1, "f", "x", {"a": 1}), id="add-stack-info"),
    case(lambda: exc.CustomError().add_stack_info("s.py", 1, "f", "x", local_variables={}),
         id="add-stack-info-keyword"),
    case(repr, FULL_REPORT, id="report-repr"),
    case(repr, exc.CustomError(), id="report-repr-empty"),
    case(repr, NO_CLASS_REPORT, id="report-repr-no-class"),
    case(repr, report_with(("s.py",)), raises=ValueError, id="report-repr-short-entry"),
    case(repr, report_with(5), raises=TypeError, id="report-repr-entry-not-iterable"),
    case(repr, report_with(("s.py", 1, "f", "x", 5)), raises=AttributeError, id="report-repr-locals-not-mapping"),
    case(repr, report_with(("s.py", 1, "f", "x", {"a": 1}), max_len="x"), raises=TypeError,
         id="report-repr-bad-length"),
    case(repr, report_with(("s.py", 1, "f", "x", {"a": BadRepr(KeyboardInterrupt)})),
         raises=KeyboardInterrupt, id="report-repr-interrupted"),
    case(lambda: str(exc.CustomException(FULL_REPORT)), id="exception-text"),
]


@pytest.mark.parametrize(CASE_FIELDS, EXCEPTION)
def test_exception(leakcheck, fn, args, kwargs, raises, options):
    if raises is KeyboardInterrupt:
        # the leak check lets only the Exception family pass
        fn = _interrupt_as_error(fn)
        raises = RuntimeError
    check(leakcheck, fn, args, kwargs, raises, options)


def _interrupt_as_error(fn):
    def run(*args, **kwargs):
        try:
            fn(*args, **kwargs)
        except KeyboardInterrupt:
            raise RuntimeError("interrupted")
    return run


# ---------------------------------------------------------------------------
# repr

class Simple:
    def __simple_object__(self):
        return {"simple": 1}


class Model:
    __repr__ = rp.property_repr

    def __init__(self, value=1):
        self._value = value

    @property
    def value(self):
        return self._value

    @property
    def positions(self):
        return {"000001.XSHE": 1}

    @property
    def _hidden(self):
        return 0


class Child(Model):
    __abandon_properties__ = ["value"]

    @property
    def simple(self):
        return Simple()


class Raising(Model):
    @property
    def value(self):
        raise RuntimeError("no value")


class HookLookupFails:
    @property
    def __simple_object__(self):
        raise RuntimeError("counts as no hook")


class HookFails:
    def __simple_object__(self):
        raise RuntimeError("no simple form")


class WithHook(Model):
    def __init__(self, hooked):
        Model.__init__(self)
        self._hooked = hooked

    @property
    def hooked(self):
        return self._hooked


class Pair:
    __slots__ = ("a", "b")
    __repr__ = rp.slots_repr

    def __init__(self, a=1, b=2):
        self.a, self.b = a, b


class One:
    __slots__ = "a"

    def __init__(self):
        self.a = 1


class Plain:
    __repr__ = rp.dict_repr

    def __init__(self):
        self.shown = 1
        self._hidden = 2


class SelfReferring(Model):
    """Its simple form is its own properties: the walk recurses until the recursion limit."""

    @property
    def me(self):
        return self

    def __simple_object__(self):
        return rp.properties(self)


def first_property(cls):
    return next(rp.iter_properties_of_class(cls))


REPR = [
    case(repr, Model(), id="property-repr"),
    case(repr, Child(), id="property-repr-abandoned-and-hook"),
    case(repr, Raising(), raises=RuntimeError, id="property-repr-getter-fails"),
    case(rp.properties, Child()),
    case(rp.properties, WithHook(HookLookupFails()), id="properties-hook-lookup-fails"),
    case(rp.properties, WithHook(HookFails()), raises=RuntimeError, id="properties-hook-fails"),
    case(rp.properties, SelfReferring(), raises=RecursionError, options={"repeat": 30, "warmup": 3},
         id="properties-recursion"),
    case(rp.properties, 5, id="properties-int"),
    case(repr, Pair(), id="slots-repr"),
    case(rp.slots, Pair()),
    case(rp.slots, One(), id="slots-one-text"),
    case(rp.slots, Pair.__new__(Pair), raises=AttributeError, id="slots-unset"),
    case(rp.slots, 5, raises=AttributeError, id="slots-none"),
    case(rp.slots_repr, Pair.__new__(Pair), raises=AttributeError, id="slots-repr-unset"),
    case(repr, Plain(), id="dict-repr"),
    case(rp.dict_repr, 5, raises=AttributeError, id="dict-repr-no-dict"),
    case(lambda: list(rp.iter_properties_of_class(Child)), id="iter-properties"),
    case(first_property, Model, id="iter-properties-dropped-early"),
    case(lambda: list(rp.iter_properties_of_class(5)), raises=TypeError, id="iter-properties-not-a-class"),
    case(rp.iter_properties_of_class, raises=TypeError, id="iter-properties-missing"),
]


@pytest.mark.parametrize(CASE_FIELDS, REPR)
def test_repr(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


# ---------------------------------------------------------------------------
# i18n

class SilentLog:
    def debug(self, *args):
        pass


class FailingLog:
    def debug(self, *args):
        raise RuntimeError("log is down")


@pytest.fixture
def locale(monkeypatch):
    """The process-wide translations holder, restored afterwards; catalogue failures unlogged."""
    monkeypatch.setattr(i18n, "system_log", SilentLog())
    saved = i18n.localization.trans
    yield i18n.localization
    i18n.localization.trans = saved


@pytest.mark.parametrize("locales, trans_dir, raises", [
    (["en_US"], None, None),
    ([None], None, None),
    (["zh_CN"], None, None),
    (["xx_YY"], None, None),
    (["zh_CN"], "/nonexistent", None),
    ([], None, IndexError),
    ([5], None, AttributeError),
    (5, None, TypeError),
], ids=["english", "none", "chinese", "unknown", "missing-folder", "empty", "not-text", "not-a-list"])
def test_set_locale(leakcheck, locale, locales, trans_dir, raises):
    check(leakcheck, locale.set_locale, (locales, trans_dir), {}, raises, {})


def test_set_locale_when_the_log_fails(leakcheck, locale, monkeypatch):
    monkeypatch.setattr(i18n, "system_log", FailingLog())
    check(leakcheck, locale.set_locale, (["xx_YY"],), {}, RuntimeError, {})


@pytest.mark.parametrize("locales", [["en_US"], ["zh_CN"]], ids=["english", "chinese"])
def test_gettext(leakcheck, locale, locales):
    locale.set_locale(locales)
    check(leakcheck, i18n.gettext, ("unsupported order type",), {}, None, {})
    check(leakcheck, i18n.gettext, (), {}, TypeError, {})


def test_gettext_without_translations(leakcheck, locale):
    locale.trans = None
    check(leakcheck, i18n.gettext, ("x",), {}, AttributeError, {})
