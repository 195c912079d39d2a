"""Compilation of strategy code into its scope, and the report of a failing strategy."""
import __future__
import linecache
import pathlib
import textwrap

import pytest

from voxtrel.const import EXC_TYPE
from voxtrel.utils import script_compiler
from voxtrel.utils.exception import EXC_EXT_NAME, CustomException, get_exc_from_type
from voxtrel.utils.script_compiler import compile_strategy


def failing(source, strategy="strategy.py", scope=None):
    """The CustomException raised for `source`."""
    with pytest.raises(CustomException) as info:
        compile_strategy(textwrap.dedent(source), strategy, {} if scope is None else scope)
    return info.value


def entries(exc):
    return [entry[:4] for entry in exc.error.stacks]


def test_scope_is_filled_and_returned():
    scope = {"given": 1}
    result = compile_strategy("def init(context):\n    return given\nvalue = 2\n", "strategy.py", scope)
    assert result is scope
    assert scope["init"](None) == 1 and scope["value"] == 2
    assert "__builtins__" in scope


def test_compiles_a_syntax_tree():
    import ast
    scope = compile_strategy(ast.parse("x = 40 + 2"), "strategy.py", {})
    assert scope["x"] == 42


def test_failure_in_a_strategy_function():
    exc = failing("""\
        def init(context):
            pass

        def handle(x):
            return x / 0
        handle(1)
        """)
    assert entries(exc) == [
        ("strategy.py", 6, "<module>", "handle(1)"),
        ("strategy.py", 5, "handle", "return x / 0"),
    ]
    text = str(exc)
    assert text.startswith("Traceback (most recent call last):\n  File strategy.py, line 6 in <module>\n")
    assert text.splitlines()[-1] == "ZeroDivisionError: division by zero"
    assert all(entry[4] == {} for entry in exc.error.stacks)


def test_only_the_strategy_frames_of_a_library_failure():
    exc = failing("""\
        import json

        def parse(text):
            return json.loads(text)
        parse("{")
        """)
    assert entries(exc) == [
        ("strategy.py", 5, "<module>", 'parse("{")'),
        ("strategy.py", 4, "parse", "return json.loads(text)"),
    ]
    assert str(exc).splitlines()[-1].startswith("JSONDecodeError: Expecting property name")


def test_failure_is_reported_as_the_user_error_it_is():
    exc = failing("raise ValueError('bad value')\n")
    failure = exc.error.exc_val
    assert isinstance(failure, ValueError)
    assert exc.error.exc_type is ValueError
    assert exc.error.exc_tb is failure.__traceback__
    assert exc.error.msg == "bad value"
    assert exc.__context__ is failure
    assert get_exc_from_type(failure) == EXC_TYPE.USER_EXC


def test_system_mark_is_replaced_by_the_user_mark():
    def api_call():
        e = RuntimeError("engine")
        setattr(e, EXC_EXT_NAME, EXC_TYPE.SYSTEM_EXC)
        raise e

    exc = failing("api_call()\n", scope={"api_call": api_call})
    assert get_exc_from_type(exc.error.exc_val) == EXC_TYPE.USER_EXC


@pytest.mark.parametrize("source, kind", [
    ("x = 1\n\n\n\nif x:\n    y = (\n", "SyntaxError"),
    ("x = 1\n\n\n\nif x:\ny = 2\n", "IndentationError"),
])
def test_syntax_error_is_one_entry(source, kind):
    exc = failing(source, "my_strategy.py")
    ((filename, lineno, func, code, local_variables),) = exc.error.stacks
    assert (filename, func, local_variables) == ("my_strategy.py", "", {})
    assert lineno in (5, 6) and code.strip() in ("y = (", "y = 2")
    assert type(exc.error.exc_val).__name__ == kind
    assert str(exc).splitlines()[-1] == "%s: %s" % (kind, exc.error.exc_val)


def test_syntax_error_raised_while_running(tmp_path, monkeypatch):
    (tmp_path / "broken_helper.py").write_text("def f(:\n    pass\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    exc = failing("x = 1\nimport broken_helper\n")
    ((filename, lineno, func, code, _),) = exc.error.stacks
    assert filename.endswith("broken_helper.py") and lineno == 1 and func == "" and code.startswith("def f(:")


def test_failure_without_a_strategy_frame_reports_the_innermost_frame():
    # The strategy's name does not equal the file name compiled under (a path object).
    exc = failing("import json\njson.loads('{')\n", strategy=pathlib.Path("s.py"))
    ((filename, lineno, func, code),) = entries(exc)
    assert filename.endswith("json/decoder.py") and func == "raw_decode"
    assert code == linecache.getline(filename, lineno).strip() != ""


@pytest.mark.parametrize("source, scope, last_line", [
    ("x = 1\n", [], "TypeError: exec() globals must be a dict, not list"),
    (None, {}, "TypeError: compile() arg 1 must be a string, bytes or AST object"),
])
def test_failure_before_any_frame_still_shows_one(source, scope, last_line):
    with pytest.raises(CustomException) as info:
        compile_strategy(source, "strategy.py", scope)
    ((filename, lineno, func, code, _),) = info.value.error.stacks
    assert func == "compile_strategy" and filename == script_compiler.__file__
    assert str(info.value).splitlines()[-1] == last_line


def test_lines_come_from_the_compiled_source(tmp_path, monkeypatch):
    # Files named like the strategy, in the working directory and on the import path, hold
    # other text.
    other = "WRONG 1\nWRONG 2\nWRONG 3\n"
    (tmp_path / "strategy.py").write_text(other)
    elsewhere = tmp_path / "lib"
    elsewhere.mkdir()
    (elsewhere / "s.py").write_text(other)
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(elsewhere))
    for name in ("strategy.py", "s.py"):
        exc = failing("a = 1\n\nb = a / 0\n", name)
        assert entries(exc) == [(name, 3, "<module>", "b = a / 0")]


# The parser and the compiler would take the line (and the parser its column) from the file
# named like the strategy in the working directory.
@pytest.mark.parametrize("source, lineno, text, offset", [
    ("x = 1\ny = (1,\n", 2, "y = (1,\n", 5),      # the parser's error
    ("x = 1\ndef f(:\n  pass\n", 2, "def f(:\n", 7),
    ("x = 1\nreturn x\n", 2, "return x\n", 1),     # the compiler's
    ("x = 1\r\nnonlocal q\r\n", 2, "nonlocal q\n", 1),
    ("x = 1\nbreak", 2, "break", 1),
])
@pytest.mark.parametrize("stray_file", [False, True])
def test_syntax_error_shows_the_strategy_line(tmp_path, monkeypatch, source, lineno, text, offset, stray_file):
    monkeypatch.chdir(tmp_path)
    if stray_file:
        (tmp_path / "strategy.py").write_text("WRONG\n" * 5)
    exc = failing(source)
    assert entries(exc) == [("strategy.py", lineno, "", text)]
    error = exc.error.exc_val
    assert (error.lineno, error.text, error.offset) == (lineno, text, offset)
    if len(error.args) == 2:  # made with its details (the symbol table sets fields only)
        assert error.args[1][1:4] == (lineno, offset, text)


def test_syntax_error_report_warns_once():
    import warnings
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        failing('x = "\\d"\ny = (\n')
    assert [(w.category, w.filename) for w in seen] == [(DeprecationWarning, "strategy.py")]


@pytest.mark.parametrize("line_ends", ["\n", "\r\n", "\r"])
def test_line_numbers_follow_the_compiler(line_ends):
    # Form feeds and other separators that str.splitlines() splits at do not end a line.
    source = line_ends.join(["x = '\x0c\x1c\u2028'", "def f():", "    return 1 / 0", "f()", ""])
    exc = failing(source)
    assert entries(exc) == [("strategy.py", 4, "<module>", "f()"), ("strategy.py", 3, "f", "return 1 / 0")]


def test_bytes_source_lines():
    source = "# -*- coding: latin-1 -*-\ns = 'caf\xe9'\nx = 1 / 0\n".encode("latin-1")
    with pytest.raises(CustomException) as info:
        compile_strategy(source, "b.py", {})
    assert entries(info.value) == [("b.py", 3, "<module>", "x = 1 / 0")]


def test_unprintable_failure(capsys):
    class Opaque(Exception):
        def __str__(self):
            raise ValueError("no text for you")

    exc = failing("raise Opaque()\n", scope={"Opaque": Opaque})
    assert exc.error.msg == ""
    assert str(exc).splitlines()[-1] == "Opaque: "
    assert capsys.readouterr().out == "no text for you\n"


def test_error_while_building_the_report_propagates(monkeypatch):
    class Opaque(Exception):
        def __str__(self):
            raise ValueError("no text")

    def broken_print(*args, **kwargs):
        raise OSError("stdout is gone")

    monkeypatch.setattr(script_compiler.six, "print_", broken_print)
    with pytest.raises(OSError, match="stdout is gone"):
        compile_strategy("raise Opaque()\n", "strategy.py", {"Opaque": Opaque})


@pytest.mark.parametrize("source, error", [
    ("import sys\nsys.exit(3)\n", SystemExit),
    ("raise KeyboardInterrupt\n", KeyboardInterrupt),
    ("raise GeneratorExit\n", GeneratorExit),
])
def test_exceptions_outside_the_exception_family_pass(source, error):
    with pytest.raises(error) as info:
        compile_strategy(source, "strategy.py", {})
    assert not hasattr(info.value, EXC_EXT_NAME)


def test_strategy_gets_no_future_statement_of_its_caller():
    caller = compile("result = compile_strategy(source, 'strategy.py', {})", "caller", "exec",
                     flags=__future__.annotations.compiler_flag)
    ns = {"compile_strategy": compile_strategy, "source": "def f(x: int): pass\n"}
    exec(caller, ns)
    assert ns["result"]["f"].__annotations__ == {"x": int}


def test_raised_inside_a_handler_the_context_is_the_strategy_failure():
    try:
        raise KeyError("outer")
    except KeyError:
        exc = failing("1 / 0\n")
    assert isinstance(exc.__context__, ZeroDivisionError)


def test_process_is_sound_after_many_failures():
    for i in range(200):
        assert str(failing("def f():\n    raise ValueError(%d)\nf()\n" % i)).endswith("ValueError: %d" % i)
    assert compile_strategy("x = 1\n", "strategy.py", {})["x"] == 1


def test_entry_point_does_not_leak(leakcheck, capsys):
    class Opaque(Exception):
        def __str__(self):
            raise ValueError("no text")

    leakcheck(compile_strategy, "def f():\n    return 1\nx = f()\n", "strategy.py", {})
    leakcheck(compile_strategy, "def f():\n    return 1 / 0\nf()\n", "strategy.py", {})
    leakcheck(compile_strategy, "x = (", "strategy.py", {})
    leakcheck(compile_strategy, "x = 1\nreturn x\n", "strategy.py", {})
    leakcheck(compile_strategy, b"x = 1\nreturn x\n", "strategy.py", {})
    leakcheck(compile_strategy, "x = 1", "strategy.py", [])
    leakcheck(compile_strategy, "import json\njson.loads('{')\n", pathlib.Path("s.py"), {})
    leakcheck(compile_strategy, "raise Opaque()\n", "strategy.py", {"Opaque": Opaque})
    capsys.readouterr()
