// Bar field reads through numpy's C API.
//
// A bar field read is the hottest call of a backtest, and numpy's own subscript of a record by
// name costs several hundred nanoseconds (it builds a 0-d array to index). A plain record of
// the data layer (np.void exactly, its fields packed in declaration order, native byte order)
// is read here straight from its bytes: a float64, int64 or uint64 field becomes the same numpy
// scalar that numpy's subscript gives. Everything else, and every field of another type, takes
// the generic subscript, so values and errors stay numpy's own.
//
// The layout of a record type is worked out once and kept in a small table, keyed by the type
// object and its names tuple (renaming the fields of a dtype replaces the tuple); the table holds
// references to both, so a key is never reused by another object. No value is cached: the
// record's bytes are read at every call, so a record of a writeable array is never stale.
#include "record_fields.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <cmath>
#include <cstring>

namespace bar {

namespace {

using vx::Ref;

const char* const kFieldNames[FIELD_COUNT] = {
    "open",          "close",          "low",           "high",           "settlement", "limit_up",
    "limit_down",    "volume",         "total_turnover", "discount_rate", "acc_net_value",
    "unit_net_value", "open_interest", "basis_spread",  "prev_settlement", "datetime",  "prev_close",
};

PyObject* g_names[FIELD_COUNT];

// How a field of a plain record is read.
enum class Kind : unsigned char { Generic, Float64, Int64, LongLong, UInt64, ULongLong };

struct Layout {
  PyArray_Descr* descr = nullptr;  // owned
  PyObject* names = nullptr;       // owned: the descr's names tuple when the layout was made
  Kind kind[FIELD_COUNT];
  Py_ssize_t offset[FIELD_COUNT];
};

// A few record types alternate in a run (one per instrument class of the bundle).
constexpr int kLayouts = 8;
Layout g_layouts[kLayouts];
int g_next_slot = 0;

Kind kind_of(PyArray_Descr* f) {
  if (f->subarray || PyDataType_HASFIELDS(f) || f->elsize != 8 || !PyArray_ISNBO(f->byteorder)) return Kind::Generic;
  // The scalar type must be numpy's own: a dtype may carry another scalar type.
  switch (f->type_num) {
    case NPY_DOUBLE: return f->typeobj == &PyDoubleArrType_Type ? Kind::Float64 : Kind::Generic;
    case NPY_LONG: return f->typeobj == &PyLongArrType_Type ? Kind::Int64 : Kind::Generic;
    case NPY_LONGLONG: return f->typeobj == &PyLongLongArrType_Type ? Kind::LongLong : Kind::Generic;
    case NPY_ULONG: return f->typeobj == &PyULongArrType_Type ? Kind::UInt64 : Kind::Generic;
    case NPY_ULONGLONG: return f->typeobj == &PyULongLongArrType_Type ? Kind::ULongLong : Kind::Generic;
    default: return Kind::Generic;
  }
}

int field_index(PyObject* name) {
  for (int i = 0; i < FIELD_COUNT; ++i) {
    if (name == g_names[i]) return i;
    int eq = PyUnicode_Compare(name, g_names[i]);
    if (eq == -1 && PyErr_Occurred()) throw vx::Error{};
    if (eq == 0) return i;
  }
  return -1;
}

// Fills kinds and offsets of a record type; every field stays Generic unless the record is plain:
// fields packed from offset 0 in the order of their names, without titles, filling the record.
void describe(PyArray_Descr* descr, Layout& out) {
  for (int i = 0; i < FIELD_COUNT; ++i) {
    out.kind[i] = Kind::Generic;
    out.offset[i] = 0;
  }
  PyObject* names = descr->names;
  PyObject* fields = descr->fields;
  if (!names || !PyTuple_Check(names) || !fields || !PyDict_Check(fields)) return;
  Py_ssize_t n = PyTuple_GET_SIZE(names);
  if (PyDict_GET_SIZE(fields) != n) return;  // titles add entries of their own
  Kind kind[FIELD_COUNT];
  Py_ssize_t offset[FIELD_COUNT];
  for (int i = 0; i < FIELD_COUNT; ++i) kind[i] = Kind::Generic, offset[i] = 0;
  Py_ssize_t expected = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* name = PyTuple_GET_ITEM(names, i);
    Ref entry = vx::dict_get(fields, name);
    if (!entry || !PyTuple_Check(entry.get()) || PyTuple_GET_SIZE(entry.get()) != 2) return;
    PyObject* f = PyTuple_GET_ITEM(entry.get(), 0);
    if (!PyArray_DescrCheck(f)) return;
    Py_ssize_t at = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry.get(), 1));
    if (at == -1 && PyErr_Occurred()) throw vx::Error{};
    if (at != expected) return;  // gapped or reordered (a multi-field view)
    auto* fd = reinterpret_cast<PyArray_Descr*>(f);
    expected += fd->elsize;
    int idx = field_index(name);
    if (idx >= 0) {
      kind[idx] = kind_of(fd);
      offset[idx] = at;
    }
  }
  if (expected != descr->elsize) return;
  for (int i = 0; i < FIELD_COUNT; ++i) out.kind[i] = kind[i], out.offset[i] = offset[i];
}

const Layout& layout_of(PyArray_Descr* descr) {
  for (;;) {
    for (const Layout& l : g_layouts)
      if (l.descr == descr && l.names == descr->names) return l;
    Layout& slot = g_layouts[g_next_slot];
    g_next_slot = (g_next_slot + 1) % kLayouts;
    Layout fresh;
    describe(descr, fresh);
    fresh.descr = descr;
    fresh.names = descr->names;
    Py_INCREF(descr);
    Py_XINCREF(fresh.names);
    PyArray_Descr* old_descr = slot.descr;
    PyObject* old_names = slot.names;
    slot = fresh;
    // Freeing the old type may run code (its metadata) that reads the table and takes the slot
    // again: the look-up starts over then.
    Py_XDECREF(old_names);
    Py_XDECREF(old_descr);
    if (slot.descr == descr && slot.names == descr->names) return slot;
  }
}

template <class T>
T load(const char* at) {
  T v;
  std::memcpy(&v, at, sizeof v);  // fields of a packed record need not be aligned
  return v;
}

Ref scalar(Kind kind, const char* at) {
  PyObject* o = nullptr;
  switch (kind) {
    case Kind::Float64:
      if ((o = PyArrayScalar_New(Double))) PyArrayScalar_ASSIGN(o, Double, load<npy_double>(at));
      break;
    case Kind::Int64:
      if ((o = PyArrayScalar_New(Long))) PyArrayScalar_ASSIGN(o, Long, load<npy_long>(at));
      break;
    case Kind::LongLong:
      if ((o = PyArrayScalar_New(LongLong))) PyArrayScalar_ASSIGN(o, LongLong, load<npy_longlong>(at));
      break;
    case Kind::UInt64:
      if ((o = PyArrayScalar_New(ULong))) PyArrayScalar_ASSIGN(o, ULong, load<npy_ulong>(at));
      break;
    case Kind::ULongLong:
      if ((o = PyArrayScalar_New(ULongLong))) PyArrayScalar_ASSIGN(o, ULongLong, load<npy_ulonglong>(at));
      break;
    case Kind::Generic:
      PyErr_SetString(PyExc_SystemError, "no direct read for this field");
      break;
  }
  return vx::check(o);
}

// The field's bytes and kind when the data is a plain record holding it directly; else NULL.
const char* direct(PyObject* data, Field f, Kind* kind) {
  if (Py_TYPE(data) != &PyVoidArrType_Type) return nullptr;
  auto* record = reinterpret_cast<PyVoidScalarObject*>(data);
  if (!record->descr || !record->obval) return nullptr;
  const Layout& l = layout_of(record->descr);
  if (l.kind[f] == Kind::Generic) return nullptr;
  *kind = l.kind[f];
  return record->obval + l.offset[f];
}

Ref numpy_bool(bool b) { return Ref::borrow(b ? PyArrayScalar_True : PyArrayScalar_False); }

}  // namespace

void init_fields() {
  if (_import_array() < 0) throw vx::Error{};
  for (int i = 0; i < FIELD_COUNT; ++i) {
    g_names[i] = PyUnicode_InternFromString(kFieldNames[i]);
    if (!g_names[i]) throw vx::Error{};
  }
}

PyObject* field_name(Field f) { return g_names[f]; }

Ref read_field(PyObject* data, Field f) {
  Kind kind;
  if (const char* at = direct(data, f, &kind)) return scalar(kind, at);
  if (PyDict_CheckExact(data)) return vx::dict_item(data, g_names[f]);
  return vx::check(PyObject_GetItem(data, g_names[f]));
}

Ref isnan_of(PyObject* value, PyObject* np_module) {
  // floats (np.float64 among them) answer as numpy's isnan does, without the ufunc call
  if (PyFloat_Check(value)) return numpy_bool(std::isnan(PyFloat_AS_DOUBLE(value)));
  return vx::call_method(np_module, VX_STR("isnan"), value);
}

Ref field_isnan(PyObject* data, Field f, PyObject* np_module) {
  Kind kind;
  const char* at = direct(data, f, &kind);
  if (at && kind == Kind::Float64) return numpy_bool(std::isnan(load<double>(at)));
  Ref value = read_field(data, f);
  return isnan_of(value.get(), np_module);
}

}  // namespace bar
