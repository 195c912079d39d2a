"""Loaders of a strategy: a source file, a source text, a mapping of ready functions."""
import ast
import textwrap

import pytest
from IPython.core.error import InputRejected

from voxtrel.interface import AbstractScriptLoader
from voxtrel.core import script_loader
from voxtrel.core.script_loader import FileScriptLoader, SourceCodeScriptLoader, UserFuncScriptLoader
from voxtrel.utils.exception import EXC_EXT_NAME, CustomException

STRATEGY = textwrap.dedent("""\
    def init(context):
        context.ready = True

    def handle_bar(context, bar_dict):
        return bar_dict
    """)

SYNTAX_ERROR_ON_LINE_5 = "x = 1\n\ndef init(context):\n    pass\ny = (1,\n"


@pytest.fixture
def strategy_file(tmp_path, monkeypatch):
    """Writes a strategy file in the working directory; returns the relative path."""
    monkeypatch.chdir(tmp_path)

    def write(content, name="my_strategy.py"):
        path = tmp_path / name
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content, encoding="utf-8")
        return name

    return write


@pytest.mark.parametrize("cls, attribute", [
    (FileScriptLoader, "_strategy_file_path"),
    (SourceCodeScriptLoader, "_code"),
    (UserFuncScriptLoader, "_user_funcs"),
])
def test_loader_keeps_its_one_value(cls, attribute):
    value = object()
    loader = cls(value)
    assert isinstance(loader, AbstractScriptLoader)
    assert getattr(loader, attribute) is value
    assert list(vars(loader)) == [attribute]


@pytest.mark.parametrize("safe_mode", [False, True, "os"])
def test_source_text_fills_the_given_scope(safe_mode):
    scope = {"api_call": len}
    result = SourceCodeScriptLoader(STRATEGY).load(scope, safe_mode)
    assert result is scope
    assert callable(scope["init"]) and callable(scope["handle_bar"])
    assert "__builtins__" in scope and scope["api_call"] is len


@pytest.mark.parametrize("safe_mode", [False, True])
def test_strategy_file_fills_the_given_scope(strategy_file, safe_mode):
    path = strategy_file(STRATEGY)
    scope = {}
    assert FileScriptLoader(path).load(scope, safe_mode) is scope
    assert scope["handle_bar"](None, 5) == 5


@pytest.mark.parametrize("content", [
    b"\xef\xbb\xbf" + STRATEGY.encode(),
    STRATEGY.replace("\n", "\r\n").encode(),
    b"\xef\xbb\xbf" + STRATEGY.replace("\n", "\r\n").encode(),
    "# \u7b56\u7565\nname = '\u5e73\u5b89\u94f6\u884c'\n".encode("utf-8"),
])
@pytest.mark.parametrize("safe_mode", [False, True])
def test_utf8_file_forms_load(strategy_file, content, safe_mode):
    scope = FileScriptLoader(strategy_file(content)).load({}, safe_mode)
    assert "init" in scope or scope["name"] == "\u5e73\u5b89\u94f6\u884c"


def test_syntax_error_in_file_without_safe_mode(strategy_file):
    path = strategy_file(SYNTAX_ERROR_ON_LINE_5)
    with pytest.raises(CustomException) as info:
        FileScriptLoader(path).load({})
    ((filename, lineno, func, code, _),) = info.value.error.stacks
    assert (filename, lineno, func) == ("my_strategy.py", 5, "")
    assert code.strip() == "y = (1,"
    last = str(info.value).splitlines()[-1]
    assert last == "SyntaxError: %s" % info.value.error.exc_val


def test_syntax_error_in_file_with_safe_mode(strategy_file):
    path = strategy_file(SYNTAX_ERROR_ON_LINE_5)
    with pytest.raises(SyntaxError) as info:
        FileScriptLoader(path).load({}, True)
    assert info.value.lineno == 5
    assert not hasattr(info.value, EXC_EXT_NAME)


def test_failing_file_reports_its_own_lines(strategy_file):
    path = strategy_file("def init(context):\n    return 1\n\nvalue = 1 / 0\n")
    for safe_mode in (False, True):
        with pytest.raises(CustomException) as info:
            FileScriptLoader(path).load({}, safe_mode)
        assert [e[:4] for e in info.value.error.stacks] == [("my_strategy.py", 4, "<module>", "value = 1 / 0")]


@pytest.mark.parametrize("safe_mode", [False, True])
def test_failing_text_reports_its_lines_not_a_file_named_like_it(strategy_file, safe_mode):
    strategy_file("WRONG 1\nWRONG 2\n", name="strategy.py")
    with pytest.raises(CustomException) as info:
        SourceCodeScriptLoader("def f():\n    return {}['k']\nf()\n").load({}, safe_mode)
    assert [e[:4] for e in info.value.error.stacks] == [
        ("strategy.py", 3, "<module>", "f()"),
        ("strategy.py", 2, "f", "return {}['k']"),
    ]


@pytest.mark.parametrize("safe_mode", [False, True])
def test_compile_error_shows_its_line_not_a_file_named_like_it(strategy_file, safe_mode):
    strategy_file("WRONG 1\nWRONG 2\n", name="strategy.py")
    with pytest.raises(CustomException) as info:
        SourceCodeScriptLoader("x = 1\nreturn x\n").load({}, safe_mode)
    assert [e[:4] for e in info.value.error.stacks] == [("strategy.py", 2, "", "return x\n")]


@pytest.mark.parametrize("content, error", [
    (None, FileNotFoundError),
    (b"x = '\xff'\n", UnicodeDecodeError),
    (b"x = '\xc3'\n", UnicodeDecodeError),
])
def test_unreadable_file_errors_pass_unchanged(strategy_file, content, error):
    path = "missing.py" if content is None else strategy_file(content)
    with pytest.raises(error) as info:
        FileScriptLoader(path).load({})
    assert not hasattr(info.value, EXC_EXT_NAME)


def test_directory_as_strategy_file(tmp_path):
    with pytest.raises(IsADirectoryError):
        FileScriptLoader(str(tmp_path)).load({})


@pytest.mark.parametrize("path", [0, 1, None, 3.5])
def test_path_must_be_a_path(path):
    # an integer would otherwise be read (and closed) as an open file descriptor
    with pytest.raises(TypeError, match="expected str, bytes or os.PathLike object"):
        FileScriptLoader(path).load({})


@pytest.mark.parametrize("loader", [
    lambda write: FileScriptLoader(write("import os\n")),
    lambda write: SourceCodeScriptLoader("import os\n"),
])
def test_safe_mode(strategy_file, loader):
    with pytest.raises(InputRejected, match="^Cannot import os$") as info:
        loader(strategy_file).load({}, True)
    assert not hasattr(info.value, EXC_EXT_NAME)
    assert "os" in loader(strategy_file).load({}, "os,sys")
    assert "os" in loader(strategy_file).load({})


def test_safe_mode_rejects_a_bad_local_module(strategy_file):
    strategy_file("import subprocess\n", name="helper.py")
    with pytest.raises(InputRejected, match="^Cannot import subprocess$"):
        SourceCodeScriptLoader("import helper\n").load({}, True)


def test_safe_mode_compiles_the_checked_tree(monkeypatch):
    seen = []
    monkeypatch.setattr(script_loader, "compile_strategy", lambda code, name, scope: seen.append((code, name)) or scope)
    scope = {}
    assert SourceCodeScriptLoader("x = 1\n").load(scope, "os") is scope
    assert SourceCodeScriptLoader("x = 1\n").load(scope) is scope
    (tree, name), (text, name2) = seen
    assert isinstance(tree, ast.Module) and name == name2 == "strategy.py" and text == "x = 1\n"


@pytest.mark.parametrize("safe_mode", [False, True])
def test_bytes_source_text_reports_its_lines(safe_mode):
    with pytest.raises(CustomException) as info:
        SourceCodeScriptLoader(b"x = 1\ny = x / 0\n").load({}, safe_mode)
    assert [e[:4] for e in info.value.error.stacks] == [("strategy.py", 2, "<module>", "y = x / 0")]


def test_load_reads_the_file_again(strategy_file):
    path = strategy_file("x = 1\n")
    loader = FileScriptLoader(path)
    assert loader.load({})["x"] == 1
    strategy_file("x = 2\n")
    assert loader.load({})["x"] == 2


def test_exit_at_top_level_passes_unchanged():
    with pytest.raises(SystemExit):
        SourceCodeScriptLoader("raise SystemExit(2)\n").load({})


# ---------------------------------------------------------------------------------------
# Ready functions


def make_functions():
    ns = {"shared": "module value", "other": 0}
    exec("def init(context):\n    return shared\ndef handle_bar(context, bar_dict):\n    return other\n", ns)
    return {"init": ns["init"], "handle_bar": ns["handle_bar"]}, ns


@pytest.mark.parametrize("safe_mode", [False, True, "os"])
def test_user_functions_get_the_scope(safe_mode):
    funcs, ns = make_functions()
    result = UserFuncScriptLoader(funcs).load({"shared": "from scope", "order": print}, safe_mode)
    assert result is funcs
    assert funcs["init"](None) == "from scope"
    assert ns["order"] is print and ns["other"] == 0


def test_user_function_without_globals():
    funcs, ns = make_functions()
    funcs["later"] = 5
    funcs["last"] = lambda: None
    with pytest.raises(AttributeError):
        UserFuncScriptLoader(funcs).load({"shared": 1})
    assert ns["shared"] == 1


def test_user_functions_whose_namespace_is_the_mapping():
    # The mapping given is the functions' own namespace: it grows while it is walked.
    ns = {}
    exec("def init(context):\n    return added\ndef other():\n    pass\n", ns)
    del ns["__builtins__"]
    assert UserFuncScriptLoader(ns).load({"added": 1, "more": 2}) is ns
    assert ns["init"](None) == 1 and ns["more"] == 2


@pytest.mark.parametrize("funcs, scope, error", [
    ([lambda: None], {}, AttributeError),
    ({"f": lambda: None}, 5, TypeError),
])
def test_user_functions_bad_input(funcs, scope, error):
    with pytest.raises(error):
        UserFuncScriptLoader(funcs).load(scope)


def test_entry_points_do_not_leak(leakcheck, strategy_file):
    good = strategy_file(STRATEGY)
    failing = strategy_file("x = 1 / 0\n", name="failing.py")
    bom = strategy_file(b"\xef\xbb\xbfx = 1\n", name="bom.py")
    bad_utf = strategy_file(b"x = '\xff'\n", name="bad_utf.py")
    for path in (good, failing, bom, bad_utf, "missing.py", 0):
        for safe_mode in (False, True):
            leakcheck(lambda: FileScriptLoader(path).load({}, safe_mode))
    leakcheck(lambda: SourceCodeScriptLoader("import os\n").load({}, True))
    leakcheck(lambda: SourceCodeScriptLoader("def f(): return 1/0\nf()\n").load({}, True))
    funcs, _ = make_functions()
    leakcheck(lambda: UserFuncScriptLoader(funcs).load({"shared": 1}))
    leakcheck(lambda: UserFuncScriptLoader({"x": 1}).load({}))
