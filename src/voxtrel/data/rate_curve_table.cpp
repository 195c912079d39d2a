// The store of the government bond yield curve: the curve between two dates as a data frame
// with tenor-name columns, and the risk-free rate of a holding period.
//
// Only the date column is held in memory (read-only); yields are read from the open table on
// demand.
#include "voxtrel/data/store_support.hpp"

#include "bcolz/bcolz.hpp"

#include <cmath>
#include <limits>
#include <memory>

namespace {

using vx::Ref;

struct Curve {
  Ref handle;
  const bcolz::Table* table = nullptr;
  Ref dates;
  Py_ssize_t rows = 0;
};

Curve curve_of(PyObject* self) {
  Curve c;
  c.handle = vx::getattr(self, VX_STR("_table"));
  c.table = &bcolz::table_of(c.handle.get());
  c.dates = vx::getattr(self, VX_STR("_dates"));
  c.rows = PyObject_Length(c.dates.get());
  if (c.rows < 0) throw vx::Error{};
  return c;
}

PyObject* curve_init(const vx::Args& a) {
  std::unique_ptr<bcolz::Table> table = bcolz::Table::open(a[1]);
  Ref dates = table->read_column(table->index_of(VX_STR("date")), 0, table->length());
  store::freeze(dates.get());
  Ref handle = bcolz::wrap(std::move(table));
  vx::setattr(a[0], VX_STR("_table"), handle.get());
  vx::setattr(a[0], VX_STR("_dates"), dates.get());
  Py_RETURN_NONE;
}

// The number of stored dates below `day` (left) or not above it (right).
Py_ssize_t bisect(PyObject* dates, PyObject* day, NPY_SEARCHSIDE side) {
  Ref pos = vx::check(PyArray_SearchSorted(reinterpret_cast<PyArrayObject*>(dates), day, side, nullptr));
  Py_ssize_t p = PyNumber_AsSsize_t(pos.get(), PyExc_OverflowError);
  if (p == -1 && PyErr_Occurred()) throw vx::Error{};
  return p;
}

Ref require_array(PyObject* dates) {
  if (!PyArray_Check(dates)) vx::raise(PyExc_TypeError, "_dates is a %.200s, not an array", Py_TYPE(dates)->tp_name);
  return Ref::borrow(dates);
}

// Tenor "1M" for the stored column M1: the first character moved to the end.
Ref tenor_name(PyObject* column) {
  Ref head = vx::check(PyUnicode_Substring(column, 0, 1));
  Ref rest = vx::check(PyUnicode_Substring(column, 1, PY_SSIZE_T_MAX));
  return vx::check(PyUnicode_Concat(rest.get(), head.get()));
}

PyObject* curve_get_yield_curve(const vx::Args& a) {
  Curve c = curve_of(a[0]);
  Ref dates = require_array(c.dates.get());
  Ref d1 = store::day_int(a[1]);
  Ref d2 = store::day_int(a[2]);
  PyObject* tenor = a[3];
  // The window runs from the first date not before the start to the last date not after the
  // end; none when the end lies before the start or the start after the last stored date.
  if (vx::compare(d2.get(), d1.get(), Py_LT)) Py_RETURN_NONE;
  Py_ssize_t s = bisect(dates.get(), d1.get(), NPY_SEARCHLEFT);
  if (s == c.rows) Py_RETURN_NONE;
  Py_ssize_t e = bisect(dates.get(), d2.get(), NPY_SEARCHRIGHT);

  size_t date_column = c.table->index_of(VX_STR("date"));
  std::vector<size_t> columns;
  Ref names = vx::check(PyList_New(0));
  for (size_t i = 0; i < c.table->column_count(); ++i) {
    if (i == date_column) continue;
    columns.push_back(i);
    Ref name = tenor_name(PyList_GET_ITEM(c.table->names(), Py_ssize_t(i)));
    vx::check_status(PyList_Append(names.get(), name.get()));
  }
  Ref rows = c.table->read(columns, s, e);
  Ref days = c.table->read_column(date_column, s, e);
  Ref day_list = vx::call_method(days, VX_STR("tolist"));
  Ref pd = vx::global(a, VX_STR("pd"));
  Ref timestamp = vx::getattr(pd, VX_STR("Timestamp"));
  Ref stamps = vx::check(PyList_New(0));
  vx::Iter it(day_list.get());
  while (Ref day = it.next()) {
    Ref stamp = vx::call(timestamp, vx::str_of(day.get()));
    vx::check_status(PyList_Append(stamps.get(), stamp.get()));
  }
  Ref index = vx::call(vx::getattr(pd, VX_STR("DatetimeIndex")), stamps);
  Ref frame = vx::call_kw(vx::getattr(pd, VX_STR("DataFrame")), {rows.get()}, {{"index", index.get()}});
  vx::setattr(frame.get(), VX_STR("columns"), names.get());
  if (tenor == Py_None) return frame.release();
  return vx::check(PyObject_GetItem(frame.get(), tenor)).release();
}

constexpr Py_ssize_t kBlock = 64;  // rows read at a time while passing back over NaN

PyObject* curve_get_risk_free_rate(const vx::Args& a) {
  PyObject* start_date = a[1];
  Curve c = curve_of(a[0]);
  Ref tenor = vx::call_method(vx::global(a, VX_STR("tenor_pick")), VX_STR("get_tenor_for"), start_date, a[2]);
  // the stored column of the tenor: its last character moved to the front ("1M" to M1)
  Ref last = vx::check(PySequence_GetItem(tenor.get(), -1));
  Ref rest = vx::check(PySequence_GetSlice(tenor.get(), 0, -1));
  Ref column_name = vx::check(PyNumber_Add(last.get(), rest.get()));
  Ref d = store::day_int(start_date);
  if (c.rows == 0) vx::raise(PyExc_IndexError, "the yield curve holds no rows");
  Ref dates = require_array(c.dates.get());
  // the row of the last curve date not after the start (the first row when there is none)
  Py_ssize_t pos = bisect(dates.get(), d.get(), NPY_SEARCHLEFT);
  if (pos > 0) {
    bool on_date = false;
    if (pos < c.rows) {
      Ref stored = vx::check(PySequence_GetItem(dates.get(), pos));
      on_date = vx::compare(stored.get(), d.get(), Py_EQ);
    }
    if (!on_date) --pos;
  }
  size_t column = c.table->index_of(column_name.get());
  // Passing back over NaN; no stored value at all before the start gives NaN.
  while (pos >= 0) {
    Py_ssize_t lo = pos + 1 > kBlock ? pos + 1 - kBlock : 0;
    Ref block = c.table->read_column(column, lo, pos + 1);
    Ref values = vx::check(PyArray_FROMANY(block.get(), NPY_DOUBLE, 1, 1, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST));
    const double* v = static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(values.get())));
    for (; pos >= lo; --pos)
      if (!std::isnan(v[pos - lo])) return PyFloat_FromDouble(v[pos - lo]);
  }
  return PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN());
}

}  // namespace

VX_MODULE(rate_curve_table, "voxtrel.data.rate_curve_table", "The store of the government bond yield curve.") {
  if (_import_array() < 0) throw vx::Error{};
  vx::dt::import_api();
  m.import("numpy", "np");
  m.import("pandas", "pd");
  m.import_from("voxtrel.data", "tenor_pick");
  m.cls("RateCurveTable")
      .doc("The yield curve of the bundle by date and tenor.")
      .method("__init__", "self, f", curve_init)
      .method("get_yield_curve", "self, start_date, end_date, tenor", curve_get_yield_curve,
              "The curve rows dated from start_date to end_date (both included) as a data frame indexed by "
              "Timestamps with tenor-name columns (only `tenor` when it is a list, one series when it is a "
              "name); None when the end lies before the start or the start after the last stored date.")
      .method("get_risk_free_rate", "self, start_date, end_date", curve_get_risk_free_rate,
              "The yield of the tenor fitting the period on the last curve date not after start_date, passing "
              "back over missing values; NaN when there is none.")
      .build();
}
