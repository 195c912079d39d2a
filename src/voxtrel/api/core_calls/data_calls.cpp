// History, snapshot, yield curve, dividends and plot calls, and to_date.
#include "core_calls.hpp"

namespace core_calls {

namespace {

// The calendar day of a datetime or timestamp (its date()), or a date itself.
Ref day_of(PyObject* value) {
  // A plain date has no date() method, so it falls through and is returned as it is.
  Ref method = vx::getattr_opt(value, VX_STR("date"));
  if (method && PyCallable_Check(method.get())) return vx::call(method);
  return Ref::borrow(value);
}

// The keyword names of the facade's history_bars after its five positional arguments.
PyObject* history_keywords() {
  // Built once and kept for the life of the process. The order must match the last four values of
  // argv in history_bars, because a vectorcall pairs names and values by position.
  static PyObject* names = nullptr;
  if (!names)
    names = vx::tuple_of({VX_STR("skip_suspended"), VX_STR("include_now"), VX_STR("adjust_type"),
                          VX_STR("adjust_orig")})
                .release();
  return names;
}

// A new list on each call, so a change made to one result cannot reach the next.
Ref default_history_fields() {
  return vx::list_of({VX_STR("datetime"), VX_STR("open"), VX_STR("high"), VX_STR("low"), VX_STR("close"),
                      VX_STR("volume")});
}

bool ends_with(PyObject* value, PyObject* suffix) {
  // The last argument, 1, asks for a match at the end, and -1 signals an error. A value that is no
  // str answers through its own endswith method.
  if (PyUnicode_Check(value))
    return vx::check_status((int)PyUnicode_Tailmatch(value, suffix, 0, PY_SSIZE_T_MAX, 1)) != 0;
  Ref answer = vx::call_method(value, VX_STR("endswith"), suffix);
  return vx::truth(answer.get());
}

// The text "none" is a valid type, while Python's None is not, since text_equals is false for
// anything but a str.
bool is_adjust_type(PyObject* value) {
  return text_equals(value, "pre") || text_equals(value, "post") || text_equals(value, "none");
}

// RuntimeError("invalid adjust_type ..."), the user's: the value came from the strategy.
[[noreturn]] void invalid_adjust_type(const vx::Args& a, PyObject* value) {
  // The repr is cut to 200 characters in the message, so a huge argument cannot flood it.
  Ref shown = vx::repr_of(value);
  Ref message = vx::check(
      PyUnicode_FromFormat("invalid adjust_type %.200U, expect one of 'pre', 'post', 'none'", shown.get()));
  Ref exc = vx::call(PyExc_RuntimeError, message);
  raise_user_error(a, exc.get());
}

// The previous trading date of the current trading day, as the calendar gives it.
Ref previous_trading_date(PyObject* env, PyObject* gateway) {
  Ref trading_dt = vx::getattr(env, VX_STR("trading_dt"));
  Ref trading_date = vx::call_method(trading_dt, VX_STR("date"));
  return vx::call_method(gateway, VX_STR("get_previous_trading_date"), trading_date.get());
}

// year * 10000 + month * 100 + day
Ref date_integer(PyObject* date) {
  // For example, 5 March 2024 becomes 20240305. Such integers sort as their dates do, which
  // get_dividend needs for its range test.
  long parts[3];
  PyObject* names[3] = {VX_STR("year"), VX_STR("month"), VX_STR("day")};
  for (int i = 0; i < 3; ++i) {
    Ref v = vx::getattr(date, names[i]);
    parts[i] = PyLong_AsLong(v.get());
    // -1 is also a legal result of the conversion, so only a pending error tells a failure apart.
    if (parts[i] == -1 && PyErr_Occurred()) throw vx::Error{};
  }
  return vx::integer((long long)parts[0] * 10000 + parts[1] * 100 + parts[2]);
}

// Turns text, a datetime or a date into a date; anything else, such as the integer 20240305, is an
// invalid argument.
Ref as_date(const vx::Args& a, PyObject* value) {
  if (PyUnicode_Check(value)) {
    Ref parsed = vx::call(vx::global(a, VX_STR("parse")), value);
    return vx::call_method(parsed, VX_STR("date"));
  }
  Ref date_cls = vx::getattr(vx::global(a, VX_STR("datetime")), VX_STR("date"));
  // datetime is a subclass of date, so this test admits both. Only a datetime has a date() method,
  // which drops its time of day.
  if (is_instance(value, date_cls.get())) {
    Ref method = vx::getattr_opt(value, VX_STR("date"));
    if (!method) return Ref::borrow(value);
    return vx::call(method);
  }
  Ref message = vx::call_method(vx::text("unknown date value: {}"), VX_STR("format"), value);
  invalid_argument(a, message.get());
}

}  // namespace

PyObject* to_date(const vx::Args& a) { return as_date(a, a[0]).release(); }

// get_yield_curve(date=None, tenor=None)
PyObject* get_yield_curve(const vx::Args& a) {
  Ref env = vx::environment(a);
  Ref gateway = market_gateway(env.get());
  Ref yesterday = previous_trading_date(env.get(), gateway.get());
  Ref date = yesterday;
  if (a[0] != Py_None) {
    // Timestamp accepts text as well as dates and datetimes, so one comparison serves all of them.
    date = vx::call(vx::getattr(vx::global(a, VX_STR("pd")), VX_STR("Timestamp")), a[0]);
    // compared by calendar day: a time of day on the previous trading date is no later day
    Ref day = day_of(date.get());
    Ref last_day = day_of(yesterday.get());
    // The previous trading date itself is allowed. If that is 5 March, then "5 March 15:00" passes
    // and 6 March raises.
    if (vx::compare(day.get(), last_day.get(), Py_GT)) {
      Ref message = vx::call_method(vx::text("get_yield_curve: {} >= now({})"), VX_STR("format"), date.get(),
                                    yesterday.get());
      invalid_argument(a, message.get());
    }
  }
  Ref method = vx::getattr(gateway, VX_STR("get_yield_curve"));
  // The same date as start and end limits the query to a single day.
  return vx::call_kw(method, {}, {{"start_date", date.get()}, {"end_date", date.get()}, {"tenor", a[1]}}).release();
}

// history_bars(order_book_id, bar_count, frequency, fields=None, skip_suspended=True,
//              include_now=False, adjust_type="pre")
PyObject* history_bars(const vx::Args& a) {
  PyObject* frequency = a[2];
  PyObject* include_now = a[5];
  PyObject* adjust_type = a[6];
  Ref env;
  Ref order_book_id = order_book_id_of(a, a[0], env);
  // order_book_id_of fills env only when it needed the data facade, so the environment is fetched
  // here in the other case.
  if (!env) env = vx::environment(a);
  Ref dt = vx::getattr(env, VX_STR("calendar_dt"));
  // Holds for any frequency ending in "m", such as "1m" or "5m": a run on daily bars refuses them.
  if (ends_with(frequency, VX_STR("m"))) {
    Ref run = run_frequency(env.get());
    if (text_equals(run.get(), "1d")) {
      Ref message = vx::text("can not get minute history in day back test");
      invalid_argument(a, message.get());
    }
  }
  if (!is_adjust_type(adjust_type)) invalid_adjust_type(a, adjust_type);
  Ref gateway = market_gateway(env.get());
  // include and dt start from the caller's flag and the calendar time; only the "1d" branch below
  // replaces them.
  Ref include = Ref::borrow(include_now);
  if (text_equals(frequency, "1d")) {
    Ref run = run_frequency(env.get());
    bool intraday_run = text_equals(run.get(), "1m") || text_equals(run.get(), "tick");
    // In a minute or tick run today's daily bar is still forming. Without include_now the history
    // therefore ends at the previous trading date; with it, dt stays at the calendar time.
    bool previous_day = intraday_run && !vx::truth(include_now);
    if (!previous_day) {
      // Before trading the history also ends at the previous trading date, in a daily run too and
      // even when include_now is true.
      Ref phase = vx::call_method(vx::global(a, VX_STR("ExecutionContext")), VX_STR("phase"));
      Ref before_trading = vx::getattr(vx::global(a, VX_STR("EXECUTION_PHASE")), VX_STR("BEFORE_TRADING"));
      previous_day = vx::compare(phase.get(), before_trading.get(), Py_EQ);
    }
    if (previous_day) {
      dt = previous_trading_date(env.get(), gateway.get());
      include = vx::boolean(false);
    }
    // A daily run never passes include_now on as true, whatever the caller gave.
    if (text_equals(run.get(), "1d")) include = vx::boolean(false);
  }
  Ref fields = a[3] == Py_None ? default_history_fields() : Ref::borrow(a[3]);
  Ref adjust_orig = vx::getattr(env, VX_STR("trading_dt"));
  // argv[0] is the object the method is called on, so the count of 6 covers it and five positional
  // arguments. The last four values belong to the names in history_keywords. The offset flag lets
  // the callee change argv[0] for the time of the call.
  PyObject* argv[] = {gateway.get(), order_book_id.get(), a[1], frequency, fields.get(), dt.get(),
                      a[4],          include.get(),       adjust_type, adjust_orig.get()};
  return PyObject_VectorcallMethod(VX_STR("history_bars"), argv, 6 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   history_keywords());
}

// get_dividend(order_book_id, start_date, *args, **kwargs)
PyObject* get_dividend(const vx::Args& a) {
  Ref env = vx::environment(a);
  Ref trading_dt = vx::getattr(env, VX_STR("trading_dt"));
  Ref trading_date = vx::call_method(trading_dt, VX_STR("date"));
  Ref timedelta = vx::getattr(vx::global(a, VX_STR("datetime")), VX_STR("timedelta"));
  Ref one_day = vx::call_kw(timedelta, {}, {{"days", vx::integer(1).get()}});
  // This is the calendar day before the trading date, not the previous trading day: on a Monday it
  // is Sunday. A start equal to it is accepted.
  Ref end = vx::check(PyNumber_Subtract(trading_date.get(), one_day.get()));
  Ref start = as_date(a, a[1]);
  if (vx::compare(start.get(), end.get(), Py_GT)) {
    Ref text = vx::call(vx::global(a, VX_STR("_")),
                        vx::text("in get_dividend, start_date {} is later than the previous test day {}"));
    Ref message = vx::call_method(text, VX_STR("format"), start.get(), end.get());
    invalid_argument(a, message.get());
  }
  Ref order_book_id = order_book_id_of(a, a[0], env);
  Ref table = vx::call_method(market_gateway(env.get()), VX_STR("get_dividend"), order_book_id.get());
  // With no table there is nothing to filter, and the strategy gets None.
  if (table.get() == Py_None) Py_RETURN_NONE;
  Ref announced = vx::check(PyObject_GetItem(table.get(), VX_STR("announcement_date")));
  Ref from = date_integer(start.get());
  Ref to = date_integer(end.get());
  // Both comparisons work element by element and include their ends. They are joined with &
  // because Python's "and" would ask for one truth value of a whole array.
  Ref after_start = vx::check(PyObject_RichCompare(announced.get(), from.get(), Py_GE));
  Ref before_end = vx::check(PyObject_RichCompare(announced.get(), to.get(), Py_LE));
  Ref mask = vx::check(PyNumber_And(after_start.get(), before_end.get()));
  // Indexing with the mask keeps just the rows announced from start to end.
  return PyObject_GetItem(table.get(), mask.get());
}

// plot(series_name, value)
PyObject* plot(const vx::Args& a) {
  Ref env = vx::environment(a);
  vx::call_method(env, VX_STR("add_plot"), a[0], a[1]);
  Py_RETURN_NONE;
}

// current_snapshot(id_or_symbol)
PyObject* current_snapshot(const vx::Args& a) {
  Ref env = vx::environment(a);
  // The strategy names only the instrument; frequency and time come from the run itself.
  Ref frequency = run_frequency(env.get());
  Ref order_book_id = order_book_id_of(a, a[0], env);
  Ref calendar_dt = vx::getattr(env, VX_STR("calendar_dt"));
  return vx::call_method(market_gateway(env.get()), VX_STR("current_snapshot"), order_book_id.get(), frequency.get(),
                         calendar_dt.get())
      .release();
}

}  // namespace core_calls
