// The raised exception as one object, and the exception being handled, for code in C that
// catches, inspects and re-raises like an `except` block does.
#pragma once

#include "ref.hpp"

namespace vx {

// Takes the raised exception out of the error indicator, normalised, its traceback attached.
inline Ref take_raised() {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
#endif
}

// Raises `exc` again: the same object, with its traceback and without new chaining.
inline void restore_raised(Ref exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc.release());
#else
  PyObject* value = exc.release();
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

// Makes `exc` the exception being handled for the life of the object, as inside an `except`
// block: Python code called meanwhile sees it in sys.exc_info(), and an exception raised
// meanwhile gets it as __context__. The previous state comes back afterwards.
class HandledException {
 public:
  explicit HandledException(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030B0000
    saved_ = Ref::steal(PyErr_GetHandledException());
    PyErr_SetHandledException(exc);
#else
    PyErr_GetExcInfo(&type_, &value_, &tb_);
    PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc),
                     PyException_GetTraceback(exc));
#endif
  }
  ~HandledException() {
#if PY_VERSION_HEX >= 0x030B0000
    PyErr_SetHandledException(saved_.get());
#else
    PyErr_SetExcInfo(type_, value_, tb_);
#endif
  }
  HandledException(const HandledException&) = delete;
  HandledException& operator=(const HandledException&) = delete;

 private:
#if PY_VERSION_HEX >= 0x030B0000
  Ref saved_;
#else
  PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
#endif
};

// Runs step() as inside `except` for `exc`: Python code it calls sees exc as the exception
// being handled (sys.exc_info(), logger.exception), and an error that step raises carries exc
// as its __context__ when it has none yet, as a raise inside an except block would.
template <class F>
void while_handling(PyObject* exc, F&& step) {
  try {
    HandledException handling(exc);
    step();
  } catch (const Error&) {
    Ref later = take_raised();
    if (later && later.get() != exc) {
      Ref context = Ref::steal(PyException_GetContext(later.get()));
      if (!context) PyException_SetContext(later.get(), Py_NewRef(exc));
    }
    restore_raised(later ? std::move(later) : Ref::borrow(exc));
    throw;
  }
}

}  // namespace vx
