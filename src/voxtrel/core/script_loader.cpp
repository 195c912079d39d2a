// Loaders of a strategy: a source file, a source text, or a mapping of ready functions.
#include "vx/raised_exception.hpp"
#include "vx/vx.hpp"

namespace {

using vx::Ref;

// ---------------------------------------------------------------------------------------
// Checked local modules
//
// The safe-mode check reads a local module's source file, while the import system runs the
// cached bytecode beside it whenever it takes that as current (a hash-based file that it never
// checks against the source, or one whose stamp matches): a forged cache file would run in
// place of what was checked. From a safe-mode load on, each local module that the check passed
// is therefore executed from the syntax tree that was checked, when the import system finds
// it at the file that was checked; every other import goes on as usual. The strategy's
// functions import later too, so this lasts until the next load, which starts another run.

Ref real_path(PyObject* path) {
  Ref os = vx::import("os");
  Ref os_path = vx::getattr(os, VX_STR("path"));
  return vx::call_method(os_path, VX_STR("realpath"), path);
}

// (real path, tree) of a module that the check passed.
void checked_entry(PyObject* entry, PyObject** real, PyObject** tree) {
  if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 2)
    vx::raise(PyExc_TypeError, "a checked module is a (path, tree) pair, not %.200s", Py_TYPE(entry)->tp_name);
  *real = PyTuple_GET_ITEM(entry, 0);
  *tree = PyTuple_GET_ITEM(entry, 1);
}

Ref checked_modules_of(PyObject* finder) {
  Ref modules = vx::getattr(finder, VX_STR("_modules"));
  if (!PyDict_Check(modules.get()))
    vx::raise(PyExc_TypeError, "checked modules must be a dict, not %.200s", Py_TYPE(modules.get())->tp_name);
  return modules;
}

PyObject* checked_init(const vx::Args& a) {
  vx::setattr(a[0], VX_STR("_modules"), a[1]);
  return vx::none().release();
}

// The import system's own spec of a checked module, to be loaded here, when it finds the very
// file that was checked; None otherwise (the module is not ours to load).
PyObject* checked_find_spec(const vx::Args& a) {
  Ref modules = checked_modules_of(a[0]);
  Ref entry = vx::dict_get(modules.get(), a[1]);
  if (!entry) return vx::none().release();
  PyObject *real, *tree;
  checked_entry(entry.get(), &real, &tree);
  Ref machinery = vx::import("importlib.machinery");
  Ref path_finder = vx::getattr(machinery, VX_STR("PathFinder"));
  Ref spec = vx::call_method(path_finder, VX_STR("find_spec"), a[1], a[2], a[3]);
  if (spec.get() == Py_None) return spec.release();
  Ref origin = vx::getattr(spec, VX_STR("origin"));
  if (!PyUnicode_Check(origin.get()) || !vx::compare(real_path(origin.get()).get(), real, Py_EQ))
    return vx::none().release();
  vx::setattr(spec.get(), VX_STR("loader"), a[0]);
  return spec.release();
}

PyObject* checked_create_module(const vx::Args&) { return vx::none().release(); }

// Runs the checked tree in the module's namespace, as the import system runs source (compiled
// under the file's path, without the caller's future statements).
PyObject* checked_exec_module(const vx::Args& a) {
  PyObject* module = a[1];
  Ref spec = vx::getattr(module, VX_STR("__spec__"));
  Ref name = vx::getattr(spec, VX_STR("name"));
  Ref origin = vx::getattr(spec, VX_STR("origin"));
  Ref modules = checked_modules_of(a[0]);
  Ref entry = vx::dict_get(modules.get(), name.get());
  if (!entry) vx::raise(PyExc_ImportError, "module %R did not pass the safe-mode check", name.get());
  PyObject *real, *tree;
  checked_entry(entry.get(), &real, &tree);
  Ref builtins = vx::import("builtins");
  Ref mode = vx::text("exec");
  PyObject* argv[] = {nullptr, tree, origin.get(), mode.get(), Py_True};
  Ref kwnames = vx::tuple_of({VX_STR("dont_inherit")});
  Ref compile = vx::getattr(builtins, VX_STR("compile"));
  Ref code = vx::check(PyObject_Vectorcall(compile.get(), argv + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
  Ref ns = vx::getattr(module, VX_STR("__dict__"));
  vx::call(vx::getattr(builtins, VX_STR("exec")), code, ns);
  return vx::none().release();
}

Ref meta_path() { return vx::check_borrowed(PySys_GetObject("meta_path")); }

// Takes the checked modules of the previous load off the import path.
void end_checked_modules(const vx::Args& a) {
  Ref finder_class = vx::global(a, VX_STR("_CheckedModules"));
  Ref path = meta_path();
  Py_ssize_t n = PySequence_Size(path.get());
  if (n < 0) throw vx::Error{};
  for (Py_ssize_t i = n - 1; i >= 0; --i) {
    Ref item = vx::check(PySequence_GetItem(path.get(), i));
    if (reinterpret_cast<PyObject*>(Py_TYPE(item.get())) == finder_class.get())
      vx::check_status(PySequence_DelItem(path.get(), i));
  }
}

// A checked module that was imported before from the same file (by an unchecked run, from a
// text checked before) is imported afresh: what runs is what was checked now.
void forget_earlier_imports(PyObject* modules) {
  Ref loaded = vx::check_borrowed(PyImport_GetModuleDict());
  Ref items = vx::check(PyDict_Items(modules));
  vx::Iter it(items.get());
  while (Ref item = it.next()) {
    PyObject* name = PyTuple_GET_ITEM(item.get(), 0);  // held by the item
    PyObject *real, *tree;
    checked_entry(PyTuple_GET_ITEM(item.get(), 1), &real, &tree);
    Ref module = vx::dict_get(loaded.get(), name);
    if (!module) continue;
    Ref origin;
    Ref spec = vx::getattr_opt(module.get(), VX_STR("__spec__"));
    if (spec && spec.get() != Py_None) origin = vx::getattr_opt(spec.get(), VX_STR("origin"));
    if (!origin || !PyUnicode_Check(origin.get())) origin = vx::getattr_opt(module.get(), VX_STR("__file__"));
    if (!origin || !PyUnicode_Check(origin.get())) continue;
    if (!vx::compare(real_path(origin.get()).get(), real, Py_EQ)) continue;
    if (PyDict_DelItem(loaded.get(), name) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw vx::Error{};
      PyErr_Clear();  // gone meanwhile
    }
  }
}

void start_checked_modules(const vx::Args& a, PyObject* modules) {
  forget_earlier_imports(modules);
  Ref finder = vx::call(vx::global(a, VX_STR("_CheckedModules")), modules);
  Ref first = vx::integer(0);
  vx::call_method(meta_path(), VX_STR("insert"), first, finder);
}

// ---------------------------------------------------------------------------------------
// Loaders

// Checks in safe mode, then compiles into the scope. In safe mode the checked tree is what
// gets compiled; the text goes with it so that a failure report can show the strategy's lines.
PyObject* load_code(const vx::Args& a, PyObject* text, PyObject* strategy, PyObject* scope, PyObject* safe_mode) {
  end_checked_modules(a);  // the previous strategy's run is over
  Ref code = Ref::borrow(text);
  bool checked_modules = false;
  if (vx::truth(safe_mode)) {
    code = vx::call(vx::global(a, VX_STR("ast_parse")), text, safe_mode);
    Ref ast = vx::import("ast");
    Ref node = vx::getattr(ast.get(), VX_STR("AST"));
    if (vx::check_status(PyObject_IsInstance(code.get(), node.get())))
      vx::setattr(code.get(), VX_STR("_voxtrel_source"), text);
    Ref modules = vx::getattr_opt(code.get(), VX_STR("_voxtrel_modules"));
    if (modules && PyDict_Check(modules.get()) && PyDict_GET_SIZE(modules.get()) > 0) {
      start_checked_modules(a, modules.get());
      checked_modules = true;
    }
  }
  try {
    return vx::call(vx::global(a, VX_STR("compile_strategy")), code.get(), strategy, scope).release();
  } catch (const vx::Error&) {
    // A strategy that failed to load has no run.
    if (checked_modules) {
      Ref failure = vx::take_raised();
      try {
        end_checked_modules(a);
      } catch (const vx::Error&) {
        PyErr_Clear();  // the failure of the strategy is the one to report
      }
      vx::restore_raised(std::move(failure));
    }
    throw;
  }
}

Ref read_strategy_file(const vx::Args& a, PyObject* path) {
  // A path is a text (or path object); an integer would be taken for an open descriptor.
  vx::check(PyOS_FSPath(path));
  Ref codecs = vx::global(a, VX_STR("codecs"));
  Ref mode = vx::text("r"), encoding = vx::text("utf-8"), errors = vx::text("strict");
  Ref f = vx::call_method(codecs.get(), VX_STR("open"), path, mode.get(), encoding.get(), errors.get());
  Ref content = Ref::steal(PyObject_CallMethodNoArgs(f.get(), VX_STR("read")));
  Ref read_error = content ? Ref() : vx::take_raised();
  Ref closed = Ref::steal(PyObject_CallMethodNoArgs(f.get(), VX_STR("close")));
  if (read_error) {
    if (!closed) PyErr_Clear();  // the read error is the one to report
    vx::restore_raised(std::move(read_error));
    throw vx::Error{};
  }
  if (!closed) throw vx::Error{};
  // A UTF-8 file may begin with a byte-order mark, which the compiler does not take in a text.
  if (PyUnicode_Check(content.get()) && PyUnicode_GET_LENGTH(content.get()) > 0 &&
      PyUnicode_READ_CHAR(content.get(), 0) == 0xFEFF)
    content = vx::check(PyUnicode_Substring(content.get(), 1, PyUnicode_GET_LENGTH(content.get())));
  return content;
}

PyObject* file_init(const vx::Args& a) {
  vx::setattr(a[0], VX_STR("_strategy_file_path"), a[1]);
  return vx::none().release();
}

PyObject* file_load(const vx::Args& a) {
  Ref path = vx::getattr(a[0], VX_STR("_strategy_file_path"));
  Ref text = read_strategy_file(a, path.get());
  return load_code(a, text.get(), path.get(), a[1], a[2]);
}

PyObject* source_init(const vx::Args& a) {
  vx::setattr(a[0], VX_STR("_code"), a[1]);
  return vx::none().release();
}

PyObject* source_load(const vx::Args& a) {
  Ref code = vx::getattr(a[0], VX_STR("_code"));
  return load_code(a, code.get(), VX_STR("strategy.py"), a[1], a[2]);
}

PyObject* funcs_init(const vx::Args& a) {
  vx::setattr(a[0], VX_STR("_user_funcs"), a[1]);
  return vx::none().release();
}

PyObject* funcs_load(const vx::Args& a) {
  Ref funcs = vx::getattr(a[0], VX_STR("_user_funcs"));
  PyObject* scope = a[1];
  Ref values = vx::call_method(vx::global(a, VX_STR("six")), VX_STR("itervalues"), funcs.get());
  // Taken first: a function whose namespace is the mapping itself must not change it while
  // it is walked.
  Ref listed = vx::check(PySequence_List(values.get()));
  vx::Iter it(listed.get());
  while (Ref fn = it.next()) {
    if (PyErr_CheckSignals() < 0) throw vx::Error{};
    Ref globals = vx::getattr(fn.get(), VX_STR("__globals__"));
    vx::call_method(globals.get(), VX_STR("update"), scope);
  }
  return funcs.release();
}

}  // namespace

VX_MODULE(script_loader, "voxtrel.core.script_loader", "Loaders of user strategy code.") {
  m.import("six");
  m.import("codecs");
  Ref base_ref = m.import_from("voxtrel.interface", "AbstractScriptLoader");
  PyObject* base = base_ref.get();
  m.import_from("voxtrel.utils.script_compiler", "compile_strategy");
  m.import_from("voxtrel.utils.transformer", "ast_parse");

  m.cls("FileScriptLoader", {base})
      .method("__init__", "self, strategy_file_path", file_init)
      .method("load", "self, scope, safe_mode=False", file_load,
              "Runs the strategy file into `scope` and returns it.")
      .build();
  m.cls("SourceCodeScriptLoader", {base})
      .method("__init__", "self, code", source_init)
      .method("load", "self, scope, safe_mode=False", source_load,
              "Runs the strategy text, as \"strategy.py\", into `scope` and returns it.")
      .build();
  m.cls("UserFuncScriptLoader", {base})
      .method("__init__", "self, user_funcs", funcs_init)
      .method("load", "self, scope, safe_mode=False", funcs_load,
              "Puts every name of `scope` into each function's globals; returns the functions.")
      .build();

  m.cls("_CheckedModules")
      .doc("Imports the local modules that the safe-mode check passed from the trees it checked.")
      .method("__init__", "self, modules", checked_init)
      .method("find_spec", "self, fullname, path=None, target=None", checked_find_spec)
      .method("create_module", "self, spec", checked_create_module)
      .method("exec_module", "self, module", checked_exec_module)
      .build();
}
