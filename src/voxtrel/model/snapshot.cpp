// SnapshotObject: the state of one instrument's trading day up to one moment.
#include "vx/datetime_api.hpp"
#include "vx/text_pairs.hpp"
#include "vx/vx.hpp"

namespace {

using vx::Ref;

// The module body fills it once and gives up its reference, so the number stays alive for each
// later read of the datetime property.
PyObject* g_ms_threshold = nullptr;  // 10**16: above it a time stamp carries milliseconds

// data[key]: a dict look-up for a plain dict, the data's own subscript otherwise (a record by
// field name, a Tick through its __getitem__).
Ref read(PyObject* data, PyObject* key) {
  // Only an exact dict takes the direct path; a dict subclass goes through its own subscript, so
  // that an overridden __getitem__ or a __missing__ still has its say.
  if (PyDict_CheckExact(data)) return vx::dict_item(data, key);
  return vx::check(PyObject_GetItem(data, key));
}

Ref data_of(PyObject* self) { return vx::getattr(self, VX_STR("_data")); }
Ref instrument_of(PyObject* self) { return vx::getattr(self, VX_STR("_instrument")); }

// The values index kFieldNames and g_field_names, so the order here and in the name list must
// change together, and FIELD_COUNT must stay last to give the arrays their size.
enum Field { OPEN, LAST, LOW, HIGH, PREV_CLOSE, VOLUME, TOTAL_TURNOVER, PREV_SETTLEMENT, OPEN_INTEREST, FIELD_COUNT };
constexpr const char* kFieldNames[FIELD_COUNT] = {"open",   "last",           "low",
                                                  "high",   "prev_close",     "volume",
                                                  "total_turnover", "prev_settlement", "open_interest"};
// Holds null until the module body has run; after that each entry is an interned string kept for
// good.
PyObject* g_field_names[FIELD_COUNT];

// One function per field comes out of this template, each with its index fixed, so it can be
// registered directly as a property getter. The value comes back in the type the data holds. For a
// snapshot made without data, every one of the nine fields answers NaN.
template <Field F>
PyObject* field(const vx::Args& a) {
  Ref data = data_of(a[0]);
  return read(data.get(), g_field_names[F]).release();
}

// The last price alone decides whether the snapshot counts as having data. One made with None
// reads the NaN dict and so answers true. The result is whatever np.isnan returns, which is why
// callers pass it through vx::truth.
PyObject* isnan(const vx::Args& a) {
  Ref data = data_of(a[0]);
  Ref last = read(data.get(), VX_STR("last"));
  return vx::call_method(vx::global(a, VX_STR("np")), VX_STR("isnan"), last).release();
}

// An integer of another type (a numpy one) as the exact Python int: compared with a Python int,
// a np.uint64 becomes a float64 and 10**16 + 1 would not be above 10**16.
PyObject* datetime(const vx::Args& a) {
  PyObject* self = a[0];
  Ref given = vx::getattr(self, VX_STR("_dt"));
  // A moment given to the constructor wins over everything in the data, even when the data is NaN.
  if (given.get() != Py_None) return given.release();
  // Has to come before the stamp is read: in the NaN dict "datetime" is NaN too, which has no
  // integer value. Such a snapshot answers datetime.min.
  if (vx::truth(vx::getattr(self, VX_STR("isnan")).get())) {
    Ref datetime_type = vx::getattr(vx::global(a, VX_STR("datetime")), VX_STR("datetime"));
    return vx::getattr(datetime_type, VX_STR("min")).release();
  }
  Ref stamp = read(data_of(self).get(), VX_STR("datetime"));
  // a Tick answers with its datetime already made
  if (vx::dt::is_datetime(stamp.get())) return stamp.release();
  Ref value = vx::exact_integer(stamp.get());
  // The comparison is strict: 10**16 itself still goes to the converter for seconds, and 10**16 +
  // 1 is the first to go to the one for milliseconds. A 14-digit stamp lies well below.
  bool with_ms = vx::compare(value.get(), g_ms_threshold, Py_GT);
  Ref convert = vx::global(a, with_ms ? VX_STR("convert_ms_int_to_datetime") : VX_STR("convert_int_to_datetime"));
  return vx::call(convert, value).release();
}

PyObject* instrument(const vx::Args& a) { return instrument_of(a[0]).release(); }

PyObject* order_book_id(const vx::Args& a) {
  return vx::getattr(instrument_of(a[0]), VX_STR("order_book_id")).release();
}

PyObject* snapshot_init(const vx::Args& a) {
  PyObject* self = a[0];
  vx::setattr(self, VX_STR("_dt"), a[3]);
  // Without data the class-wide NaN dict stands in, so the getters need no test for None. All such
  // snapshots share that one dict, and nothing may write to it. Data that is given is kept by
  // reference and not copied.
  Ref data = a[2] == Py_None ? vx::getattr(self, VX_STR("_NANDict")) : Ref::borrow(a[2]);
  vx::setattr(self, VX_STR("_data"), data.get());
  vx::setattr(self, VX_STR("_instrument"), a[1]);
  Py_RETURN_NONE;
}

// SnapshotObject.<futures attribute> for a futures instrument, else SnapshotObject.<stock one>.
Ref by_kind(const vx::Args& a, PyObject* futures_name, PyObject* stock_name) {
  // Here a[0] is the instrument and not a snapshot, as the two callers are static methods. Any
  // type other than "Future" gets the stock layout.
  Ref type = vx::getattr(a[0], VX_STR("type"));
  bool future = vx::compare(type.get(), VX_STR("Future"), Py_EQ);
  return vx::getattr(vx::global(a, VX_STR("SnapshotObject")), future ? futures_name : stock_name);
}

PyObject* fields_for(const vx::Args& a) {
  return by_kind(a, VX_STR("_FUTURE_FIELD_NAMES"), VX_STR("_STOCK_FIELD_NAMES")).release();
}

PyObject* dtype_for(const vx::Args& a) {
  return by_kind(a, VX_STR("_FUTURE_FIELD_DTYPE"), VX_STR("_STOCK_FIELD_DTYPE")).release();
}

// ---------------------------------------------------------------------------------------
// Text form

Ref joined(PyObject* pieces) { return vx::check(PyUnicode_Join(VX_STR(", "), pieces)); }

PyObject* snapshot_repr(const vx::Args& a) {
  PyObject* self = a[0];
  // The id and the moment go in first and lead the text, whatever order the data has; the Tick
  // branch below drops them again.
  Ref pieces = vx::check(PyList_New(0));
  Ref order_book_id = vx::repr_of(vx::getattr(instrument_of(self), VX_STR("order_book_id")).get());
  vx::add_text_pair(pieces.get(), VX_STR("order_book_id"), order_book_id.get());
  Ref when = vx::repr_of(vx::getattr(self, VX_STR("datetime")).get());
  vx::add_text_pair(pieces.get(), VX_STR("datetime"), when.get());
  // Ends the text early, so a snapshot without data shows one error entry instead of a row of NaN
  // fields.
  if (vx::truth(vx::getattr(self, VX_STR("isnan")).get())) {
    Ref error = vx::repr_of(VX_STR("DATA UNAVAILABLE"));
    vx::add_text_pair(pieces.get(), VX_STR("error"), error.get());
    return PyUnicode_FromFormat("Snapshot(%U NaN SNAPSHOT)", joined(pieces.get()).get());
  }
  Ref data = data_of(self);
  if (!PyDict_Check(data.get())) {
    Ref tick_type = vx::global(a, VX_STR("Tick"));
    // A Tick writes its own text, and every "Tick" in it becomes "Snapshot", as -1 sets no limit
    // on the replacements. Other data that is not a dict, such as a record, goes on to the listing
    // of entries below.
    if (vx::check_status(PyObject_IsInstance(data.get(), tick_type.get()))) {
      Ref text = vx::repr_of(data.get());
      return PyUnicode_Replace(text.get(), VX_STR("Tick"), VX_STR("Snapshot"), -1);
    }
  }
  vx::add_entry_pairs(pieces.get(), data.get(), VX_STR("datetime"));
  return PyUnicode_FromFormat("Snapshot(%U)", joined(pieces.get()).get());
}

PyObject* snapshot_getitem(const vx::Args& a) {
  // The key is looked up among the instance's own attributes, such as "_data", and one that is not
  // there raises KeyError.
  Ref attributes = vx::getattr(a[0], VX_STR("__dict__"));
  return PyObject_GetItem(attributes.get(), a[1]);
}

// ---------------------------------------------------------------------------------------
// Class attributes

struct FieldType {
  const char* name;
  // The name of an attribute of the numpy module; append_fields turns it into the type itself.
  const char* numpy_type;
};

// The order here is the order of the fields in a record and in the list that fields_for_ returns,
// so moving an entry changes the layout of the record type.
const FieldType kStockFields[] = {
    {"datetime", "uint64"}, {"open", "float64"},  {"high", "float64"},           {"low", "float64"},
    {"last", "float64"},    {"volume", "int32"}, {"total_turnover", "int64"}, {"prev_close", "float64"},
};
// Appended after the stock fields, so both layouts start with the same eight fields and the
// futures one has ten.
const FieldType kFutureOnlyFields[] = {{"open_interest", "int32"}, {"prev_settlement", "float64"}};

// Adds a (name, type) tuple per table entry to the list, the form that numpy's dtype takes. A type
// name that numpy does not have raises while the module loads.
void append_fields(PyObject* np, PyObject* list, const FieldType* fields, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    Ref name = vx::text(fields[i].name);
    Ref type = vx::getattr(np, fields[i].numpy_type);
    Ref pair = vx::tuple_of({name.get(), type.get()});
    vx::check_status(PyList_Append(list, pair.get()));
  }
}

Ref first_elements(PyObject* pairs) {
  Py_ssize_t n = PyList_GET_SIZE(pairs);
  // The slots start out as null and the loop must fill each one. PyList_SET_ITEM takes over the
  // reference it is given, hence the Py_NewRef on the borrowed name.
  Ref names = vx::check(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    PyList_SET_ITEM(names.get(), i, Py_NewRef(PyTuple_GET_ITEM(PyList_GET_ITEM(pairs, i), 0)));
  return names;
}

// Help texts stand on a line of their own, as in an indented docstring.
#define HELP(text) "\n        " text "\n        "

}  // namespace

VX_MODULE(snapshot, "voxtrel.model.snapshot", "Intraday snapshot objects.") {
  // Comes first, ahead of any use of vx::dt::is_datetime by the datetime property.
  vx::dt::import_api();
  Ref np = m.import("numpy", "np");
  m.import("six");
  m.import("datetime");
  m.import_from("voxtrel.utils.time_codec", "convert_int_to_datetime");
  m.import_from("voxtrel.utils.time_codec", "convert_ms_int_to_datetime");
  m.import_from("voxtrel.model.tick", "Tick");
  g_ms_threshold = vx::integer(10000000000000000LL).release();
  // The names are made once here, so that a getter does not build a string at each read.
  for (int i = 0; i < FIELD_COUNT; ++i) {
    g_field_names[i] = PyUnicode_InternFromString(kFieldNames[i]);
    if (!g_field_names[i]) throw vx::Error{};
  }

  Ref stock_fields = vx::check(PyList_New(0));
  append_fields(np.get(), stock_fields.get(), kStockFields, sizeof kStockFields / sizeof kStockFields[0]);
  // PySequence_List makes a new list, so the futures fields appended next do not end up in the
  // stock list as well.
  Ref future_fields = vx::check(PySequence_List(stock_fields.get()));
  append_fields(np.get(), future_fields.get(), kFutureOnlyFields, sizeof kFutureOnlyFields / sizeof kFutureOnlyFields[0]);
  Ref stock_names = first_elements(stock_fields.get());
  Ref future_names = first_elements(future_fields.get());
  Ref dtype = vx::getattr(np, VX_STR("dtype"));
  Ref stock_dtype = vx::call(dtype, stock_fields);
  Ref future_dtype = vx::call(dtype, future_fields);
  // Built from the futures names, which include all the stock ones, so a single dict serves both
  // kinds of instrument and no field getter misses a key.
  Ref nan_dict = vx::check(PyDict_New());
  Ref nan = vx::getattr(np, VX_STR("nan"));
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(future_names.get()); i < n; ++i)
    vx::check_status(PyDict_SetItem(nan_dict.get(), PyList_GET_ITEM(future_names.get(), i), nan.get()));

  // by_kind and snapshot_init look these class attributes up by their exact names, and every
  // instance shares the objects.
  m.cls("SnapshotObject")
      .attr("_STOCK_FIELDS", stock_fields)
      .attr("_FUTURE_FIELDS", future_fields)
      .attr("_STOCK_FIELD_NAMES", stock_names)
      .attr("_FUTURE_FIELD_NAMES", future_names)
      .attr("_STOCK_FIELD_DTYPE", stock_dtype)
      .attr("_FUTURE_FIELD_DTYPE", future_dtype)
      .attr("_NANDict", nan_dict)
      .method("__init__", "self, instrument, data, dt=None", snapshot_init)
      .staticmethod("fields_for_", "instrument", fields_for,
                    "The field names of the instrument's kind of snapshot, in record order.")
      .staticmethod("dtype_for_", "instrument", dtype_for, "The record type of the instrument's kind of snapshot.")
      .property("open", field<OPEN>, HELP("[float] 当日开盘价"))
      .property("last", field<LAST>, HELP("[float] 当前最新价"))
      .property("low", field<LOW>, HELP("[float] 截止到当前的最低价"))
      .property("high", field<HIGH>, HELP("[float] 截止到当前的最高价"))
      .property("prev_close", field<PREV_CLOSE>, HELP("[float] 昨日收盘价"))
      .property("volume", field<VOLUME>, HELP("[float] 截止到当前的成交量"))
      .property("total_turnover", field<TOTAL_TURNOVER>, HELP("[float] 截止到当前的成交额"))
      .property("datetime", datetime, HELP("[datetime.datetime] 当前快照数据的时间戳"))
      .property("instrument", instrument)
      .property("order_book_id", order_book_id, HELP("[str] 股票代码"))
      .property("prev_settlement", field<PREV_SETTLEMENT>, HELP("[float] 昨日结算价（期货专用）"))
      .property("open_interest", field<OPEN_INTEREST>, HELP("[float] 截止到当前的持仓量（期货专用）"))
      .property("isnan", isnan)
      .method("__repr__", "self", snapshot_repr)
      .method("__getitem__", "self, key", snapshot_getitem)
      .build();
}
