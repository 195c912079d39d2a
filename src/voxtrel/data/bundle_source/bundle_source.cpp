// The default data source over the local data bundle: one store per bundle entry, memoised
// day-bar arrays per instrument, history windows, single bars and the reference look-ups.
//
// The history window (history_bars) is the hot path of every strategy: the memo hit, the
// bisection, the cut, the field selection and the adjustment are native (window.hpp) for the
// arrays that the bar stores make, with numpy's steps and adjust_bars for any other.
#define BUNDLE_SOURCE_IMPORTS_ARRAY
#include "window.hpp"

#include "vx/fast_attr.hpp"
#include "vx/quick_bind.hpp"

namespace {

using vx::Ref;

// Filled in at the very end of the module load, once the class exists. memoised and FactorRun ask
// it whether self is such a source; for any other object they call the methods by name, so that an
// override is honoured.
vx::ExactClass g_source;  // BundleSource as built: its memos may be called without binding
vx::ExactClass g_ratio_table;  // RatioTable as built: its rows may be read in place
// Held for the process (no destructor runs after the interpreter is gone).
PyObject* g_all_day_bars_memo = nullptr;
// The very object that the class holds under _filtered_day_bars, so a call through this pointer
// and one through the attribute share one cache.
PyObject* g_filtered_day_bars_memo = nullptr;
// What the module bound at load; a test that patches one gets the plain steps through it.
PyObject* g_convert_date_to_int = nullptr;
// Compared by identity in history_bars: the native adjustment runs only while the module's
// adjust_bars is still this function.
PyObject* g_adjust_bars = nullptr;
// history_bars: its parameter names and defaults, and the function that binds any other call.
vx::QuickEntry<10> g_history_bars;  // binds history_bars' usual calls itself

// ---------------------------------------------------------------------------------------
// Small pieces

[[noreturn]] void not_implemented() {
  // The Python error is set first, then the C++ exception unwinds; vx::Error is thrown empty, here
  // as elsewhere in this file, and the pending Python error holds the details.
  PyErr_SetNone(PyExc_NotImplementedError);
  throw vx::Error{};
}

// The pointer test settles the case of one and the same object without a rich comparison; an equal
// text held by another object still matches through ==.
bool is_text(PyObject* value, PyObject* text) { return value == text || vx::compare(value, text, Py_EQ); }

// history_bars and get_bar call this before they fetch any bars, so another frequency raises
// NotImplementedError instead of giving None, which there means that nothing was found.
void require_daily(PyObject* frequency) {
  if (!is_text(frequency, VX_STR("1d"))) not_implemented();
}

Ref attr_of(PyObject* self, PyObject* name) {
  return g_source.getattr(self, name);
}

// Arrays go out read-only: a writeable one (of a store that hands out its own) as a read-only
// view, so that no caller can change what the store holds.
Ref read_only(Ref result) {
  // None, records and other non-arrays pass through untouched, as do arrays that are already
  // read-only, so callers need no None test of their own before this.
  if (!PyArray_Check(result.get()) || !PyArray_ISWRITEABLE(reinterpret_cast<PyArrayObject*>(result.get())))
    return result;
  // With no dtype and no type given, the view keeps those of the array and shares its memory: no
  // bars are copied. The freeze below then marks the view alone, and the store's own array stays
  // writeable for the store.
  Ref view = vx::check(PyArray_View(reinterpret_cast<PyArrayObject*>(result.get()), nullptr, nullptr));
  store::freeze(view.get());
  return view;
}

// The day of a date, a datetime or a Timestamp as yyyymmdd000000, through convert_date_to_int.
npy_uint64 day_key(const vx::Args& a, PyObject* dt) {
  // Looked up at each call rather than taken from g_convert_date_to_int, so that a function put in
  // its place on the module is noticed by the identity test below.
  Ref convert = vx::global(a, VX_STR("convert_date_to_int"));
  // The shortcut is for the exact datetime and date types; a subclass such as Timestamp goes
  // through the Python function. Worked example: 2024-03-05 14:30 gives 2024 * 10000 + 3 * 100 + 5
  // = 20240305, then 20240305000000, the time of day dropped. The cast comes before the last
  // product because that result does not fit in 32 bits.
  if (convert.get() == g_convert_date_to_int && (vx::dt::is_datetime_exact(dt) || vx::dt::is_date_exact(dt)))
    return npy_uint64(vx::dt::year(dt) * 10000 + vx::dt::month(dt) * 100 + vx::dt::day(dt)) * 1000000u;
  // PyNumber_Index takes any integer-like result, a numpy integer included, and raises TypeError
  // for a float instead of cutting it down.
  Ref key = vx::check(PyNumber_Index(vx::call(convert, dt).get()));
  unsigned long long v = PyLong_AsUnsignedLongLong(key.get());
  // The all-ones value is both the error mark and a possible number, so only a pending Python
  // error makes it a failure.
  if (v == (unsigned long long)-1 && PyErr_Occurred()) throw vx::Error{};
  return npy_uint64(v);
}

// self.<name>(instrument) of a memoised operation: the memo itself on a BundleSource as built.
Ref memoised(PyObject* self, PyObject* memo, PyObject* name, PyObject* instrument) {
  // The memo wraps the plain function, not a bound method, so self is passed as an ordinary first
  // argument.
  if (g_source.matches(self)) return vx::call(memo, self, instrument);
  return vx::call_method(self, name, instrument);
}

// The one way by which the filtered bars, the history window and get_bar reach the whole array of
// an instrument. The result may be None, which each of them tests before use.
Ref all_day_bars(PyObject* self, PyObject* instrument) {
  return memoised(self, g_all_day_bars_memo, VX_STR("_all_day_bars_of"), instrument);
}

// ---------------------------------------------------------------------------------------
// Construction

PyObject* source_init(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* path = a[1];
  Ref os_path = vx::getattr(vx::global(a, VX_STR("os")), VX_STR("path"));
  Ref join = vx::getattr(os_path, VX_STR("join"));
  // Tested before any store is built, so a wrong directory gives one clear RuntimeError. The
  // message shows the absolute path, which tells the reader what a relative one was resolved
  // against.
  if (!vx::truth(vx::call_method(os_path, VX_STR("exists"), path).get())) {
    Ref shown = vx::call_method(os_path, VX_STR("abspath"), path);
    Ref message = vx::call_method(vx::text("bundle path {} not exist"), VX_STR("format"), shown);
    PyErr_SetObject(PyExc_RuntimeError, message.get());
    throw vx::Error{};
  }
  auto entry = [&](const char* name) { return vx::call(join, path, vx::text(name)); };
  // The store classes are looked up by name among the module's globals when a source is built, so
  // a class replaced there is the one that gets used.
  auto build = [&](const char* cls, const char* name) { return vx::call(vx::global(a, vx::text(cls).get()), entry(name)); };
  auto day_bars = [&](const char* name, const char* converter) {
    return vx::call(vx::global(a, VX_STR("DailyHistory")), entry(name), vx::global(a, vx::text(converter).get()));
  };

  // The order is tied to the numbers of type_map: 0 stocks, 1 indexes, 2 futures, 3 funds. Moving
  // an entry without changing the map would make an instrument read the bars of another type.
  Ref stores = vx::list_of({day_bars("stocks.bcolz", "StockBarConverter").get(),
                            day_bars("indexes.bcolz", "IndexBarConverter").get(),
                            day_bars("futures.bcolz", "FutureDayBarConverter").get(),
                            day_bars("funds.bcolz", "FundDayBarConverter").get()});
  // The attribute holds this same list object, so the public-fund store appended further down
  // shows up in self._day_bars without a second assignment.
  vx::setattr(self, VX_STR("_day_bars"), stores.get());
  static const char* const entries[][3] = {
      {"_instruments", "ListingTable", "instruments.pk"},
      {"_dividends", "PayoutTable", "original_dividends.bcolz"},
      {"_trading_dates", "CalendarTable", "trading_dates.bcolz"},
      {"_yield_curve", "RateCurveTable", "yield_curve.bcolz"},
      {"_split_factor", "RatioTable", "split_factor.bcolz"},
      {"_ex_cum_factor", "RatioTable", "ex_cum_factor.bcolz"},
      {"_st_stock_days", "DayIndex", "st_stock_days.bcolz"},
      {"_suspend_days", "DayIndex", "suspended_days.bcolz"},
  };
  // Each row gives the attribute to set, the class to build and the entry's name under the bundle
  // path. The attribute names are the ones the forwarding operations below look up.
  for (const auto& e : entries) vx::setattr(self, vx::text(e[0]).get(), build(e[1], e[2]).get());
  // The curve store's own operation; the rate is the class's, which stands in for a missing one.
  Ref curve = vx::getattr(self, VX_STR("_yield_curve"));
  // An attribute of the instance wins over a method of its class, so source.get_yield_curve(...)
  // goes straight to the store. It is bound to the store built here: replacing _yield_curve later
  // does not redirect it.
  vx::setattr(self, VX_STR("get_yield_curve"), vx::getattr(curve, VX_STR("get_yield_curve")).get());

  // The public-fund entries are optional, and the presence of the bars entry stands for the whole
  // group. Without it _day_bars ends at index 3 and the three attributes below are not set, so
  // operations that need them raise.
  if (vx::truth(vx::call_method(os_path, VX_STR("exists"), entry("public_funds.bcolz")).get())) {
    // Must be the first append: it puts this store at index 4, the number that type_map gives to
    // PublicFund.
    vx::check_status(PyList_Append(stores.get(), day_bars("public_funds.bcolz", "PublicFundDayBarConverter").get()));
    vx::setattr(self, VX_STR("_public_fund_dividends"), build("PayoutTable", "public_fund_dividends.bcolz").get());
    vx::setattr(self, VX_STR("_non_subscribable_days"), build("DayIndex", "non_subscribable_days.bcolz").get());
    vx::setattr(self, VX_STR("_non_redeemable_days"), build("DayIndex", "non_redeemable_days.bcolz").get());
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------
// Forwarding operations

Ref store_call(PyObject* self, PyObject* store, PyObject* method, PyObject* arg) {
  return vx::call_method(attr_of(self, store), method, arg);
}

// The flag picks the table, nothing else differs. A None from the store comes through read_only
// unchanged.
PyObject* source_get_dividend(const vx::Args& a) {
  PyObject* store = vx::truth(a[2]) ? VX_STR("_public_fund_dividends") : VX_STR("_dividends");
  return read_only(store_call(a[0], store, VX_STR("get_dividend"), a[1])).release();
}

// Needs no return statement because not_implemented is [[noreturn]]. It serves the minute, tick
// and snapshot operations alike.
PyObject* source_not_implemented(const vx::Args&) { not_implemented(); }

PyObject* source_get_trading_calendar(const vx::Args& a) {
  return vx::call_method(attr_of(a[0], VX_STR("_trading_dates")), VX_STR("get_trading_calendar")).release();
}

PyObject* source_get_all_instruments(const vx::Args& a) {
  return vx::call_method(attr_of(a[0], VX_STR("_instruments")), VX_STR("get_all_instruments")).release();
}

// The id and the dates go to the store as they came, and its answer goes back unchanged; the four
// operations below differ in the store's attribute name alone.
Ref day_set_contains(const vx::Args& a, PyObject* store) {
  return vx::call_method(attr_of(a[0], store), VX_STR("contains"), a[1], a[2]);
}

PyObject* source_is_suspended(const vx::Args& a) { return day_set_contains(a, VX_STR("_suspend_days")).release(); }
PyObject* source_is_st_stock(const vx::Args& a) { return day_set_contains(a, VX_STR("_st_stock_days")).release(); }
PyObject* source_non_subscribable(const vx::Args& a) {
  return day_set_contains(a, VX_STR("_non_subscribable_days")).release();
}
PyObject* source_non_redeemable(const vx::Args& a) {
  return day_set_contains(a, VX_STR("_non_redeemable_days")).release();
}

// Shared by the public operation and by FactorRun, so both hand out the rows read-only.
Ref ex_cum_factor(PyObject* self, PyObject* order_book_id) {
  return read_only(store_call(self, VX_STR("_ex_cum_factor"), VX_STR("get_factors"), order_book_id));
}

PyObject* source_get_ex_cum_factor(const vx::Args& a) { return ex_cum_factor(a[0], a[1]).release(); }

// The ex-rights factor rows of an id for the adjustment of a window: in place in the table of a
// RatioTable as built (no view made per call), else the rows that get_ex_cum_factor gives.
class FactorRun {
 public:
  // Two states can result. Read in place: rows_ stays empty, table_ is the whole table and
  // [first_, end_) marks the id's rows. Otherwise rows_ and table_ are the same object, None or
  // the id's own rows, and the range covers all of it, 0 to 0 for None.
  FactorRun(PyObject* self, PyObject* order_book_id) {
    if (g_source.matches(self)) {
      Ref store = attr_of(self, VX_STR("_ex_cum_factor"));
      // When in_store returns false it has set no member yet, so the general route below starts
      // from a clean state.
      if (g_ratio_table.matches(store.get()) && in_store(store.get(), order_book_id)) return;
      rows_ = ex_cum_factor(self, order_book_id);
    } else {
      // Called by name on any other source, so an overriding get_ex_cum_factor decides which
      // factors adjust the window.
      rows_ = vx::call_method(self, VX_STR("get_ex_cum_factor"), order_book_id);
    }
    table_ = rows_;
    if (rows_.get() != Py_None) {
      // These rows belong to the id alone, so the range starts at the default 0 and ends at their
      // length; None keeps the empty range.
      end_ = PyObject_Length(rows_.get());
      if (end_ < 0) throw vx::Error{};
    }
  }

  // A borrowed pointer: it is valid as long as this FactorRun lives, which must therefore outlast
  // the adjustment that reads it.
  PyObject* table() const { return table_.get(); }
  Py_ssize_t first() const { return first_; }
  Py_ssize_t end() const { return end_; }

  // The rows as get_factors hands them out (a read-only view), or None.
  Ref rows() const {
    // Set unless the table is read in place. In that case the slice is made here on demand, so the
    // native adjustment never pays for it.
    if (rows_) return rows_;
    return read_only(vx::check(PySequence_GetSlice(table_.get(), first_, end_)));
  }

 private:
  bool in_store(PyObject* store, PyObject* order_book_id) {
    Ref index = g_ratio_table.from_dict(store, VX_STR("_index"));
    Ref table = g_ratio_table.from_dict(store, VX_STR("_table"));
    Ref path = g_ratio_table.from_dict(store, VX_STR("_path"));
    // A store whose attributes are not all at hand, or whose table is not an ndarray, is left to
    // the general route. This test must come before any member is assigned.
    if (!index || !table || !path || !PyArray_Check(table.get())) return false;
    store::Run run;
    // The table's row count goes along with the index. No run for the id counts as an answer: the
    // rows are None, and the general route is not tried.
    if (!store::find_run(index.get(), order_book_id, PyArray_DIM(reinterpret_cast<PyArrayObject*>(table.get()), 0),
                         path.get(), run)) {
      rows_ = table_ = vx::none();
      return true;
    }
    // The table is moved only now because find_run needed its length above. Holding it here keeps
    // its memory alive while the run is read.
    table_ = std::move(table);
    first_ = run.first;
    end_ = run.end;
    return true;
  }

  Ref rows_, table_;
  Py_ssize_t first_ = 0, end_ = 0;
};

PyObject* source_get_split(const vx::Args& a) {
  return read_only(store_call(a[0], VX_STR("_split_factor"), VX_STR("get_factors"), a[1])).release();
}

PyObject* source_get_risk_free_rate(const vx::Args& a) {
  Ref curve = attr_of(a[0], VX_STR("_yield_curve"));
  // NaN is unequal to itself, so comparing the rate with itself below detects it without first
  // converting the object to a C double.
  Ref rate = vx::call_method(curve, VX_STR("get_risk_free_rate"), a[1], a[2]);
  // No stored yield at or before the start: no rate, which the facade states as 0.0.
  if (vx::compare(rate.get(), rate.get(), Py_NE)) return PyFloat_FromDouble(0.0);
  return rate.release();
}

// Calls on an instance built by __init__ meet the store's own operation, set there as an
// attribute; this body serves calls through the class, such as super().get_yield_curve(...).
PyObject* source_yield_curve(const vx::Args& a) {
  Ref curve = attr_of(a[0], VX_STR("_yield_curve"));
  return vx::call_method(curve, VX_STR("get_yield_curve"), a[1], a[2], a[3]).release();
}

// ---------------------------------------------------------------------------------------
// Day bars

PyObject* source_index_of(const vx::Args& a) {
  // The map is read from self, so a subclass may bring its own. A type that the map lacks raises
  // KeyError.
  Ref table = vx::getattr(a[0], VX_STR("INSTRUMENT_TYPE_MAP"));
  Ref type = vx::getattr(a[1], VX_STR("type"));
  return vx::check(PyObject_GetItem(table.get(), type.get())).release();
}

// Runs on a miss of the memo. It goes from the type's index to the store, then to the bars of the
// order_book_id. _index_of is called by name, so a subclass can send its types to other stores.
PyObject* source_all_day_bars_of(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* instrument = a[1];
  Ref index = vx::call_method(self, VX_STR("_index_of"), instrument);
  Ref stores = attr_of(self, VX_STR("_day_bars"));
  Ref store = vx::check(PyObject_GetItem(stores.get(), index.get()));
  Ref id = vx::getattr(instrument, VX_STR("order_book_id"));
  Ref bars = vx::call_method(store, VX_STR("get_bars"), id, Py_None);
  // Frozen before the memo keeps it: every later caller gets this same array, and a write by one
  // would otherwise change the bars for all.
  return read_only(std::move(bars)).release();
}

// Built from the memoised whole array, so the store is not read again for an instrument already
// loaded. None is passed on, and so memoised as well.
PyObject* source_filtered_day_bars(const vx::Args& a) {
  Ref bars = all_day_bars(a[0], a[1]);
  if (bars.get() == Py_None) return bars.release();
  Ref volume = vx::check(PyObject_GetItem(bars.get(), VX_STR("volume")));
  Ref zero = vx::integer(0);
  // An element-wise comparison gives a mask of truth values. Volumes of 500, 0 and 300 give true,
  // false, true, and indexing with the mask copies rows 0 and 2 into a new array, dates still in
  // order.
  Ref trading = vx::check(PyObject_RichCompare(volume.get(), zero.get(), Py_GT));
  Ref kept = vx::check(PyObject_GetItem(bars.get(), trading.get()));
  if (PyArray_Check(kept.get())) store::freeze(kept.get());  // a new array of ours, shared by every caller
  return kept.release();
}

// The bars of a window: native views of the memoised array, or numpy's own slice of it.
class Cut {
 public:
  // Members are initialised in the order of their declaration: bars_, in_place_, then native_,
  // whose initialiser opens in_place_ on the bars just moved in. Reordering the declarations would
  // break this.
  Cut(const vx::Args& a, Ref bars, PyObject* dt) : bars_(std::move(bars)), native_(in_place_.open(bars_.get())) {
    npy_uint64 target = day_key(a, dt);
    if (native_) {
      // end_ is the number of bars dated at or before the target, thus one past the last bar of
      // the window. With bars on the 4th, 5th and 8th, the 6th gives 2 and the 8th gives 3.
      end_ = in_place_.count_not_above(target);
      return;
    }
    Ref datetimes = vx::check(PyObject_GetItem(bars_.get(), VX_STR("datetime")));
    Ref key = vx::check(PyLong_FromUnsignedLongLong(target));
    // The side "right" places the position after an equal datetime, so the bar of the day itself
    // belongs to the window, as on the native route. The bisection relies on datetimes in
    // ascending order.
    Ref pos = vx::call_kw(vx::getattr(datetimes, VX_STR("searchsorted")), {key.get()}, {{"side", VX_STR("right")}});
    end_ = PyNumber_AsSsize_t(pos.get(), PyExc_OverflowError);
    // As -1 alone could be a value, the pending error decides.
    if (end_ == -1 && PyErr_Occurred()) throw vx::Error{};
  }

  // The last `count` bars up to the date, none for a count of 0 or less.
  void keep_last(PyObject* bar_count) {
    // Accepts any integer-like count, such as a numpy integer, and refuses a float with TypeError.
    Ref count = vx::check(PyNumber_Index(bar_count));
    Py_ssize_t n = PyLong_AsSsize_t(count.get());
    // A Python integer may be too large for Py_ssize_t. That overflow is no failure here: a huge
    // positive count means every bar up to the date, a huge negative one none. Any other error is
    // passed on.
    if (n == -1 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw vx::Error{};
      PyErr_Clear();
      n = vx::compare(count.get(), vx::integer(0).get(), Py_GT) ? PY_SSIZE_T_MAX : 0;
    }
    // With end_ at 10, a count of 3 gives first_ 7, a count of 20 gives 0, and a count of 0 or -5
    // gives 10, an empty window. Comparing before subtracting keeps first_ from going below zero.
    first_ = n <= 0 ? end_ : (end_ >= n ? end_ - n : 0);
  }

  // No fields means whole records; a name or a list of names is left to the native selection or to
  // numpy's own indexing of the window.
  Ref selection(PyObject* fields) const {
    if (native_) return in_place_.selection(fields, first_, end_);
    Ref window = records();
    if (fields == Py_None) return window;
    Ref chosen = vx::check(PyObject_GetItem(window.get(), fields));
    if (PyArray_Check(chosen.get())) store::freeze(chosen.get());  // a view of a read-only window, or a copy
    return chosen;
  }

  // Whole records whatever fields were asked for: adjust_bars takes the fields as a separate
  // argument and gets the window uncut.
  Ref records() const {
    if (native_) return in_place_.records(first_, end_);
    return read_only(vx::check(PySequence_GetSlice(bars_.get(), first_, end_)));
  }

  // Null tells history_bars that the array could not be opened natively and the Python adjustment
  // must do the work. The pointer lives no longer than this Cut.
  const window::Bars* in_place() const { return native_ ? &in_place_ : nullptr; }
  Py_ssize_t first() const { return first_; }
  Py_ssize_t end() const { return end_; }

 private:
  Ref bars_;
  window::Bars in_place_;
  bool native_;
  Py_ssize_t first_ = 0, end_ = 0;
};

bool has_field(PyObject* names, PyObject* record_fields, PyObject* name) {
  // Only an exact str is looked up in the dict, by hash. Any other object is compared with the
  // names one by one, which works for unhashable values too, where a dict look-up would raise.
  if (record_fields && PyUnicode_CheckExact(name)) return vx::check_status(PyDict_Contains(record_fields, name)) != 0;
  return vx::check_status(PySequence_Contains(names, name)) != 0;
}

// Whether every field asked for is one of `names` (a tuple; `record_fields` its dict of the
// record type when at hand).
bool fields_valid(PyObject* fields, PyObject* names, PyObject* record_fields) {
  // None asks for every field and is valid for any bars.
  if (fields == Py_None) return true;
  // A text is one field name. This test must come before the iteration, which would take "close"
  // letter by letter. An empty iterable passes, as no name in it is unknown.
  if (PyUnicode_Check(fields)) return has_field(names, record_fields, fields);
  vx::Iter it(fields);
  while (Ref name = it.next())
    if (!has_field(names, record_fields, name.get())) return false;
  return true;
}

PyObject* source_are_fields_valid(const vx::Args& a) {
  return vx::boolean(fields_valid(a[0], a[1], nullptr)).release();
}

bool fields_of_bars_valid(PyObject* bars, PyObject* fields) {
  if (fields == Py_None) return true;
  if (PyArray_Check(bars)) {
    // The names and the dict are borrowed from the array's dtype, which the caller's reference to
    // the bars keeps alive during the check.
    PyArray_Descr* d = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(bars));
    PyObject* names = PyDataType_HASFIELDS(d) ? d->names : Py_None;
    return fields_valid(fields, names, PyDataType_HASFIELDS(d) ? d->fields : nullptr);
  }
  // Bars of another kind are asked for dtype.names by attribute, and the check then goes through
  // the names alone.
  Ref names = vx::getattr(vx::getattr(bars, VX_STR("dtype")), VX_STR("names"));
  return fields_valid(fields, names.get(), nullptr);
}


// Gets its ten parameters already bound, in the order of the signature. The steps are: choose the
// memoised array, check the fields, cut the window, return it unadjusted where no adjustment
// applies, else adjust it natively or through adjust_bars.
PyObject* source_history_bars(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* instrument = a[1];
  PyObject* bar_count = a[2];
  PyObject* fields = a[4];
  PyObject* dt = a[5];
  PyObject* adjust_type = a[8];
  PyObject* adjust_orig = a[9];
  require_daily(a[3]);
  // Fetched at the first question about the type and kept for the next ones, so the attribute is
  // read at most once, and not at all when no test needs it.
  Ref type;
  auto type_is = [&](PyObject* name) {
    if (!type) type = vx::getattr(instrument, VX_STR("type"));
    return is_text(type.get(), name);
  };
  // Days without volume are dropped for type "CS" alone; other types keep them even when
  // skip_suspended is true. The window is counted after the filter, so 5 bars mean 5 trading days
  // with volume.
  bool filtered = vx::truth(a[6]) && type_is(VX_STR("CS"));
  Ref bars = filtered ? memoised(self, g_filtered_day_bars_memo, VX_STR("_filtered_day_bars"), instrument)
                      : all_day_bars(self, instrument);
  // Both cases give None: no bars for the instrument, or a field they lack. The check must stay
  // ahead of the next line, which moves bars into the Cut and leaves this reference empty.
  if (bars.get() == Py_None || !fields_of_bars_valid(bars.get(), fields)) Py_RETURN_NONE;
  Cut cut(a, std::move(bars), dt);
  cut.keep_last(bar_count);

  // Tested from cheap to dear: with "none" the type need not be read. Futures and indexes are
  // returned as stored whatever adjust_type says.
  if (is_text(adjust_type, VX_STR("none")) || type_is(VX_STR("Future")) || type_is(VX_STR("INDX")))
    return cut.selection(fields).release();
  // This shortcut is for a single field name, for instance one that no factor changes. A list of
  // names goes on to the adjustment even if none of its fields needs it.
  if (PyUnicode_Check(fields) &&
      !vx::check_status(PySequence_Contains(vx::global(a, VX_STR("FIELDS_REQUIRE_ADJUSTMENT")).get(), fields)))
    return cut.selection(fields).release();

  // No field names: numpy's selection of none (no rows), with nothing to adjust.
  if (fields != Py_None && PyList_Check(fields) && PyList_GET_SIZE(fields) == 0) return cut.selection(fields).release();

  Ref id = vx::getattr(instrument, VX_STR("order_book_id"));
  // Built after all the unadjusted exits, so those calls do not look up any factors.
  FactorRun factors(self, id.get());
  Ref adjust = vx::global(a, VX_STR("adjust_bars"));
  // Native work needs both: adjust_bars as bound at load and bars that were opened in place.
  // Otherwise the function found on the module gets the window.
  if (adjust.get() == g_adjust_bars && cut.in_place()) {
    Ref prices = vx::global(a, VX_STR("PRICE_FIELDS"));
    // adjust_orig is handed over as a callable, so its conversion to a day key happens only if
    // window::adjusted asks for it. The struct is given plain pointers from factors and prices, so
    // both must outlive the call below.
    window::Adjustment how{factors.table(), factors.first(), factors.end(), fields,
                           vx::compare(adjust_type, VX_STR("pre"), Py_EQ), [&] { return day_key(a, adjust_orig); },
                           prices.get()};
    // An empty result is not an error but a window that the native code leaves alone; control then
    // falls through to adjust_bars with the same range of bars.
    Ref result = window::adjusted(*cut.in_place(), cut.first(), cut.end(), how);
    if (result) return result.release();
  }
  Ref window = cut.records();
  return vx::call(adjust, window, factors.rows(), fields, adjust_type, adjust_orig).release();
}

// source_history_bars reads its parameters by position up to a[9], so the defaults must be filled
// in before it runs; g_history_bars does that here.
PyObject* source_history_bars_quick(const vx::Args& a) { return g_history_bars.call(a, source_history_bars); }

// Wants a bar of exactly the day asked for, unlike history_bars, which takes the latest ones up to
// it. It reads the unfiltered array, so a day without volume still has its bar.
PyObject* source_get_bar(const vx::Args& a) {
  PyObject* dt = a[2];
  require_daily(a[3]);
  Ref bars = all_day_bars(a[0], a[1]);
  if (bars.get() == Py_None) return bars.release();
  // The memo's own array is frozen already. This covers a source that overrides _all_day_bars_of
  // and returns a writeable array, since the record taken from it below would be writeable too.
  bars = read_only(std::move(bars));
  npy_uint64 target = day_key(a, dt);
  window::Bars in_place;
  Py_ssize_t pos, n;
  if (in_place.open(bars.get())) {
    n = in_place.size();
    // The number of bars before the day is also the index of the first bar not before it. With
    // bars on the 4th, 5th and 8th, the 5th gives 1, a match; the 6th gives 2, the bar of the 8th,
    // so None; the 9th gives 3.
    pos = in_place.count_below(target);
    // The end test comes first: at pos == n there is no bar to read.
    if (pos == n || in_place.datetime(pos) != target) Py_RETURN_NONE;
    return vx::check(PySequence_GetItem(bars.get(), pos)).release();
  }
  Ref datetimes = vx::check(PyObject_GetItem(bars.get(), VX_STR("datetime")));
  Ref key = vx::check(PyLong_FromUnsignedLongLong(target));
  // The side "left" gives the position of an equal datetime itself, the counterpart of count_below
  // above; "right" would step past the wanted bar.
  Ref found = vx::call_kw(vx::getattr(datetimes, VX_STR("searchsorted")), {key.get()}, {{"side", VX_STR("left")}});
  pos = PyNumber_AsSsize_t(found.get(), PyExc_OverflowError);
  if (pos == -1 && PyErr_Occurred()) throw vx::Error{};
  n = PyObject_Length(datetimes.get());
  if (n < 0) throw vx::Error{};
  if (pos == n) Py_RETURN_NONE;
  Ref stored = vx::check(PySequence_GetItem(datetimes.get(), pos));
  // The position merely says where the day would stand, so the stored datetime must be compared to
  // tell a real bar from the next later one.
  if (vx::compare(stored.get(), key.get(), Py_NE)) Py_RETURN_NONE;
  return vx::check(PySequence_GetItem(bars.get(), pos)).release();
}

PyObject* source_get_settle_price(const vx::Args& a) {
  // Called by name, so an overriding get_bar supplies the settlement as well.
  Ref bar = vx::call_method(a[0], VX_STR("get_bar"), a[1], a[2], VX_STR("1d"));
  if (bar.get() == Py_None) return PyFloat_FromDouble(Py_NAN);
  return vx::check(PyObject_GetItem(bar.get(), VX_STR("settlement"))).release();
}

PyObject* source_available_data_range(const vx::Args& a) {
  PyObject* frequency = a[1];
  // Both frequencies get the same answer, the range of the daily bars; any other raises
  // NotImplementedError.
  if (!is_text(frequency, VX_STR("tick")) && !is_text(frequency, VX_STR("1d"))) not_implemented();
  Ref table = vx::getattr(a[0], VX_STR("INSTRUMENT_TYPE_MAP"));
  // The store is found through the type map, not by a fixed index, so it follows a map that a
  // subclass replaces.
  Ref index = vx::check(PyObject_GetItem(table.get(), VX_STR("INDX")));
  Ref store = vx::check(PyObject_GetItem(attr_of(a[0], VX_STR("_day_bars")).get(), index.get()));
  Ref range = vx::call_method(store, VX_STR("get_date_range"), vx::text("000001.XSHG"));
  Ref ends[2];
  vx::unpack(range.get(), ends, 2);
  Ref convert = vx::global(a, VX_STR("convert_int_to_date"));
  // The converted value still carries a time of day; date() drops it, so the caller gets two plain
  // dates.
  Ref first = vx::call_method(vx::call(convert, ends[0]), VX_STR("date"));
  Ref last = vx::call_method(vx::call(convert, ends[1]), VX_STR("date"));
  return vx::tuple_of({first.get(), last.get()}).release();
}

// ---------------------------------------------------------------------------------------
// Margin and fees

PyObject* source_get_margin_info(const vx::Args& a) {
  Ref rate = vx::getattr(a[1], VX_STR("margin_rate"));
  Ref by_money = vx::getattr(vx::global(a, VX_STR("MARGIN_TYPE")), VX_STR("BY_MONEY"));
  // A new dict for every call, so a caller that changes it affects nobody else. Long and short get
  // the same rate object.
  Ref info = vx::check(PyDict_New());
  vx::check_status(PyDict_SetItem(info.get(), VX_STR("margin_type"), by_money.get()));
  vx::check_status(PyDict_SetItem(info.get(), VX_STR("long_margin_ratio"), rate.get()));
  vx::check_status(PyDict_SetItem(info.get(), VX_STR("short_margin_ratio"), rate.get()));
  return info.release();
}

PyObject* source_get_commission_info(const vx::Args& a) {
  Ref symbol = vx::getattr(a[1], VX_STR("underlying_symbol"));
  Ref entry = vx::check(PyObject_GetItem(vx::global(a, VX_STR("CN_FUTURE_INFO")).get(), symbol.get()));
  // PyObject_GetItem already returns a new reference, or null with the Python error set, so its
  // result is returned as it is. A symbol missing from the table raises in the look-up above.
  return PyObject_GetItem(entry.get(), VX_STR("speculation"));
}

PyObject* source_public_fund_commission(const vx::Args& a) {
  Ref fund_type = vx::getattr(a[1], VX_STR("fund_type"));
  Ref entry = vx::check(PyObject_GetItem(vx::global(a, VX_STR("PUBLIC_FUND_COMMISSION")).get(), fund_type.get()));
  // Any true value of buy selects "Buy", any false one "Sell".
  return PyObject_GetItem(entry.get(), vx::truth(a[2]) ? VX_STR("Buy") : VX_STR("Sell"));
}

// The numbers are positions in the _day_bars list that __init__ builds, so the two must change
// together. ETF, LOF and the three Fenji types share the fund store at 3; PublicFund is 4, which
// exists only when the bundle has public-fund bars.
Ref type_map() {
  Ref map = vx::check(PyDict_New());
  static const std::pair<const char*, long> entries[] = {{"CS", 0},     {"INDX", 1},   {"Future", 2},
                                                         {"ETF", 3},    {"LOF", 3},    {"FenjiA", 3},
                                                         {"FenjiB", 3}, {"FenjiMu", 3}, {"PublicFund", 4}};
  for (const auto& e : entries) vx::check_status(PyDict_SetItem(map.get(), vx::text(e.first).get(), vx::integer(e.second).get()));
  return map;
}

}  // namespace

VX_MODULE(bundle_source, "voxtrel.data.bundle_source", "The default data source over the local data bundle.") {
  // Fills numpy's C function table. Every PyArray_ call in this module goes through it, so it must
  // come first; on failure it leaves the Python error set.
  if (_import_array() < 0) throw vx::Error{};
  vx::dt::import_api();
  // The names imported from here on become globals of the module, where the bodies above look them
  // up by name at call time.
  m.import("os");
  m.import("numpy", "np");
  m.import_from("voxtrel.data.contract_sheet", "CN_FUTURE_INFO");
  Ref base = m.import_from("voxtrel.interface", "AbstractDataSource");
  for (const char* name : {"StockBarConverter", "IndexBarConverter", "FutureDayBarConverter", "FundDayBarConverter",
                           "PublicFundDayBarConverter"})
    m.import_from("voxtrel.data.converter", name);
  // release() gives up ownership on purpose: the reference is kept for the whole process, so
  // comparing addresses with it stays meaningful.
  g_convert_date_to_int = m.import_from("voxtrel.utils.time_codec", "convert_date_to_int").release();
  m.import_from("voxtrel.utils.time_codec", "convert_int_to_date");
  m.import_from("voxtrel.data.rate_curve_table", "RateCurveTable");
  m.import_from("voxtrel.data.daily_history", "DailyHistory");
  m.import_from("voxtrel.const", "MARGIN_TYPE");
  m.import_from("voxtrel.data.day_index", "DayIndex");
  Ref lru_cache = m.import_from("voxtrel.utils.compat", "lru_cache");
  g_adjust_bars = m.import_from("voxtrel.data.adjust", "adjust_bars").release();
  m.import_from("voxtrel.data.adjust", "FIELDS_REQUIRE_ADJUSTMENT");
  m.import_from("voxtrel.data.adjust", "PRICE_FIELDS");
  m.import_from("voxtrel.utils.i18n", "gettext", "_");
  m.import_from("voxtrel.data.calendar_table", "CalendarTable");
  m.import_from("voxtrel.data.payout_table", "PayoutTable");
  // Needed by FactorRun to recognise the stores whose table it may read in place.
  g_ratio_table.set(m.import_from("voxtrel.data.ratio_table", "RatioTable").get());
  m.import_from("voxtrel.data.listing_table", "ListingTable");
  m.import_from("voxtrel.data.public_fund_commission", "PUBLIC_FUND_COMMISSION");

  vx::ClassBuilder cls = m.cls("BundleSource", {base.get()});
  auto memo = [&](const char* name, vx::Body body, const char* doc) {
    // Amounts to lru_cache(None)(function); in the functools meaning None sets no size limit, so
    // entries stay and keep their source, instrument and array alive. Both arguments form the key,
    // hence must be hashable.
    Ref wrapped = vx::call(vx::call(lru_cache, Py_None), cls.function(name, "self, instrument", body, doc));
    // The class attribute and the returned pointer are one object and so one cache. The released
    // reference goes to the global that receives the result.
    cls.attr(name, wrapped);
    return wrapped.release();
  };
  cls.doc("The data source over a local data bundle directory: daily bars and reference data.")
      .attr("INSTRUMENT_TYPE_MAP", type_map())
      .method("__init__", "self, path", source_init)
      .method("get_dividend", "self, order_book_id, public_fund=False", source_get_dividend,
              "The dividend rows of the id (of the public-fund table when public_fund is true), or None.")
      .method("get_trading_minutes_for", "self, order_book_id, trading_dt", source_not_implemented,
              "Not served: the bundle holds daily bars only.")
      .method("get_trading_calendar", "self", source_get_trading_calendar, "The trading days, as Timestamps.")
      .method("get_all_instruments", "self", source_get_all_instruments, "The list of every Instrument.")
      .method("is_suspended", "self, order_book_id, dates", source_is_suspended,
              "One truth value per date: whether the instrument was suspended that day.")
      .method("is_st_stock", "self, order_book_id, dates", source_is_st_stock,
              "One truth value per date: whether the stock was under special treatment that day.")
      .method("_index_of", "self, instrument", source_index_of,
              "The index in _day_bars of the store of the instrument's type.");
  g_all_day_bars_memo = memo("_all_day_bars_of", source_all_day_bars_of,
                             "The instrument's whole day-bar array (read-only), or None; memoised.");
  g_filtered_day_bars_memo = memo("_filtered_day_bars", source_filtered_day_bars,
                                  "The instrument's day bars without the days of no volume (read-only), or None; "
                                  "memoised.");
  cls.method("get_bar", "self, instrument, dt, frequency", source_get_bar,
             "The day bar of the date of dt (a read-only record of the memoised array), or None.")
      .method("get_settle_price", "self, instrument, date", source_get_settle_price,
              "The settlement of the day's bar; NaN without a bar.")
      .staticmethod("_are_fields_valid", "fields, valid_fields", source_are_fields_valid,
                    "Whether fields (None, a text or an iterable of texts) are all among valid_fields.")
      .method("get_ex_cum_factor", "self, order_book_id", source_get_ex_cum_factor,
              "The cumulative ex-rights factor rows of the id (read-only), or None.");
  // A null default marks a parameter that must be given, here the first six up to dt. Names, order
  // and defaults must agree with the signature text given to add_quick_method below and with the
  // positions that source_history_bars reads.
  g_history_bars.set({"self", "instrument", "bar_count", "frequency", "fields", "dt", "skip_suspended", "include_now",
                      "adjust_type", "adjust_orig"},
                     {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, Py_True, Py_False, VX_STR("pre"), Py_None});
  // Registers both bodies: the quick one for the usual calls, and the plain one behind full, which
  // does the complete binding for the rest.
  g_history_bars.full = vx::add_quick_method(m, cls, "BundleSource.history_bars", "history_bars",
              "self, instrument, bar_count, frequency, fields, dt, skip_suspended=True, include_now=False, "
              "adjust_type='pre', adjust_orig=None",
              source_history_bars, source_history_bars_quick,
              "The last bar_count day bars up to the date of dt: all fields, one field (a text) or the listed "
              "fields, adjusted by the ex-rights factors relative to adjust_orig unless adjust_type is \"none\" "
              "or the instrument is a future or an index; days without volume of stocks left out when "
              "skip_suspended. Unadjusted windows are read-only views of the memoised bars. None without bars "
              "or for a field the bars lack.");
  cls.method("get_yield_curve", "self, start_date, end_date, tenor=None", source_yield_curve,
              "The yield curve store's curve.")
      .method("get_risk_free_rate", "self, start_date, end_date", source_get_risk_free_rate,
              "The yield curve store's rate for the period; 0.0 when no yield is stored at or before the start.")
      .method("current_snapshot", "self, instrument, frequency, dt", source_not_implemented,
              "Not served: the bundle holds daily bars only.")
      .method("get_split", "self, order_book_id", source_get_split, "The split factor rows of the id (read-only), or None.")
      .method("available_data_range", "self, frequency", source_available_data_range,
              "The first and last dates of the index 000001.XSHG, for \"1d\" and \"tick\".")
      .method("get_margin_info", "self, instrument", source_get_margin_info,
              "margin_type BY_MONEY and both margin ratios at the instrument's margin_rate.")
      .method("get_commission_info", "self, instrument", source_get_commission_info,
              "The speculation entry of the futures table for the instrument's underlying symbol.")
      .method("get_ticks", "self, order_book_id, date", source_not_implemented,
              "Not served: the bundle holds daily bars only.")
      .method("public_fund_commission", "self, instrument, buy", source_public_fund_commission,
              "The fee rate of the fund's type: subscription when buy, else redemption.")
      .method("non_subscribable", "self, order_book_id, dates", source_non_subscribable,
              "One truth value per date: whether the public fund took no subscriptions that day.")
      .method("non_redeemable", "self, order_book_id, dates", source_non_redeemable,
              "One truth value per date: whether the public fund took no redemptions that day.");
  Ref built = cls.build();
  // Possible only after build(), which makes the class object. Until this is set, nothing can
  // match, and no source can exist before the class does.
  g_source.set(built.get());
}
