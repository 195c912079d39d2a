"""Safe-mode check of strategy code: deny lists, local module files, deep input."""
import ast
import io
import os
import subprocess
import sys
import textwrap

import pytest
from IPython.core.error import InputRejected

from voxtrel.utils import transformer as tm
from voxtrel.utils.transformer import Transformer, ast_parse


def rejection(source, safe_mode=True):
    """The text of the rejection of `source`, or None when it passes."""
    try:
        ast_parse(source, safe_mode)
    except InputRejected as e:
        return str(e)
    return None


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """An empty working directory, where local module files are looked for."""
    monkeypatch.chdir(tmp_path)

    def write(relpath, content):
        path = tmp_path / relpath
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(textwrap.dedent(content), encoding="utf-8")
        return path

    return write


# ---------------------------------------------------------------------------------------
# Lists and patterns


def test_module_lists():
    assert len(tm.DIS_ALLOWED_IMPORT) == 58
    assert tm.DIS_ALLOWED_IMPORT[:3] == ("os", "sys", "six")
    assert tm.DIS_ALLOWED_IMPORT[29] == "voxtrel"
    assert tm.DIS_ALLOWED_IMPORT[-4:] == ("eval", "__import__", "__builtins__", "__subclasses__")
    assert tm.DIS_ALLOWED_GLOBAL == ("get_ipython", "__import__", "__builtins__", "exec", "eval", "open")
    assert tm.DIS_ALLOWED_IMPORT_SET == set(tm.DIS_ALLOWED_IMPORT)
    assert tm.DIS_ALLOWED_GLOBAL_SET == set(tm.DIS_ALLOWED_GLOBAL)
    assert issubclass(Transformer, ast.NodeTransformer)
    assert Transformer.__doc__ == "ast for Transformer"


def test_fresh_instance_holds_the_module_tuples():
    t = Transformer()
    assert t.DIS_ALLOWED_IMPORT is tm.DIS_ALLOWED_IMPORT
    assert t.DIS_ALLOWED_GLOBAL is tm.DIS_ALLOWED_GLOBAL
    assert t.DIS_ALLOWED_IMPORT_PATTERN.pattern.startswith("(^|.*\\.)(os|sys|six|")
    assert t.DIS_ALLOWED_EXPR_PATTERN.pattern.startswith("\\'(os|sys|")


@pytest.mark.parametrize("name, denied", [
    ("os", True), ("os.path", True), ("a.b.os", True), ("a.os.b", True),
    ("osx", False), ("myos", False), ("os_tools", False), ("numpy.linalg", False),
])
def test_import_pattern_matches_whole_components(name, denied):
    assert bool(Transformer().DIS_ALLOWED_IMPORT_PATTERN.match(name)) is denied


def test_reduce_dis_starts_from_the_full_lists_each_time():
    t = Transformer()
    t.reduce_dis(["os"])
    t.reduce_dis(["sys"])
    assert "os" in t.DIS_ALLOWED_IMPORT and "sys" not in t.DIS_ALLOWED_IMPORT
    assert set(t.DIS_ALLOWED_GLOBAL) == set(tm.DIS_ALLOWED_GLOBAL)
    t.reduce_dis(["open", "nonexistent"])
    assert set(t.DIS_ALLOWED_GLOBAL) == set(tm.DIS_ALLOWED_GLOBAL) - {"open"}
    t.reset_dis()
    assert t.DIS_ALLOWED_IMPORT is tm.DIS_ALLOWED_IMPORT


@pytest.mark.parametrize("r_dis", [None, [], "", ()])
def test_reduce_dis_with_nothing_changes_nothing(r_dis):
    t = Transformer()
    t.reduce_dis(r_dis)
    assert t.DIS_ALLOWED_IMPORT is tm.DIS_ALLOWED_IMPORT


def test_one_name_left_is_denied_by_both_patterns():
    t = Transformer()
    t.reduce_dis([n for n in tm.DIS_ALLOWED_IMPORT if n != "pickle"] + list(tm.DIS_ALLOWED_GLOBAL))
    assert t.DIS_ALLOWED_IMPORT == ("pickle",)
    assert t.DIS_ALLOWED_IMPORT_PATTERN.match("a.pickle")
    assert t.DIS_ALLOWED_EXPR_PATTERN.search("Constant(value='pickle')").group(1) == "pickle"
    assert not t.DIS_ALLOWED_IMPORT_PATTERN.match("os")


def test_nothing_left_denies_nothing():
    t = Transformer()
    t.reduce_dis(list(tm.DIS_ALLOWED_IMPORT) + list(tm.DIS_ALLOWED_GLOBAL))
    assert t.DIS_ALLOWED_IMPORT == () and t.DIS_ALLOWED_GLOBAL == ()
    for text in ["", "os", "a.", "''", "Constant(value='')"]:
        assert not t.DIS_ALLOWED_IMPORT_PATTERN.match(text)
        assert not t.DIS_ALLOWED_EXPR_PATTERN.search(text)
    tree = ast.parse("import os\nexec(''.join(x))\nopen.x\n")
    assert t.visit(tree) is tree


# ---------------------------------------------------------------------------------------
# What the check rejects


@pytest.mark.parametrize("source, message", [
    ("import os", "Cannot import os"),
    ("import os.path", "Cannot import os.path"),
    ("import a.os as b", "Cannot import a.os"),
    ("import numpy, subprocess", "Cannot import subprocess"),
    ("from os import path", "Cannot import os"),
    ("from os.path import join", "Cannot import os.path"),
    ("from mylib import sys", "Cannot import sys"),
    ("from voxtrel_mod_stock import x", "Cannot import voxtrel_mod_stock"),
    ("def f():\n    import pickle", "Cannot import pickle"),
    ("os = 1", "Cannot os"),
    ("x = open('f')", "Cannot open"),
    ("exec('1')", "Cannot exec"),
    ("del backtest", "Cannot backtest"),
    ("y = [ast for _ in x]", "Cannot ast"),
    ("x.eval", "Cannot get attr eval"),
    ("x.__subclasses__()", "Cannot get attr __subclasses__"),
    ("os.getcwd()", "Cannot get attr os"),
    ("'os'.upper()", "Cannot get attr os"),
    ("x.y(\"sys\").z", "Cannot get attr sys"),
    ("def f(os):\n    return os", "Cannot os"),
    ("def eval():\n    pass\neval()", "Cannot eval"),
    ("class A:\n    def m(self):\n        return [lambda: __import__('x')]", "Cannot __import__"),
])
def test_rejected(source, message):
    assert rejection(source) == message


# A denied global used inside an attribute expression gets the name test too.
@pytest.mark.parametrize("source, message", [
    ("exec.__call__('1')", "Cannot exec"),
    ("open.__call__('f').read()", "Cannot open"),
    ("(lambda: exec('1'))().x", "Cannot exec"),
    ("f(open).x", "Cannot open"),
    ("[exec][0].x", "Cannot exec"),
    ("exec.x.os", "Cannot get attr os"),  # the dump test speaks first
])
def test_denied_global_inside_attribute(source, message):
    assert rejection(source) == message


@pytest.mark.parametrize("source", [
    "import osx, myos, numpy",
    "import os_tools",
    "from numpy import linalg",
    "f.open('x')",
    "x.exec",
    "print('os')",
    "def f(os):\n    pass",
    "def eval():\n    pass",
    "class os_like:\n    pass",
    "x = {'eval': 1}",
    "s = ''.join(parts)",
    "x = a.b.c(d=1).e[2]",
    "import json\njson.dumps({'os': 1})",
])
def test_accepted(source):
    assert rejection(source) is None


def test_returned_tree_is_the_parsed_tree_unchanged():
    source = "import numpy as np\ndef init(context):\n    context.s = np.mean([1, 2])\n"
    tree = ast.parse(source)
    dumped = ast.dump(tree, include_attributes=True)
    assert Transformer().visit(tree) is tree
    assert ast.dump(tree, include_attributes=True) == dumped
    result = ast_parse(source)
    assert isinstance(result, ast.Module)
    assert ast.dump(result, include_attributes=True) == dumped


def test_rejection_deep_in_the_tree_reads_as_the_failing_test():
    source = "class A:\n    def f(self):\n        if x:\n            for i in y:\n                import os\n"
    with pytest.raises(InputRejected) as info:
        ast_parse(source)
    e = info.value
    assert str(e) == "Cannot import os"
    assert isinstance(e.args[0], InputRejected)
    assert e.__cause__ is None and e.__suppress_context__
    assert e.__context__ is e.args[0]


def test_node_tests_raise_their_own_rejection():
    t = Transformer()
    node = ast.parse("import os").body[0]
    with pytest.raises(InputRejected) as info:
        t.visit_Import(node)
    assert info.value.args == ("Cannot import os",)
    name = ast.parse("open", mode="eval").body
    assert t._Transformer__dis_allowed_global("open") is True
    with pytest.raises(InputRejected, match="^Cannot open$"):
        t.visit_Name(name)
    assert t.visit_Name(ast.Name(id="x", ctx=ast.Load())).id == "x"


def test_error_met_on_the_way_becomes_a_rejection():
    with pytest.raises(InputRejected) as info:
        Transformer().visit(5)
    assert isinstance(info.value.args[0], AttributeError)


# The strategy belongs to no package: a relative import there would resolve against whatever
# __package__ or __name__ holds when it runs.
@pytest.mark.parametrize("source, written", [
    ("from . import x", ".x"),
    ("from . import x, y", ".x"),
    ("from .. import x", "..x"),
    ("from .utils.process import getoutput", ".utils.process"),
    ("from .util import module_from_spec", ".util"),
    ("def f():\n    from ...a.b import c", "...a.b"),
])
def test_relative_import_in_the_strategy_is_rejected(source, written):
    assert rejection(source) == "Cannot import %s: relative import outside a package" % written


# ---------------------------------------------------------------------------------------
# Names the interpreter resolves imports and built-ins from are read, never bound


@pytest.mark.parametrize("source, name", [
    ("__package__ = 'IPython'", "__package__"),
    ("__package__ = 'importlib'\nfrom .util import module_from_spec", "__package__"),
    ("__name__ = 'x'", "__name__"),
    ("__spec__ = None", "__spec__"),
    ("__loader__ = None", "__loader__"),
    ("a, __spec__ = b", "__spec__"),
    ("a, *__name__ = b", "__name__"),
    ("__package__ += 'x'", "__package__"),
    ("__package__: str = 'x'", "__package__"),
    ("for __name__ in x:\n    pass", "__name__"),
    ("with f() as __spec__:\n    pass", "__spec__"),
    ("with f() as (a, __loader__):\n    pass", "__loader__"),
    ("if (__package__ := 'json'):\n    pass", "__package__"),
    ("y = [__name__ for __name__ in x]", "__name__"),
    ("del __spec__", "__spec__"),
    ("def f():\n    global __package__", "__package__"),
    ("def f():\n    x = 1\n    def g():\n        nonlocal __name__", "__name__"),
    ("import json as __loader__", "__loader__"),
    ("import __spec__", "__spec__"),
    ("import __name__.x", "__name__"),
    ("from json import __name__", "__name__"),
    ("from json import dumps as __package__", "__package__"),
    ("def __spec__():\n    pass", "__spec__"),
    ("async def __name__():\n    pass", "__name__"),
    ("class __loader__:\n    pass", "__loader__"),
    ("def f(__package__):\n    pass", "__package__"),
    ("f = lambda *__name__: 0", "__name__"),
    ("try:\n    pass\nexcept E as __spec__:\n    pass", "__spec__"),
    ("match x:\n    case __name__:\n        pass", "__name__"),
    ("match x:\n    case [1, *__package__]:\n        pass", "__package__"),
    ("match x:\n    case {'a': 1, **__spec__}:\n        pass", "__spec__"),
    ("match x:\n    case (1 | 2) as __loader__:\n        pass", "__loader__"),
    # inside an attribute expression, which the walk judges as a whole
    ("x = (__package__ := 'json').y", "__package__"),
    ("x = (lambda __name__: 0).y", "__name__"),
    ("x = [1 for __spec__ in y].z", "__spec__"),
])
def test_binding_an_import_name_is_rejected(source, name):
    assert rejection(source) == "Cannot assign %s" % name


@pytest.mark.parametrize("source", [
    "class __builtins__:\n    pass",
    "def f(__builtins__):\n    pass",
    "import json as __builtins__",
])
def test_binding_builtins_is_rejected(source):
    assert rejection(source) == "Cannot assign __builtins__"


@pytest.mark.parametrize("source", [
    "if __name__ == '__main__':\n    pass",
    "print(__package__, __spec__, __loader__)",
    "def f():\n    return __name__",
    "wrapper.__name__ = func.__name__",
    "x = m.__spec__.name",
    "from json import *",
    "def f(name, spec, *args, **kwargs):\n    pass",
])
def test_reading_an_import_name_passes(source):
    assert rejection(source) is None


def test_binding_tests_of_a_subclass_walk():
    class Sub(Transformer):
        def visit_Call(self, node):
            return self.generic_visit(node)

    for source, message in [("def __spec__():\n    pass", "Cannot assign __spec__"),
                            ("g(f(__name__ := 1))", "Cannot assign __name__"),
                            ("import json as __loader__", "Cannot assign __loader__")]:
        with pytest.raises(InputRejected) as info:
            Sub().visit(ast.parse(source))
        assert str(info.value) == message
    tree = ast.parse("f(__name__)")
    assert Sub().visit(tree) is tree


# ---------------------------------------------------------------------------------------
# safe_mode texts and the shared instance


@pytest.mark.parametrize("safe_mode, source, message", [
    ("os,sys", "import os\nimport sys\nos = 1\nos.path.join('a')", None),
    ("os,sys", "import subprocess", "Cannot import subprocess"),
    ("os, sys", "import os", None),
    ("os, sys", "import sys", "Cannot import sys"),
    ("open", "open('f')", None),
    ("eval", "x.eval", None),
    (["os"], "import os", "Cannot import os"),
    (True, "import os", "Cannot import os"),
    (1, "import os", "Cannot import os"),
])
def test_safe_mode_text_lets_names_through(safe_mode, source, message):
    assert rejection(source, safe_mode) == message


def test_each_call_starts_from_the_full_lists():
    assert rejection("import os", "os") is None
    assert "os" not in tm.transformer.DIS_ALLOWED_IMPORT
    assert rejection("import os", True) == "Cannot import os"
    assert tm.transformer.DIS_ALLOWED_IMPORT is tm.DIS_ALLOWED_IMPORT


def test_rejection_keeps_the_lists_of_the_call():
    assert rejection("import subprocess", "os") == "Cannot import subprocess"
    assert "os" not in tm.transformer.DIS_ALLOWED_IMPORT
    assert "subprocess" in tm.transformer.DIS_ALLOWED_IMPORT


@pytest.mark.parametrize("env, expected", [
    ({}, "None|True"),
    ({"INNER_USER": "0", "ALLOWED_APIS": "os"}, "os|False"),
    ({"ALLOWED_APIS": ""}, "|True"),
    ({"INNER_USER": "1", "ALLOWED_APIS": "os"}, "no ipytransformer"),
])
def test_environment_read_at_load(env, expected):
    code = textwrap.dedent("""
        import ast
        from voxtrel.utils import transformer as tm
        t = tm.ipytransformer
        if t is None:
            print("no ipytransformer", hasattr(tm, "allowed_apis"))
        else:
            denied = "os" in t.DIS_ALLOWED_IMPORT
            print("%s|%s" % (tm.allowed_apis if tm.allowed_apis is not None else "None", denied))
    """)
    environ = {k: v for k, v in os.environ.items() if k not in ("INNER_USER", "ALLOWED_APIS")}
    environ.update(env)
    environ["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    out = subprocess.run([sys.executable, "-c", code], env=environ, capture_output=True, text=True, check=True)
    line = out.stdout.strip()
    if expected == "no ipytransformer":
        assert line == "no ipytransformer False"
    else:
        assert line == expected


# ---------------------------------------------------------------------------------------
# Subclasses take part in the walk


def test_subclass_visitor_joins_the_walk():
    class NoPrint(Transformer):
        def visit_Call(self, node):
            if isinstance(node.func, ast.Name) and node.func.id == "print":
                raise InputRejected("Cannot print")
            return self.generic_visit(node)

    t = NoPrint()
    with pytest.raises(InputRejected, match="^Cannot print$"):
        t.visit(ast.parse("def f():\n    g(print(1))"))
    with pytest.raises(InputRejected, match="^Cannot import os$"):
        t.visit(ast.parse("f(1)\nimport os"))
    tree = ast.parse("f(g(1))")
    assert t.visit(tree) is tree


def test_interrupt_passes_unwrapped():
    class Interrupting(Transformer):
        def visit_Call(self, node):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Interrupting().visit(ast.parse("f()"))


# ---------------------------------------------------------------------------------------
# Local module files


@pytest.mark.parametrize("files, source, message", [
    ({"mylocal.py": "import os\n"}, "import mylocal", "Cannot import os"),
    ({"mylocal.py": "x = 1\n"}, "import mylocal", None),
    ({"mylocal.py": "x = open\n"}, "from mylocal import x", "Cannot open"),
    ({"pkg/__init__.py": "import shutil\n"}, "import pkg", "Cannot import shutil"),
    ({"pkg/__init__.py": "", "pkg/mod.py": "import socket\n"}, "from pkg import mod", "Cannot import socket"),
    ({"pkg/__init__.py": "", "pkg/mod.py": "y = 1\n"}, "from pkg import mod", None),
    # the package's own file runs before its submodule
    ({"pkg/__init__.py": "import pickle\n", "pkg/sub.py": ""}, "import pkg.sub", "Cannot import pickle"),
    ({"pkg/__init__.py": "import pickle\n", "pkg/sub.py": ""}, "from pkg.sub import x", "Cannot import pickle"),
    # a package that imports its own submodule is the usual layout, not a cycle
    ({"pkg/__init__.py": "from pkg.sub import f\n", "pkg/sub.py": "def f(): pass\n"}, "import pkg", None),
    # inside a package, a relative import names the package's module
    ({"rel/__init__.py": "from .evil import x\n", "rel/evil.py": "import os\nx = 1\n"}, "import rel",
     "Cannot import os"),
    ({"rel/__init__.py": "from .ok import x\n", "rel/ok.py": "x = 1\n", "ok.py": "import os\n"}, "import rel", None),
    # an empty directory beside a module file does not hide the file
    ({"ns/.keep": "", "ns.py": "import os\n"}, "import ns", "Cannot import os"),
    # a local module file with a syntax error
    ({"broken.py": "x = (\n"}, "import broken", "'(' was never closed (broken.py, line 1)"),
    # a package's own names, relative or not
    ({"pkg/__init__.py": "from . import sub\n", "pkg/sub.py": "import os\n"}, "import pkg", "Cannot import os"),
    ({"pkg/__init__.py": "from . import sub\n", "pkg/sub.py": "x = 1\n"}, "import pkg", None),
    ({"pkg/__init__.py": "", "pkg/a/__init__.py": "", "pkg/a/m.py": "from .. import other\n",
      "pkg/other.py": "import socket\n"}, "import pkg.a.m", "Cannot import socket"),
    ({"pkg/__init__.py": "", "pkg/a/__init__.py": "from ..b import c\n", "pkg/b.py": "c = open\n"},
     "from pkg.a import x", "Cannot open"),
    # relative imports that have no package to resolve against
    ({"top.py": "from .x import y\n"}, "import top", "Cannot import .x: relative import outside a package"),
    ({"pkg/__init__.py": "", "pkg/m.py": "from ..x import y\n"}, "import pkg.m",
     "Cannot import ..x: relative import outside a package"),
    ({"pkg/__init__.py": "from .. import y\n"}, "import pkg", "Cannot import ..y: relative import outside a package"),
    # a local module binds an import name of its own
    ({"pkg/__init__.py": "", "pkg/m.py": "__package__ = 'IPython'\nfrom .utils.process import getoutput\n"},
     "import pkg.m", "Cannot assign __package__"),
])
def test_local_modules(workdir, files, source, message):
    for name, content in files.items():
        workdir(name, content)
    assert rejection(source) == message


@pytest.mark.parametrize("files, message", [
    ({"a.py": "import b\n", "b.py": "import a\n"}, "Cannot import a: import cycle a -> b -> a"),
    ({"a.py": "import a\n"}, "Cannot import a: import cycle a -> a"),
    ({"a.py": "from b import x\n", "b.py": "import c\n", "c.py": "import b\n"},
     "Cannot import b: import cycle b -> c -> b"),
])
def test_import_cycle_is_named(workdir, files, message):
    for name, content in files.items():
        workdir(name, content)
    assert rejection("import a") == message


def test_diamond_checks_each_file_once(workdir, monkeypatch):
    # Each level imports both files of the next one: 2**40 paths, 80 files.
    depth = 40
    for i in range(depth):
        body = "import d%d_a, d%d_b\n" % (i + 1, i + 1) if i < depth - 1 else "x = 1\n"
        workdir("d%d_a.py" % i, body)
        workdir("d%d_b.py" % i, body)
    reads = []
    real_open_code = io.open_code
    monkeypatch.setattr(io, "open_code", lambda path: reads.append(path) or real_open_code(path))
    assert rejection("import d0_a") is None
    assert len(reads) == len(set(reads)) == 2 * depth - 1
    # the next check reads them again
    assert rejection("import d0_a, d0_b") is None
    assert len(reads) == 2 * (2 * depth - 1) + 1


@pytest.mark.parametrize("content, message", [
    # read as Python source: its encoding declaration, not the locale's encoding
    ("# -*- coding: latin-1 -*-\ns = 'caf\xe9'\nimport os\n".encode("latin-1"), "Cannot import os"),
    ("# -*- coding: latin-1 -*-\ns = 'caf\xe9'\n".encode("latin-1"), None),
    (b"\xef\xbb\xbfimport sys\n", "Cannot import sys"),
    ("s = '\u6570\u636e'\n".encode("utf-8"), None),
])
def test_local_file_read_as_python_source(workdir, content, message):
    workdir("mod.py", content)
    assert rejection("import mod") == message


def test_undecodable_local_file_is_rejected(workdir):
    workdir("mod.py", b"s = '\xff'\n")
    with pytest.raises(InputRejected) as info:
        ast_parse("import mod")
    assert isinstance(info.value.args[0], SyntaxError)


def test_unreadable_local_file_is_rejected(workdir, monkeypatch):
    workdir("mod.py", "x = 1\n")
    real_open_code = io.open_code

    def refuse(path):
        raise PermissionError(13, "Permission denied", path)

    monkeypatch.setattr(io, "open_code", refuse)
    with pytest.raises(InputRejected) as info:
        ast_parse("import mod")
    assert isinstance(info.value.args[0], PermissionError)
    monkeypatch.setattr(io, "open_code", real_open_code)
    assert rejection("import mod") is None


@pytest.mark.parametrize("files", [
    ["comp.cpython-311-x86_64-linux-gnu.so"],
    ["comp.so"],
    ["comp.abi3.so"],
    ["comp.pyc"],
    ["comp.py", "comp.so"],  # the import system loads the extension first
    ["comp/__init__.pyc"],
])
def test_compiled_local_module_is_rejected(workdir, files):
    import importlib.machinery
    for name in files:
        suffix = name[name.index("."):]
        if suffix.endswith(".so") and suffix not in importlib.machinery.EXTENSION_SUFFIXES:
            pytest.skip("not an extension suffix here: %s" % suffix)
        workdir(name, b"" if not name.endswith(".py") else "x = 1\n")
    message = rejection("import comp")
    assert message.startswith("Cannot import comp: compiled module comp")
    assert message.endswith("has no source to check")


def test_a_pycache_beside_the_source_is_not_a_compiled_module(workdir):
    workdir("mod.py", "x = 1\n")
    workdir("__pycache__/mod.cpython-311.pyc", b"")
    assert rejection("import mod") is None


def test_import_path_of_local_modules(workdir):
    t = Transformer()
    workdir("m.py", "")
    workdir("p/__init__.py", "")
    workdir("p/q.py", "")
    assert t._Transformer__get_import_path("m") == "m.py"
    assert t._Transformer__get_import_path("p") == "p/__init__.py"
    assert t._Transformer__get_import_path("p.q") == "p/q.py"
    assert t._Transformer__get_import_path("numpy") is None
    assert t._Transformer__dis_allowed_path("m") is False


# ---------------------------------------------------------------------------------------
# Hand-made trees with cycles, and long walks that Ctrl-C stops


def own_child():
    module = ast.Module(body=[], type_ignores=[])
    module.body.append(module)
    return module


def child_of_its_child():
    expr = ast.Expr()
    module = ast.Module(body=[ast.Pass(), expr], type_ignores=[])
    expr.value = module
    return module


def attribute_of_itself():
    attribute = ast.Attribute(attr="x", ctx=ast.Load())
    attribute.value = attribute
    return ast.Expr(value=attribute)


def self_containing_list():
    items = []
    items.append(items)
    return items


def attribute_over_a_cycle():
    call = ast.Call(func=ast.Name(id="f", ctx=ast.Load()), keywords=[])
    call.args = [ast.BinOp(left=call, op=ast.Add(), right=ast.Constant(1))]
    return ast.Expr(value=ast.Attribute(value=call, attr="y", ctx=ast.Load()))


@pytest.fixture
def deadline():
    """Fails a test that the walk would keep for more than a few seconds."""
    import signal

    class Deadline(BaseException):
        pass

    def expire(signum, frame):
        raise Deadline()

    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, 10)
    yield
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("make, call, message", [
    (own_child, "visit", "Cannot check Module: node cycle Module.body[0] -> Module"),
    (child_of_its_child, "visit", "Cannot check Module: node cycle Module.body[1] -> Expr.value -> Module"),
    (attribute_of_itself, "visit", "Cannot check Attribute: node cycle Attribute.value -> Attribute"),
    (self_containing_list, "visit_Attribute", "Cannot check list: node cycle list[0] -> list"),
    (lambda: ast.Attribute(value=self_containing_list(), attr="y", ctx=ast.Load()), "visit_Attribute",
     "Cannot check list: node cycle list[0] -> list"),
    (attribute_over_a_cycle, "visit",
     "Cannot check Call: node cycle Call.args -> list[0] -> BinOp.left -> Call"),
])
def test_cycle_is_named(deadline, make, call, message):
    with pytest.raises(InputRejected) as info:
        getattr(Transformer(), call)(make())
    assert str(info.value) == message


def test_cycle_in_a_subclass_walk_is_named(deadline):
    class Sub(Transformer):
        def visit_Call(self, node):
            return self.generic_visit(node)

    with pytest.raises(InputRejected) as info:
        Sub().visit(child_of_its_child())
    assert str(info.value) == "Cannot check Module: node cycle Module -> Expr -> Module"


def test_cycle_deeper_than_a_short_path(deadline):
    top = ast.Expr()
    top.value = node = ast.UnaryOp(op=ast.Not())
    for _ in range(99):
        node.operand = node = ast.UnaryOp(op=ast.Not())
    node.operand = top
    with pytest.raises(InputRejected) as info:
        Transformer().visit(ast.Module(body=[top], type_ignores=[]))
    assert str(info.value).startswith("Cannot check Expr: node cycle Expr.value -> UnaryOp.operand -> ")
    assert str(info.value).count("->") == 101


def shared(depth, leaf):
    """A tree whose every level holds the level below twice: 2**depth leaves, depth+1 nodes."""
    node = leaf
    for _ in range(depth):
        node = ast.BinOp(left=node, op=ast.Add(), right=node)
    return node


chain = ast.parse("1" + "+1" * 200, mode="eval").body


@pytest.mark.parametrize("tree", [
    ast.Module(body=[ast.Expr(shared(10, ast.Name(id="x", ctx=ast.Load())))], type_ignores=[]),
    ast.Module(body=[ast.Expr(ast.Attribute(value=shared(10, ast.Constant(1)), attr="y", ctx=ast.Load()))],
               type_ignores=[]),
    ast.parse("a = b\nc = d.e\n"),  # the parser shares one Load and one Store node
    # deep paths, one after another, and a deep subtree standing twice below a deep path
    ast.parse("x = " + "1+" * 300 + "1\ny = a" + ".b" * 300 + "\nz = " + "2+" * 300 + "2\n"),
    ast.Module(body=[ast.Expr(ast.BinOp(left=chain, op=ast.Add(), right=chain))], type_ignores=[]),
    ast.Module(body=[ast.Expr(ast.Attribute(value=ast.BinOp(left=chain, op=ast.Add(), right=chain), attr="y",
                                            ctx=ast.Load()))], type_ignores=[]),
])
def test_shared_subtree_is_no_cycle(deadline, tree):
    assert Transformer().visit(tree) is tree


@pytest.mark.parametrize("tree, message", [
    (ast.Module(body=[ast.Expr(shared(10, ast.Name(id="open", ctx=ast.Load())))], type_ignores=[]), "Cannot open"),
    (ast.Module(body=[ast.Expr(ast.Attribute(value=shared(10, ast.Constant("os")), attr="y", ctx=ast.Load()))],
                type_ignores=[]), "Cannot get attr os"),
])
def test_shared_subtree_is_checked(deadline, tree, message):
    with pytest.raises(InputRejected, match="^%s$" % message):
        Transformer().visit(tree)


# A walk of 2**60 nodes (a tree that shares each level) or of an endless list of names would
# outlast any test: a pending SIGINT from a timer has to stop it, as Ctrl-C would.
@pytest.mark.parametrize("call", ["visit(tree)", "visit_Attribute(attribute)", "reduce_dis(itertools.repeat('os'))"])
def test_pending_interrupt_stops_a_long_walk(call):
    code = textwrap.dedent("""
        import ast, itertools, signal
        from voxtrel.utils.transformer import Transformer
        node = ast.Name(id="x", ctx=ast.Load())
        for _ in range(60):
            node = ast.BinOp(left=node, op=ast.Add(), right=node)
        tree = ast.Module(body=[ast.Expr(node)], type_ignores=[])
        attribute = ast.Attribute(value=node, attr="y", ctx=ast.Load())
        # a child of a background job starts with SIGINT ignored: take Ctrl-C as an interactive run does
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.signal(signal.SIGALRM, lambda signum, frame: signal.raise_signal(signal.SIGINT))
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            Transformer().%s
        except KeyboardInterrupt:
            print("interrupted")
    """ % call)
    environ = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", code], env=environ, capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == "interrupted", out.stderr


# ---------------------------------------------------------------------------------------
# Deep and long input never brings the process down


@pytest.mark.parametrize("source", [
    pytest.param("1+" * 100000 + "1", id="long-sum"),
    pytest.param("(" * 100000 + "1" + ")" * 100000, id="parentheses"),
    pytest.param("[" * 100000 + "]" * 100000, id="lists"),
    pytest.param("x" + ".y" * 100000, id="attributes"),
    pytest.param("not " * 100000 + "x", id="not"),
    pytest.param("-" * 100000 + "1", id="minus"),
    pytest.param("lambda: " * 100000 + "1", id="lambdas"),
])
def test_very_deep_source_is_rejected(source):
    with pytest.raises((InputRejected, SyntaxError)):
        ast_parse(source)


def test_too_complex_text_names_the_reason():
    with pytest.raises(InputRejected) as info:
        ast_parse("1+" * 100000 + "1")
    assert str(info.value) == "Cannot parse the strategy: source too complex"
    assert isinstance(info.value.__cause__, (RecursionError, MemoryError))


@pytest.mark.parametrize("source, message", [
    pytest.param("x = " + "1+" * 800 + "1", None, id="sum-800"),
    pytest.param("x = a" + ".b" * 800, None, id="attributes-800"),
    pytest.param("x = a" + "[0]" * 800, None, id="subscripts-800"),
    pytest.param("x = " + "f(" * 150 + ")" * 150, None, id="calls-150"),
    pytest.param("x = [" + "1, " * 100000 + "]", None, id="list-of-100000"),
    pytest.param("f(" + "a, " * 50000 + "open)", "Cannot open", id="call-with-50000-arguments"),
    pytest.param("x = (" + "a" + ".b" * 800 + ").os", "Cannot get attr os", id="attribute-800-os"),
    pytest.param("x = " + "1+" * 800 + "open", "Cannot open", id="sum-800-open"),
    pytest.param("x = 1\n" * 50000 + "import os\n", "Cannot import os", id="lines-50000"),
])
def test_deep_and_long_trees_that_parse_are_walked(source, message):
    assert rejection(source) == message


def test_deep_local_module_is_rejected(workdir):
    workdir("deep.py", "x = " + "1+" * 100000 + "1\n")
    assert rejection("import deep") == "Cannot parse deep.py: source too complex"


# ---------------------------------------------------------------------------------------
# Bad input


@pytest.mark.parametrize("code, error", [
    (None, TypeError),
    (5, TypeError),
    ("x = (", SyntaxError),
    ("x = 1\0", (ValueError, SyntaxError)),
])
def test_ast_parse_lets_parser_errors_through(code, error):
    with pytest.raises(error) as info:
        ast_parse(code)
    assert not isinstance(info.value, InputRejected)


def test_ast_parse_takes_bytes():
    assert rejection(b"import os") == "Cannot import os"
    assert rejection(b"x = 1") is None


@pytest.mark.parametrize("call, error", [
    (lambda t: t.reduce_dis(5), TypeError),
    (lambda t: t._reset_dis((1, 2), ()), TypeError),
    (lambda t: t._reset_dis(("os",), (), 1), TypeError),
    (lambda t: t._reset_dis(dis_imports=()), TypeError),
])
def test_bad_arguments(call, error):
    with pytest.raises(error):
        call(Transformer())


def test_reset_dis_keyword_and_defaults():
    import inspect
    t = Transformer()
    t._reset_dis(dis_global=("x",))
    assert t.DIS_ALLOWED_IMPORT is tm.DIS_ALLOWED_IMPORT and t.DIS_ALLOWED_GLOBAL == ("x",)
    params = inspect.signature(Transformer._reset_dis).parameters
    assert params["dis_import"].default is tm.DIS_ALLOWED_IMPORT
    assert params["dis_global"].default is tm.DIS_ALLOWED_GLOBAL


# ---------------------------------------------------------------------------------------
# References


def test_entry_points_do_not_leak(leakcheck, workdir):
    workdir("good.py", "x = 1\n")
    workdir("bad.py", "import os\n")
    workdir("a.py", "import b\n")
    workdir("b.py", "import a\n")
    workdir("c.so", b"")
    deep = "1+" * 5000 + "1"
    tree = ast.parse("def f(x):\n    return x.y.z(1, 'a')\n")

    class Sub(Transformer):
        def visit_Call(self, node):
            return self.generic_visit(node)

    sub = Sub()
    for source in ["x = a.b.c", "import os", "x.eval", "exec.x", "import good", "import bad", "import a",
                   "import c", "from . import x", "x = (", None]:
        leakcheck(ast_parse, source)
    leakcheck(ast_parse, deep, warmup=20, repeat=200)  # the parser takes its time to give up
    leakcheck(ast_parse, "import os", "os,sys")
    leakcheck(Transformer)
    leakcheck(lambda: Transformer().reduce_dis(["os", "exec"]))
    leakcheck(tm.transformer.visit, tree)
    leakcheck(sub.visit, tree)
    leakcheck(sub.visit, ast.parse("f(open)"))
    leakcheck(tm.transformer.visit, 5)
