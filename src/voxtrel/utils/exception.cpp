// Origin marks on exceptions (user or system error) and the user error report.
#include "vx/vx.hpp"

namespace {

using vx::Ref;

// ---------------------------------------------------------------------------------------
// Marks

// getattr(exc_val, EXC_EXT_NAME, EXC_TYPE.NOTSET)
Ref read_mark(const vx::Args& a, PyObject* exc_val) {
  // The attribute's name is looked up in the module on each call, so reading and writing marks
  // agree even if EXC_EXT_NAME is rebound. The look-up on the exception also finds class
  // attributes, which is how a VXUserError counts as a user error without ever being patched.
  Ref name = vx::global(a, VX_STR("EXC_EXT_NAME"));
  Ref mark = vx::getattr_opt(exc_val, name.get());
  if (mark) return mark;
  return vx::getattr(vx::global(a, VX_STR("EXC_TYPE")), VX_STR("NOTSET"));
}

Ref member(const vx::Args& a, PyObject* name) { return vx::getattr(vx::global(a, VX_STR("EXC_TYPE")), name); }

// Uses equality, not identity. An exception explicitly marked NOTSET is treated just like one
// without a mark.
bool is_notset(const vx::Args& a, PyObject* mark) {
  Ref notset = member(a, VX_STR("NOTSET"));
  return vx::compare(mark, notset.get(), Py_EQ);
}

// Sets the mark on the exception instance, where it hides a mark inherited from its class without
// changing that class.
void write_mark(const vx::Args& a, PyObject* exc_val, PyObject* value) {
  vx::setattr(exc_val, vx::global(a, VX_STR("EXC_EXT_NAME")).get(), value);
}

// The first mark wins; only a forced call replaces it.
PyObject* patch(const vx::Args& a, PyObject* which) {
  PyObject* exc_val = a[0];
  Ref mark = read_mark(a, exc_val);
  // An exception marked USER_EXC stays so after patch_system_exc(exc), and becomes SYSTEM_EXC with
  // force=True. The same holds for a fresh VXUserError, whose class already carries the user mark.
  if (is_notset(a, mark.get()) || vx::truth(a[1])) {
    Ref value = member(a, which);
    write_mark(a, exc_val, value.get());
  }
  // The same exception comes back whether or not the mark changed, as a new reference for the
  // caller.
  return Py_NewRef(exc_val);
}

PyObject* patch_user_exc(const vx::Args& a) { return patch(a, VX_STR("USER_EXC")); }
PyObject* patch_system_exc(const vx::Args& a) { return patch(a, VX_STR("SYSTEM_EXC")); }

PyObject* get_exc_from_type(const vx::Args& a) { return read_mark(a, a[0]).release(); }

// An unmarked exception reads as NOTSET, so it answers false both to is_user_exc and to
// is_system_exc.
PyObject* mark_equals(const vx::Args& a, PyObject* which) {
  Ref mark = read_mark(a, a[0]);
  Ref expected = member(a, which);
  return vx::boolean(vx::compare(mark.get(), expected.get(), Py_EQ)).release();
}

PyObject* is_system_exc(const vx::Args& a) { return mark_equals(a, VX_STR("SYSTEM_EXC")); }
PyObject* is_user_exc(const vx::Args& a) { return mark_equals(a, VX_STR("USER_EXC")); }

// ModifyExceptionFromType

PyObject* modify_init(const vx::Args& a) {
  vx::setattr(a[0], VX_STR("exc_from_type"), a[1]);
  vx::setattr(a[0], VX_STR("force"), a[2]);
  Py_RETURN_NONE;
}

// The target of "with ... as" is the manager itself, so its exc_from_type and force can still be
// changed inside the block; __exit__ reads them only at the end.
PyObject* modify_enter(const vx::Args& a) { return Py_NewRef(a[0]); }

PyObject* modify_exit(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* exc_val = a[2];
  // A block that ends without an exception passes None here, and there is nothing to mark.
  if (exc_val == Py_None) Py_RETURN_NONE;
  Ref mark = read_mark(a, exc_val);
  Ref force = vx::getattr(self, VX_STR("force"));
  // The same rule as in patch, so with nested managers the innermost one marks first and the outer
  // ones leave that mark alone unless they force theirs.
  if (vx::truth(force.get()) || is_notset(a, mark.get())) {
    Ref value = vx::getattr(self, VX_STR("exc_from_type"));
    write_mark(a, exc_val, value.get());
  }
  // None: the exception keeps propagating
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------
// The user error report

PyObject* report_init(const vx::Args& a) {
  PyObject* self = a[0];
  // Each report gets its own list, so frames added to one never appear in another.
  Ref stacks = vx::check(PyList_New(0));
  vx::setattr(self, VX_STR("stacks"), stacks.get());
  vx::setattr(self, VX_STR("msg"), Py_None);
  // While exc_type is None, report_repr gives only the message's text, even if frames have been
  // added.
  vx::setattr(self, VX_STR("exc_type"), Py_None);
  vx::setattr(self, VX_STR("exc_val"), Py_None);
  vx::setattr(self, VX_STR("exc_tb"), Py_None);
  Ref notset = member(a, VX_STR("NOTSET"));
  vx::setattr(self, VX_STR("error_type"), notset.get());
  // The limit counts characters of one variable's repr. It is an ordinary attribute, so it can be
  // changed on a single report before the text is formed.
  Ref max_len = vx::integer(160);
  vx::setattr(self, VX_STR("max_exc_var_len"), max_len.get());
  Py_RETURN_NONE;
}

// Only exc_type affects the printed report, which takes its last line's class name from it. The
// exception and the traceback are kept for whoever holds the report.
PyObject* report_set_exc(const vx::Args& a) {
  vx::setattr(a[0], VX_STR("exc_type"), a[1]);
  vx::setattr(a[0], VX_STR("exc_val"), a[2]);
  vx::setattr(a[0], VX_STR("exc_tb"), a[3]);
  Py_RETURN_NONE;
}

PyObject* report_set_msg(const vx::Args& a) {
  vx::setattr(a[0], VX_STR("msg"), a[1]);
  Py_RETURN_NONE;
}

// local_variables defaults to "{}" in the signature, which binds a new dict for every call,
// so entries never share one mapping.
PyObject* report_add_stack_info(const vx::Args& a) {
  // The order filename, lineno, func_name, code, local_variables is the one report_repr unpacks,
  // so the two must change together. The mapping is stored by reference: later changes to it show
  // in the report.
  Ref entry = vx::tuple_of({a[1], a[2], a[3], a[4], a[5]});
  Ref stacks = vx::getattr(a[0], VX_STR("stacks"));
  // An exact list is appended to directly; a replacement object in stacks, a list subclass
  // included, has its own append called.
  if (PyList_CheckExact(stacks.get()))
    vx::check_status(PyList_Append(stacks.get(), entry.get()));
  else
    vx::call_method(stacks.get(), VX_STR("append"), entry.get());
  Py_RETURN_NONE;
}

PyObject* report_stacks_length(const vx::Args& a) {
  Ref stacks = vx::getattr(a[0], VX_STR("stacks"));
  Py_ssize_t n = PyObject_Length(stacks.get());
  if (n < 0) vx::fail();
  return PyLong_FromSsize_t(n);
}

// The text of a local variable's value: its repr, cut after max_len characters.
Ref value_text(PyObject* value, PyObject* max_len) {
  // The result is taken without a check so that a failing repr can be handled here: one bad
  // variable must not cost the whole report.
  Ref r = Ref::steal(PyObject_Repr(value));
  if (!r) {
    // KeyboardInterrupt and SystemExit don't derive from Exception, so they pass through instead
    // of being turned into the placeholder text.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) vx::fail();
    PyErr_Clear();
    return vx::text("UNREPRESENTABLE VALUE");
  }
  Py_ssize_t n = PyUnicode_GetLength(r.get());
  if (n < 0) vx::fail();
  Ref length = vx::check(PyLong_FromSsize_t(n));
  // The comparison is strict. With the limit 160, a repr of 160 characters is returned whole,
  // while one of 161 is cut to its first 160 and gets " ...", which makes 164.
  if (!vx::compare(length.get(), max_len, Py_GT)) return r;
  // slicing as r[:max_len] does, so a length that is no integer fails the way it would there
  Ref bounds = vx::check(PySlice_New(nullptr, max_len, nullptr));
  Ref head = vx::check(PyObject_GetItem(r.get(), bounds.get()));
  return vx::check(PyUnicode_Concat(head.get(), VX_STR(" ...")));
}

void append_line(PyObject* lines, const Ref& line) { vx::check_status(PyList_Append(lines, line.get())); }

// A report that cannot form a trace (no frames, or no exception class to name) reads as
// its message's text.
PyObject* plain_text(PyObject* msg) {
  // A text is returned as it is and anything else goes through str(), so a report whose message
  // was never set reads "None".
  if (PyUnicode_Check(msg)) return Py_NewRef(msg);
  return PyObject_Str(msg);
}

PyObject* report_repr(const vx::Args& a) {
  PyObject* self = a[0];
  // A frame's local variables may contain this very report, whose repr would then be asked for
  // again through value_text. The guard bounds the depth of such a cycle.
  vx::RecursionGuard guard(" while getting the repr of a CustomError");
  Ref stacks = vx::getattr(self, VX_STR("stacks"));
  Ref msg = vx::getattr(self, VX_STR("msg"));
  // The message is fetched before this test because both short forms need it. An empty list of
  // frames is false and ends here.
  if (!vx::truth(stacks.get())) return plain_text(msg.get());
  Ref exc_type = vx::getattr(self, VX_STR("exc_type"));
  if (exc_type.get() == Py_None) return plain_text(msg.get());

  Ref lines = vx::check(PyList_New(0));
  append_line(lines.get(), vx::text("Traceback (most recent call last):"));
  Ref max_len;  // read once per text form, when the first value needs it
  Ref entries = vx::check(PyObject_GetIter(stacks.get()));
  // PyIter_Next answers null both at the end and on an error, so the loop alone can't tell them
  // apart; the PyErr_Occurred tests after the two loops do.
  while (Ref entry = Ref::steal(PyIter_Next(entries.get()))) {
    Ref f[5];
    vx::unpack(entry.get(), f, 5);
    append_line(lines.get(), vx::check(PyUnicode_FromFormat("  File %S, line %S in %S", f[0].get(), f[1].get(),
                                                             f[2].get())));
    append_line(lines.get(), vx::check(PyUnicode_FromFormat("    %S", f[3].get())));
    // Calling items() by name accepts any mapping that has it, and the variables print in that
    // mapping's own order.
    Ref items = vx::call_method(f[4].get(), VX_STR("items"));
    Ref it = vx::check(PyObject_GetIter(items.get()));
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
      Ref pair[2];
      vx::unpack(item.get(), pair, 2);
      if (!max_len) max_len = vx::getattr(self, VX_STR("max_exc_var_len"));
      Ref shown = value_text(pair[1].get(), max_len.get());
      append_line(lines.get(), vx::check(PyUnicode_FromFormat("    --> %S = %S", pair[0].get(), shown.get())));
    }
    if (PyErr_Occurred()) vx::fail();
    // The empty entry becomes a blank line after the frame once the lines are joined, the last
    // frame included.
    append_line(lines.get(), vx::text(""));
  }
  if (PyErr_Occurred()) vx::fail();
  Ref name = vx::getattr(exc_type.get(), VX_STR("__name__"));
  // For a ValueError with the message "bad price" this is "ValueError: bad price". The text comes
  // from msg, not from the stored exception.
  append_line(lines.get(), vx::check(PyUnicode_FromFormat("%S: %S", name.get(), msg.get())));
  return PyUnicode_Join(VX_STR("\n"), lines.get());
}

// CustomException(error): the report is also its single argument, so its str is the report's.
PyObject* custom_exception_init(const vx::Args& a) {
  vx::setattr(a[0], VX_STR("error"), a[1]);
  Py_RETURN_NONE;
}

}  // namespace

VX_MODULE(exception, "voxtrel.utils.exception", "Origin marks on exceptions and the user error report.") {
  m.import("six");
  Ref exc_type = m.import_from("voxtrel.const", "EXC_TYPE");

  m.cls("CustomError")
      .doc("The report of a failure of the user's strategy: its message, the exception and the\n"
           "frames of the strategy, printed like a trace of those frames.")
      .method("__init__", "self", report_init)
      .method("set_exc", "self, exc_type, exc_val, exc_tb", report_set_exc,
              "Store the class, the exception and the traceback of the failure.")
      .method("set_msg", "self, msg", report_set_msg, "Store the message of the failure.")
      .method("add_stack_info", "self, filename, lineno, func_name, code, local_variables={}", report_add_stack_info,
              "Append one frame (filename, lineno, func_name, code, local_variables) to stacks.")
      .property("stacks_length", report_stacks_length, "The number of frames in the report.")
      .method("__repr__", "self", report_repr)
      .build();

  vx::exception_class(m, "CustomException", PyExc_Exception, "Carries a CustomError report out of the engine.",
                      [](vx::ClassBuilder& cb) { cb.method("__init__", "self, error", custom_exception_init); });

  // The class attribute given to VXUserError below spells out this same name. If only one of the
  // two changed, a VXUserError would read as NOTSET.
  m.add("EXC_EXT_NAME", vx::text("voxtrel_exc"));

  m.def("patch_user_exc", "exc_val, force=False", patch_user_exc,
        "Mark exc_val as a user error unless it already carries a mark (or force is true);\n"
        "return exc_val.");
  m.def("patch_system_exc", "exc_val, force=False", patch_system_exc,
        "Mark exc_val as a system error unless it already carries a mark (or force is true);\n"
        "return exc_val.");
  m.def("get_exc_from_type", "exc_val", get_exc_from_type,
        "The mark of exc_val, EXC_TYPE.NOTSET when it has none.");
  m.def("is_system_exc", "exc_val", is_system_exc, "Whether exc_val is marked as a system error.");
  m.def("is_user_exc", "exc_val", is_user_exc, "Whether exc_val is marked as a user error.");

  m.cls("ModifyExceptionFromType")
      .doc("Context manager that marks an exception leaving its block with exc_from_type, unless\n"
           "the exception is already marked and force is false. Never suppresses the exception.")
      .method("__init__", "self, exc_from_type, force=False", modify_init)
      .method("__enter__", "self", modify_enter)
      .method("__exit__", "self, exc_type, exc_val, exc_tb", modify_exit)
      .build();

  Ref user_exc = vx::getattr(exc_type, VX_STR("USER_EXC"));
  // The mark sits on the class, so instances of VXUserError and of the two classes derived from it
  // below carry it from the start.
  Ref user_error = vx::exception_class(m, "VXUserError", PyExc_Exception, "An error caused by the user's strategy.",
                                       [&](vx::ClassBuilder& cb) { cb.attr("voxtrel_exc", user_exc); });
  vx::exception_class(m, "VXInvalidArgument", user_error.get(), "An argument of an API call was rejected.");
  vx::exception_class(m, "VXTypeError", user_error.get(), "A value of the wrong type was given by the strategy.");
}
