/*
 * Splits an item into exactly n owned references, indexing exact tuples and lists directly and
 * pulling from an iterator otherwise. A wrong count raises ValueError, and slots filled before a
 * failure keep their values.
 */
#include "unpack.hpp"

namespace vx {

void unpack(PyObject* item, Ref* out, Py_ssize_t n) {
  // Subclasses may override __iter__, so they take the iterator path.
  if (PyTuple_CheckExact(item) || PyList_CheckExact(item)) {
    Py_ssize_t size = PySequence_Fast_GET_SIZE(item);
    if (size == n) {
      for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(PySequence_Fast_GET_ITEM(item, i));
      return;
    }
    if (size < n) raise(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, size);
    raise(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
  }
  Ref it = Ref::steal(PyObject_GetIter(item));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
    }
    throw Error{};
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    out[i] = Ref::steal(PyIter_Next(it.get()));
    if (!out[i]) {
      if (PyErr_Occurred()) throw Error{};
      raise(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
    }
  }
  // One extra pull detects surplus values: with n = 2, a third value raises.
  Ref extra = Ref::steal(PyIter_Next(it.get()));
  if (extra) raise(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
  if (PyErr_Occurred()) throw Error{};
}

}  // namespace vx
