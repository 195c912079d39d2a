// The store of one day-bar table: an instrument's rows, found through the table's line_map and
// converted by the converter of its instrument class.
//
// The whole day-bar array of an id (what the data source memoises) is assembled natively: the
// instrument's rows of each column are copied out of the decompressed chunk and converted into
// their field of the record array with the arithmetic of Converter.convert (a product, then
// numpy's rounding: rint(x * 10^d) / 10^d), in vectorised loops (rows.inc). That holds for a
// Converter of voxtrel.data.converter whose rules are Rule records over integer or float64
// columns; any other converter or rule goes through convert() and numpy assignment, as the
// plain algorithm does. The record layout is built once per store.
#include "voxtrel/data/store_support.hpp"

#include "bcolz/bcolz.hpp"
#include "vx/fast_attr.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using vx::Ref;

vx::ExactClass g_store_class;

struct Store {
  Ref handle;  // keeps the table open while it is read
  const bcolz::Table* table = nullptr;
  Ref index;
  Ref converter;
};

Store store_of(PyObject* self) {
  Store s;
  s.handle = g_store_class.getattr(self, VX_STR("_table"));
  s.table = &bcolz::table_of(s.handle.get());
  s.index = g_store_class.getattr(self, VX_STR("_index"));
  s.converter = g_store_class.getattr(self, VX_STR("_converter"));
  return s;
}

// ---------------------------------------------------------------------------------------
// Native conversion

enum class Fill {
  copy,     // no rule: the stored values as they are
  scale,    // v * multiplier, then rounded when decimals > 0
  widen,    // integer multiplier 1: the stored integer as a float
  convert,  // Converter.convert and numpy assignment
};

bool native_number(PyArray_Descr* d) {
  if (!PyArray_ISNBO(d->byteorder)) return false;
  return PyTypeNum_ISINTEGER(d->type_num) || d->type_num == NPY_DOUBLE;
}

template <class T>
inline T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A column's contiguous stored rows (src) converted into its field of the records (dst, one
// record every stride bytes).
struct Conversion {
  double multiplier = 1.0;
  double scale = 0.0;  // 10^decimals, 0 for no rounding
};
using RowsFill = void (*)(const char* src, char* dst, Py_ssize_t n, Py_ssize_t stride, const Conversion& c);

namespace generic {
#include "rows.inc"
}  // namespace generic

#if defined(__GNUC__) && defined(__x86_64__)
// Four lanes instead of two; the same operations, so the same bits.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
#include "rows.inc"
}  // namespace avx2
#pragma GCC pop_options
#endif

RowsFill (*g_scaled)(int type_num, const Conversion& c) = generic::scaled;

void choose_kernels() {
#if defined(__GNUC__) && defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) g_scaled = avx2::scaled;
#endif
}

template <size_t N>
void copy_rows(const char* src, char* dst, Py_ssize_t n, Py_ssize_t stride, const Conversion&) {
  for (Py_ssize_t i = 0; i < n; ++i, dst += stride, src += N) std::memcpy(dst, src, N);
}

// The datetime of a stored date integer: times 10^6 in uint64 arithmetic, as the field's
// in-place product is.
template <class T>
void date_rows(const char* src, char* dst, Py_ssize_t n, Py_ssize_t stride, const Conversion&) {
  for (Py_ssize_t i = 0; i < n; ++i, dst += stride) {
    npy_uint64 day = npy_uint64(load<T>(src + i * Py_ssize_t(sizeof(T)))) * 1000000u;
    std::memcpy(dst, &day, sizeof day);
  }
}

RowsFill fill_of(Fill kind, PyArray_Descr* stored, const Conversion& c) {
  switch (kind) {
    case Fill::scale:
    case Fill::widen: return g_scaled(stored->type_num, c);  // widening: times 1.0, no rounding
    case Fill::copy:
      switch (stored->elsize) {
        case 1: return copy_rows<1>;
        case 2: return copy_rows<2>;
        case 4: return copy_rows<4>;
        case 8: return copy_rows<8>;
        default: return nullptr;
      }
    default: return nullptr;
  }
}

// For a stored integer date column; NULL for any other (numpy's assignment converts those).
RowsFill date_fill_of(PyArray_Descr* d) {
  if (!PyArray_ISNBO(d->byteorder)) return nullptr;
  switch (d->type_num) {
    case NPY_BYTE: return date_rows<npy_byte>;
    case NPY_UBYTE: return date_rows<npy_ubyte>;
    case NPY_SHORT: return date_rows<npy_short>;
    case NPY_USHORT: return date_rows<npy_ushort>;
    case NPY_INT: return date_rows<npy_int>;
    case NPY_UINT: return date_rows<npy_uint>;
    case NPY_LONG: return date_rows<npy_long>;
    case NPY_ULONG: return date_rows<npy_ulong>;
    case NPY_LONGLONG: return date_rows<npy_longlong>;
    case NPY_ULONGLONG: return date_rows<npy_ulonglong>;
    default: return nullptr;
  }
}

// The raw rows of one column, read contiguously (one copy out of the decompressed chunk) and
// converted from here into the records. No Python code runs between the read and its use.
char* scratch(size_t bytes) {
  static std::vector<char> buffer;
  if (buffer.size() < bytes) buffer.resize(bytes);
  return buffer.data();
}

void read_rows(const bcolz::Array& column, const store::Run& run, RowsFill rows, const Conversion& c, char* dst,
               Py_ssize_t stride) {
  // native fills serve one-dimensional columns only: a row is one element
  const size_t atom = size_t(reinterpret_cast<PyArray_Descr*>(column.dtype())->elsize);
  char* src = scratch(size_t(run.size()) * atom);
  column.read_into(run.first, run.end, src, atom);
  rows(src, dst, run.size(), stride, c);
}

// ---------------------------------------------------------------------------------------
// Record layouts

struct Field {
  size_t column = 0;
  Ref name;
  Fill fill = Fill::convert;
  Py_ssize_t offset = 0;
  RowsFill rows = nullptr;
  Conversion conversion;
};

struct Layout {
  Ref descr;  // the record type: datetime, then the fields
  Py_ssize_t itemsize = 0;
  std::vector<Field> fields;
  size_t date_column = 0;
  RowsFill date_fill = nullptr;
  // What the layout was made for; it serves while they stay the same.
  Ref handle, converter, rules;
  vx::ExactClass converter_class;
};

// The rules of a converter that converts as Converter.convert does, or an empty Ref.
struct Native {
  Ref rules;
  Ref rule_cls;
  Ref converter_cls;
};

bool is_own_method(PyObject* cls, PyObject* name, const char* qualname) {
  PyObject* f = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), name);  // borrowed, no call made
  if (!f || !vx::is_function(f)) return false;
  Ref q = vx::getattr(f, VX_STR("__qualname__"));
  Ref mod = vx::getattr(f, VX_STR("__module__"));
  return PyUnicode_Check(q.get()) && PyUnicode_Check(mod.get()) &&
         PyUnicode_CompareWithASCIIString(q.get(), qualname) == 0 &&
         PyUnicode_CompareWithASCIIString(mod.get(), "voxtrel.data.converter") == 0;
}

// The instance dict, held: a key's __eq__ may replace it during a look-up.
Ref instance_dict(PyObject* obj) {
  PyObject** slot = _PyObject_GetDictPtr(obj);
  return slot ? Ref::borrow(*slot) : Ref();
}

Native native_of(PyObject* converter) {
  Native n;
  Ref module = Ref::steal(PyImport_GetModule(VX_STR("voxtrel.data.converter")));
  if (!module) {
    if (PyErr_Occurred()) throw vx::Error{};
    return n;  // not loaded, so the converter is none of its
  }
  Ref cls = vx::getattr_opt(module.get(), VX_STR("Converter"));
  Ref rule_cls = vx::getattr_opt(module.get(), VX_STR("Rule"));
  if (!cls || !rule_cls || !PyType_Check(cls.get()) || Py_TYPE(converter) != reinterpret_cast<PyTypeObject*>(cls.get()))
    return n;
  if (!is_own_method(cls.get(), VX_STR("convert"), "Converter.convert") ||
      !is_own_method(cls.get(), VX_STR("field_type"), "Converter.field_type"))
    return n;
  Ref dict = instance_dict(converter);
  if (!dict) return n;
  if (vx::dict_get(dict.get(), VX_STR("convert")) || vx::dict_get(dict.get(), VX_STR("field_type"))) return n;
  Ref rules = vx::dict_get(dict.get(), VX_STR("_rules"));
  if (!rules || !PyDict_CheckExact(rules.get())) return n;
  n.rules = std::move(rules);
  n.rule_cls = std::move(rule_cls);
  n.converter_cls = std::move(cls);
  return n;
}

// How a field with this rule fills natively; Fill::convert when it cannot.
void choose_fill(Field& f, PyObject* rule, PyArray_Descr* stored, PyArray_Descr* field) {
  f.fill = Fill::convert;
  if (!native_number(stored) || !native_number(field) || field->type_num != NPY_DOUBLE) return;
  PyObject* multiplier = PyTuple_GET_ITEM(rule, 1);
  PyObject* decimals = PyTuple_GET_ITEM(rule, 2);
  if (!PyLong_CheckExact(decimals)) return;
  int overflow = 0;
  long d = PyLong_AsLongAndOverflow(decimals, &overflow);
  if (d == -1 && PyErr_Occurred()) throw vx::Error{};
  if (overflow || d < 0 || d > 15) return;  // 10^15 is the last power of ten exact in a double
  bool integer_stored = PyTypeNum_ISINTEGER(stored->type_num);
  if (PyFloat_CheckExact(multiplier)) {
    f.fill = Fill::scale;
    f.conversion.multiplier = PyFloat_AS_DOUBLE(multiplier);
  } else if (PyLong_CheckExact(multiplier) && PyLong_AsLongAndOverflow(multiplier, &overflow) == 1 && !overflow) {
    // an integer column times 1 keeps its values, and numpy's rounding leaves integers alone
    f.fill = integer_stored ? Fill::widen : Fill::scale;
  } else {
    if (PyErr_Occurred()) throw vx::Error{};
    return;
  }
  if (f.fill == Fill::scale && d > 0) f.conversion.scale = std::pow(10.0, double(d));
}

Ref field_descr(PyArray_Descr* record, PyObject* name, Py_ssize_t& offset) {
  PyObject* entry = PyDict_GetItemWithError(record->fields, name);  // (dtype, offset[, title])
  if (!entry) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
    throw vx::Error{};
  }
  offset = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
  if (offset == -1 && PyErr_Occurred()) throw vx::Error{};
  return Ref::borrow(PyTuple_GET_ITEM(entry, 0));
}

// The layout of a record array with datetime and then `names` (a list), built as the record
// type of the plain algorithm is: the field types come from the converter's field_type.
std::unique_ptr<Layout> build_layout(const Store& s, PyObject* names) {
  auto layout = std::make_unique<Layout>();
  Native native = native_of(s.converter.get());
  Ref spec = vx::check(PyList_New(0));
  Ref u8 = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_ULONGLONG)));
  Ref head = vx::tuple_of({VX_STR("datetime"), u8.get()});
  vx::check_status(PyList_Append(spec.get(), head.get()));
  std::vector<Ref> rules;
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(names); i < n; ++i) {
    Field f;
    f.name = Ref::borrow(PyList_GET_ITEM(names, i));
    f.column = s.table->index_of(f.name.get());
    PyObject* stored = s.table->column(f.column).dtype();
    Ref type, rule;
    if (native.rules) {
      rule = vx::dict_get(native.rules.get(), f.name.get());
      if (!rule)
        type = Ref::borrow(stored), f.fill = Fill::copy;
      else if (Py_TYPE(rule.get()) == reinterpret_cast<PyTypeObject*>(native.rule_cls.get()) &&
               PyTuple_GET_SIZE(rule.get()) == 3)
        type = Ref::borrow(PyTuple_GET_ITEM(rule.get(), 0));
      else
        rule = Ref();  // a rule of another kind: convert() applies it
    }
    if (!type) type = vx::call_method(s.converter, VX_STR("field_type"), f.name, stored);
    Ref item = vx::tuple_of({f.name.get(), type.get()});
    vx::check_status(PyList_Append(spec.get(), item.get()));
    layout->fields.push_back(std::move(f));
    rules.push_back(std::move(rule));
  }
  PyArray_Descr* record = nullptr;
  if (!PyArray_DescrConverter(spec.get(), &record)) throw vx::Error{};
  layout->descr = Ref::steal(reinterpret_cast<PyObject*>(record));
  layout->itemsize = record->elsize;
  for (size_t i = 0; i < layout->fields.size(); ++i) {
    Field& f = layout->fields[i];
    Ref field = field_descr(record, f.name.get(), f.offset);
    auto* stored = reinterpret_cast<PyArray_Descr*>(s.table->column(f.column).dtype());
    bool one_dimensional = s.table->column(f.column).shape().size() == 1;
    if (f.fill == Fill::copy) {
      if (!one_dimensional) f.fill = Fill::convert;
    } else if (rules[i] && one_dimensional) {
      choose_fill(f, rules[i].get(), stored, reinterpret_cast<PyArray_Descr*>(field.get()));
    }
    if (f.fill != Fill::convert) f.rows = fill_of(f.fill, stored, f.conversion);
    if (!f.rows) f.fill = Fill::convert;
  }
  layout->date_column = s.table->index_of(VX_STR("date"));
  const bcolz::Array& date = s.table->column(layout->date_column);
  if (date.shape().size() == 1) layout->date_fill = date_fill_of(reinterpret_cast<PyArray_Descr*>(date.dtype()));
  layout->handle = s.handle;
  layout->converter = s.converter;
  if (native.rules) {
    layout->rules = native.rules;
    layout->converter_class.set(native.converter_cls.get());
  }
  return layout;
}

// `out[name] = value` for the rows of a field filled the plain way.
void assign_field(PyObject* out, PyObject* name, PyObject* value) {
  vx::check_status(PyObject_SetItem(out, name, value));
}

Ref fill(const Store& s, const Layout& layout, const store::Run& run) {
  const Py_ssize_t n = run.size();
  npy_intp dims[] = {n};
  Py_INCREF(layout.descr.get());  // taken over by numpy
  Ref out = vx::check(PyArray_NewFromDescr(&PyArray_Type, reinterpret_cast<PyArray_Descr*>(layout.descr.get()), 1,
                                           dims, nullptr, nullptr, 0, nullptr));
  char* base = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(out.get()));
  const Py_ssize_t stride = layout.itemsize;
  for (const Field& f : layout.fields) {
    const bcolz::Array& column = s.table->column(f.column);
    if (f.fill == Fill::convert) {
      Ref data = column.read(run.first, run.end);
      Ref converted = vx::call_method(s.converter, VX_STR("convert"), f.name, data);
      assign_field(out.get(), f.name.get(), converted.get());
      continue;
    }
    read_rows(column, run, f.rows, f.conversion, base + f.offset, stride);
  }
  const bcolz::Array& date = s.table->column(layout.date_column);
  if (layout.date_fill) {
    read_rows(date, run, layout.date_fill, Conversion{}, base, stride);  // datetime is the first field
  } else {
    Ref data = date.read(run.first, run.end);
    assign_field(out.get(), VX_STR("datetime"), data.get());
    Ref view = vx::check(PyObject_GetItem(out.get(), VX_STR("datetime")));
    Ref factor = vx::integer(1000000);
    Ref product = vx::check(PyNumber_InPlaceMultiply(view.get(), factor.get()));
  }
  return out;
}

// The table's columns after the first (date), in table order.
Ref stored_fields(const Store& s) {
  PyObject* all = s.table->names();
  return vx::check(PyList_GetSlice(all, 1, PyList_GET_SIZE(all)));
}

Ref hold(std::unique_ptr<Layout> layout) {
  Ref capsule = vx::check(PyCapsule_New(layout.get(), nullptr, [](PyObject* c) {
    delete static_cast<Layout*>(PyCapsule_GetPointer(c, nullptr));
  }));
  layout.release();
  return capsule;
}

const Layout* held(PyObject* capsule) {
  auto* layout = static_cast<const Layout*>(PyCapsule_GetPointer(capsule, nullptr));
  if (!layout) throw vx::Error{};
  return layout;
}

bool still_serves(const Layout& layout, const Store& s) {
  if (layout.handle.get() != s.handle.get() || layout.converter.get() != s.converter.get()) return false;
  if (!layout.rules) return true;
  if (!layout.converter_class.matches(s.converter.get())) return false;
  Ref dict = instance_dict(s.converter.get());
  Ref rules = dict ? vx::dict_get(dict.get(), VX_STR("_rules")) : Ref();
  return rules.get() == layout.rules.get();
}

// The layout of the whole day-bar array, kept in the store (`keep` holds it for the call). It
// is made again when what it was made for changed: the table, the converter, its rules or its
// class. A converter of another kind may answer field_type differently at each call, so none
// of its layouts is kept.
const Layout* full_layout(PyObject* self, const Store& s, Ref& keep) {
  keep = g_store_class.matches(self) ? g_store_class.from_dict(self, VX_STR("_layout"))
                                     : vx::getattr_opt(self, VX_STR("_layout"));
  if (keep && PyCapsule_CheckExact(keep.get()) && still_serves(*held(keep.get()), s)) return held(keep.get());
  Ref names = stored_fields(s);
  std::unique_ptr<Layout> fresh = build_layout(s, names.get());
  bool lasting = bool(fresh->rules);
  keep = hold(std::move(fresh));
  if (lasting) vx::setattr(self, VX_STR("_layout"), keep.get());
  return held(keep.get());
}

// ---------------------------------------------------------------------------------------
// The store

PyObject* history_init(const vx::Args& a) {
  PyObject* self = a[0];
  std::unique_ptr<bcolz::Table> table = bcolz::Table::open(a[1]);
  Ref line_map = store::line_map_of(table->attrs(), table->path());
  Ref handle = bcolz::wrap(std::move(table));
  vx::setattr(self, VX_STR("_table"), handle.get());
  vx::setattr(self, VX_STR("_index"), line_map.get());
  vx::setattr(self, VX_STR("_converter"), a[2]);
  Py_RETURN_NONE;
}

// l.remove(v), doing nothing when l holds no such element.
void remove_first(PyObject* l, PyObject* v) {
  Ref done = Ref::steal(PyObject_CallMethodObjArgs(l, VX_STR("remove"), v, nullptr));
  if (!done) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw vx::Error{};
    PyErr_Clear();
  }
}

PyObject* history_remove(const vx::Args& a) {
  remove_first(a[0], a[1]);
  Py_RETURN_NONE;
}

PyObject* no_data(const vx::Args& a, PyObject* order_book_id) {
  Ref message = vx::call(vx::global(a, VX_STR("_")), VX_STR("No data for {}"));
  Ref line = vx::call_method(message, VX_STR("format"), order_book_id);
  vx::call(vx::global(a, VX_STR("print")), line);
  Py_RETURN_NONE;
}

// One field alone: its converted column, without datetime.
Ref single_field(const Store& s, PyObject* name, const store::Run& run) {
  Ref data = s.table->read_column(s.table->index_of(name), run.first, run.end);
  return vx::call_method(s.converter, VX_STR("convert"), name, data);
}

Ref frozen(Ref array) {
  if (PyArray_Check(array.get())) store::freeze(array.get());
  return array;
}

PyObject* history_get_bars(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* order_book_id = a[1];
  PyObject* fields = a[2];
  Store s = store_of(self);
  store::Run run;
  if (!store::find_run(s.index.get(), order_book_id, Py_ssize_t(s.table->length()), s.table->path(), run))
    return no_data(a, order_book_id);
  // The arrays go out read-only: the data source memoises them and hands them to every caller.
  if (fields == Py_None) {
    if (s.table->column_count() == 2)
      return frozen(single_field(s, PyList_GET_ITEM(s.table->names(), 1), run)).release();
    Ref keep;
    const Layout* layout = full_layout(self, s, keep);
    return frozen(fill(s, *layout, run)).release();
  }
  if (PyUnicode_Check(fields))
    vx::raise(PyExc_TypeError, "fields must be None or a list of field names, not a text (%R)", fields);
  // A copy: the caller's list stays as it was.
  Ref names = vx::check(PySequence_List(fields));
  if (PyList_GET_SIZE(names.get()) == 1) {
    Ref name = Ref::borrow(PyList_GET_ITEM(names.get(), 0));
    return frozen(single_field(s, name.get(), run)).release();
  }
  remove_first(names.get(), VX_STR("datetime"));
  Ref keep = hold(build_layout(s, names.get()));
  return frozen(fill(s, *held(keep.get()), run)).release();
}

PyObject* history_get_date_range(const vx::Args& a) {
  PyObject* order_book_id = a[1];
  Store s = store_of(a[0]);
  store::Run run;
  bool found = store::find_run(s.index.get(), order_book_id, Py_ssize_t(s.table->length()), s.table->path(), run);
  // An empty run has no first or last date: it is as absent as a missing id.
  if (!found || run.size() == 0) {
    PyErr_SetObject(PyExc_KeyError, order_book_id);
    throw vx::Error{};
  }
  size_t date = s.table->index_of(VX_STR("date"));
  Ref first = s.table->read_column(date, run.first, run.first + 1);
  Ref last = s.table->read_column(date, run.end - 1, run.end);
  Ref zero = vx::integer(0);
  Ref first_value = vx::call_method(first, VX_STR("item"), zero);
  Ref last_value = vx::call_method(last, VX_STR("item"), zero);
  return vx::tuple_of({first_value.get(), last_value.get()}).release();
}

}  // namespace

VX_MODULE(daily_history, "voxtrel.data.daily_history", "The store of daily bars of one instrument class.") {
  if (_import_array() < 0) throw vx::Error{};
  choose_kernels();
  m.import("numpy", "np");
  m.import_from("voxtrel.utils.i18n", "gettext", "_");
  Ref cls = m.cls("DailyHistory")
                .doc("The daily bars of one table of the bundle, by order_book_id.")
                .method("__init__", "self, main, converter", history_init)
                .staticmethod("_remove_", "l, v", history_remove,
                              "Removes the first element of `l` equal to `v`; nothing when there is none.")
                .method("get_bars", "self, order_book_id, fields=None", history_get_bars,
                        "The instrument's bars, read-only: a record array of datetime and the fields (all "
                        "stored columns after date when fields is None), one converted column for a single "
                        "field, or None (after printing \"No data for\" the id) when the table holds none.")
                .method("get_date_range", "self, order_book_id", history_get_date_range,
                        "The stored dates of the instrument's first and last rows; KeyError when it has none.")
                .build();
  g_store_class.set(cls.get());
}
