// Pieces that the trading-model modules (orders, trades, positions, accounts, portfolio) share.
#pragma once

#include "vx/vx.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace model {

using vx::Ref;

// The body of every operation that a base class declares for its derived classes to supply.
inline PyObject* not_implemented(const vx::Args&) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

// __simple_object__ of a record: its property dump.
inline PyObject* property_dump(const vx::Args& a) {
  return vx::call(vx::global(a, VX_STR("properties")), a[0]).release();
}

// The getter of a field property: its closure is the interned name of the private field.
inline PyObject* field_getter(const vx::Args& a) { return vx::getattr(a[0], a.closure).release(); }

// A read-only property of a record class: over a private instance field, or computed by a getter.
struct PropertySpec {
  const char* name;
  const char* field;  // NULL for a computed property
  vx::Body getter;    // for a computed property
  const char* doc;    // may be NULL
};

// Adds the properties in order to the class `cls` being built.
template <size_t N>
void add_properties(vx::Module& m, vx::ClassBuilder& cb, const char* cls, const PropertySpec (&specs)[N]) {
  for (const PropertySpec& p : specs) {
    if (!p.field) {
      cb.property(p.name, p.getter, p.doc);
      continue;
    }
    Ref field_name = vx::check(PyUnicode_InternFromString(p.field));
    std::string qualname = std::string(cls) + "." + p.name;
    Ref getter = vx::make_function(p.name, qualname.c_str(), m.name(), "self", field_getter, field_name.get(), p.doc);
    cb.attr(p.name, vx::call(reinterpret_cast<PyObject*>(&PyProperty_Type), getter.get()));
  }
}

// next(iterator), with the interpreter's own error for an object that is no iterator.
inline Ref advance(PyObject* iterator) {
  if (!PyIter_Check(iterator))
    vx::raise(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(iterator)->tp_name);
  Ref value = Ref::steal(PyIter_Next(iterator));
  if (!value) {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    vx::fail();
  }
  return value;
}

// The next id of the sequence that `cls` keeps (or inherits) under `attr`. A sequence that is
// missing, exhausted or broken is replaced on `cls` itself by a fresh id_gen() before the one
// retry; only errors of the Exception family count as such, others propagate.
inline Ref next_id(const vx::Args& a, PyObject* cls, PyObject* attr) {
  try {
    return advance(vx::getattr(cls, attr).get());
  } catch (const vx::Error&) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    PyErr_Clear();
  }
  Ref sequence = vx::call(vx::global(a, VX_STR("id_gen")));
  vx::setattr(cls, attr, sequence.get());
  return advance(sequence.get());
}

// The deprecation warning of a retired member: the translated template with `member` filled
// in, shown to the user.
inline void warn_abandoned(const vx::Args& a, PyObject* templ, PyObject* member) {
  Ref translated = vx::call(vx::global(a, VX_STR("_")), templ);
  Ref message = vx::call_method(translated, VX_STR("format"), member);
  vx::call_method(vx::global(a, VX_STR("user_system_log")), VX_STR("warn"), message);
}

// sum(getattr(item, name) for item in items), made with the interpreter's own sum (whose
// running total starts at the integer 0 and takes each value in turn with its addition) over
// map(attrgetter(name), items). The three are taken at load and held for the process.
class AttributeSum {
 public:
  void set(const char* name) {
    PyObject* builtins = PyEval_GetBuiltins();
    sum_ = Py_NewRef(vx::check_borrowed(PyDict_GetItemString(builtins, "sum")).get());
    map_ = Py_NewRef(vx::check_borrowed(PyDict_GetItemString(builtins, "map")).get());
    getter_ = vx::call(vx::import_from("operator", "attrgetter"), vx::text(name)).release();
  }

  Ref operator()(PyObject* items) const {
    Ref values = vx::call(map_, getter_, items);
    return vx::call(sum_, values);
  }

 private:
  PyObject* sum_ = nullptr;
  PyObject* map_ = nullptr;
  PyObject* getter_ = nullptr;
};

// The instance dict of an object of exactly one of our record classes, for hot paths that read
// and write its private fields there. That is what the generic attribute access does as long
// as the class defines nothing under the private names, keeps the generic attribute hooks and
// still holds, under the public names given, the properties it was built with; all of which is
// checked again whenever the class's version tag moves (storing an id sequence on the class
// moves it too). Objects of any other class (subclasses included) take the generic path.
class RecordClass {
 public:
  // At load, after the class is built.
  void set(PyObject* cls, std::initializer_list<PyObject*> fields, std::initializer_list<PyObject*> properties) {
    type_ = reinterpret_cast<PyTypeObject*>(Py_NewRef(cls));
    fields_.assign(fields.begin(), fields.end());
    for (PyObject* name : properties) {
      PyObject* descriptor = _PyType_Lookup(type_, name);
      if (!descriptor) vx::raise(PyExc_SystemError, "%R has no attribute %R", cls, name);
      properties_.emplace_back(name, Py_NewRef(descriptor));
    }
  }

  // The instance dict (owned), or an empty Ref without an error set when the fast path does not
  // apply to `obj`.
  Ref dict_of(PyObject* obj) {
#if PY_VERSION_HEX < 0x030D0000
    if (Py_TYPE(obj) != type_ || !as_built()) return Ref();
    PyObject** dict = _PyObject_GetDictPtr(obj);
    return Ref::borrow(dict ? *dict : nullptr);
#else
    (void)obj;
    return Ref();
#endif
  }

 private:
  bool as_built() {
    if (checked_ != 0 && vx::type_version_valid(type_) && type_->tp_version_tag == checked_) return as_built_;
    bool ok = type_->tp_getattro == PyObject_GenericGetAttr && type_->tp_setattro == PyObject_GenericSetAttr;
    for (PyObject* name : fields_) ok = ok && !_PyType_Lookup(type_, name);
    for (const auto& p : properties_) ok = ok && _PyType_Lookup(type_, p.first) == p.second;
    // the look-ups gave the type a valid version tag, unless the tags ran out
    checked_ = vx::type_version_valid(type_) ? type_->tp_version_tag : 0;
    as_built_ = ok;
    return ok;
  }

  // Held for the process, like the module's classes (no Ref: a static one would be released
  // after the interpreter has ended).
  PyTypeObject* type_ = nullptr;
  std::vector<PyObject*> fields_;                           // interned names
  std::vector<std::pair<PyObject*, PyObject*>> properties_;  // name, the descriptor as built
  unsigned int checked_ = 0;
  bool as_built_ = false;
};

// A field of a record: from its instance dict when there is one (see RecordClass), else through
// the generic attribute access (which also raises the error of a missing field).
inline Ref read_field(const Ref& dict, PyObject* obj, PyObject* name) {
  if (dict) {
    PyObject* value = PyDict_GetItemWithError(dict.get(), name);
    if (value) return Ref::borrow(value);
    if (PyErr_Occurred()) vx::fail();
  }
  return vx::getattr(obj, name);
}

inline void write_field(const Ref& dict, PyObject* obj, PyObject* name, PyObject* value) {
  if (dict)
    vx::check_status(PyDict_SetItem(dict.get(), name, value));
  else
    vx::setattr(obj, name, value);
}

}  // namespace model
