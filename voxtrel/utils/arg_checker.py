"""Argument rules of the strategy API.

``verify_that(name)`` gives a rule for one parameter; its check methods chain::

    @apply_rules(verify_that("bar_count").is_instance_of(int).is_greater_than(0))
    def history_bars(order_book_id, bar_count, ...): ...

``apply_rules(*rules)`` checks, at each call, the value bound to each rule's
parameter (given by position, by keyword or left to its default) and raises
``VXInvalidArgument`` before the body runs when a check fails; the message
names the call, the parameter and the value. Arguments that do not fit the
signature are left to the interpreter, whose ``TypeError`` reaches the caller.

Each check comes in two forms: a quick test that answers True or False, and a
full check that raises with the message. The quick tests of all the rules are
compiled at decoration into one function of the positional parameters (a
test with a plain expression inlined), since the strategy API runs them on
every call. A call by position runs that function alone; a call with
keywords, a test that fails or raises, and a one-shot iterator for a rule
that walks its value take the full path, which binds the arguments to the
signature.

Nothing of the engine is imported at load: the error class, the environment
and the instrument class are reached when a check needs them.
"""

import datetime
import functools
import inspect
import numbers
import operator
import sys
from collections.abc import Iterable, Iterator

__all__ = ["apply_rules", "verify_that", "ArgumentChecker"]

VALID_FREQUENCIES = ("1d", "1m")

_REPR_LIMIT = 200
_FREQUENCY_SET = frozenset(VALID_FREQUENCIES)


def _invalid_argument(message):
    from voxtrel.utils.exception import VXInvalidArgument
    return VXInvalidArgument(message)


def _environment_module():
    # read from sys.modules at each check: the hub may be replaced under the checker
    module = sys.modules.get("voxtrel.environment")
    if module is None:
        from voxtrel import environment as module
    return module


def _lookup_instrument(text):
    """The instrument an id or symbol names, or None."""
    return _environment_module().Environment.get_instance().market_gateway.instruments(text)


_instrument_cls = []  # the instrument class, once it could be imported


def _instrument_class():
    if not _instrument_cls:
        try:
            from voxtrel.model.instrument import Instrument
        except ImportError:
            return None
        _instrument_cls.append(Instrument)
    return _instrument_cls[0]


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


def _is_iterable(value):
    try:
        iter(value)
    except TypeError:
        return False
    return True


def _is_known_instrument(value):
    if isinstance(value, str):
        # the look-up written out: this test runs on every call of the history and order calls
        module = sys.modules.get("voxtrel.environment") or _environment_module()
        return module.Environment.get_instance().market_gateway.instruments(value) is not None
    return _is_instrument_object(value)


@functools.lru_cache(maxsize=1024)
def _parses_as_date(text):
    from dateutil.parser import parse
    try:
        parse(text)
    except (ValueError, OverflowError):
        return False
    return True


def _is_date(value):
    # datetime and pandas Timestamp are dates too
    return isinstance(value, datetime.date) or (_is_text(value) and _parses_as_date(value))


def _instance_test(types):
    if isinstance(types, type):
        # the metaclass's own check bound to the class: a builtin, no frame per call
        return type(types).__instancecheck__.__get__(types)
    return lambda value: isinstance(value, types)


def _member_values(values):
    """A frozen copy of the accepted values when they can all be hashed, else the values."""
    try:
        return frozenset(values)
    except TypeError:
        return values


def _ignoring_none(test):
    return lambda value: value is None or test(value)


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
        self._inline = []
        self._iterates = False

    @property
    def param_name(self):
        return self._param_name

    @property
    def checks(self):
        return [desc for desc, _, _ in self._checks]

    @property
    def quick_tests(self):
        """The quick tests, in order: each answers whether a value passes its check."""
        return [test for _, _, test in self._checks]

    def __repr__(self):
        return "verify_that({!r}){}".format(
            self._param_name,
            "".join(".{}({})".format(name, ", ".join(
                [_short_repr(a) for a in args] + ["{}={!r}".format(k, v) for k, v in kwargs.items()]))
                for name, args, kwargs in self.checks))

    def _add(self, name, args, kwargs, check, test, iterates=False, inline=None):
        """`inline`: the quick test as an expression, (template, constants): the template
        names the value {v} and each constant by its key, e.g. ("isinstance({v}, {t})",
        {"t": int}); None to call `test`."""
        self._checks.append(((name, args, kwargs), check, test))
        self._inline.append(inline)
        if iterates:
            self._iterates = True
        return self

    def verify(self, func_name, value):
        """Run every check on ``value`` in order; the first failure raises."""
        for _, check, _ in self._checks:
            check(func_name, value)

    def _fail(self, func_name, expectation, value):
        raise _invalid_argument(
            "{}: invalid {} argument, expect {}, got {} (type: {})".format(
                func_name, self._param_name, expectation, _short_repr(value), type(value).__name__))

    # -- instruments ------------------------------------------------------------

    def _is_valid_instrument(self, func_name, value):
        if not _is_known_instrument(value):
            self._fail(func_name, "a known instrument or order_book_id", value)
        return True

    @staticmethod
    def _instruments_pass(value):
        if _is_text(value) or _is_instrument_object(value):
            return _is_known_instrument(value)
        # a one-shot iterator goes the full way, which hands a list of it on
        if isinstance(value, Iterator) or not _is_iterable(value):
            return False
        return all(_is_known_instrument(item) for item in value)

    def _are_valid_instruments(self, func_name, value):
        if _is_text(value) or _is_instrument_object(value):
            if not _is_known_instrument(value):
                self._fail(func_name, "a known instrument or order_book_id", value)
            return True
        if not _is_iterable(value):
            self._fail(func_name, "an instrument, an order_book_id or an iterable of them", value)
        for item in value:
            if not _is_known_instrument(item):
                if _is_text(item) or _is_instrument_object(item):
                    self._fail(func_name, "known instruments or order_book_ids, unknown item {}".format(
                        _short_repr(item)), value)
                self._fail(func_name, "instruments or order_book_ids, bad item {}".format(
                    _short_repr(item)), value)
        return True

    def is_valid_instrument(self):
        # a plain text, the usual call, looked up without the call of the test; a hub not
        # imported yet fails the quick way, and the full check imports it
        inline = ("({m}['voxtrel.environment'].Environment.get_instance().market_gateway.instruments({v})"
                  " is not None if type({v}) is str else {t}({v}))", {"m": sys.modules, "t": _is_known_instrument})
        return self._add("is_valid_instrument", (), {}, self._is_valid_instrument, _is_known_instrument,
                         inline=inline)

    def are_valid_instruments(self):
        return self._add("are_valid_instruments", (), {}, self._are_valid_instruments,
                         self._instruments_pass, iterates=True)

    # -- dates and frequencies --------------------------------------------------

    def _is_valid_date(self, func_name, value, ignore_none=False):
        if value is None and ignore_none:
            return True
        if not _is_date(value):
            self._fail(func_name, "a date (text, date, datetime or Timestamp)", value)
        return True

    def is_valid_date(self, ignore_none=False):
        return self._add("is_valid_date", (), {"ignore_none": ignore_none},
                         functools.partial(self._is_valid_date, ignore_none=ignore_none),
                         _ignoring_none(_is_date) if ignore_none else _is_date)

    def _is_valid_frequency(self, func_name, value):
        if not (_is_text(value) and value in _FREQUENCY_SET):
            self._fail(func_name, "a frequency of {}".format(", ".join(VALID_FREQUENCIES)), value)
        return True

    def is_valid_frequency(self):
        return self._add("is_valid_frequency", (), {}, self._is_valid_frequency, _FREQUENCY_SET.__contains__,
                         inline=("{v} in {s}", {"s": _FREQUENCY_SET}))

    # -- types and numbers ------------------------------------------------------

    def _is_instance_of(self, func_name, value, types):
        if not isinstance(value, types):
            self._fail(func_name, "a value of type {}".format(_type_names(types)), value)
        return True

    def is_instance_of(self, types):
        return self._add("is_instance_of", (types,), {},
                         functools.partial(self._is_instance_of, types=types), _instance_test(types),
                         inline=("isinstance({v}, {t})", {"t": types}))

    def _is_number(self, func_name, value):
        if not isinstance(value, numbers.Number):
            self._fail(func_name, "a number", value)
        return True

    def is_number(self):
        return self._add("is_number", (), {}, self._is_number, _instance_test(numbers.Number),
                         inline=("isinstance({v}, {t})", {"t": numbers.Number}))

    def _compare(self, func_name, value, bound, test, wording):
        try:
            ok = bool(test(value, bound))
        except Exception:
            ok = False
        if not ok:
            self._fail(func_name, "a value {} {}".format(wording, _short_repr(bound)), value)
        return True

    def is_greater_than(self, value):
        # bound < v is v > bound for numbers; for anything odd the full check decides
        return self._add("is_greater_than", (value,), {}, functools.partial(
            self._compare, bound=value, test=operator.gt, wording="greater than"),
            functools.partial(operator.lt, value), inline=("{b} < {v}", {"b": value}))

    def is_greater_or_equal_than(self, value):
        return self._add("is_greater_or_equal_than", (value,), {}, functools.partial(
            self._compare, bound=value, test=operator.ge, wording="greater than or equal to"),
            functools.partial(operator.le, value), inline=("{b} <= {v}", {"b": value}))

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

    def _is_in(self, func_name, value, values, ignore_none=False, members=None):
        if value is None and ignore_none:
            return True
        if not self._member(value, values if members is None else members):
            self._fail(func_name, "one of {}".format(self._listing(values)), value)
        return True

    def is_in(self, values, ignore_none=False):
        # the accepted values are taken as they are when the rule is made
        members = _member_values(values)
        test = members.__contains__
        inline = ("{v} in {m}", {"m": members}) if isinstance(members, frozenset) else None
        if ignore_none:
            test = _ignoring_none(test)
            if inline is not None:
                inline = ("{v} is None or {v} in {m}", inline[1])
        return self._add("is_in", (values,), {"ignore_none": ignore_none},
                         functools.partial(self._is_in, values=values, ignore_none=ignore_none,
                                           members=members), test, inline=inline)

    def _are_valid_fields(self, func_name, value, values, ignore_none=False, members=None):
        if members is None:
            members = values
        if value is None and ignore_none:
            return True
        if _is_text(value):
            if not self._member(value, members):
                self._fail(func_name, "one of {}".format(self._listing(values)), value)
            return True
        if not _is_iterable(value) or isinstance(value, (bytes, bytearray)):
            self._fail(func_name, "a field name or a list of field names", value)
        for item in value:
            if not (_is_text(item) and self._member(item, members)):
                self._fail(func_name, "field names among {}, bad item {}".format(
                    self._listing(values), _short_repr(item)), value)
        return True

    def are_valid_fields(self, values, ignore_none=False):
        members = _member_values(values)

        def test(value):
            if value is None:
                return ignore_none
            if _is_text(value):
                return value in members
            if isinstance(value, (Iterator, bytes, bytearray)) or not _is_iterable(value):
                return False
            return all(_is_text(item) and item in members for item in value)

        # one field name, the usual call, without the call of the test
        inline = ("({v} in {m} if type({v}) is str else {t}({v}))", {"m": members, "t": test})
        return self._add("are_valid_fields", (values,), {"ignore_none": ignore_none},
                         functools.partial(self._are_valid_fields, values=values, ignore_none=ignore_none,
                                           members=members),
                         test, iterates=True, inline=inline)


def verify_that(param_name):
    """A new rule for the parameter ``param_name``."""
    return ArgumentChecker(param_name)


def _quick_check(params, rules):
    """One function of the positional parameters, with their defaults, that answers whether
    every quick test passes; None when some rule's parameter cannot be taken by position.
    It raises what a test raises, and TypeError for arguments that do not fit."""
    positional = [p for p in params.values() if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    index = {p.name: i for i, p in enumerate(positional)}
    if not rules or any(rule.param_name not in index for rule in rules):
        return None
    constants, terms = {}, []

    def constant(value):
        name = "_c{}".format(len(constants))
        constants[name] = value
        return name

    for rule in rules:
        value = "a{}".format(index[rule.param_name])
        for test, inline in zip(rule.quick_tests, rule._inline):
            if inline is None:
                terms.append("{}({})".format(constant(test), value))
            else:
                template, values = inline
                names = {key: constant(v) for key, v in values.items()}
                terms.append("(" + template.format(v=value, **names) + ")")
    if not terms:
        return None
    source = "def quick({}):\n    return True if {} else False\n".format(
        ", ".join("a{}".format(i) for i in range(len(positional))), " and ".join(terms))
    namespace = dict(constants, isinstance=isinstance, type=type, str=str)
    exec(source, namespace)
    quick = namespace["quick"]
    defaults = tuple(p.default for p in positional if p.default is not inspect.Parameter.empty)
    quick.__defaults__ = defaults or None
    return quick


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

        def checked_call(args, kwargs):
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

        quick = _quick_check(params, rules)
        if quick is None:
            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                return checked_call(args, kwargs)
        else:
            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                if not kwargs:
                    try:
                        passed = quick(*args)
                    except Exception:
                        passed = False
                    if passed:
                        return func(*args)
                return checked_call(args, kwargs)

            # (this wrapper, its quick check, the body): a decorator right above may run the
            # quick way in its own frame, calling this wrapper only for the full way
            wrapper._quick_path = (wrapper, quick, func)

        wrapper._arg_rules = rules
        return wrapper

    return decorator
