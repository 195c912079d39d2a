// Method calls that skip a class's __getattr__ hook on hot paths.
//
// A class written in Python that defines __getattr__ reads every attribute through its
// __getattribute__ and hands back a bound method: for obj.name(...) with a cheap body that is
// most of the call. When the class keeps the default __getattribute__ (so __getattr__ answers
// only what is missing), `name` is one of our functions on the class and the instance dict does
// not shadow it, obj.name(args) is that function called with obj first. MethodCall calls it so,
// with the class look-up cached on the type's version tag (a change to the class or its bases
// drops the tag), and through the attribute in every other case.
#pragma once

#include "function.hpp"
#include "ref.hpp"

namespace vx {

class MethodCall {
 public:
  // `name`: an interned name, held for the process.
  explicit MethodCall(PyObject* name) : name_(name) {}

  template <class... A>
  Ref operator()(PyObject* obj, const A&... args) {
    PyObject* argv[] = {obj, arg(args)...};
    Ref func = direct(obj);
    if (func) return check(PyObject_Vectorcall(func.get(), argv, 1 + sizeof...(A), nullptr));
    return check(PyObject_VectorcallMethod(name_, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  }
  template <class... A>
  Ref operator()(const Ref& obj, const A&... args) {
    return (*this)(obj.get(), args...);
  }

 private:
  // Our function that obj.name stands for, or an empty Ref to go through the attribute.
  Ref direct(PyObject* obj) {
#if PY_VERSION_HEX < 0x030D0000
    PyTypeObject* type = Py_TYPE(obj);
    if (type != type_ || version_ == 0 || !type_version_valid(type) || type->tp_version_tag != version_)
      resolve(type);
    if (!func_) return Ref();
    Ref func = Ref::borrow(func_);  // held for the call: the body may change the class
    PyObject** slot = _PyObject_GetDictPtr(obj);
    if (slot && *slot) {
      Ref dict = Ref::borrow(*slot);  // a key's __eq__ may replace it during the look-up
      if (dict_get(dict.get(), name_)) return Ref();
    }
    return func;
#else
    (void)obj;
    return Ref();
#endif
  }

#if PY_VERSION_HEX < 0x030D0000
  void resolve(PyTypeObject* type) {
    static PyObject* default_read = _PyType_Lookup(&PyBaseObject_Type, VX_STR("__getattribute__"));
    func_ = nullptr;
    bool plain = type->tp_getattro == PyObject_GenericGetAttr ||
                 (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) &&
                  _PyType_Lookup(type, VX_STR("__getattribute__")) == default_read);
    PyObject* found = plain ? _PyType_Lookup(type, name_) : nullptr;
    if (found && is_function(found)) func_ = found;
    // the look-ups gave the type a valid tag, unless the tags ran out (then every call resolves)
    type_ = type;
    version_ = type_version_valid(type) ? type->tp_version_tag : 0;
  }

  PyTypeObject* type_ = nullptr;  // tags are never reused, so a matching tag means this type
  unsigned int version_ = 0;
  PyObject* func_ = nullptr;  // borrowed from the class, good while its tag stands
#endif
  PyObject* name_;
};

}  // namespace vx
