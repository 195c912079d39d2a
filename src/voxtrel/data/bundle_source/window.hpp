// The history window of the data source, read in place from a memoised day-bar array: the
// bisection over its datetime field, the cut, the field selection and the price adjustment.
//
// Every unadjusted result is a read-only view of the memoised array; an adjusted one is a new
// array. The native steps serve the arrays that the bar stores make (one-dimensional record
// arrays, datetime a native uint64, prices float64) and factor rows of a native uint64
// start_date and a float64 ex_cum_factor; for anything else the caller takes numpy's own steps
// and adjust_bars.
#pragma once

// One numpy API table for the module's files: bundle_source.cpp imports it.
#define PY_ARRAY_UNIQUE_SYMBOL voxtrel_bundle_source_array_api
#ifndef BUNDLE_SOURCE_IMPORTS_ARRAY
#define NO_IMPORT_ARRAY
#endif
#include "voxtrel/data/store_support.hpp"

#include <functional>

namespace window {

using vx::Ref;

// A memoised day-bar array read in place (the caller keeps it alive).
class Bars {
 public:
  // False when `obj` is no one-dimensional record array with a native uint64 datetime field.
  bool open(PyObject* obj);

  PyArrayObject* array() const { return array_; }
  Py_ssize_t size() const { return n_; }
  // The number of bars dated up to `d` (bisection, right side) / before `d` (left side).
  Py_ssize_t count_not_above(npy_uint64 d) const;
  Py_ssize_t count_below(npy_uint64 d) const;
  npy_uint64 datetime(Py_ssize_t i) const;

  // Read-only views of bars first up to end: all fields, or the selection of `fields` (a text
  // or a list of field names, all of them fields of the array).
  Ref records(Py_ssize_t first, Py_ssize_t end) const;
  Ref selection(PyObject* fields, Py_ssize_t first, Py_ssize_t end) const;

 private:
  Ref view(PyArray_Descr* descr, Py_ssize_t offset, Py_ssize_t first, Py_ssize_t end) const;

  PyArrayObject* array_ = nullptr;
  const char* data_ = nullptr;
  Py_ssize_t n_ = 0, stride_ = 0, datetime_offset_ = 0;
};

// What the adjustment of a window needs to know of the caller's arguments.
struct Adjustment {
  // the factor rows: rows first up to end of the record array `factor_table`; None for none
  PyObject* factor_table;
  Py_ssize_t factor_first, factor_end;
  PyObject* fields;          // None, a text or a list
  bool pre;                  // adjust_type == "pre"
  std::function<npy_uint64()> reference;  // the day of adjust_orig, asked only for pre
  PyObject* price_fields;    // PRICE_FIELDS
};

// The window bars first up to end, adjusted as adjust_bars adjusts it; an empty Ref when the
// native steps do not serve these arrays (the caller then calls adjust_bars).
Ref adjusted(const Bars& bars, Py_ssize_t first, Py_ssize_t end, const Adjustment& how);

}  // namespace window
