// Price adjustment of a window of day bars by the cumulative ex-rights factors.
//
// The factors of the window are found natively (one binary search per bar over the factor
// dates) and float64 fields are multiplied in place; fields of other types go through numpy's
// own operators, so every result is the one of the plain numpy steps.
#include "voxtrel/data/store_support.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using vx::Ref;

// ---------------------------------------------------------------------------------------
// Columns of the window and of the factor rows

// A field of a one-dimensional structured array, read in place: borrowed pointers into the
// array, which the caller keeps alive.
struct FieldView {
  const char* data = nullptr;
  Py_ssize_t stride = 0;
  int type_num = -1;
};

bool native_field(PyObject* array, PyObject* name, FieldView& view) {
  if (!PyArray_Check(array)) return false;
  auto* arr = reinterpret_cast<PyArrayObject*>(array);
  PyArray_Descr* d = PyArray_DESCR(arr);
  if (PyArray_NDIM(arr) != 1 || !PyDataType_HASFIELDS(d)) return false;
  PyObject* entry = PyDict_GetItemWithError(d->fields, name);
  if (!entry) {
    if (PyErr_Occurred()) throw vx::Error{};
    return false;
  }
  auto* fd = reinterpret_cast<PyArray_Descr*>(PyTuple_GET_ITEM(entry, 0));
  if (!PyArray_ISNBO(fd->byteorder) || PyDataType_HASSUBARRAY(fd)) return false;
  Py_ssize_t offset = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
  if (offset == -1 && PyErr_Occurred()) throw vx::Error{};
  view.data = PyArray_BYTES(arr) + offset;
  view.stride = PyArray_STRIDE(arr, 0);
  view.type_num = fd->type_num;
  return true;
}

// A column read as one type: the field in place when it has that type, else obj[name] cast
// by numpy into an array of its own.
class Column {
 public:
  Column(PyObject* obj, PyObject* name, int type_num) {
    // equivalent numbers: numpy's uint64 is NPY_ULONG on some platforms, NPY_ULONGLONG on others
    if (native_field(obj, name, view_) && PyArray_EquivTypenums(view_.type_num, type_num)) {
      n_ = PyArray_DIM(reinterpret_cast<PyArrayObject*>(obj), 0);
      return;
    }
    Ref item = vx::check(PyObject_GetItem(obj, name));
    owned_ = vx::check(PyArray_FROMANY(item.get(), type_num, 1, 1, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST));
    auto* arr = reinterpret_cast<PyArrayObject*>(owned_.get());
    view_.data = PyArray_BYTES(arr);
    view_.stride = PyArray_STRIDE(arr, 0);
    n_ = PyArray_DIM(arr, 0);
  }
  Py_ssize_t size() const { return n_; }
  template <class T>
  T at(Py_ssize_t i) const {
    T v;
    std::memcpy(&v, view_.data + i * view_.stride, sizeof v);
    return v;
  }

 private:
  FieldView view_;
  Ref owned_;
  Py_ssize_t n_ = 0;
};

// The factor rows, read where they are: start dates ascending, each factor in force from its
// date on.
class Factors {
 public:
  explicit Factors(PyObject* ex_factors)
      : dates_(ex_factors, VX_STR("start_date"), NPY_ULONGLONG),
        values_(ex_factors, VX_STR("ex_cum_factor"), NPY_DOUBLE),
        n_(std::min(dates_.size(), values_.size())) {}

  // The factor in force at `d`: that of the last start date not after it (the count of dates
  // not above it, less one), 1.0 before the first.
  double at(npy_uint64 d) const { return factor(count_not_above(d)); }

  // The same for the dates of a window in turn: from the count of the date before, a date not
  // earlier than that one walks on (the window is ascending, so the dates are passed once);
  // any other is searched anew.
  double next(npy_uint64 d, npy_uint64& previous, Py_ssize_t& count) const {
    if (count < 0 || d < previous) {
      count = count_not_above(d);
    } else {
      while (count < n_ && dates_.at<npy_uint64>(count) <= d) ++count;
    }
    previous = d;
    return factor(count);
  }

 private:
  Py_ssize_t count_not_above(npy_uint64 d) const {
    Py_ssize_t lo = 0, hi = n_;
    while (lo < hi) {
      Py_ssize_t mid = (lo + hi) / 2;
      if (d < dates_.at<npy_uint64>(mid))
        hi = mid;
      else
        lo = mid + 1;
    }
    return lo;
  }
  double factor(Py_ssize_t count) const { return count == 0 ? 1.0 : values_.at<double>(count - 1); }

  Column dates_, values_;
  Py_ssize_t n_;
};

// ---------------------------------------------------------------------------------------
// Results

Ref unadjusted(PyObject* bars, PyObject* fields) {
  if (fields == Py_None) return Ref::borrow(bars);
  return vx::check(PyObject_GetItem(bars, fields));
}

bool is_member(PyObject* set, PyObject* name) { return vx::check_status(PySequence_Contains(set, name)) != 0; }

// The window's relative factors, or their reciprocals (the divisors of volume), as doubles and,
// made when a field of another type than float64 needs numpy's own product, as numpy arrays.
class Ratios {
 public:
  explicit Ratios(std::vector<double>&& factors) : values_{std::move(factors), {}} {}

  const std::vector<double>& values(bool reciprocal) {
    if (reciprocal && values_[1].empty())
      for (double f : values_[0]) values_[1].push_back(1.0 / f);
    return values_[reciprocal];
  }
  PyObject* array(bool reciprocal) {
    Ref& slot = arrays_[reciprocal];
    if (!slot) {
      const std::vector<double>& v = values(reciprocal);
      npy_intp dims[] = {npy_intp(v.size())};
      slot = vx::check(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
      std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(slot.get())), v.data(), v.size() * sizeof(double));
    }
    return slot.get();
  }

 private:
  std::vector<double> values_[2];
  Ref arrays_[2];
};

// The number of rows of an array (of any kind but a scalar): what a field view of it covers.
Py_ssize_t rows(PyObject* array) {
  auto* arr = reinterpret_cast<PyArrayObject*>(array);
  return PyArray_NDIM(arr) == 0 ? 0 : PyArray_DIM(arr, 0);
}

// result[name] *= ratios, in place. Written here only over as many rows as there are ratios: a
// selection of another length (fields=[] selects rows, not fields) is left to numpy, which
// refuses to broadcast it.
void multiply_field(PyObject* result, PyObject* name, Ratios& ratios, bool reciprocal) {
  FieldView v;
  const std::vector<double>& r = ratios.values(reciprocal);
  if (native_field(result, name, v) && v.type_num == NPY_DOUBLE && rows(result) == Py_ssize_t(r.size())) {
    char* p = const_cast<char*>(v.data);
    for (double ratio : r) {
      double x;
      std::memcpy(&x, p, sizeof x);
      x *= ratio;
      std::memcpy(p, &x, sizeof x);
      p += v.stride;
    }
    return;
  }
  Ref view = vx::check(PyObject_GetItem(result, name));
  Ref product = vx::check(PyNumber_InPlaceMultiply(view.get(), ratios.array(reciprocal)));
}

// bars[name] * ratios, a new array.
Ref multiplied_column(PyObject* bars, PyObject* name, Ratios& ratios, bool reciprocal) {
  FieldView v;
  const std::vector<double>& r = ratios.values(reciprocal);
  if (native_field(bars, name, v) && v.type_num == NPY_DOUBLE && rows(bars) == Py_ssize_t(r.size())) {
    npy_intp dims[] = {npy_intp(r.size())};
    Ref out = vx::check(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
    auto* o = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
    const char* p = v.data;
    for (size_t i = 0; i < r.size(); ++i, p += v.stride) {
      double x;
      std::memcpy(&x, p, sizeof x);
      o[i] = x * r[i];
    }
    return out;
  }
  Ref column = vx::check(PyObject_GetItem(bars, name));
  return vx::check(PyNumber_Multiply(column.get(), ratios.array(reciprocal)));
}

Py_ssize_t length(PyObject* o) {
  Py_ssize_t n = PyObject_Length(o);
  if (n < 0) throw vx::Error{};
  return n;
}

// ---------------------------------------------------------------------------------------
// The operations

PyObject* adjust_bars(const vx::Args& a) {
  PyObject* bars = a[0];
  PyObject* ex_factors = a[1];
  PyObject* fields = a[2];
  PyObject* adjust_type = a[3];
  PyObject* adjust_orig = a[4];
  // A factor run without rows adjusts nothing, as no run at all.
  if (ex_factors == Py_None || length(ex_factors) == 0 || length(bars) == 0)
    return unadjusted(bars, fields).release();
  if (!PyArray_Check(bars))
    vx::raise(PyExc_TypeError, "bars must be a numpy structured array, not %.200s", Py_TYPE(bars)->tp_name);

  Factors f(ex_factors);
  double base = 1.0;
  if (vx::compare(adjust_type, VX_STR("pre"), Py_EQ)) {
    Ref orig = vx::call(vx::global(a, VX_STR("convert_date_to_int")), adjust_orig);
    Ref exact = vx::check(PyNumber_Index(orig.get()));
    unsigned long long d = PyLong_AsUnsignedLongLong(exact.get());
    if (d == (unsigned long long)-1 && PyErr_Occurred()) throw vx::Error{};
    base = f.at(npy_uint64(d));
  }

  // The factor of each bar; no adjustment when every one is the base, i.e. when no factor
  // change lies inside the window relative to the base.
  Column datetimes(bars, VX_STR("datetime"), NPY_ULONGLONG);
  const Py_ssize_t n = datetimes.size();
  std::vector<double> factors(static_cast<size_t>(n));
  bool changes = false;
  npy_uint64 previous = 0;
  Py_ssize_t count = -1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    double x = f.next(datetimes.at<npy_uint64>(i), previous, count);
    changes = changes || !(x == base);
    factors[size_t(i)] = x;
  }
  if (!changes) return unadjusted(bars, fields).release();
  for (double& x : factors) x /= base;

  Ratios ratios(std::move(factors));
  Ref prices = vx::global(a, VX_STR("PRICE_FIELDS"));
  if (PyUnicode_Check(fields)) {
    if (is_member(prices.get(), fields))
      return multiplied_column(bars, fields, ratios, false).release();
    if (vx::compare(fields, VX_STR("volume"), Py_EQ)) return multiplied_column(bars, fields, ratios, true).release();
    return vx::check(PyObject_GetItem(bars, fields)).release();
  }

  Ref selection = unadjusted(bars, fields);
  if (!PyArray_Check(selection.get()))
    vx::raise(PyExc_TypeError, "the selection of fields is a %.200s, not an array", Py_TYPE(selection.get())->tp_name);
  Ref result = vx::check(PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(selection.get()), NPY_CORDER));
  PyArray_Descr* d = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(result.get()));
  if (!PyDataType_HASFIELDS(d)) return result.release();
  Ref names = Ref::borrow(d->names);
  for (Py_ssize_t i = 0, k = PyTuple_GET_SIZE(names.get()); i < k; ++i) {
    PyObject* name = PyTuple_GET_ITEM(names.get(), i);
    if (is_member(prices.get(), name))
      multiply_field(result.get(), name, ratios, false);
    else if (vx::compare(name, VX_STR("volume"), Py_EQ))
      multiply_field(result.get(), name, ratios, true);
  }
  return result.release();
}

Ref item(PyObject* seq, Py_ssize_t i) {
  Ref index = vx::integer(i);
  return vx::check(PyObject_GetItem(seq, index.get()));
}

PyObject* factor_for_date(const vx::Args& a) {
  PyObject* dates = a[0];
  PyObject* factors = a[1];
  PyObject* d = a[2];
  Ref first = item(dates, 0);
  if (vx::compare(d, first.get(), Py_LT)) return PyLong_FromLong(1);
  Ref last = item(dates, -1);
  if (vx::compare(d, last.get(), Py_GT)) return item(factors, -1).release();
  // the count of dates not above d
  Py_ssize_t lo = 0, hi = length(dates);
  while (lo < hi) {
    Py_ssize_t mid = (lo + hi) / 2;
    Ref x = item(dates, mid);
    if (vx::compare(d, x.get(), Py_LT))
      hi = mid;
    else
      lo = mid + 1;
  }
  return item(factors, lo - 1).release();
}

}  // namespace

VX_MODULE(adjust, "voxtrel.data.adjust", "Price adjustment of daily bars by ex-rights factors.") {
  if (_import_array() < 0) throw vx::Error{};
  m.import("numpy", "np");
  m.import_from("voxtrel.utils.time_codec", "convert_date_to_int");
  Ref prices = vx::check(PySet_New(nullptr));
  for (const char* name : {"open", "close", "high", "low", "limit_up", "limit_down", "acc_net_value", "unit_net_value"})
    vx::check_status(PySet_Add(prices.get(), vx::text(name).get()));
  m.add("PRICE_FIELDS", prices);
  Ref adjusted = vx::check(PySet_New(prices.get()));
  vx::check_status(PySet_Add(adjusted.get(), VX_STR("volume")));
  m.add("FIELDS_REQUIRE_ADJUSTMENT", adjusted);
  m.def("adjust_bars", "bars, ex_factors, fields, adjust_type, adjust_orig", adjust_bars,
        "The window `bars` with prices multiplied and volume divided by each bar's cumulative ex-rights factor "
        "relative to the base (the factor in force on adjust_orig for \"pre\", else 1.0): the whole record array "
        "(fields None), one column (a text) or the listed fields. The input itself, or its selection, when no "
        "factor change lies inside the window relative to the base.");
  m.def("_factor_for_date", "dates, factors, d", factor_for_date,
        "The factor in force at d: 1 before the first date, else the factor of the last date not after d.");
}
