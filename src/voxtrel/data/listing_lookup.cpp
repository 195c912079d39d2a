// The instrument lookup mixed into the data facade: the run's instruments by order book id and
// by symbol, and the queries by type and date, sector, industry and futures underlying.
#include "vx/vx.hpp"

namespace {

using vx::Ref;

// `text.endswith(suffix)`, through the method for anything that is no exact str.
bool ends_with(PyObject* text, PyObject* suffix) {
  // The direct tail match skips the attribute lookup for a plain str. A str subclass may override
  // endswith, so it takes the method call below.
  if (PyUnicode_CheckExact(text)) {
    // The last argument 1 asks for a match at the end of the text, and the range 0 to
    // PY_SSIZE_T_MAX is clipped to its length. The result is 1, 0, or -1 with a Python error set.
    Py_ssize_t r = PyUnicode_Tailmatch(text, suffix, 0, PY_SSIZE_T_MAX, 1);
    if (r < 0) throw vx::Error{};
    return r == 1;
  }
  return vx::truth(vx::call_method(text, VX_STR("endswith"), suffix).get());
}

bool equal(PyObject* a, PyObject* b) { return vx::compare(a, b, Py_EQ); }

// The values (or items) of a dict as a list taken now: a key's __eq__ or an attribute read may
// change the dict while it is walked.
Ref values_of(PyObject* dict) {
  // A mapping that is no dict may return a view or an iterator from values(), so it is copied into
  // a real list. Callers index the result with the PyList macros and use borrowed items, which
  // stay alive because the list owns them.
  if (!PyDict_Check(dict)) return vx::check(PySequence_List(vx::call_method(dict, VX_STR("values")).get()));
  return vx::check(PyDict_Values(dict));
}

Ref instruments_of(PyObject* self) { return vx::getattr(self, VX_STR("_instruments")); }

// Looks a key up and gives an empty Ref when it is missing. For a mapping that is no dict, only
// KeyError counts as missing; any other exception goes on to the caller.
Ref item_of(PyObject* mapping, PyObject* key) {
  if (PyDict_Check(mapping)) return vx::dict_get(mapping, key);
  Ref v = Ref::steal(PyObject_GetItem(mapping, key));
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw vx::Error{};
    PyErr_Clear();
  }
  return v;
}

// Builds the id map first and the symbol map from it, then applies the fixed symbols. Both are
// stored on self only at the end, so an exception on the way leaves the attributes as they were.
PyObject* lookup_init(const vx::Args& a) {
  PyObject* self = a[0];
  Ref by_id = vx::check(PyDict_New());
  vx::Iter it(a[1]);
  while (Ref instrument = it.next()) {
    Ref id = vx::getattr(instrument, VX_STR("order_book_id"));
    // With a repeated id the later instrument replaces the earlier one but keeps its place in the
    // dict, and that place decides the order of the query results.
    vx::check_status(PyDict_SetItem(by_id.get(), id.get(), instrument.get()));
  }
  Ref sym_id = vx::check(PyDict_New());
  Ref items = vx::check(PyDict_Items(by_id.get()));
  Ref indx = vx::text("INDX");
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(items.get(), i));
    PyObject* id = PyTuple_GET_ITEM(item.get(), 0);
    PyObject* instrument = PyTuple_GET_ITEM(item.get(), 1);
    Ref own_id = vx::getattr(instrument, VX_STR("order_book_id"));
    // Ids ending in INDX get no symbol entry here, so an index cannot take a symbol from another
    // instrument. Among the rest, the last instrument with a given symbol wins.
    if (ends_with(own_id.get(), indx.get())) continue;
    Ref symbol = vx::getattr(instrument, VX_STR("symbol"));
    vx::check_status(PyDict_SetItem(sym_id.get(), symbol.get(), id));
  }
  // Fixed symbols of three indexes; the first id missing from the list ends them.
  static const char* const fixed[][2] = {
      {"000300.XSHG", "000300.XSHG"}, {"000905.XSHG", "000905.XSHG"}, {"SSE180.INDX", "000010.XSHG"}};
  // Runs after the loop above so that its entries overwrite those made there. If SSE180.INDX is
  // listed and both ids before it are too, its symbol leads to 000010.XSHG, not to its own id.
  for (const auto& entry : fixed) {
    Ref key = vx::text(entry[0]);
    Ref instrument = vx::dict_get(by_id.get(), key.get());
    if (!instrument) break;
    Ref symbol = vx::getattr(instrument, VX_STR("symbol"));
    vx::check_status(PyDict_SetItem(sym_id.get(), symbol.get(), vx::text(entry[1]).get()));
  }
  vx::setattr(self, VX_STR("_instruments"), by_id.get());
  vx::setattr(self, VX_STR("_sym_id_map"), sym_id.get());
  Py_RETURN_NONE;
}

// The order book ids of the stocks whose attribute `code_name` equals `code`.
PyObject* stocks_by(PyObject* self, PyObject* code_name, PyObject* code) {
  Ref values = values_of(instruments_of(self).get());
  Ref out = vx::check(PyList_New(0));
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(values.get()); i < n; ++i) {
    PyObject* instrument = PyList_GET_ITEM(values.get(), i);
    Ref type = vx::getattr(instrument, VX_STR("type"));
    // The type is tested first, so the code attribute is read only from stocks and other
    // instruments need not have it.
    if (!equal(type.get(), VX_STR("CS"))) continue;
    Ref value = vx::getattr(instrument, code_name);
    if (!equal(value.get(), code)) continue;
    vx::check_status(PyList_Append(out.get(), vx::getattr(instrument, VX_STR("order_book_id")).get()));
  }
  return out.release();
}

PyObject* lookup_sector(const vx::Args& a) { return stocks_by(a[0], VX_STR("sector_code"), a[1]); }
PyObject* lookup_industry(const vx::Args& a) { return stocks_by(a[0], VX_STR("industry_code"), a[1]); }

// Drops the time of day by calling date(), so the value must be a datetime or a type derived from
// it: a plain datetime.date has no such method and raises AttributeError.
Ref day_of(PyObject* dt) { return vx::call_method(dt, VX_STR("date")); }

PyObject* lookup_all_instruments(const vx::Args& a) {
  PyObject* types = a[1];
  PyObject* dt = a[2];
  Ref values = values_of(instruments_of(a[0]).get());
  // An empty Ref stands for no day filter; the listing dates are then not read at all.
  Ref day = dt == Py_None ? Ref() : day_of(dt);
  Ref out = vx::check(PyList_New(0));
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(values.get()); i < n; ++i) {
    PyObject* instrument = PyList_GET_ITEM(values.get(), i);
    if (day) {
      Ref listed = day_of(vx::getattr(instrument, VX_STR("listed_date")).get());
      if (!vx::compare(listed.get(), day.get(), Py_LE)) continue;
      Ref de_listed = day_of(vx::getattr(instrument, VX_STR("de_listed_date")).get());
      // Both ends count. An instrument de-listed on 2020-03-02 is still returned for a dt of
      // 2020-03-02 15:00, because only the days are compared.
      if (!vx::compare(day.get(), de_listed.get(), Py_LE)) continue;
    }
    if (types != Py_None) {
      Ref type = vx::getattr(instrument, VX_STR("type"));
      // This is Python's `in`: an empty container lets nothing through, unlike None, which skips
      // the test.
      if (!vx::check_status(PySequence_Contains(types, type.get()))) continue;
    }
    vx::check_status(PyList_Append(out.get(), instrument));
  }
  return out.release();
}

// An instrument by id, else by symbol; an empty Ref when neither knows the text.
Ref find(PyObject* self, PyObject* key) {
  Ref by_id = instruments_of(self);
  Ref found = item_of(by_id.get(), key);
  if (found) return found;
  Ref sym_id = vx::getattr(self, VX_STR("_sym_id_map"));
  Ref id = item_of(sym_id.get(), key);
  if (!id) return Ref();
  // The symbol map holds ids, not instruments, so a second lookup is needed. It can come back
  // empty, as a fixed symbol may point to an id that was not in the list.
  return item_of(by_id.get(), id.get());
}

PyObject* or_none(Ref found) { return found ? found.release() : Py_NewRef(Py_None); }

PyObject* lookup_instrument(const vx::Args& a) { return or_none(find(a[0], a[1])); }

PyObject* lookup_instruments(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* keys = a[1];
  // A str is itself iterable, so it must be caught before the loop, which would otherwise look up
  // its single characters.
  if (PyUnicode_Check(keys)) return or_none(find(self, keys));
  Ref out = vx::check(PyList_New(0));
  vx::Iter it(keys);
  while (Ref key = it.next()) {
    Ref found = find(self, key.get());
    // Unknown keys are left out, so the result can be shorter than the input and positions need
    // not correspond. A key given twice yields its instrument twice.
    if (found) vx::check_status(PyList_Append(out.get(), found.get()));
  }
  return out.release();
}

PyObject* lookup_get_future_contracts(const vx::Args& a) {
  PyObject* underlying = a[1];
  // The day of `date`, microseconds cleared too: a fraction of a second would put the listing
  // day of a contract after its listing time and drop it.
  Ref zero = vx::integer(0);
  // With the time cleared, a contract de-listed at 2024-06-21 00:00 still passes the test below
  // for a date of 2024-06-21 14:30. The hour arguments require a datetime; a plain date rejects
  // them.
  Ref day = vx::call_kw(vx::getattr(a[2], VX_STR("replace")), {},
                        {{"hour", zero.get()}, {"minute", zero.get()}, {"second", zero.get()}, {"microsecond", zero.get()}});
  Ref values = values_of(instruments_of(a[0]).get());
  // The first pass selects by type, underlying and id, so the second reads dates only from the
  // contracts that remain.
  Ref kept = vx::check(PyList_New(0));
  Ref s88 = vx::text("88"), s99 = vx::text("99");
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(values.get()); i < n; ++i) {
    PyObject* instrument = PyList_GET_ITEM(values.get(), i);
    Ref type = vx::getattr(instrument, VX_STR("type"));
    if (!equal(type.get(), VX_STR("Future"))) continue;
    Ref symbol = vx::getattr(instrument, VX_STR("underlying_symbol"));
    if (!equal(symbol.get(), underlying)) continue;
    Ref id = vx::getattr(instrument, VX_STR("order_book_id"));
    if (ends_with(id.get(), s88.get()) || ends_with(id.get(), s99.get())) continue;
    vx::check_status(PyList_Append(kept.get(), instrument));
  }
  Ref out = vx::check(PyList_New(0));
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(kept.get()); i < n; ++i) {
    PyObject* instrument = PyList_GET_ITEM(kept.get(), i);
    Ref listed = vx::getattr(instrument, VX_STR("listed_date"));
    // Unlike all_instruments, this compares the stored values in full, including any time of day,
    // with midnight of the requested day. Both bounds are inclusive.
    if (!vx::compare(listed.get(), day.get(), Py_LE)) continue;
    Ref de_listed = vx::getattr(instrument, VX_STR("de_listed_date"));
    if (!vx::compare(de_listed.get(), day.get(), Py_GE)) continue;
    vx::check_status(PyList_Append(out.get(), vx::getattr(instrument, VX_STR("order_book_id")).get()));
  }
  // Sorts the ids as text, in place, so the result does not depend on the order of the instrument
  // list.
  vx::check_status(PyList_Sort(out.get()));
  return out.release();
}

}  // namespace

VX_MODULE(listing_lookup, "voxtrel.data.listing_lookup", "The instrument lookup of the data facade.") {
  // The signature strings set the positions the functions read: a[0] is self, a[1] the next
  // argument, and an omitted dt arrives as None. Every query needs the attributes set by __init__,
  // so a subclass with its own __init__ must call this one first.
  m.cls("ListingLookup")
      .doc("The run's instruments by order_book_id and by symbol.")
      .method("__init__", "self, instruments", lookup_init)
      .method("sector", "self, code", lookup_sector,
              "The order_book_ids of the stocks (type \"CS\") whose sector_code equals code.")
      .method("industry", "self, code", lookup_industry,
              "The order_book_ids of the stocks (type \"CS\") whose industry_code equals code.")
      .method("all_instruments", "self, types, dt=None", lookup_all_instruments,
              "The instruments whose type is in types (any type for None) listed on the day of dt (any day "
              "for None), in list order.")
      .method("_instrument", "self, sym_or_id", lookup_instrument,
              "The instrument of an order_book_id, else of a symbol; None for neither.")
      .method("instruments", "self, sym_or_ids", lookup_instruments,
              "For a text, its instrument or None; for any other iterable, the list of the instruments of "
              "the ids and symbols known, in their order.")
      .method("get_future_contracts", "self, underlying, date", lookup_get_future_contracts,
              "The sorted order_book_ids of the contracts of a futures underlying listed on the day of date, "
              "without the continuous ones (ids ending in 88 or 99).")
      .build();
}
