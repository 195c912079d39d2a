// Integer forms of dates and times, and conversions between them and datetimes.
//
// Integers that fit 64 bits take a machine-arithmetic path and build datetimes through the C
// API; anything else (huge integers, floats handed to the memoised date function, other
// number types) goes through the number protocol exactly as the Python expressions would, so
// results and errors are Python's own in every case.
#include "vx/datetime_api.hpp"
#include "vx/raised_exception.hpp"
#include "vx/vx.hpp"

#include <cstdint>

namespace {

using vx::Ref;
namespace dt = vx::dt;

// convert_date_to_int as made at load, kept for the process: convert_dt_to_int calls it
// through the module namespace, and computes the date part itself while the name holds it.
PyObject* g_date_to_int = nullptr;

// ---------------------------------------------------------------------------------------
// Arithmetic

// The value of an exact int when it fits 64 bits; subclasses may override the operators.
bool as_int64(PyObject* o, int64_t& out) {
  if (!PyLong_CheckExact(o)) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow) return false;
  if (v == -1 && PyErr_Occurred()) throw vx::Error{};
  out = v;
  return true;
}

// Python's divmod for a positive divisor: the quotient rounds toward minus infinity.
inline void floor_divmod(int64_t a, int64_t b, int64_t& q, int64_t& r) {
  q = a / b;
  r = a % b;
  if (r < 0) {
    r += b;
    --q;
  }
}

// `q, r = divmod(x, d)` through the number protocol.
void py_divmod(PyObject* x, long long d, Ref& q, Ref& r) {
  Ref divisor = vx::integer(d);
  Ref pair = vx::check(PyNumber_Divmod(x, divisor.get()));
  Ref qr[2];
  vx::unpack(pair.get(), qr, 2);
  q = std::move(qr[0]);
  r = std::move(qr[1]);
}

Ref py_mul(PyObject* x, long long k) {
  Ref factor = vx::integer(k);
  return vx::check(PyNumber_Multiply(x, factor.get()));
}

Ref py_add(PyObject* x, PyObject* y) { return vx::check(PyNumber_Add(x, y)); }

Ref call_datetime_type(std::initializer_list<PyObject*> fields) {
  Ref args = vx::tuple_of(fields);
  return vx::check(PyObject_Call(reinterpret_cast<PyObject*>(dt::datetime_type()), args.get(), nullptr));
}

// ---------------------------------------------------------------------------------------
// Compositions

void date_fields(int64_t v, int64_t& year, int64_t& month, int64_t& day) {
  int64_t rest;
  floor_divmod(v, 10000, year, rest);
  month = rest / 100;  // rest is in 0..9999
  day = rest % 100;
}

Ref date_of_int64(int64_t v) {
  int64_t y, mo, d;
  date_fields(v, y, mo, d);
  return dt::datetime64(y, mo, d);
}

// A date integer as given (no integer conversion): datetime(year, month, day).
Ref date_of_object(PyObject* v) {
  int64_t x;
  if (as_int64(v, x)) return date_of_int64(x);
  Ref year, rest, month, day;
  py_divmod(v, 10000, year, rest);
  py_divmod(rest.get(), 100, month, day);
  return call_datetime_type({year.get(), month.get(), day.get()});
}

Ref datetime_of_int64(int64_t v, int64_t microsecond) {
  int64_t y, rest;
  floor_divmod(v, 10000000000LL, y, rest);  // rest is in 0..10^10-1 from here on
  int64_t mo = rest / 100000000;
  rest %= 100000000;
  int64_t d = rest / 1000000;
  rest %= 1000000;
  int64_t h = rest / 10000;
  rest %= 10000;
  return dt::datetime64(y, mo, d, h, rest / 100, rest % 100, microsecond);
}

// A datetime integer already converted to an int.
Ref datetime_of_int(PyObject* v) {
  int64_t x;
  if (as_int64(v, x)) return datetime_of_int64(x, 0);
  Ref year, rest, month, day, hour, minute, second;
  py_divmod(v, 10000000000LL, year, rest);
  py_divmod(rest.get(), 100000000, month, rest);
  py_divmod(rest.get(), 1000000, day, rest);
  py_divmod(rest.get(), 10000, hour, rest);
  py_divmod(rest.get(), 100, minute, second);
  return call_datetime_type({year.get(), month.get(), day.get(), hour.get(), minute.get(), second.get()});
}

// `obj.replace(name=value, ...)`.
Ref replace(PyObject* obj, std::initializer_list<std::pair<const char*, PyObject*>> fields) {
  Ref method = vx::getattr(obj, VX_STR("replace"));
  return vx::call_kw(method.get(), {}, fields);
}

// ---------------------------------------------------------------------------------------
// Month bounds

Ref now(const vx::Args& a) {
  Ref cls = vx::getattr(vx::global(a, VX_STR("datetime")), VX_STR("datetime"));
  return vx::call_method(cls.get(), VX_STR("now"));
}

PyObject* get_month_begin_time(const vx::Args& a) {
  Ref current;
  PyObject* time = a[0];
  if (time == Py_None) {
    current = now(a);
    time = current.get();
  }
  Ref one = vx::integer(1), zero = vx::integer(0);
  return replace(time, {{"day", one.get()},
                        {"hour", zero.get()},
                        {"minute", zero.get()},
                        {"second", zero.get()},
                        {"microsecond", zero.get()}})
      .release();
}

// The last instant of the month of `time`: the first of the next month at 23:59:59.999999,
// less one day. The next month is month + 1 of the same year, or, with `next_year`, month 1 of
// year + 1.
Ref month_end_from(PyObject* time, bool next_year) {
  Ref method = vx::getattr(time, VX_STR("replace"));
  Ref current = vx::getattr(time, next_year ? VX_STR("year") : VX_STR("month"));
  Ref one = vx::integer(1);
  Ref next = py_add(current.get(), one.get());
  Ref h = vx::integer(23), ms = vx::integer(59), us = vx::integer(999999);
  Ref start = next_year ? vx::call_kw(method.get(), {},
                                      {{"year", next.get()},
                                       {"month", one.get()},
                                       {"day", one.get()},
                                       {"hour", h.get()},
                                       {"minute", ms.get()},
                                       {"second", ms.get()},
                                       {"microsecond", us.get()}})
                        : vx::call_kw(method.get(), {},
                                      {{"month", next.get()},
                                       {"day", one.get()},
                                       {"hour", h.get()},
                                       {"minute", ms.get()},
                                       {"second", ms.get()},
                                       {"microsecond", us.get()}});
  Ref day = dt::timedelta(1);
  return vx::check(PyNumber_Subtract(start.get(), day.get()));
}

PyObject* get_month_end_time(const vx::Args& a) {
  Ref current;
  PyObject* time = a[0];
  if (time == Py_None) {
    current = now(a);
    time = current.get();
  }
  try {
    return month_end_from(time, false).release();
  } catch (const vx::Error&) {
    // December's month 13 is a value error; a value error of this step, and only that, moves
    // on to month 1 of the next year.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw;
  }
  // A failure while handling the first one carries it as its context, as in Python.
  Ref first = vx::take_raised();
  Ref result;
  vx::while_handling(first.get(), [&] { result = month_end_from(time, true); });
  return result.release();
}

// ---------------------------------------------------------------------------------------
// Calendar

PyObject* get_last_date(const vx::Args& a) {
  PyObject* calendar = a[0];
  Ref idx = vx::call_method(calendar, VX_STR("searchsorted"), a[1]);
  Ref one = vx::integer(1);
  Ref prev = vx::check(PyNumber_Subtract(idx.get(), one.get()));
  return vx::check(PyObject_GetItem(calendar, prev.get())).release();
}

// ---------------------------------------------------------------------------------------
// Dates and datetimes to integers

inline bool exact_date_or_datetime(PyObject* o) { return dt::is_datetime_exact(o) || dt::is_date_exact(o); }

inline int64_t date_int_of(PyObject* d) {
  return (int64_t)dt::year(d) * 10000 + dt::month(d) * 100 + dt::day(d);
}

// dt.year * 10000 + dt.month * 100 + dt.day, evaluated as Python does.
Ref py_date_int(PyObject* d) {
  Ref year = vx::getattr(d, VX_STR("year"));
  Ref total = py_mul(year.get(), 10000);
  Ref month = vx::getattr(d, VX_STR("month"));
  total = py_add(total.get(), py_mul(month.get(), 100).get());
  Ref day = vx::getattr(d, VX_STR("day"));
  return py_add(total.get(), day.get());
}

PyObject* convert_date_to_date_int(const vx::Args& a) {
  PyObject* d = a[0];
  if (exact_date_or_datetime(d)) return PyLong_FromLongLong(date_int_of(d));
  return py_date_int(d).release();
}

PyObject* convert_date_to_int(const vx::Args& a) {
  PyObject* d = a[0];
  if (exact_date_or_datetime(d)) return PyLong_FromLongLong(date_int_of(d) * 1000000);
  return py_mul(py_date_int(d).get(), 1000000).release();
}

PyObject* convert_dt_to_int(const vx::Args& a) {
  PyObject* d = a[0];
  Ref to_int = vx::global(a, VX_STR("convert_date_to_int"));
  Ref date_part;
  int64_t base = 0;
  bool have_base = false;
  if (to_int.get() == g_date_to_int && exact_date_or_datetime(d)) {
    base = date_int_of(d) * 1000000;
    have_base = true;
  } else {
    date_part = vx::call(to_int, d);
    have_base = as_int64(date_part.get(), base);
  }
  if (dt::is_datetime_exact(d)) {
    int64_t time_part = (int64_t)dt::hour(d) * 10000 + dt::minute(d) * 100 + dt::second(d);
    int64_t sum;
    if (have_base && !__builtin_add_overflow(base, time_part, &sum)) return PyLong_FromLongLong(sum);
  }
  if (!date_part) date_part = vx::integer(base);
  // convert_date_to_int(dt) + dt.hour * 10000 + dt.minute * 100 + dt.second
  Ref hour = vx::getattr(d, VX_STR("hour"));
  Ref total = py_add(date_part.get(), py_mul(hour.get(), 10000).get());
  Ref minute = vx::getattr(d, VX_STR("minute"));
  total = py_add(total.get(), py_mul(minute.get(), 100).get());
  Ref second = vx::getattr(d, VX_STR("second"));
  return py_add(total.get(), second.get()).release();
}

// ---------------------------------------------------------------------------------------
// Integers to datetimes

PyObject* convert_int_to_date(const vx::Args& a) {
  Ref v = vx::to_int(a[0]);
  Ref memo = vx::global(a, VX_STR("_convert_int_to_date"));
  int64_t x;
  if (as_int64(v.get(), x)) {
    if (x > 100000000) v = vx::integer(x / 1000000);  // positive here, so truncation is floor division
  } else {
    Ref limit = vx::integer(100000000);
    if (vx::compare(v.get(), limit.get(), Py_GT)) {
      Ref divisor = vx::integer(1000000);
      v = vx::check(PyNumber_FloorDivide(v.get(), divisor.get()));
    }
  }
  return vx::call(memo, v.get()).release();
}

PyObject* date_of_int_body(const vx::Args& a) { return date_of_object(a[0]).release(); }

PyObject* datetime_of_int_body(const vx::Args& a) {
  Ref v = vx::to_int(a[0]);
  return datetime_of_int(v.get()).release();
}

// `value.replace(microsecond=us)`, built directly for a plain datetime.
Ref with_microsecond(PyObject* value, int64_t us) {
  if (dt::is_datetime_exact(value))
    return dt::datetime(dt::year(value), dt::month(value), dt::day(value), dt::hour(value), dt::minute(value),
                        dt::second(value), (int)us, dt::tzinfo(value), dt::fold(value));
  Ref micro = vx::integer(us);
  return replace(value, {{"microsecond", micro.get()}});
}

PyObject* convert_ms_int_to_datetime(const vx::Args& a) {
  Ref exact = vx::exact_integer(a[0]);
  PyObject* v = exact.get();
  int64_t x;
  if (as_int64(v, x)) {
    int64_t dt_int, ms;
    floor_divmod(x, 1000, dt_int, ms);
    Ref to_dt = vx::global(a, VX_STR("convert_int_to_datetime"));
    Ref key = vx::integer(dt_int);
    Ref value = vx::call(to_dt, key.get());
    return with_microsecond(value.get(), ms * 1000).release();
  }
  Ref dt_int, ms;
  py_divmod(v, 1000, dt_int, ms);
  Ref to_dt = vx::global(a, VX_STR("convert_int_to_datetime"));
  Ref value = vx::call(to_dt, dt_int.get());
  Ref method = vx::getattr(value.get(), VX_STR("replace"));
  Ref micro = py_mul(ms.get(), 1000);
  return vx::call_kw(method.get(), {}, {{"microsecond", micro.get()}}).release();
}

PyObject* convert_date_time_ms_int_to_datetime(const vx::Args& a) {
  Ref date_int = vx::to_int(a[0]);
  Ref time_int = vx::to_int(a[1]);
  Ref memo = vx::global(a, VX_STR("_convert_int_to_date"));
  int64_t tx = 0;
  bool time64 = as_int64(time_int.get(), tx);
  int64_t h = 0, mi = 0, s = 0, ms = 0;
  if (time64) {
    int64_t rest;
    floor_divmod(tx, 10000000, h, rest);  // rest is in 0..9999999 from here on
    mi = rest / 100000;
    rest %= 100000;
    s = rest / 1000;
    ms = rest % 1000;
  }
  Ref date = vx::call(memo, date_int.get());
  if (time64) {
    if (dt::is_datetime_exact(date.get()) && dt::fits_int(h)) {
      PyObject* d = date.get();
      return dt::datetime(dt::year(d), dt::month(d), dt::day(d), (int)h, (int)mi, (int)s, (int)(ms * 1000),
                          dt::tzinfo(d), dt::fold(d))
          .release();
    }
    Ref hour = vx::integer(h), minute = vx::integer(mi), second = vx::integer(s), micro = vx::integer(ms * 1000);
    return replace(date.get(), {{"hour", hour.get()},
                                {"minute", minute.get()},
                                {"second", second.get()},
                                {"microsecond", micro.get()}})
        .release();
  }
  Ref hours, rest, minutes, seconds, millis;
  py_divmod(time_int.get(), 10000000, hours, rest);
  py_divmod(rest.get(), 100000, minutes, rest);
  py_divmod(rest.get(), 1000, seconds, millis);
  Ref micro = py_mul(millis.get(), 1000);
  return replace(date.get(), {{"hour", hours.get()},
                              {"minute", minutes.get()},
                              {"second", seconds.get()},
                              {"microsecond", micro.get()}})
      .release();
}

// lru_cache(size) of the compat module, as found in this module's namespace, applied to f.
Ref memoise(vx::Module& m, PyObject* size, PyObject* f) {
  Ref decorator = vx::call(vx::dict_item(m.dict(), VX_STR("lru_cache")), size);
  return vx::call(decorator.get(), f);
}

}  // namespace

VX_MODULE(time_codec, "voxtrel.utils.time_codec",
          "Integer forms of dates and times, and their conversions to and from datetimes.") {
  dt::import_api();
  m.import("datetime");
  m.import_from("collections", "namedtuple");
  m.import_from("voxtrel.utils.compat", "lru_cache");

  vx::namedtuple(m, "TimeRange", "start end");

  m.def("get_month_begin_time", "time=None", get_month_begin_time,
        "The first day of the month of `time` (default: now) at midnight.");
  m.def("get_month_end_time", "time=None", get_month_end_time,
        "The last day of the month of `time` (default: now) at 23:59:59.999999.");
  m.def("get_last_date", "trading_calendar, dt", get_last_date,
        "The calendar entry before the insertion point of `dt`.");
  m.def("convert_date_to_date_int", "dt", convert_date_to_date_int, "yyyymmdd of a date.");
  g_date_to_int = m.def("convert_date_to_int", "dt", convert_date_to_int, "yyyymmdd000000 of a date.").release();
  m.def("convert_dt_to_int", "dt", convert_dt_to_int, "yyyymmddHHMMSS of a datetime.");
  m.def("convert_int_to_date", "dt_int", convert_int_to_date,
        "Midnight of a date integer, or of the date of a datetime integer.");

  Ref date_of_int = vx::make_function("_convert_int_to_date", "_convert_int_to_date", m.name(), "dt_int",
                                      date_of_int_body, m.dict(), "Midnight of a date integer.");
  m.add("_convert_int_to_date", memoise(m, Py_None, date_of_int.get()));

  Ref datetime_of_int = vx::make_function("convert_int_to_datetime", "convert_int_to_datetime", m.name(), "dt_int",
                                          datetime_of_int_body, m.dict(), "The datetime of a datetime integer.");
  Ref size = vx::integer(20480);
  m.add("convert_int_to_datetime", memoise(m, size.get(), datetime_of_int.get()));

  m.def("convert_ms_int_to_datetime", "ms_dt_int", convert_ms_int_to_datetime,
        "The datetime of a datetime integer with milliseconds.");
  m.def("convert_date_time_ms_int_to_datetime", "date_int, time_int", convert_date_time_ms_int_to_datetime,
        "The datetime of a date integer and a time of day with milliseconds.");
}
