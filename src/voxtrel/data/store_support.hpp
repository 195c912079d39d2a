// What the bundle stores share: the run of rows that an entry's line_map gives an id, checked
// against the entry; arrays handed out read-only; the 8-digit integer of a day.
//
// Include it in the one source file of a store, after the numpy headers' settings below; the
// store's module calls _import_array() and vx::dt::import_api() in its builder.
#pragma once

#include "vx/datetime_api.hpp"
#include "vx/vx.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstdint>
#include <string>

namespace store {

using vx::Ref;

inline Ref path_text(const std::string& path) {
  return vx::check(PyUnicode_DecodeFSDefault(path.c_str()));
}
inline Ref path_text(PyObject* text) { return Ref::borrow(text); }

// The entry's line_map (as stored): KeyError('line_map') when its attributes hold none.
inline Ref line_map_of(PyObject* attrs, const std::string& path) {
  Ref line_map = vx::dict_item(attrs, VX_STR("line_map"));
  if (!PyDict_Check(line_map.get())) {
    Ref shown = path_text(path);
    vx::raise(PyExc_ValueError, "%U: line_map is a %.200s, not a mapping", shown.get(),
              Py_TYPE(line_map.get())->tp_name);
  }
  return line_map;
}

struct Run {
  Ref start, stop;  // the entry's own numbers
  Py_ssize_t first = 0, end = 0;
  Py_ssize_t size() const { return end - first; }
};

inline bool row_number(PyObject* o, Py_ssize_t rows, Py_ssize_t& out) {
  if (!PyLong_Check(o) || PyBool_Check(o)) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) throw vx::Error{};
  if (overflow || v < 0 || v > rows) return false;
  out = Py_ssize_t(v);
  return true;
}

// Whether (start, stop) are row numbers of a run within `rows` rows, start first.
inline bool run_within(PyObject* start, PyObject* stop, Py_ssize_t rows, Run& run) {
  if (!row_number(start, rows, run.first) || !row_number(stop, rows, run.end) || run.first > run.end) return false;
  run.start = Ref::borrow(start);
  run.stop = Ref::borrow(stop);
  return true;
}

// The run of `id` in `index` (an entry's line_map) over an entry of `rows` rows: false when the
// id has no entry (only a missing key counts as that). An entry that is not a pair of row
// numbers within the rows, start first, fails with ValueError naming the id and the entry
// (`path`, a std::string or a text), so that no read clamps it into a neighbour's rows.
template <class Path>
bool find_run(PyObject* index, PyObject* id, Py_ssize_t rows, const Path& path, Run& run) {
  Ref entry;
  if (PyDict_CheckExact(index)) {
    entry = vx::dict_get(index, id);
  } else {
    entry = Ref::steal(PyObject_GetItem(index, id));
    if (!entry) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw vx::Error{};
      PyErr_Clear();
    }
  }
  if (!entry) return false;
  PyObject* e = entry.get();
  bool pair = (PyList_CheckExact(e) || PyTuple_CheckExact(e)) && PySequence_Fast_GET_SIZE(e) == 2;
  if (pair && run_within(PySequence_Fast_GET_ITEM(e, 0), PySequence_Fast_GET_ITEM(e, 1), rows, run)) return true;
  Ref shown = path_text(path);
  vx::raise(PyExc_ValueError, "%S: line_map gives %R the rows %R, which are no run within its %zd rows",
            shown.get(), id, entry.get(), rows);
}

// The rows of `id` in a store that holds its entry in memory (_table, _index and the entry's
// path _path): a view of _table, or None when the id has no run.
inline Ref run_of(PyObject* self, PyObject* id) {
  Ref index = vx::getattr(self, VX_STR("_index"));
  Ref table = vx::getattr(self, VX_STR("_table"));
  Py_ssize_t rows = PyObject_Length(table.get());
  if (rows < 0) throw vx::Error{};
  Ref path = vx::getattr(self, VX_STR("_path"));
  Run run;
  if (!find_run(index.get(), id, rows, path.get(), run)) return vx::none();
  return vx::check(PySequence_GetSlice(table.get(), run.first, run.end));
}

// Marks an array read-only: it is shared by every caller (views of it inherit the mark).
inline void freeze(PyObject* array) {
  PyArray_CLEARFLAGS(reinterpret_cast<PyArrayObject*>(array), NPY_ARRAY_WRITEABLE);
}

// year * 10000 + month * 100 + day of a date, a datetime or anything with those attributes
// (a pandas Timestamp), evaluated as Python evaluates it.
inline Ref day_int(PyObject* d) {
  namespace dt = vx::dt;
  if (dt::is_datetime_exact(d) || dt::is_date_exact(d))
    return vx::integer((long long)dt::year(d) * 10000 + dt::month(d) * 100 + dt::day(d));
  Ref year = vx::getattr(d, VX_STR("year"));
  Ref month = vx::getattr(d, VX_STR("month"));
  Ref day = vx::getattr(d, VX_STR("day"));
  Ref k10000 = vx::integer(10000), k100 = vx::integer(100);
  Ref total = vx::check(PyNumber_Multiply(year.get(), k10000.get()));
  Ref months = vx::check(PyNumber_Multiply(month.get(), k100.get()));
  total = vx::check(PyNumber_Add(total.get(), months.get()));
  return vx::check(PyNumber_Add(total.get(), day.get()));
}

}  // namespace store
