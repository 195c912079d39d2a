"""No reference or memory is left behind by the safe-mode check's relative imports, binding
tests and cycle checks, nor by the loading of checked local modules from their checked trees:
each entry point runs many times, its error paths included. Each case first checks that it
ends the way it is meant to, so that an error case really runs its error path."""
import ast
import importlib
import importlib.util
import py_compile
import sys

import pytest
from IPython.core.error import InputRejected

from voxtrel.core import script_loader
from voxtrel.core.script_loader import SourceCodeScriptLoader
from voxtrel.utils import transformer
from voxtrel.utils.exception import CustomException

from leak_cases import CASE_FIELDS, case, check

FILES = {
    "mylocal.py": "x = 'checked'\n",
    "failing.py": "x = 1 / 0\n",
    "pkg/__init__.py": "from . import sub\nfrom .sub.leaf import value\n",
    "pkg/sub/__init__.py": "from .. import base\n",
    "pkg/sub/leaf.py": "from ..base import BASE\nvalue = BASE + 1\n",
    "pkg/base.py": "BASE = 41\n",
    "pkg/tricky.py": "globals()['__package__'] = 'json'\nfrom .decoder import JSONDecoder\n",
    "top.py": "from .x import y\n",
}


@pytest.fixture
def local_modules(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    for name, text in FILES.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    forged = tmp_path / "forged.py"
    forged.write_text("x = 'forged'\n", encoding="utf-8")
    py_compile.compile(str(forged), cfile=importlib.util.cache_from_source(str(tmp_path / "mylocal.py")),
                       invalidation_mode=py_compile.PycInvalidationMode.UNCHECKED_HASH, doraise=True)
    forged.unlink()
    importlib.invalidate_caches()
    yield tmp_path
    SourceCodeScriptLoader("").load({})
    for name in list(sys.modules):
        if (getattr(sys.modules[name], "__file__", None) or "").startswith(str(tmp_path)):
            del sys.modules[name]


class Sub(transformer.Transformer):
    def visit_Call(self, node):
        return self.generic_visit(node)


def own_child():
    module = ast.Module(body=[], type_ignores=[])
    module.body.append(module)
    return module


def self_containing_list():
    items = []
    items.append(items)
    return items


def deep_cycle():
    top = ast.Expr()
    top.value = node = ast.UnaryOp(op=ast.Not())
    for _ in range(60):
        node.operand = node = ast.UnaryOp(op=ast.Not())
    node.operand = top
    return ast.Module(body=[top], type_ignores=[])


def shared(depth):
    node = ast.Name(id="x", ctx=ast.Load())
    for _ in range(depth):
        node = ast.BinOp(left=node, op=ast.Add(), right=node)
    return ast.Module(body=[ast.Expr(node), ast.Expr(ast.Attribute(value=node, attr="y", ctx=ast.Load()))],
                      type_ignores=[])


OWN_CHILD, SELF_LIST, DEEP_CYCLE, SHARED = own_child(), self_containing_list(), deep_cycle(), shared(6)

CHECK = [
    case(transformer.ast_parse, "from .utils.process import getoutput", raises=InputRejected, id="relative-strategy"),
    case(transformer.ast_parse, "from . import x", raises=InputRejected, id="relative-without-module"),
    case(transformer.ast_parse, "__package__ = 'IPython'", raises=InputRejected, id="assign-package"),
    case(transformer.ast_parse, "def __spec__():\n    pass", raises=InputRejected, id="define-spec"),
    case(transformer.ast_parse, "import json as __loader__", raises=InputRejected, id="import-as-loader"),
    case(transformer.ast_parse, "x = (__name__ := 1).y", raises=InputRejected, id="walrus-in-attribute"),
    case(transformer.ast_parse, "if __name__ == '__main__':\n    pass", id="read-name"),
    case(transformer.ast_parse, "import pkg", id="local-package-relative"),
    case(transformer.ast_parse, "import top", raises=InputRejected, id="local-top-relative"),
    case(transformer.Transformer().visit, OWN_CHILD, raises=InputRejected, id="cycle-own-child"),
    case(transformer.Transformer().visit, DEEP_CYCLE, raises=InputRejected, id="cycle-deep"),
    case(transformer.Transformer().visit_Attribute, SELF_LIST, raises=InputRejected, id="cycle-list"),
    case(Sub().visit, OWN_CHILD, raises=InputRejected, options={"warmup": 2000}, id="cycle-subclass"),
    case(transformer.Transformer().visit, SHARED, id="shared-subtree"),
    case(lambda: transformer.Transformer().reduce_dis(iter(["os", "exec"])), id="reduce-dis-iterator"),
]


@pytest.mark.parametrize(CASE_FIELDS, CHECK)
def test_check(leakcheck, local_modules, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


USES_MYLOCAL = "import mylocal\nvalue = mylocal.x\n"

LOADS = [
    case(lambda: SourceCodeScriptLoader(USES_MYLOCAL).load({}, True), id="checked-module"),
    case(lambda: SourceCodeScriptLoader("import pkg\nvalue = pkg.value\n").load({}, True), id="checked-package"),
    case(lambda: SourceCodeScriptLoader("import failing\n").load({}, True), raises=CustomException,
         id="checked-module-fails"),
    case(lambda: SourceCodeScriptLoader("import pkg.tricky\n").load({}, True), raises=CustomException,
         id="checked-relative-import"),
    case(lambda: SourceCodeScriptLoader("import mylocal\nimport os\n").load({}, True), raises=InputRejected,
         id="rejected"),
    case(lambda: SourceCodeScriptLoader(USES_MYLOCAL).load({}), id="unchecked"),
    case(lambda: script_loader._CheckedModules({}).find_spec("mylocal"), id="finder-not-checked"),
    case(lambda: script_loader._CheckedModules({"mylocal": ("/nowhere/mylocal.py", ast.parse(""))})
         .find_spec("mylocal"), id="finder-other-file"),
    case(lambda: script_loader._CheckedModules(5).find_spec("mylocal"), raises=TypeError, id="finder-not-a-dict"),
    case(lambda: script_loader._CheckedModules({}).exec_module(sys.modules["voxtrel.core.script_loader"]),
         raises=ImportError, id="exec-not-checked"),
]


@pytest.mark.parametrize(CASE_FIELDS, LOADS)
def test_loads(leakcheck, local_modules, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)
