// Instruments, sectors, industries and the trading calendar.
#include "core_calls.hpp"

namespace core_calls {

namespace {

// The environment reference is dropped on return, while the gateway comes back with a reference of
// its own.
Ref gateway_of(const vx::Args& a) {
  Ref env = vx::environment(a);
  return market_gateway(env.get());
}

// The type codes of all_instruments' `type`: "Stock" and "Fund" stand for their codes.
Ref type_codes(PyObject* type) {
  // A single text is put in a list first, since iterating it directly would yield its letters.
  Ref entries = PyUnicode_Check(type) ? vx::list_of({type}) : Ref::borrow(type);
  // A set merges repeats: "Stock" together with "CS" counts as one code, which decides the form of
  // the frame in all_instruments.
  Ref codes = vx::check(PySet_New(nullptr));
  vx::Iter it(entries.get());
  while (Ref entry = it.next()) {
    if (text_equals(entry.get(), "Stock")) {
      vx::check_status(PySet_Add(codes.get(), VX_STR("CS")));
    } else if (text_equals(entry.get(), "Fund")) {
      for (PyObject* code : {VX_STR("ETF"), VX_STR("LOF"), VX_STR("SF"), VX_STR("FenjiA"), VX_STR("FenjiB"),
                             VX_STR("FenjiMu")})
        vx::check_status(PySet_Add(codes.get(), code));
    } else {
      // Any other entry is passed on unchanged, so a code this function does not know is left to
      // the gateway.
      vx::check_status(PySet_Add(codes.get(), entry.get()));
    }
  }
  return codes;
}

// The date of the listing: the current trading datetime, or the given date when that is not
// later.
Ref listing_date(const vx::Args& a, PyObject* env, PyObject* date) {
  Ref trading_dt = vx::getattr(env, VX_STR("trading_dt"));
  if (date == Py_None) return trading_dt;
  Ref stamp = vx::call(vx::getattr(vx::global(a, VX_STR("pd")), VX_STR("Timestamp")), date);
  Ref given = vx::call_method(stamp, VX_STR("to_pydatetime"));
  // The listing never looks past the current trading time. At 5 March 10:00, a request for 10
  // March uses 5 March 10:00, and one for 1 March uses 1 March.
  return vx::compare(trading_dt.get(), given.get(), Py_LT) ? trading_dt : given;
}

// Suspended stocks are left out; other types are never tested for suspension.
Ref listed_and_trading(PyObject* gateway, PyObject* candidates, PyObject* dt) {
  // Builds a new list in the order of the candidates, which may be any iterable. listing_frame
  // reads it with unchecked list macros, so the result has to be a real list.
  Ref kept = vx::check(PyList_New(0));
  vx::Iter it(candidates);
  while (Ref instrument = it.next()) {
    Ref type = vx::getattr(instrument, VX_STR("type"));
    if (vx::compare(type.get(), VX_STR("CS"), Py_EQ)) {
      Ref order_book_id = vx::getattr(instrument, VX_STR("order_book_id"));
      Ref suspended = vx::call_method(gateway, VX_STR("is_suspended"), order_book_id.get(), dt);
      if (vx::truth(suspended.get())) continue;
    }
    vx::check_status(PyList_Append(kept.get(), instrument.get()));
  }
  return kept;
}

// The order gives both the attributes read and the column headings. The count of five is written
// out in listing_frame, so the two change together.
const char* const kListingColumns[] = {"order_book_id", "symbol", "type", "listed_date", "de_listed_date"};

Ref listing_frame(const vx::Args& a, PyObject* kept, bool full_records) {
  Ref frame_cls = vx::getattr(vx::global(a, VX_STR("pd")), VX_STR("DataFrame"));
  Py_ssize_t n = PyList_GET_SIZE(kept);
  Ref rows = vx::check(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref instrument = Ref::borrow(PyList_GET_ITEM(kept, i));
    Ref row;
    if (full_records) {
      // Each row is the instrument's attribute dict, from whose keys pandas takes the columns.
      row = vx::getattr(instrument, VX_STR("__dict__"));
    } else {
      row = vx::check(PyList_New(5));
      // PyList_SET_ITEM takes over the reference, hence release(). If an attribute is missing, the
      // half-filled list is freed normally, as empty slots are allowed.
      for (Py_ssize_t c = 0; c < 5; ++c)
        PyList_SET_ITEM(row.get(), c, vx::getattr(instrument, kListingColumns[c]).release());
    }
    PyList_SET_ITEM(rows.get(), i, row.release());
  }
  if (full_records) return vx::call(frame_cls, rows);
  // Naming the columns keeps all five headings even when no instrument is left.
  Ref columns = vx::check(PyList_New(5));
  for (Py_ssize_t c = 0; c < 5; ++c) PyList_SET_ITEM(columns.get(), c, vx::text(kListingColumns[c]).release());
  return vx::call_kw(frame_cls, {rows.get()}, {{"columns", columns.get()}});
}

}  // namespace

// all_instruments(type=None, date=None)
PyObject* all_instruments(const vx::Args& a) {
  Ref env = vx::environment(a);
  Ref dt = listing_date(a, env.get(), a[1]);
  // None is handed to the gateway as None, not as an empty set.
  Ref types = a[0] == Py_None ? vx::none() : type_codes(a[0]);
  Ref gateway = market_gateway(env.get());
  Ref candidates = vx::call_method(gateway, VX_STR("all_instruments"), types.get(), dt.get());
  Ref kept = listed_and_trading(gateway.get(), candidates.get(), dt.get());
  // Counts codes, not the entries given: "Stock" is one code and gives full records, while "Fund"
  // stands for six and gives the five common columns, as does no type at all.
  bool one_type = types.get() != Py_None && PySet_GET_SIZE(types.get()) == 1;
  return listing_frame(a, kept.get(), one_type).release();
}

PyObject* instruments(const vx::Args& a) {
  return vx::call_method(gateway_of(a), VX_STR("instruments"), a[0]).release();
}

PyObject* sector(const vx::Args& a) {
  PyObject* code = a[0];
  // Text is translated by to_sector_name; any other object must have a name attribute, or the
  // lookup raises AttributeError.
  Ref name = PyUnicode_Check(code) ? vx::call(vx::global(a, VX_STR("to_sector_name")), code)
                                   : vx::getattr(code, VX_STR("name"));
  return vx::call_method(gateway_of(a), VX_STR("sector"), name.get()).release();
}

PyObject* industry(const vx::Args& a) {
  PyObject* code = a[0];
  // Works like sector, but the gateway expects the code here, so an object is asked for its code
  // attribute.
  Ref industry_code = PyUnicode_Check(code) ? vx::call(vx::global(a, VX_STR("to_industry_code")), code)
                                            : vx::getattr(code, VX_STR("code"));
  return vx::call_method(gateway_of(a), VX_STR("industry"), industry_code.get()).release();
}

PyObject* get_trading_dates(const vx::Args& a) {
  return vx::call_method(gateway_of(a), VX_STR("get_trading_dates"), a[0], a[1]).release();
}

// As in the calls on either side, both arguments go to the gateway as given; no conversion such as
// to_date happens here.
PyObject* get_previous_trading_date(const vx::Args& a) {
  return vx::call_method(gateway_of(a), VX_STR("get_previous_trading_date"), a[0], a[1]).release();
}

PyObject* get_next_trading_date(const vx::Args& a) {
  return vx::call_method(gateway_of(a), VX_STR("get_next_trading_date"), a[0], a[1]).release();
}

}  // namespace core_calls
