"""Argument rules of the strategy API.

``verify_that(name)`` gives a rule for one parameter; its check methods chain::

    @apply_rules(verify_that("bar_count").is_instance_of(int).is_greater_than(0))
    def history_bars(order_book_id, bar_count, ...): ...

``apply_rules(*rules)`` checks, at each call, the value bound to each rule's
parameter (given by position, by keyword or left to its default) and raises
``VXInvalidArgument`` before the body runs when a check fails.

Nothing of the engine is imported at load: the error class, the environment
and the instrument class are reached when a check needs them.
"""

import datetime
import functools
import inspect
import numbers
from collections.abc import Iterable, Iterator

__all__ = ["apply_rules", "verify_that", "ArgumentChecker"]

VALID_FREQUENCIES = ("1d", "1m")

_REPR_LIMIT = 200


def _invalid_argument(message):
    from voxtrel.utils.exception import VXInvalidArgument
    return VXInvalidArgument(message)


def _lookup_instrument(text):
    """The instrument an id or symbol names, or None."""
    from voxtrel.environment import Environment
    return Environment.get_instance().market_gateway.instruments(text)


def _instrument_class():
    try:
        from voxtrel.model.instrument import Instrument
    except ImportError:
        return None
    return Instrument


def _is_instrument_object(value):
    cls = _instrument_class()
    return cls is not None and isinstance(value, cls)


def _short_repr(value):
    try:
        text = repr(value)
    except Exception:
        text = "<{} object>".format(type(value).__name__)
    if len(text) > _REPR_LIMIT:
        text = text[:_REPR_LIMIT - 3] + "..."
    return text


def _type_names(types):
    if isinstance(types, tuple):
        return " or ".join(_type_names(t) for t in types)
    return getattr(types, "__name__", repr(types))


def _is_text(value):
    return isinstance(value, str)


class ArgumentChecker(object):
    """The rule of one parameter: an ordered list of checks.

    Each public check method records its check and returns the rule itself.
    ``checks`` lists what was recorded as (check name, args, kwargs) triples.
    The underscored methods ``_xxx(func_name, value)`` run one check at once
    and raise on failure; they return True otherwise.
    """

    def __init__(self, param_name):
        self._param_name = param_name
        self._checks = []
        self._iterates = False

    @property
    def param_name(self):
        return self._param_name

    @property
    def checks(self):
        return [desc for desc, _ in self._checks]

    def __repr__(self):
        return "verify_that({!r}){}".format(
            self._param_name,
            "".join(".{}({})".format(name, ", ".join(
                [_short_repr(a) for a in args] + ["{}={!r}".format(k, v) for k, v in kwargs.items()]))
                for name, args, kwargs in self.checks))

    def _add(self, name, args, kwargs, check, iterates=False):
        self._checks.append(((name, args, kwargs), check))
        if iterates:
            self._iterates = True
        return self

    def verify(self, func_name, value):
        """Run every check on ``value`` in order; the first failure raises."""
        for _, check in self._checks:
            check(func_name, value)

    def _fail(self, func_name, expectation, value):
        raise _invalid_argument(
            "{}: invalid {} argument, expect {}, got {} (type: {})".format(
                func_name, self._param_name, expectation, _short_repr(value), type(value).__name__))

    # -- instruments ------------------------------------------------------------

    def _is_known_instrument(self, value):
        if _is_text(value):
            return _lookup_instrument(value) is not None
        return _is_instrument_object(value)

    def _is_valid_instrument(self, func_name, value):
        if not self._is_known_instrument(value):
            self._fail(func_name, "a known instrument or order_book_id", value)
        return True

    def _are_valid_instruments(self, func_name, value):
        if _is_text(value) or _is_instrument_object(value):
            if not self._is_known_instrument(value):
                self._fail(func_name, "a known instrument or order_book_id", value)
            return True
        if not isinstance(value, Iterable):
            self._fail(func_name, "an instrument, an order_book_id or a list of them", value)
        for item in value:
            if not self._is_known_instrument(item):
                if _is_text(item) or _is_instrument_object(item):
                    self._fail(func_name, "known instruments or order_book_ids, unknown item {}".format(
                        _short_repr(item)), value)
                self._fail(func_name, "instruments or order_book_ids, bad item {}".format(
                    _short_repr(item)), value)
        return True

    def is_valid_instrument(self):
        return self._add("is_valid_instrument", (), {}, self._is_valid_instrument)

    def are_valid_instruments(self):
        return self._add("are_valid_instruments", (), {}, self._are_valid_instruments, iterates=True)

    # -- dates and frequencies --------------------------------------------------

    def _is_valid_date(self, func_name, value, ignore_none=False):
        if value is None and ignore_none:
            return True
        # datetime and pandas Timestamp are dates too
        if isinstance(value, datetime.date):
            return True
        if _is_text(value):
            from dateutil.parser import parse
            try:
                parse(value)
            except (ValueError, OverflowError):
                pass
            else:
                return True
        self._fail(func_name, "a date (text, date, datetime or Timestamp)", value)

    def is_valid_date(self, ignore_none=False):
        return self._add("is_valid_date", (), {"ignore_none": ignore_none},
                         functools.partial(self._is_valid_date, ignore_none=ignore_none))

    def _is_valid_frequency(self, func_name, value):
        if not (_is_text(value) and value in VALID_FREQUENCIES):
            self._fail(func_name, "a frequency of {}".format(", ".join(VALID_FREQUENCIES)), value)
        return True

    def is_valid_frequency(self):
        return self._add("is_valid_frequency", (), {}, self._is_valid_frequency)

    # -- types and numbers ------------------------------------------------------

    def _is_instance_of(self, func_name, value, types):
        if not isinstance(value, types):
            self._fail(func_name, "a value of type {}".format(_type_names(types)), value)
        return True

    def is_instance_of(self, types):
        return self._add("is_instance_of", (types,), {},
                         functools.partial(self._is_instance_of, types=types))

    def _is_number(self, func_name, value):
        if not isinstance(value, numbers.Number):
            self._fail(func_name, "a number", value)
        return True

    def is_number(self):
        return self._add("is_number", (), {}, self._is_number)

    def _compare(self, func_name, value, bound, test, wording):
        try:
            ok = bool(test(value, bound))
        except Exception:
            ok = False
        if not ok:
            self._fail(func_name, "a value {} {}".format(wording, _short_repr(bound)), value)
        return True

    def is_greater_than(self, value):
        return self._add("is_greater_than", (value,), {}, functools.partial(
            self._compare, bound=value, test=lambda v, b: v > b, wording="greater than"))

    def is_greater_or_equal_than(self, value):
        return self._add("is_greater_or_equal_than", (value,), {}, functools.partial(
            self._compare, bound=value, test=lambda v, b: v >= b, wording="greater than or equal to"))

    # -- memberships ------------------------------------------------------------

    @staticmethod
    def _member(value, values):
        try:
            return value in values
        except TypeError:
            # an unhashable value tested against a set is simply no member
            return False

    @staticmethod
    def _listing(values):
        try:
            items = sorted(values) if isinstance(values, (set, frozenset)) else list(values)
        except TypeError:
            items = list(values)
        return ", ".join(_short_repr(v) for v in items)

    def _is_in(self, func_name, value, values, ignore_none=False):
        if value is None and ignore_none:
            return True
        if not self._member(value, values):
            self._fail(func_name, "one of {}".format(self._listing(values)), value)
        return True

    def is_in(self, values, ignore_none=False):
        return self._add("is_in", (values,), {"ignore_none": ignore_none},
                         functools.partial(self._is_in, values=values, ignore_none=ignore_none))

    def _are_valid_fields(self, func_name, value, values, ignore_none=False):
        if value is None and ignore_none:
            return True
        if _is_text(value):
            if not self._member(value, values):
                self._fail(func_name, "one of {}".format(self._listing(values)), value)
            return True
        if not isinstance(value, Iterable) or isinstance(value, (bytes, bytearray)):
            self._fail(func_name, "a field name or a list of field names", value)
        for item in value:
            if not (_is_text(item) and self._member(item, values)):
                self._fail(func_name, "field names among {}, bad item {}".format(
                    self._listing(values), _short_repr(item)), value)
        return True

    def are_valid_fields(self, values, ignore_none=False):
        return self._add("are_valid_fields", (values,), {"ignore_none": ignore_none},
                         functools.partial(self._are_valid_fields, values=values, ignore_none=ignore_none),
                         iterates=True)


def verify_that(param_name):
    """A new rule for the parameter ``param_name``."""
    return ArgumentChecker(param_name)


def apply_rules(*rules):
    """Decorator checking the call's arguments against ``rules`` before the body."""

    def decorator(func):
        sig = inspect.signature(func)
        params = sig.parameters
        var_keyword = next((p.name for p in params.values() if p.kind is p.VAR_KEYWORD), None)
        for rule in rules:
            if rule.param_name not in params and var_keyword is None:
                raise ValueError("{} has no parameter {!r} to check".format(
                    getattr(func, "__qualname__", func), rule.param_name))
        func_name = getattr(func, "__name__", repr(func))

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            try:
                bound = sig.bind(*args, **kwargs)
            except TypeError:
                # let the interpreter report the misfit with its own message
                return func(*args, **kwargs)
            given = bound.arguments
            extra = given.get(var_keyword, {}) if var_keyword is not None else {}
            passed_on = False
            for rule in rules:
                name = rule.param_name
                if name in given and name != var_keyword:
                    holder = given
                elif name in extra:
                    holder = extra
                elif name in params and name != var_keyword:
                    value = params[name].default
                    if value is not inspect.Parameter.empty:   # an empty *args has none
                        rule.verify(func_name, value)
                    continue
                else:
                    continue
                value = holder[name]
                if rule._iterates and isinstance(value, Iterator):
                    # a one-shot iterator checked here would reach the body
                    # exhausted: check a list of its items and pass that on
                    value = holder[name] = list(value)
                    passed_on = True
                rule.verify(func_name, value)
            if passed_on:
                return func(*bound.args, **bound.kwargs)
            return func(*args, **kwargs)

        wrapper._arg_rules = rules
        return wrapper

    return decorator
