// The data facade: the one object through which the engine reads market and reference data,
// over a data source. It resolves order book ids through its instrument lookup, holds the
// trading calendar, memoises previous closes and settlements, turns records into bar objects,
// snapshots and series, and forwards every attribute it lacks to the source.
//
// history_bars is the hot path: on a facade of exactly this class, unchanged, the id is
// resolved from the lookup's own maps and the source is called with keyword names made once.
#include "voxtrel/data/store_support.hpp"
#include "vx/quick_bind.hpp"

namespace {

using vx::Ref;

// MarketGateway as built. The class defines __getattr__, so vx::ExactClass does not serve it;
// what the instance dict holds is still the attribute, as no class attribute shadows the
// names read this way (_data_source, _instruments, _sym_id_map).
PyTypeObject* g_gateway = nullptr;
// The type version tag recorded once, at the end of module set-up. CPython gives a type another
// tag, or none, when its attributes or those of a base change, so a mismatch means the class is no
// longer as built. 0 means no tag was recorded, and exact() is then false for any object.
unsigned int g_gateway_version = 0;
// Held for the process: no destructor runs after the interpreter is gone.
PyObject* g_prev_close_memo = nullptr;
// The order must match the last four values of argv in source_history, since the vectorcall
// protocol pairs names and values by position alone.
PyObject* g_history_keywords = nullptr;  // skip_suspended, include_now, adjust_type, adjust_orig

// The entry points that bind their usual calls themselves (vx::quick_bind).
vx::QuickEntry<10> g_history_bars;
// The template number is the parameter count and must equal the number of names given to set()
// during module set-up: four here, ten for history_bars.
vx::QuickEntry<4> g_get_bar, g_is_suspended;

// True for an instance of the class itself, not of a subclass, while the class is unchanged since
// set-up. The shortcuts below depend on this test: a subclass that overrides `instruments` or
// `_get_prev_close`, or a class patched at run time, fails it and goes through ordinary attribute
// lookup, so the replacement is honoured.
bool exact(PyObject* self) {
  return Py_TYPE(self) == g_gateway && g_gateway_version != 0 && vx::type_version_valid(g_gateway) &&
         g_gateway->tp_version_tag == g_gateway_version;
}

// An instance attribute read from the dict of a facade of exactly this class; else an empty Ref.
Ref own(PyObject* self, PyObject* name) {
  // An empty Ref means "not answered here" and is not an error; callers fall back to a normal
  // lookup.
  if (!exact(self)) return Ref();
  PyObject** slot = _PyObject_GetDictPtr(self);
  // An instance may have no dict yet, for example before its first attribute is set.
  if (!slot || !*slot) return Ref();
  Ref dict = Ref::borrow(*slot);  // held: a key's __eq__ may replace it
  return vx::dict_get(dict.get(), name);
}

// The source is read again at each call and never cached in C++, so assigning another
// `_data_source` takes effect at the next call. If the attribute is missing, the ordinary lookup
// ends in gateway_getattr, which raises AttributeError.
Ref source_of(PyObject* self) {
  Ref source = own(self, VX_STR("_data_source"));
  return source ? source : vx::getattr(self, VX_STR("_data_source"));
}

// instruments(order_book_id): from the lookup's maps for a plain text on a facade as built.
Ref resolve(PyObject* self, PyObject* id) {
  // Exact str only: a subclass of str may define its own hash or equality, and other kinds of
  // argument are left to the `instruments` method.
  if (PyUnicode_CheckExact(id)) {
    Ref by_id = own(self, VX_STR("_instruments"));
    if (by_id && PyDict_CheckExact(by_id.get())) {
      // The id map comes first, so a text that is both an id and a symbol is taken as an id.
      // Otherwise the symbol map gives an id, which is looked up in the same id map: with symbol S
      // mapped to id X, asking for S returns the entry of X.
      Ref found = vx::dict_get(by_id.get(), id);
      if (found) return found;
      Ref by_symbol = own(self, VX_STR("_sym_id_map"));
      if (by_symbol && PyDict_CheckExact(by_symbol.get())) {
        Ref symbol_id = vx::dict_get(by_symbol.get(), id);
        found = symbol_id ? vx::dict_get(by_id.get(), symbol_id.get()) : Ref();
        // An unknown text gives Python's None, not an empty Ref, so callers can pass the result on
        // as an argument without a check. Reading `type` from it, as type_is does, raises
        // AttributeError.
        return found ? found : vx::none();
      }
    }
  }
  // The general route: a subclass or changed class, an id that is not a plain str, or maps that
  // are absent or not plain dicts.
  return vx::call_method(self, VX_STR("instruments"), id);
}

// Identity is tried first because it costs nothing when both sides are the same string object;
// equality decides the rest, so texts built at run time match too.
bool is_text(PyObject* value, PyObject* text) { return value == text || vx::compare(value, text, Py_EQ); }

// Expects a real instrument: the `type` attribute is read without a fallback.
bool type_is(PyObject* instrument, PyObject* type) {
  Ref t = vx::getattr(instrument, VX_STR("type"));
  return is_text(t.get(), type);
}

Ref nan() { return vx::check(PyFloat_FromDouble(Py_NAN)); }

// NaN is the one float unequal to itself. Comparing through Python also covers numpy scalars,
// which a value taken from a table may be.
bool is_nan(PyObject* v) { return vx::compare(v, v, Py_NE); }

// source.history_bars(instrument, bar_count, frequency, fields, dt, skip_suspended=...,
// include_now=..., adjust_type=..., adjust_orig=...)
Ref source_history(PyObject* source, PyObject* instrument, PyObject* bar_count, PyObject* frequency, PyObject* fields,
                   PyObject* dt, PyObject* skip_suspended, PyObject* include_now, PyObject* adjust_type,
                   PyObject* adjust_orig) {
  // argv[0] is the object whose method is called, and it counts among the 6 positional arguments;
  // the last four values belong to the keyword names. A new positional argument needs the 6
  // raised, and a new keyword needs a name in g_history_keywords. The offset flag lets the callee
  // overwrite argv[0] for the length of the call, which is fine for a local array.
  PyObject* argv[] = {source, instrument, bar_count, frequency, fields, dt,
                      skip_suspended, include_now, adjust_type, adjust_orig};
  return vx::check(PyObject_VectorcallMethod(VX_STR("history_bars"), argv, 6 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             g_history_keywords));
}

// ---------------------------------------------------------------------------------------
// Construction and forwarding

PyObject* gateway_init(const vx::Args& a) {
  // The source is stored before anything else, because gateway_getattr needs it for any missing
  // name that the base constructors might read.
  PyObject* self = a[0];
  PyObject* source = a[1];
  vx::setattr(self, VX_STR("_data_source"), source);
  // A source without the operation is no error. When it has one, the bound operation goes into the
  // instance dict, where it hides the class's own method, so gateway_get_risk_free_rate is then
  // not reached through this object.
  Ref rate = vx::getattr_opt(source, VX_STR("get_risk_free_rate"));
  if (rate) vx::setattr(self, VX_STR("get_risk_free_rate"), rate.get());
  Ref instruments = vx::call_method(source, VX_STR("get_all_instruments"));
  // Each base constructor is called by name with self, as the two take different arguments: the
  // instrument records here, the calendar below.
  vx::call(vx::getattr(vx::global(a, VX_STR("ListingLookup")), VX_STR("__init__")), self, instruments);
  Ref calendar = vx::call_method(source, VX_STR("get_trading_calendar"));
  vx::call(vx::getattr(vx::global(a, VX_STR("TradingDatesMixin")), VX_STR("__init__")), self, calendar);
  Py_RETURN_NONE;
}

// Reached for names the facade and its bases lack. The source is read without this hook, so
// a facade built without its constructor gets AttributeError instead of asking itself again.
PyObject* gateway_getattr(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* item = a[1];
  Ref source = Ref::steal(PyObject_GenericGetAttr(self, VX_STR("_data_source")));
  if (!source) {
    // Only a missing `_data_source` is reworded. Any other failure goes on unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw vx::Error{};
    // The first error would name `_data_source`; the new one names the attribute the caller asked
    // for.
    PyErr_Clear();
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(self)->tp_name, item);
    throw vx::Error{};
  }
  // If the source lacks the name as well, its AttributeError reaches the caller, so hasattr() on
  // the facade is false for a name that neither has.
  return PyObject_GetAttr(source.get(), item);
}

// Passes the argument as given. Where the source is to receive an instrument and not an id, the
// caller resolves it first, as the margin and commission methods do.
Ref forward(PyObject* self, PyObject* method, PyObject* arg) {
  return vx::call_method(source_of(self), method, arg);
}

// None becomes a list made anew for each call, so a caller may change it without affecting
// another.
PyObject* gateway_get_trading_minutes_for(const vx::Args& a) {
  Ref instrument = resolve(a[0], a[1]);
  Ref minutes = vx::call_method(source_of(a[0]), VX_STR("get_trading_minutes_for"), instrument, a[2]);
  if (minutes.get() == Py_None) return PyList_New(0);
  return minutes.release();
}

// Answered by the imported helper alone; neither the facade's state nor the source is consulted.
PyObject* gateway_get_account_type(const vx::Args& a) {
  return vx::call(vx::global(a, VX_STR("get_account_type")), a[1]).release();
}

// One text becomes a list of one, so "1Y" is sent as ["1Y"]. A list, or the default None, is
// passed through untouched.
PyObject* gateway_get_yield_curve(const vx::Args& a) {
  PyObject* tenor = a[3];
  Ref tenors = PyUnicode_Check(tenor) ? vx::list_of({tenor}) : Ref::borrow(tenor);
  return vx::call_method(source_of(a[0]), VX_STR("get_yield_curve"), a[1], a[2], tenors).release();
}

// For a source without a rate of its own: the yield of the period's tenor on the start day.
PyObject* gateway_get_risk_free_rate(const vx::Args& a) {
  // The curve is asked from start to start, one day, and for one tenor; the end date serves only
  // to choose the tenor.
  PyObject* start = a[1];
  Ref tenor = vx::call_method(vx::global(a, VX_STR("tenor_pick")), VX_STR("get_tenor_for"), start, a[2]);
  Ref curve = vx::call_method(source_of(a[0]), VX_STR("get_yield_curve"), start, start, vx::list_of({tenor.get()}));
  // None is tested before `empty`, an attribute it does not have. No curve, an empty one and a NaN
  // in the cell all give 0.0, so the caller always gets a usable number from this method.
  if (curve.get() == Py_None || vx::truth(vx::getattr(curve, VX_STR("empty")).get())) return PyFloat_FromDouble(0.0);
  // iloc[0, 0] is the first row and first column, read by position so that the labels of the table
  // do not matter.
  Ref first = vx::check(PyObject_GetItem(vx::getattr(curve, VX_STR("iloc")).get(), vx::tuple_of({vx::integer(0).get(), vx::integer(0).get()}).get()));
  if (is_nan(first.get())) return PyFloat_FromDouble(0.0);
  return first.release();
}

// The dividend table of an id: the public-fund one for a public fund.
Ref dividends_of(PyObject* self, PyObject* order_book_id) {
  // The instrument serves only to choose the table; the id itself goes to the source as given. The
  // `public_fund` keyword is sent for public funds alone, so a source whose get_dividend lacks it
  // can still answer for other instruments.
  Ref instrument = resolve(self, order_book_id);
  Ref source = source_of(self);
  if (type_is(instrument.get(), VX_STR("PublicFund")))
    return vx::call_kw(vx::getattr(source, VX_STR("get_dividend")), {order_book_id}, {{"public_fund", Py_True}});
  return vx::call_method(source, VX_STR("get_dividend"), order_book_id);
}

PyObject* gateway_get_dividend(const vx::Args& a) { return dividends_of(a[0], a[1]).release(); }

PyObject* gateway_get_split(const vx::Args& a) { return forward(a[0], VX_STR("get_split"), a[1]).release(); }

// PyObject_Length reports failure as -1 with an exception set. Turning that into a throw keeps a
// negative length out of the comparisons below.
Py_ssize_t length(PyObject* o) {
  Py_ssize_t n = PyObject_Length(o);
  if (n < 0) throw vx::Error{};
  return n;
}

// The position of the first row whose `column` is not below `key`, when that row's value is
// the key; -1 otherwise (the rows ascend in the column).
Py_ssize_t row_of(PyObject* table, PyObject* column, PyObject* key) {
  // With a column of 3, 5, 5, 9: key 5 gives position 1, the first of the equal rows; key 4 also
  // lands on 1, but the value there is 5, so the result is -1; key 10 gives 4, past the end, and
  // again -1. An unsorted column would make the search meaningless.
  Ref values = vx::check(PyObject_GetItem(table, column));
  Ref found = vx::call_kw(vx::getattr(values, VX_STR("searchsorted")), {key}, {{"side", VX_STR("left")}});
  Py_ssize_t pos = PyNumber_AsSsize_t(found.get(), PyExc_OverflowError);
  // -1 is also what a failed conversion returns, so the error indicator has to be asked.
  if (pos == -1 && PyErr_Occurred()) throw vx::Error{};
  // Must come before the read: a key above every value has the length itself as its position.
  if (pos >= length(values.get())) return -1;
  Ref stored = vx::check(PySequence_GetItem(values.get(), pos));
  return vx::compare(stored.get(), key, Py_EQ) ? pos : -1;
}

// None has no length, so it is tested first.
bool no_rows(PyObject* table) { return table == Py_None || length(table) == 0; }

// The row is returned whole, with all its columns. The table comes from dividends_of directly, so
// overriding get_dividend in a subclass does not change this method, unlike get_split_by_ex_date.
PyObject* gateway_get_dividend_by_book_date(const vx::Args& a) {
  Ref table = dividends_of(a[0], a[1]);
  if (no_rows(table.get())) Py_RETURN_NONE;
  Ref key = store::day_int(a[2]);
  Py_ssize_t pos = row_of(table.get(), VX_STR("book_closure_date"), key.get());
  if (pos < 0) Py_RETURN_NONE;
  return PySequence_GetItem(table.get(), pos);
}

// The rows are asked through the object's own `get_split`, so an override in a subclass is used
// here too. The result is the factor alone, not the row.
PyObject* gateway_get_split_by_ex_date(const vx::Args& a) {
  Ref table = vx::call_method(a[0], VX_STR("get_split"), a[1]);
  if (no_rows(table.get())) Py_RETURN_NONE;
  Ref key = vx::call(vx::global(a, VX_STR("convert_date_to_int")), a[2]);
  Py_ssize_t pos = row_of(table.get(), VX_STR("ex_date"), key.get());
  if (pos < 0) Py_RETURN_NONE;
  Ref factors = vx::check(PyObject_GetItem(table.get(), VX_STR("split_factor")));
  return PySequence_GetItem(factors.get(), pos);
}

// ---------------------------------------------------------------------------------------
// Previous close and settlement

// The trading day before dt; empty when the calendar has none (dt on or before its first day).
Ref previous_trading_date(const vx::Args& a, PyObject* self, PyObject* dt) {
  // Called through the C API and not vx::call_method, because a null result has to be examined
  // here before it becomes a C++ exception.
  Ref day = Ref::steal(PyObject_CallMethodObjArgs(self, VX_STR("get_previous_trading_date"), dt, nullptr));
  if (day) return day;
  Ref outside = vx::global(a, VX_STR("OutsideCalendar"));
  // Only the calendar's own "outside" error turns into an empty result. Anything else, such as a
  // wrong argument type, still reaches the caller.
  if (!PyErr_ExceptionMatches(outside.get())) throw vx::Error{};
  PyErr_Clear();
  return Ref();
}

// The first value of a one-bar window; NaN for none.
PyObject* first_or_nan(Ref bars) {
  // No window and a window without bars are treated alike. The test must precede the read, as item
  // 0 of an empty sequence raises IndexError.
  if (bars.get() == Py_None || length(bars.get()) < 1) return nan().release();
  return PySequence_GetItem(bars.get(), 0);
}

// Runs when the memo has no entry for the arguments. It asks for one daily bar ending on the
// previous trading day but passes dt itself as the adjustment origin: for a Monday after a normal
// week, the window ends on Friday and the close is stated in Monday's terms. Passing the Friday
// for both would leave out an adjustment that falls on the Monday.
PyObject* gateway_prev_close_body(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* dt = a[2];
  Ref instrument = resolve(self, a[1]);
  Ref day = previous_trading_date(a, self, dt);
  if (!day) return nan().release();
  Ref one = vx::integer(1);
  return first_or_nan(source_history(source_of(self).get(), instrument.get(), one.get(), VX_STR("1d"), VX_STR("close"),
                                     day.get(), Py_False, Py_False, VX_STR("pre"), dt));
}

// dt at the start of its day, microseconds cleared too, so that every call of a day shares one
// memo entry.
Ref start_of_day(PyObject* dt) {
  namespace d = vx::dt;
  // An exact datetime is handled through the C accessors, with time zone and fold carried over;
  // one already at midnight is returned as it is. 10:15 and 14:30 of one day thus give equal keys.
  if (d::is_datetime_exact(dt)) {
    if (d::hour(dt) == 0 && d::minute(dt) == 0 && d::second(dt) == 0 && d::microsecond(dt) == 0) return Ref::borrow(dt);
    return d::datetime(d::year(dt), d::month(dt), d::day(dt), 0, 0, 0, 0, d::tzinfo(dt), d::fold(dt));
  }
  // Subclasses such as pandas Timestamp keep their own type through `replace`. A plain date has no
  // hour to replace and raises TypeError.
  Ref zero = vx::integer(0);
  return vx::call_kw(vx::getattr(dt, VX_STR("replace")), {},
                     {{"hour", zero.get()}, {"minute", zero.get()}, {"second", zero.get()}, {"microsecond", zero.get()}});
}

// Both routes end in the same memo on a facade as built, since the class attribute and
// g_prev_close_memo are one object. The direct call merely skips the lookup, and self is passed
// explicitly because nothing binds it. A subclass goes through the attribute, so its own
// `_get_prev_close` is used.
Ref prev_close(PyObject* self, PyObject* order_book_id, PyObject* dt) {
  if (exact(self)) return vx::call(g_prev_close_memo, self, order_book_id, dt);
  return vx::call_method(self, VX_STR("_get_prev_close"), order_book_id, dt);
}

PyObject* gateway_get_prev_close(const vx::Args& a) {
  Ref day = start_of_day(a[2]);
  return prev_close(a[0], a[1], day.get()).release();
}

// Takes an instrument already resolved by gateway_get_prev_settlement, not an id, and otherwise
// asks the same one-bar window as the previous close, for the settlement field.
PyObject* gateway_prev_settlement_body(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* dt = a[2];
  Ref day = previous_trading_date(a, self, dt);
  if (!day) return nan().release();
  Ref one = vx::integer(1);
  return first_or_nan(source_history(source_of(self).get(), a[1], one.get(), VX_STR("1d"), VX_STR("settlement"),
                                     day.get(), Py_False, Py_False, VX_STR("pre"), dt));
}

PyObject* gateway_get_prev_settlement(const vx::Args& a) {
  Ref instrument = resolve(a[0], a[1]);
  // Other instruments are answered before the calendar or the source is asked.
  if (!type_is(instrument.get(), VX_STR("Future"))) return nan().release();
  return vx::call_method(a[0], VX_STR("_get_prev_settlement"), instrument, a[2]).release();
}

PyObject* gateway_get_settle_price(const vx::Args& a) {
  Ref instrument = resolve(a[0], a[1]);
  if (!type_is(instrument.get(), VX_STR("Future"))) return nan().release();
  return vx::call_method(source_of(a[0]), VX_STR("get_settle_price"), instrument, a[2]).release();
}

// ---------------------------------------------------------------------------------------
// Bars, history, snapshots

PyObject* gateway_get_bar(const vx::Args& a) {
  Ref instrument = resolve(a[0], a[1]);
  Ref bar = vx::call_method(source_of(a[0]), VX_STR("get_bar"), instrument, a[2], a[3]);
  // Any false value from the source counts as no bar, so BarObject is never built over None here.
  if (!vx::truth(bar.get())) Py_RETURN_NONE;
  return vx::call(vx::global(a, VX_STR("BarObject")), instrument, bar).release();
}

// Both branches must ask for the same window: suspended days kept, the current bar left out,
// prices adjusted relative to dt. The second omits include_now and so relies on its default of
// False in history_bars; changing that default would make the two differ.
Ref own_history(PyObject* self, PyObject* order_book_id, PyObject* bar_count, PyObject* frequency, PyObject* fields,
                PyObject* dt) {
  if (exact(self)) {
    Ref instrument = resolve(self, order_book_id);
    return source_history(source_of(self).get(), instrument.get(), bar_count, frequency, fields, dt, Py_False, Py_False,
                          VX_STR("pre"), dt);
  }
  return vx::call_kw(vx::getattr(self, VX_STR("history_bars")), {order_book_id, bar_count, frequency, fields, dt},
                     {{"skip_suspended", Py_False}, {"adjust_type", VX_STR("pre")}, {"adjust_orig", dt}});
}

// The stamps and the field are fetched in one request, so each value stays beside the stamp of its
// own row; two requests would have to agree on their rows.
PyObject* gateway_history(const vx::Args& a) {
  PyObject* field = a[4];
  Ref fields = vx::list_of({VX_STR("datetime"), field});
  Ref bars = own_history(a[0], a[1], a[2], a[3], fields.get(), a[5]);
  if (bars.get() == Py_None) return bars.release();
  // tolist turns the numpy column into plain Python integers before each is converted to a
  // datetime.
  Ref stamps = vx::call_method(vx::check(PyObject_GetItem(bars.get(), VX_STR("datetime"))), VX_STR("tolist"));
  Ref convert = vx::global(a, VX_STR("convert_int_to_datetime"));
  Ref index = vx::check(PyList_New(0));
  vx::Iter it(stamps.get());
  while (Ref stamp = it.next()) vx::check_status(PyList_Append(index.get(), vx::call(convert, stamp).get()));
  Ref values = vx::check(PyObject_GetItem(bars.get(), field));
  Ref series = vx::getattr(vx::global(a, VX_STR("pd")), VX_STR("Series"));
  return vx::call_kw(series, {values.get()}, {{"index", index.get()}}).release();
}

// The quick form and gateway_get_bar are registered together, so a change of parameters has to be
// made in the signature text, in g_get_bar.set and in the indices read by the body.
PyObject* gateway_get_bar_quick(const vx::Args& a) { return g_get_bar.call(a, gateway_get_bar); }

PyObject* gateway_fast_history(const vx::Args& a) { return own_history(a[0], a[1], a[2], a[3], a[4], a[5]).release(); }

PyObject* gateway_history_bars(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* dt = a[5];
  // An explicit None is the same as leaving the argument out: prices are then adjusted relative to
  // dt. A caller that wants another origin passes it, and the window still ends at dt.
  PyObject* adjust_orig = a[9] == Py_None ? dt : a[9];
  Ref instrument = resolve(self, a[1]);
  return source_history(source_of(self).get(), instrument.get(), a[2], a[3], a[4], dt, a[6], a[7], a[8], adjust_orig)
      .release();
}

PyObject* gateway_history_bars_quick(const vx::Args& a) { return g_history_bars.call(a, gateway_history_bars); }

// Whether a bar record has a field of this name.
bool bar_has(PyObject* bar, PyObject* name) {
  // A structured numpy record lists its fields in dtype.names, which is None for an unstructured
  // type and then means no field at all. A bar without a dtype, such as a dict, is asked with
  // `in`.
  Ref dtype = vx::getattr_opt(bar, VX_STR("dtype"));
  if (dtype) {
    Ref names = vx::getattr(dtype, VX_STR("names"));
    return names.get() != Py_None && vx::check_status(PySequence_Contains(names.get(), name));
  }
  return vx::check_status(PySequence_Contains(bar, name)) != 0;
}

PyObject* gateway_current_snapshot(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* frequency = a[2];
  PyObject* dt = a[3];
  Ref instrument = resolve(self, a[1]);
  Ref source = source_of(self);
  // For any frequency but the day one the source builds the snapshot, and nothing below applies.
  if (!is_text(frequency, VX_STR("1d")))
    return vx::call_method(source, VX_STR("current_snapshot"), instrument, frequency, dt).release();
  Ref snapshot = vx::global(a, VX_STR("SnapshotObject"));
  Ref bar = vx::call_method(source, VX_STR("get_bar"), instrument, dt, VX_STR("1d"));
  // Without a bar a snapshot is still returned, made with None for its data, so the caller gets an
  // object and not None.
  if (!vx::truth(bar.get())) return vx::call(snapshot, instrument, Py_None, dt).release();
  Ref names = vx::call_method(snapshot, VX_STR("fields_for_"), instrument);
  Ref data = vx::check(PyDict_New());
  vx::Iter it(names.get());
  while (Ref name = it.next()) {
    // The field list depends on the instrument, and a bar may lack some of the names; those are
    // left out of the data instead of raising.
    if (!bar_has(bar.get(), name.get())) continue;
    vx::check_status(PyDict_SetItem(data.get(), name.get(), vx::check(PyObject_GetItem(bar.get(), name.get())).get()));
  }
  // Set after the loop, so that `last` and `prev_close` replace any values copied from the bar
  // under those names. The last price of a day bar is its close.
  vx::check_status(PyDict_SetItem(data.get(), VX_STR("last"), vx::check(PyObject_GetItem(bar.get(), VX_STR("close"))).get()));
  vx::check_status(PyDict_SetItem(data.get(), VX_STR("prev_close"), prev_close(self, a[1], dt).get()));
  return vx::call(snapshot, instrument, data).release();
}

PyObject* gateway_available_data_range(const vx::Args& a) {
  return forward(a[0], VX_STR("available_data_range"), a[1]).release();
}

PyObject* gateway_get_margin_info(const vx::Args& a) {
  return forward(a[0], VX_STR("get_margin_info"), resolve(a[0], a[1]).get()).release();
}

PyObject* gateway_get_commission_info(const vx::Args& a) {
  return forward(a[0], VX_STR("get_commission_info"), resolve(a[0], a[1]).get()).release();
}

PyObject* gateway_get_ticks(const vx::Args& a) {
  Ref instrument = resolve(a[0], a[1]);
  return vx::call_method(source_of(a[0]), VX_STR("get_ticks"), instrument, a[2]).release();
}

// The ids go to the source as the list given; none is resolved here.
PyObject* gateway_get_merge_ticks(const vx::Args& a) {
  return vx::call_method(source_of(a[0]), VX_STR("get_merge_ticks"), a[1], a[2], a[3]).release();
}

// A day-set question of the source for the day of dt, or for the `count` trading days up to it.
PyObject* day_set(const vx::Args& a, PyObject* method) {
  // The shape of the result follows count: 1 gives the single flag, taken out of a one-element
  // answer, while 3 gives the source's whole answer for three dates. With 1 the calendar is not
  // consulted and dt is asked about as it stands. The id is passed on unresolved.
  PyObject* self = a[0];
  PyObject* dt = a[2];
  PyObject* count = a[3];
  Ref source = source_of(self);
  Ref one = vx::integer(1);
  // Compared by value, so True or 1.0 also takes the single-flag route.
  if (vx::compare(count, one.get(), Py_EQ)) {
    Ref flags = vx::call_method(source, method, a[1], vx::list_of({dt}));
    return PySequence_GetItem(flags.get(), 0);
  }
  Ref dates = vx::call_method(self, VX_STR("get_n_trading_dates_until"), dt, count);
  return vx::call_method(source, method, a[1], dates).release();
}

PyObject* gateway_is_suspended(const vx::Args& a) { return day_set(a, VX_STR("is_suspended")); }
PyObject* gateway_is_suspended_quick(const vx::Args& a) { return g_is_suspended.call(a, gateway_is_suspended); }
PyObject* gateway_is_st_stock(const vx::Args& a) { return day_set(a, VX_STR("is_st_stock")); }
PyObject* gateway_non_subscribable(const vx::Args& a) { return day_set(a, VX_STR("non_subscribable")); }
PyObject* gateway_non_redeemable(const vx::Args& a) { return day_set(a, VX_STR("non_redeemable")); }

PyObject* gateway_public_fund_commission(const vx::Args& a) {
  Ref instrument = resolve(a[0], a[1]);
  return vx::call_method(source_of(a[0]), VX_STR("public_fund_commission"), instrument, a[2]).release();
}

}  // namespace

VX_MODULE(market_gateway, "voxtrel.data.market_gateway", "The data facade over the data source.") {
  // Numpy's C functions are reached through a table that this call fills, so it must run before
  // anything that uses them.
  if (_import_array() < 0) throw vx::Error{};
  vx::dt::import_api();
  // Imports bind names in the module, and the bodies above find them at call time through
  // vx::global. The names must therefore stay as they are spelled there: "pd" in gateway_history,
  // for example.
  m.import("numpy", "np");
  m.import("pandas", "pd");
  m.import_from("voxtrel.model.bar", "BarObject");
  m.import_from("voxtrel.model.snapshot", "SnapshotObject");
  Ref lookup = m.import_from("voxtrel.data.listing_lookup", "ListingLookup");
  Ref calendar = m.import_from("voxtrel.data.trading_dates_mixin", "TradingDatesMixin");
  m.import_from("voxtrel.data.trading_dates_mixin", "OutsideCalendar");
  m.import_from("voxtrel.utils.time_codec", "convert_date_to_int");
  m.import_from("voxtrel.utils.time_codec", "convert_int_to_datetime");
  Ref lru_cache = m.import_from("voxtrel.utils.compat", "lru_cache");
  m.import_from("voxtrel.data", "tenor_pick");
  m.import_from("voxtrel.utils", "get_account_type");

  g_history_keywords = vx::tuple_of({VX_STR("skip_suspended"), VX_STR("include_now"), VX_STR("adjust_type"),
                                     VX_STR("adjust_orig")})
                           .release();
  Ref memo_of_size = vx::call(lru_cache, vx::integer(10240));
  // ListingLookup precedes TradingDatesMixin in the method resolution order, so its version wins
  // for a name that both define.
  vx::ClassBuilder cls = m.cls("MarketGateway", {lookup.get(), calendar.get()});
  // Wraps a body in the memo, puts the wrapped function on the class and returns an owned
  // reference to that same object. The arguments become the key, so they must be hashable; self is
  // one of them, which keeps the entries of different facades apart.
  auto memo = [&](const char* name, const char* signature, vx::Body body, const char* doc) {
    Ref wrapped = vx::call(memo_of_size, cls.function(name, signature, body, doc));
    cls.attr(name, wrapped);
    return wrapped.release();
  };
  cls.doc("The data facade: market and reference data by order_book_id, over a data source.")
      .method("__init__", "self, data_source", gateway_init)
      .method("__getattr__", "self, item", gateway_getattr, "The data source's attribute of that name.")
      .method("get_trading_minutes_for", "self, order_book_id, dt", gateway_get_trading_minutes_for,
              "The source's trading minutes of the instrument on the day; an empty list for None.")
      .method("get_account_type", "self, order_book_id", gateway_get_account_type,
              "The name of the account type that holds the instrument.")
      .method("get_yield_curve", "self, start_date, end_date, tenor=None", gateway_get_yield_curve,
              "The source's yield curve; a single tenor name is asked as a one-element list.")
      .method("get_risk_free_rate", "self, start_date, end_date", gateway_get_risk_free_rate,
              "The yield of the period's tenor on the start day; 0.0 without one. A source's own rate "
              "operation, adopted at construction, takes its place.")
      .method("get_dividend", "self, order_book_id", gateway_get_dividend,
              "The source's dividend rows of the id (of the public-fund table for a public fund).")
      .method("get_split", "self, order_book_id", gateway_get_split, "The source's split rows of the id.")
      .method("get_dividend_by_book_date", "self, order_book_id, date", gateway_get_dividend_by_book_date,
              "The first dividend row whose book closure date is the day of date, or None.")
      .method("get_split_by_ex_date", "self, order_book_id, date", gateway_get_split_by_ex_date,
              "The split factor whose ex-date is the day of date, or None.");
  // Kept for prev_close, which calls it directly. Wrapping the body a second time would give the
  // direct route a memo separate from the class attribute's.
  g_prev_close_memo = memo("_get_prev_close", "self, order_book_id, dt", gateway_prev_close_body,
                           "The close of the trading day before dt, adjusted relative to dt; NaN for none. Memoised.");
  cls.method("get_prev_close", "self, order_book_id, dt", gateway_get_prev_close,
             "The previous close for the day of dt (its time of day cleared).");
  memo("_get_prev_settlement", "self, instrument, dt", gateway_prev_settlement_body,
       "The settlement of the trading day before dt; NaN for none. Memoised.");
  cls.method("get_prev_settlement", "self, order_book_id, dt", gateway_get_prev_settlement,
             "The previous settlement of a future; NaN for any other instrument.")
      .method("get_settle_price", "self, order_book_id, date", gateway_get_settle_price,
              "The settlement price of a future on the date; NaN for any other instrument.")
      .attr("get_bar", Py_None);  // placed here, made below
  // A nullptr marks a parameter without a default. The names, their order and the defaults repeat
  // the signature text below and have to change together with it.
  g_get_bar.set({"self", "order_book_id", "dt", "frequency"}, {nullptr, nullptr, nullptr, VX_STR("1d")});
  g_get_bar.full = vx::add_quick_method(m, cls, "MarketGateway.get_bar", "get_bar",
                                           "self, order_book_id, dt, frequency='1d'", gateway_get_bar,
                                           gateway_get_bar_quick, "The bar of the instrument at dt as a BarObject, or None.");
  cls      .method("history", "self, order_book_id, bar_count, frequency, field, dt", gateway_history,
              "One field of the history window as a pandas Series indexed by the bars' datetimes, or None.")
      .method("fast_history", "self, order_book_id, bar_count, frequency, field, dt", gateway_fast_history,
              "The history window with suspended days kept, adjusted relative to dt.")
      .attr("history_bars", Py_None);
  // skip_suspended is True by default here, whereas own_history passes False; history and
  // fast_history therefore keep suspended days that a plain history_bars call leaves to the
  // default.
  g_history_bars.set({"self", "order_book_id", "bar_count", "frequency", "field", "dt", "skip_suspended", "include_now",
                      "adjust_type", "adjust_orig"},
                     {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, Py_True, Py_False, VX_STR("pre"), Py_None});
  g_history_bars.full = vx::add_quick_method(
      m, cls, "MarketGateway.history_bars", "history_bars",
      "self, order_book_id, bar_count, frequency, field, dt, skip_suspended=True, include_now=False, "
      "adjust_type='pre', adjust_orig=None",
      gateway_history_bars, gateway_history_bars_quick,
      "The source's history window of the instrument; adjust_orig defaults to dt.");
  cls      .method("current_snapshot", "self, order_book_id, frequency, dt", gateway_current_snapshot,
              "The snapshot of the instrument at dt: from the day bar for \"1d\", else the source's.")
      .method("available_data_range", "self, frequency", gateway_available_data_range,
              "The source's (earliest, latest) pair.")
      .method("get_margin_info", "self, order_book_id", gateway_get_margin_info, "The source's margin information.")
      .method("get_commission_info", "self, order_book_id", gateway_get_commission_info,
              "The source's commission information.")
      .method("get_ticks", "self, order_book_id, date", gateway_get_ticks, "The source's ticks of the day.")
      .method("get_merge_ticks", "self, order_book_id_list, trading_date, last_dt=None", gateway_get_merge_ticks,
              "The source's merged ticks.")
      .attr("is_suspended", Py_None);
  // The default is released into the table, which keeps the integer alive for the life of the
  // process.
  g_is_suspended.set({"self", "order_book_id", "dt", "count"}, {nullptr, nullptr, nullptr, vx::integer(1).release()});
  g_is_suspended.full = vx::add_quick_method(
      m, cls, "MarketGateway.is_suspended", "is_suspended", "self, order_book_id, dt, count=1", gateway_is_suspended,
      gateway_is_suspended_quick,
      "Whether the instrument was suspended on the day of dt, or one flag per day of the count trading days up to it.");
  cls      .method("is_st_stock", "self, order_book_id, dt, count=1", gateway_is_st_stock,
              "As is_suspended, for special-treatment days.")
      .method("non_subscribable", "self, order_book_id, dt, count=1", gateway_non_subscribable,
              "As is_suspended, for days closed to subscription.")
      .method("non_redeemable", "self, order_book_id, dt, count=1", gateway_non_redeemable,
              "As is_suspended, for days closed to redemption.")
      .method("public_fund_commission", "self, order_book_id, buy", gateway_public_fund_commission,
              "The source's fee rate of the public fund.");
  // All attributes have to be on the class by now. One added after the version is recorded would
  // change the tag and switch the shortcuts off for good, as the recorded value is never renewed.
  Ref built = cls.build();
  g_gateway = reinterpret_cast<PyTypeObject*>(built.get());  // the module holds the class
  // A reference of its own, so that the pointer compared in exact() stays valid even if the name
  // is removed from the module.
  Py_INCREF(g_gateway);
  (void)_PyType_Lookup(g_gateway, VX_STR("__init__"));  // gives the type a valid version tag
  // Without a valid tag the version stays 0 and the facade still works, each call taking the
  // ordinary lookups.
  if (vx::type_version_valid(g_gateway)) g_gateway_version = g_gateway->tp_version_tag;
}
