// Per-instrument day sets (suspended, special-treatment, non-subscribable and non-redeemable
// days): the whole array in memory read-only, each instrument's days made a set once (a
// memo shared by every store) and handed out as a frozenset, which no caller can change.
#include "voxtrel/data/store_support.hpp"

#include "bcolz/bcolz.hpp"

#include <memory>

namespace {

using vx::Ref;

PyObject* day_index_init(const vx::Args& a) {
  std::unique_ptr<bcolz::Array> array = bcolz::Array::open(a[1]);
  Ref line_map = store::line_map_of(array->attrs(), array->path());
  Ref dates = array->read();
  store::freeze(dates.get());
  vx::setattr(a[0], VX_STR("_index"), line_map.get());
  vx::setattr(a[0], VX_STR("_dates"), dates.get());
  vx::setattr(a[0], VX_STR("_path"), store::path_text(array->path()).get());
  Py_RETURN_NONE;
}

Py_ssize_t length(PyObject* o) {
  Py_ssize_t n = PyObject_Length(o);
  if (n < 0) throw vx::Error{};
  return n;
}

// The memoised body: the days of _dates[s:e] as plain integers.
PyObject* day_index_get_set(const vx::Args& a) {
  Ref dates = vx::getattr(a[0], VX_STR("_dates"));
  Ref path = vx::getattr(a[0], VX_STR("_path"));
  Py_ssize_t rows = length(dates.get());
  store::Run run;
  if (!store::run_within(a[1], a[2], rows, run))
    vx::raise(PyExc_ValueError, "%S: the rows %R to %R are no run within its %zd rows", path.get(), a[1], a[2], rows);
  Ref days = vx::check(PySequence_GetSlice(dates.get(), run.first, run.end));
  Ref values = vx::call_method(days, VX_STR("tolist"));
  return PyFrozenSet_New(values.get());
}

// The run of an id: false when it has none.
bool run_of(PyObject* self, PyObject* order_book_id, store::Run& run) {
  Ref index = vx::getattr(self, VX_STR("_index"));
  Ref dates = vx::getattr(self, VX_STR("_dates"));
  Ref path = vx::getattr(self, VX_STR("_path"));
  return store::find_run(index.get(), order_book_id, length(dates.get()), path.get(), run);
}

Ref day_set(PyObject* self, const store::Run& run) {
  return vx::call_method(self, VX_STR("_get_set"), run.start, run.stop);
}

PyObject* day_index_get_days(const vx::Args& a) {
  store::Run run;
  if (!run_of(a[0], a[1], run)) return PyList_New(0);
  return day_set(a[0], run).release();
}

bool is_integer(const vx::Args& a, PyObject* d) {
  if (PyLong_Check(d) || PyArray_IsScalar(d, Integer)) return true;
  if (vx::dt::is_date(d)) return false;
  Ref integral = vx::global(a, VX_STR("Integral"));
  return vx::check_status(PyObject_IsInstance(d, integral.get())) != 0;
}

// A day as its 8-digit integer: an integer of any type is a date integer, or (above 10^8) a
// datetime integer whose day is the quotient by 10^6; anything else gives its year, month and
// day.
Ref to_day(const vx::Args& a, PyObject* d) {
  if (!is_integer(a, d)) return store::day_int(d);
  Ref v = vx::check(PyNumber_Index(d));
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v.get(), &overflow);
  if (x == -1 && PyErr_Occurred()) throw vx::Error{};
  if (!overflow) return x > 100000000 ? vx::integer(x / 1000000) : v;
  Ref limit = vx::integer(100000000);
  if (!vx::compare(v.get(), limit.get(), Py_GT)) return v;
  Ref divisor = vx::integer(1000000);
  return vx::check(PyNumber_FloorDivide(v.get(), divisor.get()));
}

PyObject* day_index_contains(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* dates = a[2];
  store::Run run;
  if (!run_of(self, a[1], run)) {
    Py_ssize_t n = length(dates);
    Ref out = vx::check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out.get(), i, Py_NewRef(Py_False));
    return out.release();
  }
  Ref days = day_set(self, run);
  Ref out = vx::check(PyList_New(0));
  vx::Iter it(dates);
  while (Ref d = it.next()) {
    Ref day = to_day(a, d.get());
    bool in = vx::check_status(PySequence_Contains(days.get(), day.get())) != 0;
    vx::check_status(PyList_Append(out.get(), in ? Py_True : Py_False));
  }
  return out.release();
}

}  // namespace

VX_MODULE(day_index, "voxtrel.data.day_index", "Per-instrument day sets.") {
  if (_import_array() < 0) throw vx::Error{};
  vx::dt::import_api();
  m.import("numpy", "np");
  m.import_from("numbers", "Integral");
  Ref lru_cache = m.import_from("voxtrel.utils.compat", "lru_cache");
  vx::ClassBuilder cls = m.cls("DayIndex");
  cls.doc("The days of a day-set array of the bundle, by order_book_id.")
      .method("__init__", "self, f", day_index_init);
  Ref body = cls.function("_get_set", "self, s, e", day_index_get_set,
                          "The frozenset of the days at positions s up to e of the array, as plain integers.");
  Ref memo = vx::call(vx::call(lru_cache, Py_None), body);
  cls.attr("_get_set", memo)
      .method("get_days", "self, order_book_id", day_index_get_days,
              "The instrument's frozenset of 8-digit day integers (the memoised one), or a new empty list when it "
              "has none.")
      .method("contains", "self, order_book_id, dates", day_index_contains,
              "One truth value per day of `dates` (dates, datetimes, Timestamps, 8-digit date integers or "
              "14-digit datetime integers, of any integer type): whether the instrument's set holds it.")
      .build();
}
