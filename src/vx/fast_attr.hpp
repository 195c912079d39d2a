// Instance attribute reads that skip the generic attribute machinery on hot paths.
//
// For an object whose type is exactly a class that we built (or imported) at load and that has
// not been changed since, an attribute that the class does not define is found in the instance
// dict and nowhere else. ExactClass checks the type and its version tag (any change to the class
// or its bases drops the tag) and then reads the instance dict directly; in every other case,
// and when the name is not in the instance dict, callers use the generic getattr.
//
// Only names that the class itself does not define (no descriptor, no class attribute) may be
// read this way; the class must not define __getattribute__ or __getattr__.
#pragma once

#include "ref.hpp"

namespace vx {

class ExactClass {
 public:
  // Records `cls` (a new reference is kept). Call at module load, after the class is built.
  void set(PyObject* cls) {
    type_ = reinterpret_cast<PyTypeObject*>(Py_NewRef(cls));
#if PY_VERSION_HEX < 0x030D0000
    // A look-up through the type gives it a valid version tag.
    (void)_PyType_Lookup(type_, VX_STR("__init__"));
    if (type_->tp_getattro == PyObject_GenericGetAttr && type_version_valid(type_)) version_ = type_->tp_version_tag;
#endif
  }

  // Whether `obj` is an instance of exactly this class, unchanged since set().
  bool matches(PyObject* obj) const {
#if PY_VERSION_HEX < 0x030D0000
    return Py_TYPE(obj) == type_ && version_ != 0 && type_version_valid(type_) && type_->tp_version_tag == version_;
#else
    (void)obj;
    return false;
#endif
  }

  // For an object that matches(): the attribute from its instance dict, or an empty Ref when the
  // name is absent or there is no dict; throws when the look-up fails. The dict is held during
  // the look-up, as the interpreter's own attribute read holds it: a key's __eq__ may replace it.
  Ref from_dict(PyObject* obj, PyObject* name) const {
#if PY_VERSION_HEX < 0x030D0000
    PyObject** slot = _PyObject_GetDictPtr(obj);
    if (!slot || !*slot) return Ref();
    Ref dict = Ref::borrow(*slot);
    return dict_get(dict.get(), name);
#else
    (void)obj;
    (void)name;
    return Ref();
#endif
  }

  // getattr(obj, name) with the instance dict first.
  Ref getattr(PyObject* obj, PyObject* name) const {
    if (matches(obj)) {
      Ref v = from_dict(obj, name);
      if (v) return v;
    }
    return check(PyObject_GetAttr(obj, name));
  }

 private:
  PyTypeObject* type_ = nullptr;
  unsigned int version_ = 0;
};

}  // namespace vx
