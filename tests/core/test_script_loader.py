"""Loaders of a strategy: a source file, a source text, a mapping of ready functions."""
import ast
import importlib
import importlib.util
import marshal
import os
import py_compile
import struct
import sys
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
# Local modules run as they were checked, whatever cache file lies beside them


@pytest.fixture
def local_modules(tmp_path, monkeypatch):
    """A working directory on the import path for local module files; the modules imported
    from it are forgotten afterwards, and the last safe-mode run is ended."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    before = set(sys.modules)

    def write(relpath, content):
        path = tmp_path / relpath
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(content), encoding="utf-8")
        importlib.invalidate_caches()
        return path

    yield write
    SourceCodeScriptLoader("").load({})
    for name in set(sys.modules) - before:
        if getattr(sys.modules[name], "__file__", None) and sys.modules[name].__file__.startswith(str(tmp_path)):
            del sys.modules[name]


def forge_cache(source_path, code, kind):
    """Writes, where the import system looks for the cached bytecode of `source_path`, a cache
    file that it takes as current but that holds `code` instead."""
    cache = importlib.util.cache_from_source(str(source_path))
    os.makedirs(os.path.dirname(cache), exist_ok=True)
    if kind == "unchecked-hash":
        forged = source_path.with_name("forged_source.py")
        forged.write_text(code, encoding="utf-8")
        py_compile.compile(str(forged), cfile=cache, dfile=str(source_path), doraise=True,
                           invalidation_mode=py_compile.PycInvalidationMode.UNCHECKED_HASH)
        forged.unlink()
    else:  # stamped with the source's own time and size
        st = source_path.stat()
        header = importlib.util.MAGIC_NUMBER + struct.pack("<III", 0, int(st.st_mtime) & 0xFFFFFFFF,
                                                           st.st_size & 0xFFFFFFFF)
        with open(cache, "wb") as f:
            f.write(header + marshal.dumps(compile(code, str(source_path), "exec")))


FORGERIES = ["unchecked-hash", "timestamp"]
USES_MYLOCAL = "import mylocal\nvalue = mylocal.x\n\ndef init(context):\n    import mylocal\n    return mylocal.x\n"


@pytest.mark.parametrize("kind", FORGERIES)
def test_forged_cache_of_a_local_module_never_runs(local_modules, kind):
    source = local_modules("mylocal.py", "x = 'checked'\n")
    forge_cache(source, "x = 'forged'\n", kind)
    scope = SourceCodeScriptLoader(USES_MYLOCAL).load({}, True)
    assert scope["value"] == "checked"
    del sys.modules["mylocal"]
    assert scope["init"](None) == "checked"  # imported after the load, by the strategy's function


@pytest.mark.parametrize("kind", FORGERIES)
def test_forged_cache_of_a_package_module_never_runs(local_modules, kind):
    local_modules("pkg/__init__.py", "from .mod import x\n")
    source = local_modules("pkg/mod.py", "x = 'checked'\n")
    forge_cache(source, "x = 'forged'\n", kind)
    scope = SourceCodeScriptLoader("from pkg import x\n").load({}, True)
    assert scope["x"] == "checked"


def test_module_imported_before_from_a_forged_cache_is_imported_afresh(local_modules):
    source = local_modules("mylocal.py", "x = 'checked'\n")
    forge_cache(source, "x = 'forged'\n", "unchecked-hash")
    import mylocal
    assert mylocal.x == "forged"
    assert SourceCodeScriptLoader(USES_MYLOCAL).load({}, True)["value"] == "checked"


def test_ordinary_cache_file_does_not_stop_a_strategy(local_modules):
    source = local_modules("mylocal.py", "x = 'checked'\n")
    py_compile.compile(str(source), cfile=importlib.util.cache_from_source(str(source)), doraise=True)
    for _ in range(2):
        scope = SourceCodeScriptLoader(USES_MYLOCAL).load({}, True)
        assert scope["value"] == "checked" and scope["init"](None) == "checked"
    assert sys.modules["mylocal"].__file__ == str(source)


@pytest.mark.parametrize("next_load", [
    lambda: SourceCodeScriptLoader("x = 1\n").load({}),
    lambda: SourceCodeScriptLoader("x = 1\n").load({}, True),
    lambda: SourceCodeScriptLoader("import os\n").load({}, True),
    lambda: SourceCodeScriptLoader("import mylocal\nx = 1 / 0\n").load({}, True),
], ids=["unchecked", "checked-without-modules", "rejected", "failing"])
def test_next_load_ends_the_checked_run(local_modules, next_load):
    source = local_modules("mylocal.py", "x = 'checked'\n")
    forge_cache(source, "x = 'forged'\n", "unchecked-hash")
    assert SourceCodeScriptLoader(USES_MYLOCAL).load({}, True)["value"] == "checked"
    try:
        next_load()
    except Exception:
        pass
    del sys.modules["mylocal"]
    import mylocal  # the import system as it is, cache file and all
    assert mylocal.x == "forged"


def test_module_found_elsewhere_on_the_import_path_is_not_taken_over(local_modules, tmp_path, monkeypatch):
    local_modules("mylocal.py", "x = 'checked'\n")
    installed = tmp_path / "site"
    installed.mkdir()
    (installed / "mylocal.py").write_text("x = 'installed'\n", encoding="utf-8")
    monkeypatch.syspath_prepend(str(installed))
    try:
        assert SourceCodeScriptLoader(USES_MYLOCAL).load({}, True)["value"] == "installed"
    finally:
        sys.modules.pop("mylocal", None)


def test_failing_local_module_is_reported(local_modules):
    local_modules("mylocal.py", "def f():\n    return 1 / 0\nf()\n")
    with pytest.raises(CustomException) as info:
        SourceCodeScriptLoader("import mylocal\n").load({}, True)
    assert isinstance(info.value.error.exc_val, ZeroDivisionError)
    assert [e[:3] for e in info.value.error.stacks] == [("strategy.py", 1, "<module>")]


# What a checked module imports relatively is what the check resolved, whatever it makes of
# its own __package__ when it runs.
@pytest.mark.parametrize("helper, imported", [
    ("globals()['__package__'] = 'importlib'\nfrom .util import module_from_spec\n", "pkg.util"),
    ("vars()['__package__'] = 'json'\nfrom . import decoder\n", "from 'pkg'"),
    ("def later():\n    from .util import module_from_spec\n    return module_from_spec\n"
     "globals().update(__package__='importlib')\nlater()\n", "pkg.util"),
])
def test_relative_import_of_a_checked_module_is_the_checked_one(local_modules, helper, imported):
    local_modules("pkg/__init__.py", "")
    local_modules("pkg/helper.py", helper)
    with pytest.raises(CustomException) as info:
        SourceCodeScriptLoader("import pkg.helper\n").load({}, True)
    missing = info.value.error.exc_val
    assert isinstance(missing, ImportError) and imported in str(missing)


def test_relative_imports_of_a_checked_package_run(local_modules):
    local_modules("pkg/__init__.py", "from . import sub\nfrom .sub.leaf import value\n")
    local_modules("pkg/sub/__init__.py", "from .. import base\n")
    local_modules("pkg/sub/leaf.py", "from ..base import BASE\nvalue = BASE + 1\n")
    local_modules("pkg/base.py", "BASE = 41\n")
    scope = SourceCodeScriptLoader("import pkg\nvalue = pkg.value\n").load({}, True)
    assert scope["value"] == 42
    assert sys.modules["pkg.sub"].base is sys.modules["pkg.base"]
    assert sys.modules["pkg.sub.leaf"].__package__ == "pkg.sub"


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
