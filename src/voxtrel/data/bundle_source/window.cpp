#include "window.hpp"

#include <cstring>
#include <vector>

namespace window {

namespace {

// The numbers read in place: uint64 datetimes and float64 values (numpy's type numbers of one
// kind and size differ between platforms, NPY_ULONG or NPY_ULONGLONG for uint64).
struct Kind {
  char kind;
  int size;
};
constexpr Kind kUint64{'u', 8};
constexpr Kind kFloat64{'f', 8};
constexpr Kind kAny{0, 0};

// Where a field of a one-dimensional record array lies, when it holds one native value of
// the kind `k` per record (any kind for kAny).
struct Place {
  Py_ssize_t offset = 0;
  PyArray_Descr* descr = nullptr;  // borrowed from the record type
};

bool place_of(PyArray_Descr* record, PyObject* name, Kind k, Place& out) {
  if (!PyDataType_HASFIELDS(record)) return false;
  PyObject* entry = PyDict_GetItemWithError(record->fields, name);  // (descr, offset[, title])
  if (!entry) {
    if (PyErr_Occurred()) throw vx::Error{};
    return false;
  }
  auto* d = reinterpret_cast<PyArray_Descr*>(PyTuple_GET_ITEM(entry, 0));
  if (PyDataType_HASSUBARRAY(d) || !PyArray_ISNBO(d->byteorder)) return false;
  if (k.kind && (d->kind != k.kind || d->elsize != k.size)) return false;
  out.offset = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
  if (out.offset == -1 && PyErr_Occurred()) throw vx::Error{};
  out.descr = d;
  return true;
}

bool one_dimensional_records(PyObject* obj) {
  return PyArray_Check(obj) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(obj)) == 1 &&
         PyDataType_HASFIELDS(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(obj)));
}

template <class T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// ---------------------------------------------------------------------------------------
// Record types of field lists, made by numpy's own selection once per list of names

struct Picked {
  Ref record;  // the record type selected from
  Ref names;   // tuple of the names, in order
  Ref descr;   // the record type of the selection
};

constexpr size_t kPicked = 32;
std::vector<Picked>& picked() {
  static std::vector<Picked>* table = new std::vector<Picked>();  // lives with the process
  return *table;
}
size_t g_next_pick = 0;

bool plain_names(PyObject* list) {
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(list); i < n; ++i)
    if (!PyUnicode_CheckExact(PyList_GET_ITEM(list, i))) return false;
  return true;
}

bool same_names(PyObject* tuple, PyObject* list) {
  Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  if (PyList_GET_SIZE(list) != n) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* a = PyTuple_GET_ITEM(tuple, i);
    PyObject* b = PyList_GET_ITEM(list, i);
    if (a != b && PyUnicode_Compare(a, b) != 0) return false;  // both exact str: no error
  }
  return true;
}

// The record type of array[names] for a list of exact str names; an empty Ref when numpy's
// selection of these names does not give a view of the same records.
Ref picked_descr(PyArrayObject* array, PyObject* names) {
  PyObject* record = reinterpret_cast<PyObject*>(PyArray_DESCR(array));
  for (const Picked& p : picked())
    if (p.record.get() == record && same_names(p.names.get(), names)) return p.descr;
  Ref chosen = vx::check(PyObject_GetItem(reinterpret_cast<PyObject*>(array), names));
  if (!PyArray_Check(chosen.get())) return Ref();
  auto* c = reinterpret_cast<PyArrayObject*>(chosen.get());
  if (PyArray_DATA(c) != PyArray_DATA(array) || PyArray_NDIM(c) != 1 ||
      PyArray_DESCR(c)->elsize != PyArray_DESCR(array)->elsize)
    return Ref();
  Picked entry{Ref::borrow(record), vx::check(PyList_AsTuple(names)),
               Ref::borrow(reinterpret_cast<PyObject*>(PyArray_DESCR(c)))};
  Ref descr = entry.descr;
  if (picked().size() < kPicked) {
    picked().push_back(std::move(entry));
  } else {
    picked()[g_next_pick] = std::move(entry);
    g_next_pick = (g_next_pick + 1) % kPicked;
  }
  return descr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Bars

bool Bars::open(PyObject* obj) {
  if (!one_dimensional_records(obj)) return false;
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  Place datetime;
  if (!place_of(PyArray_DESCR(arr), VX_STR("datetime"), kUint64, datetime)) return false;
  array_ = arr;
  data_ = PyArray_BYTES(arr);
  n_ = PyArray_DIM(arr, 0);
  stride_ = PyArray_STRIDE(arr, 0);
  datetime_offset_ = datetime.offset;
  return true;
}

npy_uint64 Bars::datetime(Py_ssize_t i) const { return load<npy_uint64>(data_ + i * stride_ + datetime_offset_); }

Py_ssize_t Bars::count_not_above(npy_uint64 d) const {
  Py_ssize_t lo = 0, hi = n_;
  while (lo < hi) {
    Py_ssize_t mid = lo + (hi - lo) / 2;
    if (d < datetime(mid))
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

Py_ssize_t Bars::count_below(npy_uint64 d) const {
  Py_ssize_t lo = 0, hi = n_;
  while (lo < hi) {
    Py_ssize_t mid = lo + (hi - lo) / 2;
    if (datetime(mid) < d)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

Ref Bars::view(PyArray_Descr* descr, Py_ssize_t offset, Py_ssize_t first, Py_ssize_t end) const {
  npy_intp dims[] = {npy_intp(end - first)};
  npy_intp strides[] = {npy_intp(stride_)};
  Py_INCREF(descr);  // taken over by numpy
  // flags 0: not writeable, whatever the memoised array is
  Ref out = vx::check(PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, strides,
                                           const_cast<char*>(data_ + first * stride_ + offset), 0, nullptr));
  Py_INCREF(array_);  // taken over as the view's base
  vx::check_status(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(out.get()), reinterpret_cast<PyObject*>(array_)));
  return out;
}

Ref Bars::records(Py_ssize_t first, Py_ssize_t end) const { return view(PyArray_DESCR(array_), 0, first, end); }

Ref Bars::selection(PyObject* fields, Py_ssize_t first, Py_ssize_t end) const {
  if (fields == Py_None) return records(first, end);
  if (PyUnicode_Check(fields)) {
    Place field;
    if (place_of(PyArray_DESCR(array_), fields, kAny, field)) return view(field.descr, field.offset, first, end);
  } else if (PyList_CheckExact(fields) && plain_names(fields)) {
    Ref descr = picked_descr(array_, fields);
    if (descr) return view(reinterpret_cast<PyArray_Descr*>(descr.get()), 0, first, end);
  }
  // numpy's own selection of a read-only view: a view of it is read-only already, a copy (a
  // selection of no names) is made so
  Ref window = records(first, end);
  Ref chosen = vx::check(PyObject_GetItem(window.get(), fields));
  if (PyArray_Check(chosen.get())) store::freeze(chosen.get());
  return chosen;
}

// ---------------------------------------------------------------------------------------
// Adjustment

namespace {

// The factor rows in place: start dates ascending, each factor in force from its date on.
class FactorRows {
 public:
  // Rows first up to end of the record array `obj` (within its length).
  bool open(PyObject* obj, Py_ssize_t first, Py_ssize_t end) {
    if (!one_dimensional_records(obj)) return false;
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    Place dates, values;
    if (!place_of(PyArray_DESCR(arr), VX_STR("start_date"), kUint64, dates) ||
        !place_of(PyArray_DESCR(arr), VX_STR("ex_cum_factor"), kFloat64, values))
      return false;
    if (first < 0 || end < first || end > PyArray_DIM(arr, 0)) return false;
    stride_ = PyArray_STRIDE(arr, 0);
    base_ = PyArray_BYTES(arr) + first * stride_;
    n_ = end - first;
    dates_ = dates.offset;
    values_ = values.offset;
    return true;
  }

  npy_uint64 date(Py_ssize_t i) const { return load<npy_uint64>(base_ + i * stride_ + dates_); }
  // The factor after `count` rows in force: 1.0 before the first row.
  double after(Py_ssize_t count) const { return count == 0 ? 1.0 : load<double>(base_ + (count - 1) * stride_ + values_); }

  Py_ssize_t count_not_above(npy_uint64 d) const {
    Py_ssize_t lo = 0, hi = n_;
    while (lo < hi) {
      Py_ssize_t mid = lo + (hi - lo) / 2;
      if (d < date(mid))
        hi = mid;
      else
        lo = mid + 1;
    }
    return lo;
  }
  double at(npy_uint64 d) const { return after(count_not_above(d)); }

  // The factors of the bars in turn; the bars ascend, so the rows are passed once, and a window
  // whose first and last bars share a row lies within that row's period.
  void of_bars(const Bars& bars, Py_ssize_t first, Py_ssize_t end, std::vector<double>& out) const {
    Py_ssize_t head = count_not_above(bars.datetime(first));
    if (head == count_not_above(bars.datetime(end - 1)) && !(bars.datetime(end - 1) < bars.datetime(first))) {
      out.assign(size_t(end - first), after(head));
      return;
    }
    Py_ssize_t count = -1;
    npy_uint64 previous = 0;
    for (Py_ssize_t i = first; i < end; ++i) {
      npy_uint64 d = bars.datetime(i);
      if (count < 0 || d < previous)
        count = count_not_above(d);
      else
        while (count < n_ && date(count) <= d) ++count;
      previous = d;
      out.push_back(after(count));
    }
  }

 private:
  const char* base_ = nullptr;
  Py_ssize_t stride_ = 0, n_ = 0, dates_ = 0, values_ = 0;
};

enum class Scale { none, price, volume };

Scale scale_of(PyObject* name, PyObject* price_fields) {
  if (vx::check_status(PySequence_Contains(price_fields, name))) return Scale::price;
  if (vx::compare(name, VX_STR("volume"), Py_EQ)) return Scale::volume;
  return Scale::none;
}

struct Scaled {
  Py_ssize_t offset;
  Scale scale;
};

// The fields of `record` that adjustment multiplies, in its order; false when one of them is
// not a native float64.
bool scaled_fields(PyArray_Descr* record, PyObject* price_fields, std::vector<Scaled>& out) {
  PyObject* names = record->names;
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(names); i < n; ++i) {
    PyObject* name = PyTuple_GET_ITEM(names, i);
    Scale s = scale_of(name, price_fields);
    if (s == Scale::none) continue;
    Place p;
    if (!place_of(record, name, kFloat64, p)) return false;
    out.push_back({p.offset, s});
  }
  return true;
}

double times(double x, double ratio, Scale s) { return s == Scale::volume ? x * (1.0 / ratio) : x * ratio; }

}  // namespace

Ref adjusted(const Bars& bars, Py_ssize_t first, Py_ssize_t end, const Adjustment& how) {
  const Py_ssize_t n = end - first;
  if (how.factor_table == Py_None || how.factor_end == how.factor_first || n == 0)
    return bars.selection(how.fields, first, end);
  FactorRows rows;
  if (!rows.open(how.factor_table, how.factor_first, how.factor_end)) return Ref();

  // What the result is made of: one column, or whole records of a record type.
  PyArray_Descr* source = PyArray_DESCR(bars.array());
  Place column;
  Scale column_scale = Scale::none;
  Ref record;  // the record type of the result
  std::vector<Scaled> multiplied;
  if (PyUnicode_Check(how.fields)) {
    column_scale = scale_of(how.fields, how.price_fields);
    if (column_scale != Scale::none && !place_of(source, how.fields, kFloat64, column)) return Ref();
  } else {
    if (how.fields == Py_None) {
      record = Ref::borrow(reinterpret_cast<PyObject*>(source));
    } else if (PyList_CheckExact(how.fields) && plain_names(how.fields)) {
      record = picked_descr(bars.array(), how.fields);
      if (!record) return Ref();
    } else {
      return Ref();
    }
    if (!scaled_fields(reinterpret_cast<PyArray_Descr*>(record.get()), how.price_fields, multiplied)) return Ref();
  }

  double base = how.pre ? rows.at(how.reference()) : 1.0;
  std::vector<double> ratios;
  ratios.reserve(size_t(n));
  rows.of_bars(bars, first, end, ratios);
  bool changes = false;
  for (double f : ratios) changes = changes || !(f == base);
  if (!changes) return bars.selection(how.fields, first, end);
  for (double& f : ratios) f /= base;

  const char* data = PyArray_BYTES(bars.array());
  const Py_ssize_t stride = PyArray_STRIDE(bars.array(), 0);
  if (!record) {
    if (column_scale == Scale::none) return bars.selection(how.fields, first, end);
    npy_intp dims[] = {npy_intp(n)};
    Ref out = vx::check(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
    auto* o = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
    const char* p = data + first * stride + column.offset;
    for (Py_ssize_t i = 0; i < n; ++i, p += stride) o[i] = times(load<double>(p), ratios[size_t(i)], column_scale);
    return out;
  }
  auto* descr = reinterpret_cast<PyArray_Descr*>(record.get());
  npy_intp dims[] = {npy_intp(n)};
  Py_INCREF(descr);  // taken over by numpy
  Ref out = vx::check(PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, nullptr, nullptr, 0, nullptr));
  char* o = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(out.get()));
  const Py_ssize_t size = descr->elsize;  // the records' own size: a selection keeps it
  if (stride == size) {
    std::memcpy(o, data + first * stride, size_t(n * size));
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(o + i * size, data + (first + i) * stride, size_t(size));
  }
  for (const Scaled& f : multiplied) {
    char* p = o + f.offset;
    for (Py_ssize_t i = 0; i < n; ++i, p += size) {
      double x = times(load<double>(p), ratios[size_t(i)], f.scale);
      std::memcpy(p, &x, sizeof x);
    }
  }
  return out;
}

}  // namespace window
