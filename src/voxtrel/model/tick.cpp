// Tick: the read-only view of one market data update with five levels of quotes.
#include "vx/vx.hpp"

#include <utility>

namespace {

using vx::Ref;

// The record fields the properties read, in declaration order after order_book_id and datetime.
constexpr const char* kFields[] = {
    "open", "last", "high", "low", "prev_close", "volume", "total_turnover", "open_interest", "prev_settlement",
    "b1",   "b2",   "b3",   "b4",  "b5",         "b1_v",   "b2_v",           "b3_v",          "b4_v",
    "b5_v", "a1",   "a2",   "a3",  "a4",         "a5",     "a1_v",           "a2_v",          "a3_v",
    "a4_v", "a5_v", "limit_up", "limit_down",
};
constexpr size_t kFieldCount = sizeof(kFields) / sizeof(kFields[0]);

PyObject* g_field_names[kFieldCount];

// record[key]: a dict look-up for a plain dict, the record's own subscript otherwise.
Ref read(PyObject* record, PyObject* key) {
  // The test is for an exact dict because a dict subclass may define its own subscript or
  // __missing__, which a plain dict look-up could bypass. Such a record takes the general path
  // below.
  if (PyDict_CheckExact(record)) return vx::dict_item(record, key);
  return vx::check(PyObject_GetItem(record, key));
}

Ref record_of(PyObject* self) { return vx::getattr(self, VX_STR("_tick")); }

// A property getter receives nothing but the call's arguments, so the field's index is fixed at
// compile time, one instance per field. field<0>, for example, reads "open" and field<1> reads
// "last".
template <size_t I>
PyObject* field(const vx::Args& a) {
  Ref record = record_of(a[0]);
  return read(record.get(), g_field_names[I]).release();
}

PyObject* order_book_id(const vx::Args& a) { return vx::getattr(a[0], VX_STR("_order_book_id")).release(); }

// Nothing is cached: each read takes the record's "date" and "time" entries and passes them, in
// that order, to the converter imported by the module body.
PyObject* datetime(const vx::Args& a) {
  Ref record = record_of(a[0]);
  Ref date = read(record.get(), VX_STR("date"));
  Ref time = read(record.get(), VX_STR("time"));
  Ref convert = vx::global(a, VX_STR("convert_date_time_ms_int_to_datetime"));
  return vx::call(convert, date, time).release();
}

PyObject* tick_init(const vx::Args& a) {
  vx::setattr(a[0], VX_STR("_order_book_id"), a[1]);
  vx::setattr(a[0], VX_STR("_tick"), a[2]);
  Py_RETURN_NONE;
}

// "Tick(name: value, ...)" over the public names that dir() lists, values read before any is shown.
PyObject* tick_repr(const vx::Args& a) {
  PyObject* self = a[0];
  // dir() also lists the properties the class defines, so the quote fields, order_book_id and
  // datetime all appear, and reading them below runs their getters. An attribute added to Tick
  // under a public name shows up here too, methods included.
  Ref names = vx::check(PyObject_Dir(self));
  Ref pairs = vx::check(PyList_New(0));
  vx::Iter it(names.get());
  while (Ref name = it.next()) {
    // The length is tested before character 0 is read, since an empty name has no such character.
    // "_tick" and "__init__" are skipped here, while "a1" goes on.
    if (PyUnicode_Check(name.get()) && PyUnicode_GET_LENGTH(name.get()) > 0 &&
        PyUnicode_READ_CHAR(name.get(), 0) == '_')
      continue;
    Ref value = vx::getattr(self, name.get());
    Ref pair = vx::tuple_of({name.get(), value.get()});
    vx::check_status(PyList_Append(pairs.get(), pair.get()));
  }
  Ref empty = vx::text("");
  Ref pieces = vx::check(PyList_New(0));
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(pairs.get()); i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
    // Formatting with an empty specification gives what format(x, "") gives, and the result is a
    // text, which %U below requires.
    Ref key = vx::check(PyObject_Format(PyTuple_GET_ITEM(pair, 0), empty.get()));
    Ref value = vx::check(PyObject_Format(PyTuple_GET_ITEM(pair, 1), empty.get()));
    Ref piece = vx::check(PyUnicode_FromFormat("%U: %U", key.get(), value.get()));
    vx::check_status(PyList_Append(pieces.get(), piece.get()));
  }
  Ref joined = vx::check(PyUnicode_Join(VX_STR(", "), pieces.get()));
  return PyUnicode_FromFormat("Tick(%U)", joined.get());
}

// Subscription is attribute access: tick["last"] runs the same getter as tick.last. A key that
// names no attribute therefore raises AttributeError, not KeyError.
PyObject* tick_getitem(const vx::Args& a) { return PyObject_GetAttr(a[0], a[1]); }

// The comma fold registers the properties in index order and pairs each name with the getter of
// the same index, so adding a field means adding only its name to kFields.
template <size_t... I>
void add_fields(vx::ClassBuilder& cls, std::index_sequence<I...>) {
  (cls.property(kFields[I], field<I>), ...);
}

}  // namespace

VX_MODULE(tick, "voxtrel.model.tick", "Tick objects with five levels of quotes.") {
  m.import_from("voxtrel.utils.time_codec", "convert_date_time_ms_int_to_datetime");
  for (size_t i = 0; i < kFieldCount; ++i) {
    g_field_names[i] = PyUnicode_InternFromString(kFields[i]);
    if (!g_field_names[i]) throw vx::Error{};
  }
  vx::ClassBuilder cls = m.cls("Tick");
  cls.method("__init__", "self, order_book_id, tick", tick_init)
      .property("order_book_id", order_book_id)
      .property("datetime", datetime);
  add_fields(cls, std::make_index_sequence<kFieldCount>{});
  cls.method("__repr__", "self", tick_repr).method("__getitem__", "self, key", tick_getitem).build();
}
