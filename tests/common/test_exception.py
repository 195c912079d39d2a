"""Origin marks on exceptions and the user error report."""
import pickle

import pytest

from voxtrel.const import EXC_TYPE
from voxtrel.utils import exception
from voxtrel.utils.exception import (
    EXC_EXT_NAME,
    CustomError,
    CustomException,
    ModifyExceptionFromType,
    VXInvalidArgument,
    VXTypeError,
    VXUserError,
    get_exc_from_type,
    is_system_exc,
    is_user_exc,
    patch_system_exc,
    patch_user_exc,
)

USER, SYSTEM, NOTSET = EXC_TYPE.USER_EXC, EXC_TYPE.SYSTEM_EXC, EXC_TYPE.NOTSET


def marked(mark):
    exc = ValueError("x")
    if mark is not None:
        setattr(exc, EXC_EXT_NAME, mark)
    return exc


def report(msg="boom", exc_type=ZeroDivisionError):
    r = CustomError()
    r.set_msg(msg)
    if exc_type is not None:
        r.set_exc(exc_type, exc_type(msg), None)
    return r


class BadRepr(object):
    def __init__(self, exc):
        self.exc = exc

    def __repr__(self):
        raise self.exc


def test_module_defines_names_in_order():
    names = [n for n in vars(exception) if not n.startswith("__")]
    assert names == ["six", "EXC_TYPE", "CustomError", "CustomException", "EXC_EXT_NAME", "patch_user_exc",
                     "patch_system_exc", "get_exc_from_type", "is_system_exc", "is_user_exc",
                     "ModifyExceptionFromType", "VXUserError", "VXInvalidArgument", "VXTypeError"]
    assert exception.EXC_TYPE is EXC_TYPE
    assert EXC_EXT_NAME == "voxtrel_exc"


# ---------------------------------------------------------------------------
# marks

@pytest.mark.parametrize("patch, mark, force, expected", [
    (patch_user_exc, None, False, USER),
    (patch_user_exc, NOTSET, False, USER),
    (patch_user_exc, SYSTEM, False, SYSTEM),
    (patch_user_exc, SYSTEM, True, USER),
    (patch_user_exc, USER, True, USER),
    (patch_system_exc, None, False, SYSTEM),
    (patch_system_exc, USER, False, USER),
    (patch_system_exc, USER, True, SYSTEM),
    (patch_system_exc, "custom", False, "custom"),
    (patch_system_exc, None, 1, SYSTEM),
])
def test_patch_sets_mark_only_when_unmarked_or_forced(patch, mark, force, expected):
    exc = marked(mark)
    assert patch(exc, force) is exc
    assert get_exc_from_type(exc) == expected
    assert getattr(exc, EXC_EXT_NAME) == expected


def test_patch_takes_force_by_keyword():
    exc = marked(SYSTEM)
    patch_user_exc(exc, force=True)
    assert get_exc_from_type(exc) is USER


@pytest.mark.parametrize("mark, user, system", [
    (None, False, False),
    (NOTSET, False, False),
    (USER, True, False),
    (SYSTEM, False, True),
    ("USER_EXC", False, False),
])
def test_readers(mark, user, system):
    exc = marked(mark)
    assert get_exc_from_type(exc) == (NOTSET if mark is None else mark)
    assert is_user_exc(exc) is user
    assert is_system_exc(exc) is system


def test_unmarked_value_error_becomes_user_error():
    exc = ValueError("bad")
    assert patch_user_exc(exc) is exc
    assert get_exc_from_type(exc) is USER
    assert is_user_exc(exc) and not is_system_exc(exc)
    assert exc.args == ("bad",)


def test_forced_mark_on_user_error_instance_stays_on_that_instance():
    exc, other = VXInvalidArgument("a"), VXInvalidArgument("b")
    assert get_exc_from_type(exc) is USER
    patch_system_exc(exc)
    assert get_exc_from_type(exc) is USER
    patch_system_exc(exc, True)
    assert get_exc_from_type(exc) is SYSTEM
    assert get_exc_from_type(other) is USER
    assert VXInvalidArgument.voxtrel_exc is USER


def test_marks_are_read_through_the_class():
    class Marked(Exception):
        voxtrel_exc = SYSTEM

    exc = Marked()
    assert is_system_exc(exc)
    patch_user_exc(exc)
    assert is_system_exc(exc)
    assert "voxtrel_exc" not in vars(exc)


@pytest.mark.parametrize("fn", [patch_user_exc, patch_system_exc])
@pytest.mark.parametrize("target", [None, 1, "text"])
def test_patch_on_object_without_attributes_fails(fn, target):
    with pytest.raises(AttributeError):
        fn(target)


def test_readers_accept_any_object():
    assert get_exc_from_type(None) is NOTSET
    assert not is_user_exc(object())


def test_mark_whose_comparison_fails_propagates():
    class Odd(object):
        def __eq__(self, other):
            raise RuntimeError("no comparison")

    exc = marked(Odd())
    with pytest.raises(RuntimeError, match="no comparison"):
        patch_user_exc(exc)
    with pytest.raises(RuntimeError):
        is_user_exc(exc)


@pytest.mark.parametrize("call", [
    lambda: patch_user_exc(),
    lambda: patch_user_exc(ValueError(), False, 1),
    lambda: patch_system_exc(ValueError(), forced=True),
    lambda: get_exc_from_type(),
    lambda: is_user_exc(ValueError(), 1),
])
def test_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


# ---------------------------------------------------------------------------
# marking on leaving a block

@pytest.mark.parametrize("error, force, expected", [
    (ValueError("x"), False, SYSTEM),
    (VXInvalidArgument("x"), False, USER),
    (VXInvalidArgument("x"), True, SYSTEM),
    (marked(USER), False, USER),
    (marked(NOTSET), False, SYSTEM),
])
def test_manager_marks_leaving_exception(error, force, expected):
    manager = ModifyExceptionFromType(SYSTEM, force=force)
    with pytest.raises(type(error)) as caught:
        with manager as entered:
            assert entered is manager
            raise error
    assert caught.value is error
    assert get_exc_from_type(error) is expected


def test_manager_without_exception_changes_nothing():
    manager = ModifyExceptionFromType(USER)
    with manager:
        result = 41 + 1
    assert result == 42
    assert manager.__exit__(None, None, None) is None


def test_manager_stores_any_mark_and_never_suppresses():
    manager = ModifyExceptionFromType("origin", True)
    assert (manager.exc_from_type, manager.force) == ("origin", True)
    exc = marked(USER)
    assert manager.__exit__(type(exc), exc, None) is None
    assert get_exc_from_type(exc) == "origin"
    assert ModifyExceptionFromType(USER).force is False


def test_manager_passes_base_exceptions_through_marked():
    with pytest.raises(KeyboardInterrupt) as caught:
        with ModifyExceptionFromType(SYSTEM):
            raise KeyboardInterrupt
    assert is_system_exc(caught.value)


@pytest.mark.parametrize("call", [
    lambda: ModifyExceptionFromType(),
    lambda: ModifyExceptionFromType(USER).__exit__(None, None),
])
def test_manager_wrong_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_manager_exit_with_unmarkable_value_fails():
    with pytest.raises(AttributeError):
        ModifyExceptionFromType(USER).__exit__(None, 1, None)


# ---------------------------------------------------------------------------
# user error classes

@pytest.mark.parametrize("cls, base", [
    (VXUserError, Exception),
    (VXInvalidArgument, VXUserError),
    (VXTypeError, VXUserError),
])
def test_user_error_classes(cls, base):
    assert cls.__bases__ == (base,)
    assert cls.__module__ == "voxtrel.utils.exception"
    assert cls.voxtrel_exc is USER
    with pytest.raises(VXUserError) as caught:
        raise cls("bad value", 3)
    assert caught.value.args == ("bad value", 3)
    assert str(caught.value) == "('bad value', 3)"
    assert is_user_exc(caught.value)


def test_user_error_pickles_with_its_mark():
    exc = patch_system_exc(VXInvalidArgument("x"), True)
    back = pickle.loads(pickle.dumps(exc))
    assert type(back) is VXInvalidArgument and back.args == ("x",)
    assert is_system_exc(back)


# ---------------------------------------------------------------------------
# the report

def test_report_fields():
    r = CustomError()
    assert vars(r) == {"stacks": [], "msg": None, "exc_type": None, "exc_val": None, "exc_tb": None,
                       "error_type": NOTSET, "max_exc_var_len": 160}
    assert r.stacks is not CustomError().stacks
    err = ValueError("v")
    r.set_exc(ValueError, err, err.__traceback__)
    r.set_msg("m")
    assert (r.exc_type, r.exc_val, r.exc_tb, r.msg) == (ValueError, err, None, "m")


def test_add_stack_info_entries_and_length():
    r = CustomError()
    assert r.stacks_length == 0
    r.add_stack_info("strategy.py", 3, "handle_bar", "x = 1", {"x": 1})
    r.add_stack_info("strategy.py", None, "", None)
    assert r.stacks == [("strategy.py", 3, "handle_bar", "x = 1", {"x": 1}), ("strategy.py", None, "", None, {})]
    assert r.stacks_length == 2
    with pytest.raises(AttributeError):
        r.stacks_length = 5


def test_default_local_variables_are_not_shared():
    r, other = CustomError(), CustomError()
    r.add_stack_info("a.py", 1, "f", "")
    r.add_stack_info("a.py", 2, "g", "")
    other.add_stack_info("b.py", 1, "h", "")
    first, second, third = r.stacks[0][4], r.stacks[1][4], other.stacks[0][4]
    assert first == second == third == {}
    first["leak"] = 1
    assert second == {} and third == {}
    assert len({id(first), id(second), id(third)}) == 3


def test_add_stack_info_needs_four_values():
    with pytest.raises(TypeError):
        CustomError().add_stack_info("a.py", 1, "f")


def test_text_form_without_entries_is_the_message_itself():
    msg = "strategy failed"
    r = report(msg)
    assert repr(r) is msg
    assert str(r) == msg


@pytest.mark.parametrize("msg, expected", [(None, "None"), (42, "42"), (ValueError("v"), "v")])
def test_text_form_of_report_without_text_message_is_its_str(msg, expected):
    r = CustomError()
    r.set_msg(msg)
    assert repr(r) == expected
    assert str(CustomException(r)) == expected


def test_text_form_with_entries_but_no_exception_type_is_the_message_str():
    r = report("boom", exc_type=None)
    r.add_stack_info("strategy.py", 1, "init", "x = 1")
    assert repr(r) == "boom"
    r.set_msg(None)
    assert repr(r) == "None"


def test_one_entry_without_locals_has_five_lines():
    r = report("division by zero")
    r.add_stack_info("strategy.py", 7, "handle_bar", "x = 1 / 0")
    assert repr(r).split("\n") == [
        "Traceback (most recent call last):",
        "  File strategy.py, line 7 in handle_bar",
        "    x = 1 / 0",
        "",
        "ZeroDivisionError: division by zero",
    ]


def test_full_text_form():
    r = report("division by zero")
    r.add_stack_info("strategy.py", 3, "<module>", "run()", {"b": 2, "a": "x"})
    r.add_stack_info("strategy.py", None, "run", None, {"c": None})
    assert repr(r) == (
        "Traceback (most recent call last):\n"
        "  File strategy.py, line 3 in <module>\n"
        "    run()\n"
        "    --> b = 2\n"
        "    --> a = 'x'\n"
        "\n"
        "  File strategy.py, line None in run\n"
        "    None\n"
        "    --> c = None\n"
        "\n"
        "ZeroDivisionError: division by zero"
    )
    assert str(r) == repr(r)


_DEFAULT = object()


def value_line(value, max_len=_DEFAULT):
    r = report()
    if max_len is not _DEFAULT:
        r.max_exc_var_len = max_len
    r.add_stack_info("s.py", 1, "f", "", {"v": value})
    return repr(r).split("\n")[3]


@pytest.mark.parametrize("length, shown", [
    (1, "    --> v = " + "a"),
    (160, "    --> v = " + "a" * 160),
    (161, "    --> v = " + "a" * 160 + " ..."),
    (500, "    --> v = " + "a" * 160 + " ..."),
])
def test_long_values_are_cut(length, shown):
    class Long(object):
        def __repr__(self):
            return "a" * length

    assert value_line(Long()) == shown


def test_cut_length_is_read_when_text_is_made():
    value = "x" * 20  # repr is 22 characters with its quotes
    assert value_line(value, 10) == "    --> v = 'xxxxxxxxx ..."
    assert value_line(value, 22) == "    --> v = '" + "x" * 20 + "'"
    assert value_line(value, 0) == "    --> v =  ..."


@pytest.mark.parametrize("max_len, value", [("160", "short"), (None, "short"), (10.5, "x" * 200)])
def test_cut_length_of_wrong_type_raises(max_len, value):
    with pytest.raises(TypeError):
        value_line(value, max_len)


@pytest.mark.parametrize("error", [ValueError("no"), RuntimeError(), NotImplementedError()])
def test_unrepresentable_value(error):
    assert value_line(BadRepr(error)) == "    --> v = UNREPRESENTABLE VALUE"


def test_repr_interrupt_propagates():
    with pytest.raises(KeyboardInterrupt):
        value_line(BadRepr(KeyboardInterrupt()))


@pytest.mark.parametrize("entry, error", [
    (("s.py", 1, "f"), ValueError),
    (("s.py", 1, "f", "", {}, "extra"), ValueError),
    (5, TypeError),
    (("s.py", 1, "f", "", None), AttributeError),
    (("s.py", 1, "f", "", [("a", 1, 2)]), AttributeError),
])
def test_malformed_entries_raise(entry, error):
    r = report()
    r.stacks.append(entry)
    with pytest.raises(error):
        repr(r)


def test_entries_given_as_lists_and_custom_mappings():
    class Locals(object):
        def items(self):
            return [["a", 1]]

    r = report("m")
    r.stacks.append(["s.py", 2, "f", "code", Locals()])
    assert repr(r).split("\n")[1:4] == ["  File s.py, line 2 in f", "    code", "    --> a = 1"]


def test_exception_type_without_name_raises():
    r = report("m", exc_type=None)
    r.exc_type = "ValueError"
    r.add_stack_info("s.py", 1, "f", "")
    with pytest.raises(AttributeError):
        repr(r)


def test_custom_exception_carries_report():
    r = report("boom")
    r.add_stack_info("strategy.py", 1, "init", "1 / 0")
    exc = CustomException(r)
    assert exc.error is r
    assert exc.args == (r,)
    assert str(exc) == repr(r)
    assert isinstance(exc, Exception) and CustomException.__bases__ == (Exception,)
    with pytest.raises(CustomException) as caught:
        raise exc
    assert caught.value.error is r


def test_custom_exception_needs_its_report():
    with pytest.raises(TypeError):
        CustomException()


def test_report_and_exception_pickle():
    r = report("boom")
    r.add_stack_info("strategy.py", 1, "init", "1 / 0", {"a": 1})
    back = pickle.loads(pickle.dumps(CustomException(r)))
    assert type(back) is CustomException and type(back.error) is CustomError
    assert str(back) == repr(r)


def test_entry_points_do_not_leak(leakcheck):
    leakcheck(patch_user_exc, ValueError())
    leakcheck(patch_system_exc, marked(USER), True)
    leakcheck(is_user_exc, ValueError())
    leakcheck(patch_user_exc, None)

    def scenario():
        with ModifyExceptionFromType(SYSTEM):
            raise ValueError("x")

    leakcheck(scenario)
    r = report()
    r.add_stack_info("s.py", 1, "f", "code", {"a": "x" * 300, "b": BadRepr(ValueError())})
    leakcheck(repr, r)
    leakcheck(lambda: CustomException(report()).error.add_stack_info("s.py", 1, "f", ""))
    bad = report()
    bad.stacks.append(("s.py",))
    leakcheck(repr, bad)
