// Compilation of a strategy's code into its scope; a failure of that code becomes one user
// error report, printed as a trace of the strategy's own frames.
#include "vx/raised_exception.hpp"
#include "vx/vx.hpp"

#include <frameobject.h>

#include <utility>
#include <vector>

namespace {

using vx::Ref;

// ---------------------------------------------------------------------------------------
// Lines of the compiled source

// The text the code was compiled from: a source text, or the one a loader keeps beside the
// syntax tree it checked. Report lines come from it, never from a file looked up by name
// (a file of that name in the working directory or on the import path is another file).
Ref source_text(PyObject* source_code) {
  if (PyUnicode_Check(source_code)) return Ref::borrow(source_code);
  if (PyBytes_Check(source_code) || PyByteArray_Check(source_code)) {
    Ref util = vx::import("importlib.util");
    Ref data = vx::check(PyBytes_FromObject(source_code));
    return vx::call_method(util.get(), VX_STR("decode_source"), data.get());
  }
  Ref kept = vx::getattr_opt(source_code, VX_STR("_voxtrel_source"));
  if (kept && (PyUnicode_Check(kept.get()) || PyBytes_Check(kept.get()))) return source_text(kept.get());
  return Ref();
}

// Lines as the compiler numbers them: ended by "\n", "\r\n" or "\r" only.
class SourceLines {
 public:
  explicit SourceLines(Ref text) : text_(std::move(text)) {
    if (!text_) return;
    PyObject* t = text_.get();
    Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Py_UCS4 ch = PyUnicode_READ(kind, data, i);
      if (ch == '\n' || ch == '\r') {
        spans_.emplace_back(start, i);
        if (ch == '\r' && i + 1 < n && PyUnicode_READ(kind, data, i + 1) == '\n') ++i;
        start = i + 1;
      }
    }
    if (start < n) spans_.emplace_back(start, n);
  }

  // The stripped text of a line (1-based), "" when there is no such line.
  Ref line(PyObject* lineno) const {
    const Span* span = find(lineno);
    if (!span) return vx::text("");
    Ref raw = vx::check(PyUnicode_Substring(text_.get(), span->first, span->second));
    return vx::call_method(raw.get(), VX_STR("strip"));
  }

  // A line as a syntax error carries it: ended by "\n" where the source ends it; None when
  // there is no such line.
  Ref error_line(PyObject* lineno) const {
    const Span* span = find(lineno);
    if (!span) return vx::none();
    Ref raw = vx::check(PyUnicode_Substring(text_.get(), span->first, span->second));
    if (span->second == PyUnicode_GET_LENGTH(text_.get())) return raw;
    return vx::check(PyUnicode_Concat(raw.get(), VX_STR("\n")));
  }

 private:
  using Span = std::pair<Py_ssize_t, Py_ssize_t>;

  const Span* find(PyObject* lineno) const {
    if (!text_ || !PyLong_Check(lineno)) return nullptr;
    long long no = PyLong_AsLongLong(lineno);
    if (no == -1 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw vx::Error{};
      PyErr_Clear();
      return nullptr;
    }
    if (no < 1 || no > (long long)spans_.size()) return nullptr;
    return &spans_[(size_t)(no - 1)];
  }

  Ref text_;
  std::vector<Span> spans_;
};

// The syntax error that compiling `source_code` gives under the file name "", which names no
// file that could be read; empty when it gives none. Its warnings were given by the first
// compile already.
Ref error_without_file(PyObject* source_code) {
  Ref builtins = vx::import("builtins");
  Ref compile = vx::getattr(builtins.get(), VX_STR("compile"));
  Ref warnings = vx::import("warnings");
  Ref simplefilter = vx::getattr(warnings.get(), VX_STR("simplefilter"));
  Ref mode = vx::text("exec"), ignore = vx::text("ignore");
  Ref kwnames = vx::tuple_of({VX_STR("dont_inherit")});
  PyObject* argv[] = {nullptr, source_code, VX_STR(""), mode.get(), Py_True};
  Ref guard = vx::call_method(warnings.get(), VX_STR("catch_warnings"));
  vx::call_method(guard.get(), VX_STR("__enter__"));
  // Nothing between __enter__ and __exit__ throws.
  PyObject* code = nullptr;
  if (PyObject* filtered = PyObject_CallOneArg(simplefilter.get(), ignore.get())) {
    Py_DECREF(filtered);
    code = PyObject_Vectorcall(compile.get(), argv + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get());
  }
  Ref failure;
  if (!code) failure = vx::take_raised();
  Py_XDECREF(code);
  PyObject* exited = PyObject_CallMethodObjArgs(guard.get(), VX_STR("__exit__"), Py_None, Py_None, Py_None, nullptr);
  if (!exited) throw vx::Error{};
  Py_DECREF(exited);
  if (!failure) return Ref();
  if (!PyErr_GivenExceptionMatches(failure.get(), PyExc_Exception)) {
    vx::restore_raised(std::move(failure));
    throw vx::Error{};
  }
  if (!vx::check_status(PyObject_IsInstance(failure.get(), PyExc_SyntaxError))) return Ref();
  return failure;
}

// The arguments of a syntax error follow its fields, as when it was made with them.
void sync_args(PyObject* exc) {
  Ref args = vx::getattr(exc, VX_STR("args"));
  if (!PyTuple_Check(args.get()) || PyTuple_GET_SIZE(args.get()) != 2) return;
  PyObject* details = PyTuple_GET_ITEM(args.get(), 1);
  if (!PyTuple_Check(details)) return;
  Py_ssize_t n = PyTuple_GET_SIZE(details);
  if (n != 4 && n != 6) return;
  static const char* const fields[] = {"filename", "lineno", "offset", "text", "end_lineno", "end_offset"};
  Ref fresh = vx::check(PyTuple_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(fresh.get(), i, vx::getattr(exc, fields[i]).release());
  Ref new_args = vx::tuple_of({PyTuple_GET_ITEM(args.get(), 0), fresh.get()});
  vx::setattr(exc, VX_STR("args"), new_args.get());
}

// In exec mode the parser and the compiler take the line of a syntax error from the file of
// the strategy's name on disk when there is one, which may be another file (and the parser
// places the column in that line). The line shown is the strategy's own: the parser's, as it
// gives it when no file can be read, or else the line of the strategy's source (None when
// that source is unknown).
void own_error_line(PyObject* exc, PyObject* strategy, PyObject* source_code) {
  Ref filename = vx::getattr(exc, VX_STR("filename"));
  if (!vx::compare(filename.get(), strategy, Py_EQ)) return;
  Ref lineno = vx::getattr(exc, VX_STR("lineno"));
  bool taken = false;
  if (PyUnicode_Check(source_code) || PyBytes_Check(source_code) || PyByteArray_Check(source_code)) {
    Ref other = error_without_file(source_code);
    if (other) {
      Ref other_lineno = vx::getattr(other.get(), VX_STR("lineno"));
      Ref other_text = vx::getattr(other.get(), VX_STR("text"));
      if (other_text.get() != Py_None && vx::compare(lineno.get(), other_lineno.get(), Py_EQ)) {
        vx::setattr(exc, VX_STR("text"), other_text.get());
        for (PyObject* field : {VX_STR("offset"), VX_STR("end_offset")}) {
          Ref v = vx::getattr(other.get(), field);
          vx::setattr(exc, field, v.get());
        }
        taken = true;
      }
    }
  }
  if (!taken) {
    SourceLines lines(source_text(source_code));
    Ref line = lines.error_line(lineno.get());
    vx::setattr(exc, VX_STR("text"), line.get());
  }
  sync_args(exc);
}

// ---------------------------------------------------------------------------------------
// The report

// compile() and exec() failing before any code ran leave no frame at all; the report shows
// one, as the innermost entry, for the call that failed.
void add_own_frame(PyObject* module_dict) {
  // The frame is built with the failure taken aside, then put back under it.
  Ref failure = vx::take_raised();
  Ref tb = Ref::steal(PyException_GetTraceback(failure.get()));
  PyFrameObject* frame = nullptr;
  if (!tb || tb.get() == Py_None) {
    Ref file = Ref::borrow(PyDict_GetItemString(module_dict, "__file__"));
    const char* filename = (file && PyUnicode_Check(file.get())) ? PyUnicode_AsUTF8(file.get()) : nullptr;
    if (!filename) filename = "voxtrel/utils/script_compiler";
    PyCodeObject* code = PyCode_NewEmpty(filename, "compile_strategy", 1);
    frame = code ? PyFrame_New(PyThreadState_Get(), code, module_dict, nullptr) : nullptr;
    Py_XDECREF(code);
    PyErr_Clear();  // the failure itself is what must be reported
  }
  vx::restore_raised(std::move(failure));
  if (frame) {
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
  }
}

void add_entry(PyObject* report, PyObject* filename, PyObject* lineno, PyObject* func, PyObject* code) {
  PyObject* argv[] = {report, filename, lineno, func, code};
  vx::check(PyObject_VectorcallMethod(VX_STR("add_stack_info"), argv, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The message is the failure's text; when even that fails, it is empty and that second
// failure is printed.
Ref message_of(const vx::Args& a, PyObject* exc) {
  PyObject* text = PyObject_Str(exc);
  if (text) return Ref::steal(text);
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw vx::Error{};
  Ref second = vx::take_raised();
  {
    vx::HandledException handling(second.get());
    Ref print = vx::getattr(vx::global(a, VX_STR("six")), VX_STR("print_"));
    vx::call(print.get(), second.get());
  }
  return vx::text("");
}

// Raises CustomException for `exc`, a failure of the strategy's code, while `exc` is the
// exception being handled (so it becomes the context).
[[noreturn]] void report_failure(const vx::Args& a, PyObject* exc, PyObject* strategy, PyObject* source_code,
                                 bool compiling) {
  vx::HandledException handling(exc);
  Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
  Ref tb = Ref::steal(PyException_GetTraceback(exc));
  if (!tb) tb = vx::none();

  vx::call_kw(vx::global(a, VX_STR("patch_user_exc")), {exc}, {{"force", Py_True}});
  Ref msg = message_of(a, exc);

  Ref report = vx::call(vx::global(a, VX_STR("CustomError")));
  vx::call_method(report.get(), VX_STR("set_msg"), msg.get());
  vx::call_method(report.get(), VX_STR("set_exc"), type.get(), exc, tb.get());

  if (vx::check_status(PyObject_IsInstance(exc, PyExc_SyntaxError))) {
    if (compiling) own_error_line(exc, strategy, source_code);
    Ref filename = vx::getattr(exc, VX_STR("filename"));
    Ref lineno = vx::getattr(exc, VX_STR("lineno"));
    Ref text = vx::getattr(exc, VX_STR("text"));
    Ref empty = vx::text("");
    add_entry(report.get(), filename.get(), lineno.get(), empty.get(), text.get());
  } else {
    SourceLines lines(source_text(source_code));
    for (Ref cur = tb; cur.get() != Py_None;) {
      Ref frame = vx::getattr(cur.get(), VX_STR("tb_frame"));
      Ref code = vx::getattr(frame.get(), VX_STR("f_code"));
      Ref filename = vx::getattr(code.get(), VX_STR("co_filename"));
      if (vx::compare(filename.get(), strategy, Py_EQ)) {
        Ref lineno = vx::getattr(cur.get(), VX_STR("tb_lineno"));
        Ref name = vx::getattr(code.get(), VX_STR("co_name"));
        Ref line = lines.line(lineno.get());
        add_entry(report.get(), filename.get(), lineno.get(), name.get(), line.get());
      }
      cur = vx::getattr(cur.get(), VX_STR("tb_next"));
    }
    Ref count = vx::getattr(report.get(), VX_STR("stacks_length"));
    if (!vx::truth(count.get()) && tb.get() != Py_None) {
      // No frame of the strategy: the innermost frame, whatever its file.
      Ref traceback = vx::global(a, VX_STR("traceback"));
      Ref entries = vx::call_method(traceback.get(), VX_STR("extract_tb"), tb.get());
      Py_ssize_t n = vx::check_status((int)PyObject_Length(entries.get()));
      if (n > 0) {
        Ref last = vx::check(PySequence_GetItem(entries.get(), n - 1));
        Ref filename = vx::getattr(last.get(), VX_STR("filename"));
        Ref lineno = vx::getattr(last.get(), VX_STR("lineno"));
        Ref name = vx::getattr(last.get(), VX_STR("name"));
        Ref line = vx::getattr(last.get(), VX_STR("line"));
        add_entry(report.get(), filename.get(), lineno.get(), name.get(), line.get());
      }
    }
  }

  Ref raised = vx::call(vx::global(a, VX_STR("CustomException")), report.get());
  vx::raise_object(raised.get());
}

PyObject* compile_strategy_body(const vx::Args& a) {
  PyObject* source_code = a[0];
  PyObject* strategy = a[1];
  PyObject* scope = a[2];
  Ref builtins = vx::import("builtins");
  Ref compile = vx::getattr(builtins.get(), VX_STR("compile"));
  Ref exec = vx::getattr(builtins.get(), VX_STR("exec"));
  // dont_inherit: the strategy gets no future statements of whatever Python code called us.
  PyObject* code = nullptr;
  {
    Ref mode = vx::text("exec");
    PyObject* argv[] = {nullptr, source_code, strategy, mode.get(), Py_True};
    Ref kwnames = vx::tuple_of({VX_STR("dont_inherit")});
    code = PyObject_Vectorcall(compile.get(), argv + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get());
  }
  bool compiling = !code;
  if (code) {
    Ref owned = Ref::steal(code);
    PyObject* done = PyObject_CallFunctionObjArgs(exec.get(), code, scope, nullptr);
    if (done) {
      Py_DECREF(done);
      return Py_NewRef(scope);
    }
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  add_own_frame(a.closure);
  Ref exc = vx::take_raised();
  report_failure(a, exc.get(), strategy, source_code, compiling);
}

}  // namespace

VX_MODULE(script_compiler, "voxtrel.utils.script_compiler", "Compilation of strategy code into its scope.") {
  m.import("sys");
  m.import("traceback");
  m.import("six");
  m.import_from("voxtrel.utils.exception", "patch_user_exc");
  m.import_from("voxtrel.utils.exception", "CustomError");
  m.import_from("voxtrel.utils.exception", "CustomException");
  m.def("compile_strategy", "source_code, strategy, scope", compile_strategy_body,
        "Compiles `source_code` under the file name `strategy` and executes it into `scope`.");
}
