// Loaders of a strategy: a source file, a source text, or a mapping of ready functions.
#include "vx/raised_exception.hpp"
#include "vx/vx.hpp"

namespace {

using vx::Ref;

// Checks in safe mode, then compiles into the scope. In safe mode the checked tree is what
// gets compiled; the text goes with it so that a failure report can show the strategy's lines.
PyObject* load_code(const vx::Args& a, PyObject* text, PyObject* strategy, PyObject* scope, PyObject* safe_mode) {
  Ref code = Ref::borrow(text);
  if (vx::truth(safe_mode)) {
    code = vx::call(vx::global(a, VX_STR("ast_parse")), text, safe_mode);
    Ref ast = vx::import("ast");
    Ref node = vx::getattr(ast.get(), VX_STR("AST"));
    if (vx::check_status(PyObject_IsInstance(code.get(), node.get())))
      vx::setattr(code.get(), VX_STR("_voxtrel_source"), text);
  }
  return vx::call(vx::global(a, VX_STR("compile_strategy")), code.get(), strategy, scope).release();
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
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i) {
    Ref globals = vx::getattr(PyList_GET_ITEM(listed.get(), i), VX_STR("__globals__"));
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
}
