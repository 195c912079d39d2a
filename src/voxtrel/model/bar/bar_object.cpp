// BarObject: the read-only view of one bar that strategies receive.
//
// A real Python class (its instances keep the six fields in their __dict__, which __getitem__
// reads); the property bodies read the data through record_fields, which reads plain numpy
// records straight from their bytes.
#include "bar.hpp"
#include "record_fields.hpp"

#include "vx/fast_attr.hpp"
#include "vx/raised_exception.hpp"
#include "vx/text_pairs.hpp"

namespace bar {

namespace {

using vx::Ref;

// The finished BarObject class, set as the last step of add_bar_object(). It decides between the
// direct path and the ordinary attribute look-up in own() and property_value().
vx::ExactClass g_class;
// Made at load and kept for the process.
PyObject* g_million = nullptr;  // for the date part of a datetime integer
PyObject* g_nan = nullptr;      // np.nan, the NaN of NANDict

// An instance field (from the instance dict while the class is unchanged).
Ref own(PyObject* self, PyObject* name) { return g_class.getattr(self, name); }
Ref data_of(PyObject* self) { return own(self, VX_STR("_data")); }
Ref instrument_attr(PyObject* self, PyObject* name) { return vx::getattr(own(self, VX_STR("_instrument")), name); }

// The value of one of the class's properties, read as `self.<name>` reads it: a subclass or a
// changed class may override it.
Ref property_value(const vx::Args& a, vx::Body body, PyObject* name) {
  // For an unchanged BarObject the C++ body runs directly, without an attribute look-up. A body
  // reports failure as null with a Python error set, which check() turns back into a throw.
  if (g_class.matches(a[0])) return vx::check(body(a));
  return vx::getattr(a[0], name);
}

// Tells whether the error now set means that the data lacks a field: a dict raises KeyError, and
// numpy may raise ValueError for an unknown field name. Other errors are passed on by the callers.
// It reads the error indicator, so it has to be asked before PyErr_Clear.
bool is_lookup_error() {
  return PyErr_ExceptionMatches(PyExc_KeyError) || PyErr_ExceptionMatches(PyExc_ValueError);
}

Ref nan() { return Ref::borrow(g_nan); }

Ref market_gateway(const vx::Args& a) { return vx::getattr(vx::environment(a), VX_STR("market_gateway")); }

// ---------------------------------------------------------------------------------------
// Fields

template <Field F>
PyObject* field(const vx::Args& a) {
  // Nothing is caught here: unlike in limit() and fetched(), a field the data lacks reaches the
  // caller as the lookup error.
  Ref data = data_of(a[0]);
  return read_field(data.get(), F).release();
}

// A stored limit of 0 means no limit; a missing one is none either.
template <Field F>
PyObject* limit(const vx::Args& a) {
  Ref data = data_of(a[0]);
  try {
    Ref value = read_field(data.get(), F);
    Ref zero = vx::integer(0);
    // A stored 11.0 is returned as it is and a 0 falls through to NaN. NaN is unequal to 0, so a
    // stored NaN is returned here too.
    if (vx::compare(value.get(), zero.get(), Py_NE)) return value.release();
  } catch (const vx::Error&) {
    if (!is_lookup_error()) throw;
    // Catching the C++ exception leaves the Python error set; it has to go before a value is
    // returned.
    PyErr_Clear();
  }
  return nan().release();
}

// The record's own value when it has one; else fetched from the data facade once per bar (a
// None answer is fetched again).
PyObject* fetched(const vx::Args& a, Field f, PyObject* slot, PyObject* method) {
  PyObject* self = a[0];
  try {
    Ref data = data_of(self);
    return read_field(data.get(), f).release();
  } catch (const vx::Error&) {
    if (!is_lookup_error()) throw;
    PyErr_Clear();
  }
  Ref stored = own(self, slot);
  // None is what bar_init() puts in the slot, so it means "not fetched yet".
  if (stored.get() != Py_None) return stored.release();
  // The date comes from the environment at the time of the first read, not from the bar's own
  // `_dt`.
  Ref trading_dt = vx::getattr(vx::environment(a), VX_STR("trading_dt"));
  Ref gateway = market_gateway(a);
  Ref order_book_id = instrument_attr(self, VX_STR("order_book_id"));
  Ref value = vx::call_method(gateway, method, order_book_id, trading_dt);
  vx::setattr(self, slot, value.get());
  // The stored attribute is read back so that this first call and later ones give the same object.
  return own(self, slot).release();
}

PyObject* prev_close(const vx::Args& a) {
  return fetched(a, PREV_CLOSE, VX_STR("_prev_close"), VX_STR("get_prev_close"));
}

PyObject* prev_settlement(const vx::Args& a) {
  return fetched(a, PREV_SETTLEMENT, VX_STR("_prev_settlement"), VX_STR("get_prev_settlement"));
}

PyObject* close_of(const vx::Args& a) { return field<CLOSE>(a); }

// Goes through property_value(), so a subclass that overrides `close` changes `last` with it.
PyObject* last(const vx::Args& a) { return property_value(a, close_of, VX_STR("close")).release(); }

// The close alone decides whether a bar has data. In NANDict it is np.nan, so a bar built without
// data answers true.
PyObject* isnan_body(const vx::Args& a) {
  Ref data = data_of(a[0]);
  Ref np = vx::global(a, VX_STR("np"));
  return field_isnan(data.get(), CLOSE, np.get()).release();
}

// The form the other bodies use: it reads self.isnan, so a subclass's override also steers
// bar_status(), suspended() and bar_repr().
bool isnan_property(const vx::Args& a) { return vx::truth(property_value(a, isnan_body, VX_STR("isnan")).get()); }

PyObject* bar_status(const vx::Args& a) {
  PyObject* self = a[0];
  Ref status = vx::global(a, VX_STR("BAR_STATUS"));
  bool error = isnan_property(a);
  if (!error) {
    Ref np = vx::global(a, VX_STR("np"));
    // limit() turns a stored 0 or a missing limit_up into NaN, so a bar without an upper limit is
    // reported as ERROR even when its close is valid.
    error = vx::truth(vx::call_method(np, VX_STR("isnan"), vx::getattr(self, VX_STR("limit_up"))).get());
  }
  if (error) return vx::getattr(status, VX_STR("ERROR")).release();
  Ref close = vx::getattr(self, VX_STR("close"));
  Ref limit_up = vx::getattr(self, VX_STR("limit_up"));
  if (vx::compare(close.get(), limit_up.get(), Py_GE)) return vx::getattr(status, VX_STR("LIMIT_UP")).release();
  Ref limit_down = vx::getattr(self, VX_STR("limit_down"));
  if (vx::compare(close.get(), limit_down.get(), Py_LE)) return vx::getattr(status, VX_STR("LIMIT_DOWN")).release();
  return vx::getattr(status, VX_STR("NORMAL")).release();
}

// The spread of a stock index future over its cash index, asked of the data facade once per
// bar in paper trading; NaN for other underlyings and when the facade has no index bar.
Ref compute_basis_spread(const vx::Args& a) {
  PyObject* self = a[0];
  Ref underlying = instrument_attr(self, VX_STR("underlying_symbol"));
  bool index_future = false;
  for (PyObject* symbol : {VX_STR("IH"), VX_STR("IC"), VX_STR("IF")})
    if ((index_future = vx::compare(underlying.get(), symbol, Py_EQ))) break;
  if (!index_future) return nan();
  // Read through self, so a subclass may supply its own table. The symbols accepted above are
  // fixed, so a new key in the table is not enough to cover another underlying.
  Ref index_map = vx::getattr(self, VX_STR("INDEX_MAP"));
  Ref index_id = vx::check(PyObject_GetItem(index_map.get(), underlying.get()));
  Ref gateway = market_gateway(a);
  Ref index_bar = vx::call_method(gateway, VX_STR("get_bar"), index_id, Py_None, VX_STR("1m"));
  if (index_bar.get() == Py_None) return nan();
  Ref close = vx::getattr(self, VX_STR("close"));
  Ref index_close = vx::getattr(index_bar, VX_STR("close"));
  // A future at 3510.0 over an index at 3500.0 gives 10.0; the result is negative when the future
  // trades below the index.
  return vx::check(PyNumber_Subtract(close.get(), index_close.get()));
}

// Has three outcomes: the record's own value, the computed spread for a future in paper trading,
// or the lookup error that reading the record raised. The computed spread is kept in
// `_basis_spread`; NaN counts as an answer there, so it is not computed again.
PyObject* basis_spread(const vx::Args& a) {
  PyObject* self = a[0];
  try {
    Ref data = data_of(self);
    return read_field(data.get(), BASIS_SPREAD).release();
  } catch (const vx::Error&) {
    if (!is_lookup_error()) throw;
  }
  // Taken and kept instead of cleared, because it is raised again when the computed spread does
  // not apply.
  Ref missing = vx::take_raised();
  Ref result;
  vx::while_handling(missing.get(), [&] {
    Ref type = instrument_attr(self, VX_STR("type"));
    bool applies = !vx::compare(type.get(), VX_STR("Future"), Py_NE);
    // The run type is looked up for futures alone; other instruments go straight to the raise
    // below.
    if (applies) {
      Ref base = vx::getattr(vx::getattr(vx::environment(a), VX_STR("config")), VX_STR("base"));
      Ref run_type = vx::getattr(base, VX_STR("run_type"));
      Ref paper = vx::getattr(vx::global(a, VX_STR("RUN_TYPE")), VX_STR("PAPER_TRADING"));
      applies = !vx::compare(run_type.get(), paper.get(), Py_NE);
    }
    if (!applies) {
      vx::restore_raised(missing);  // `raise`: the lookup error itself, traceback and all
      // The Python error is set again at this point, so the bare Error just unwinds the C++
      // frames.
      throw vx::Error{};
    }
    Ref stored = own(self, VX_STR("_basis_spread"));
    if (stored.get() == Py_None) {
      Ref value = compute_basis_spread(a);
      vx::setattr(self, VX_STR("_basis_spread"), value.get());
    }
    result = own(self, VX_STR("_basis_spread"));
  });
  return result.release();
}

PyObject* datetime(const vx::Args& a) {
  PyObject* self = a[0];
  Ref given = own(self, VX_STR("_dt"));
  // A time given at construction wins, and the integer in the data is converted when there is
  // none. BarMap passes its own time for bars over NANDict, whose values are NaN and could not be
  // converted.
  if (given.get() != Py_None) return given.release();
  Ref value = read_field(data_of(self).get(), DATETIME);
  Ref convert = vx::global(a, VX_STR("convert_int_to_datetime"));
  return vx::call(convert, vx::exact_integer(value.get())).release();
}

PyObject* instrument(const vx::Args& a) { return own(a[0], VX_STR("_instrument")).release(); }
PyObject* order_book_id(const vx::Args& a) { return instrument_attr(a[0], VX_STR("order_book_id")).release(); }
PyObject* symbol(const vx::Args& a) { return instrument_attr(a[0], VX_STR("symbol")).release(); }

PyObject* is_trading(const vx::Args& a) {
  Ref volume = read_field(data_of(a[0]).get(), VOLUME);
  Ref zero = vx::integer(0);
  // NaN > 0 is false, so a bar without data is not trading. The comparison's result is returned as
  // it comes and is not turned into a bool.
  return PyObject_RichCompare(volume.get(), zero.get(), Py_GT);
}

PyObject* suspended(const vx::Args& a) {
  PyObject* self = a[0];
  // A bar without data counts as suspended without asking the gateway. Returning here also keeps a
  // NaN datetime away from the integer arithmetic below.
  if (isnan_property(a)) Py_RETURN_TRUE;
  Ref gateway = market_gateway(a);
  Ref order_book_id = instrument_attr(self, VX_STR("order_book_id"));
  Ref value = read_field(data_of(self).get(), DATETIME);
  // Drops the six digits of the time of day: 20240105093000 // 1000000 gives 20240105, the day
  // passed to is_suspended.
  Ref day = vx::check(PyNumber_FloorDivide(vx::exact_integer(value.get()).get(), g_million));
  Ref date_int = vx::to_int(day.get());
  return vx::call_method(gateway, VX_STR("is_suspended"), order_book_id, date_int).release();
}

// ---------------------------------------------------------------------------------------
// Averages

Ref normalised_frequency(PyObject* frequency) {
  // "day" and "minute" are accepted as other spellings of "1d" and "1m". Another value passes
  // through unchanged, so it is left to fast_history to judge it.
  if (vx::compare(frequency, VX_STR("day"), Py_EQ)) return Ref::borrow(VX_STR("1d"));
  if (vx::compare(frequency, VX_STR("minute"), Py_EQ)) return Ref::borrow(VX_STR("1m"));
  return Ref::borrow(frequency);
}

// fast_history(order_book_id, intervals, frequency, fields, end) of the data facade, ending on the
// previous trading date for a daily window in a minute run and for any window before trading.
Ref history(const vx::Args& a, PyObject* fields) {
  PyObject* self = a[0];
  // a[1] is the number of intervals and a[2] the frequency, as in the signatures of mavg and vwap.
  Ref frequency = normalised_frequency(a[2]);
  Ref env = vx::environment(a);
  Ref calendar_dt = vx::getattr(env, VX_STR("calendar_dt"));
  // The window ends at the current calendar time unless one of the two cases below moves it back.
  Ref end = calendar_dt;
  Ref base = vx::getattr(vx::getattr(env, VX_STR("config")), VX_STR("base"));
  Ref run_frequency = vx::getattr(base, VX_STR("frequency"));
  // While minutes are still arriving, the day's own daily bar is not complete, so a daily window
  // must end before it.
  bool previous_day = vx::compare(run_frequency.get(), VX_STR("1m"), Py_EQ) &&
                      vx::compare(frequency.get(), VX_STR("1d"), Py_EQ);
  // The phase is asked for when the first test has not already settled the matter.
  if (!previous_day) {
    Ref phase = vx::call_method(vx::global(a, VX_STR("ExecutionContext")), VX_STR("phase"));
    Ref before_trading = vx::getattr(vx::global(a, VX_STR("EXECUTION_PHASE")), VX_STR("BEFORE_TRADING"));
    previous_day = vx::compare(phase.get(), before_trading.get(), Py_EQ);
  }
  Ref gateway = vx::getattr(env, VX_STR("market_gateway"));
  if (previous_day) {
    // The time of day is dropped first: on a Monday at 10:30 the gateway is asked for the trading
    // date before that Monday, which is the Friday if no holiday intervenes.
    Ref day = vx::call_method(calendar_dt, VX_STR("date"));
    end = vx::call_method(gateway, VX_STR("get_previous_trading_date"), day);
  }
  Ref order_book_id = instrument_attr(self, VX_STR("order_book_id"));
  return vx::call_method(gateway, VX_STR("fast_history"), order_book_id, a[1], frequency, fields, end);
}

PyObject* mavg(const vx::Args& a) {
  Ref closes = history(a, VX_STR("close"));
  if (closes.get() == Py_None) return nan().release();  // no history: no average
  // Closes of 10, 11 and 12 give 11.0.
  return vx::call_method(closes, VX_STR("mean")).release();
}

// Divides the sum of close times volume by the sum of volume: closes of 10 and 20 with volumes of
// 100 and 300 give (1000 + 6000) / 400 = 17.5. Both columns come from one history() call, so their
// rows belong together.
PyObject* vwap(const vx::Args& a) {
  Ref fields = vx::list_of({VX_STR("close"), VX_STR("volume")});
  Ref bars = history(a, fields.get());
  if (bars.get() == Py_None) return nan().release();
  Ref volume = vx::check(PyObject_GetItem(bars.get(), VX_STR("volume")));
  Ref total = vx::call_method(volume, VX_STR("sum"));
  Ref zero = vx::integer(0);
  // Guards the division below. A window without volume gives the integer 0, whereas a missing
  // history gives NaN.
  if (vx::compare(total.get(), zero.get(), Py_EQ)) return zero.release();
  Ref close = vx::check(PyObject_GetItem(bars.get(), VX_STR("close")));
  Ref weighted = vx::call_method(vx::global(a, VX_STR("np")), VX_STR("dot"), close, volume);
  return PyNumber_TrueDivide(weighted.get(), total.get());
}

// ---------------------------------------------------------------------------------------
// Text form and subscript

PyObject* bar_repr(const vx::Args& a) {
  PyObject* self = a[0];
  Ref pieces = vx::check(PyList_New(0));
  Ref symbol = vx::repr_of(instrument_attr(self, VX_STR("symbol")).get());
  vx::add_text_pair(pieces.get(), VX_STR("symbol"), symbol.get());
  Ref order_book_id = vx::repr_of(instrument_attr(self, VX_STR("order_book_id")).get());
  vx::add_text_pair(pieces.get(), VX_STR("order_book_id"), order_book_id.get());
  Ref when = vx::repr_of(vx::getattr(self, VX_STR("datetime")).get());
  vx::add_text_pair(pieces.get(), VX_STR("datetime"), when.get());
  // A bar without data ends here with a note in place of its values; the entries of the data are
  // listed for a bar with a valid close.
  if (isnan_property(a)) {
    Ref error = vx::repr_of(VX_STR("DATA UNAVAILABLE"));
    vx::add_text_pair(pieces.get(), VX_STR("error"), error.get());
    Ref joined = vx::check(PyUnicode_Join(VX_STR(", "), pieces.get()));
    return PyUnicode_FromFormat("Bar(%U NaN BAR)", joined.get());
  }
  Ref data = data_of(self);
  vx::add_entry_pairs(pieces.get(), data.get(), VX_STR("datetime"));
  Ref joined = vx::check(PyUnicode_Join(VX_STR(", "), pieces.get()));
  return PyUnicode_FromFormat("Bar(%U)", joined.get());
}

PyObject* bar_getitem(const vx::Args& a) {
  // Subscripting sees instance attributes and not properties: `bar["_data"]` works, while
  // `bar["close"]` raises KeyError because `close` lives on the class.
  Ref attributes = vx::getattr(a[0], VX_STR("__dict__"));
  return PyObject_GetItem(attributes.get(), a[1]);
}

PyObject* bar_init(const vx::Args& a) {
  PyObject* self = a[0];
  // a holds self, instrument, data and dt. The bar refers to the data object it is given and does
  // not copy it, so bars without data share the one NANDict and must not change it.
  Ref data = a[2] == Py_None ? vx::global(a, VX_STR("NANDict")) : Ref::borrow(a[2]);
  vx::setattr(self, VX_STR("_dt"), a[3]);
  vx::setattr(self, VX_STR("_data"), data.get());
  // None marks these three as not fetched yet; fetched() and basis_spread() test for it.
  vx::setattr(self, VX_STR("_prev_close"), Py_None);
  vx::setattr(self, VX_STR("_prev_settlement"), Py_None);
  vx::setattr(self, VX_STR("_basis_spread"), Py_None);
  vx::setattr(self, VX_STR("_instrument"), a[1]);
  Py_RETURN_NONE;
}

// Help texts stand on a line of their own, as in an indented docstring.
#define HELP(text) "\n        " text "\n        "

}  // namespace

void add_bar_object(vx::Module& m) {
  g_million = vx::integer(1000000).release();
  // Reads the np global, so numpy has to be imported into the module before this function is
  // called.
  g_nan = vx::getattr(vx::dict_item(m.dict(), VX_STR("np")), VX_STR("nan")).release();
  Ref index_map = vx::check(PyDict_New());
  // The keys have to cover the symbols tested in compute_basis_spread(): one accepted there but
  // absent here would raise KeyError.
  const char* const index_of_future[][2] = {{"IF", "000300.XSHG"}, {"IH", "000016.XSHG"}, {"IC", "000905.XSHG"}};
  for (const auto& entry : index_of_future)
    vx::check_status(PyDict_SetItemString(index_map.get(), entry[0], vx::text(entry[1]).get()));

  // Ties the Python names to the bodies above. The names "close" and "isnan" must stay the same as
  // those passed to property_value(), which looks them up on a subclass or a changed class.
  Ref cls = m.cls("BarObject")
                .method("__init__", "self, instrument, data, dt=None", bar_init)
                .property("open", field<OPEN>, HELP("[float] 当日开盘价"))
                .property("close", field<CLOSE>)
                .property("low", field<LOW>, HELP("[float] 截止到当前的最低价"))
                .property("high", field<HIGH>, HELP("[float] 截止到当前的最高价"))
                .property("limit_up", limit<LIMIT_UP>)
                .property("limit_down", limit<LIMIT_DOWN>)
                .property("prev_close", prev_close)
                .property("_bar_status", bar_status,
                          HELP("WARNING: 获取 bar_status 比较耗费性能，而且是lazy_compute，因此不要多次调用！！！！"))
                .property("last", last, HELP("[float] 当前最新价"))
                .property("volume", field<VOLUME>, HELP("[float] 截止到当前的成交量"))
                .property("total_turnover", field<TOTAL_TURNOVER>, HELP("[float] 截止到当前的成交额"))
                .property("discount_rate", field<DISCOUNT_RATE>)
                .property("acc_net_value", field<ACC_NET_VALUE>)
                .property("unit_net_value", field<UNIT_NET_VALUE>)
                .attr("INDEX_MAP", index_map)
                .property("basis_spread", basis_spread)
                .property("settlement", field<SETTLEMENT>)
                .property("prev_settlement", prev_settlement, HELP("[float] 昨日结算价（期货专用）"))
                .property("open_interest", field<OPEN_INTEREST>, HELP("[float] 截止到当前的持仓量（期货专用）"))
                .property("datetime", datetime)
                .property("instrument", instrument)
                .property("order_book_id", order_book_id, HELP("[str] 交易标的代码"))
                .property("symbol", symbol, HELP("[str] 合约简称"))
                .property("is_trading", is_trading)
                .property("isnan", isnan_body)
                .property("suspended", suspended)
                .method("mavg", "self, intervals, frequency='1d'", mavg,
                        "Mean close of the last `intervals` bars of the frequency.")
                .method("vwap", "self, intervals, frequency='1d'", vwap,
                        "Volume-weighted mean close of the last `intervals` bars of the frequency.")
                .method("__repr__", "self", bar_repr)
                .method("__getitem__", "self, key", bar_getitem)
                .build();
  // Done last, because the direct path needs the finished class to compare instances with.
  g_class.set(cls.get());
}

}  // namespace bar
