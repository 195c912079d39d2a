/*
 * Mapping items and record fields both end up in add_text_pair, which formats key and value and
 * appends one string to the caller's list. A failure partway leaves the pieces already appended in
 * that list.
 */
#include "text_pairs.hpp"

#include "unpack.hpp"

namespace vx {

namespace {

// The empty format spec is what a bare {} passes, so the value's own __format__ decides the text.
Ref formatted(PyObject* value) {
  Ref empty = check(PyUnicode_FromStringAndSize("", 0));
  return check(PyObject_Format(value, empty.get()));
}

}  // namespace

void add_text_pair(PyObject* pieces, PyObject* key, PyObject* value) {
  Ref k = formatted(key);
  Ref v = formatted(value);
  Ref piece = check(PyUnicode_FromFormat("%U: %U", k.get(), v.get()));
  check_status(PyList_Append(pieces, piece.get()));
}

void add_entry_pairs(PyObject* pieces, PyObject* data, PyObject* skipped) {
  if (PyDict_Check(data)) {
    // A dict subclass may override items(), so only an exact dict takes the direct call.
    Ref items = check(PyDict_CheckExact(data) ? PyDict_Items(data)
                                              : PySequence_List(call_method(data, VX_STR("items")).get()));
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
      Ref kv[2];
      unpack(PyList_GET_ITEM(items.get(), i), kv, 2);
      if (compare(kv[0].get(), skipped, Py_EQ)) continue;
      add_text_pair(pieces, kv[0].get(), kv[1].get());
    }
    return;
  }
  Ref names = getattr(getattr(data, VX_STR("dtype")), VX_STR("names"));
  Iter it(names.get());
  while (Ref name = it.next()) {
    if (compare(name.get(), skipped, Py_EQ)) continue;
    Ref value = check(PyObject_GetItem(data, name.get()));
    add_text_pair(pieces, name.get(), value.get());
  }
}

}  // namespace vx
