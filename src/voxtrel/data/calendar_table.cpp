// The store of trading dates: the bundle's array of 8-digit date integers as a pandas Index of
// Timestamps, in stored order.
#include "vx/vx.hpp"

#include "bcolz/bcolz.hpp"

#include <memory>

namespace {

using vx::Ref;

// The stored order is carried over unchanged, with no sorting and no removal of duplicates, so
// whatever order the bundle holds is the order callers get.
PyObject* calendar_init(const vx::Args& a) {
  std::unique_ptr<bcolz::Array> array = bcolz::Array::open(a[1]);
  Ref values = array->read();
  array.reset();  // read once, not kept
  Ref days = vx::call_method(values, VX_STR("tolist"));
  Ref timestamp = vx::getattr(vx::global(a, VX_STR("pd")), VX_STR("Timestamp"));
  Ref stamps = vx::check(PyList_New(0));
  vx::Iter it(days.get());
  while (Ref day = it.next()) {
    // Timestamp reads a bare integer as nanoseconds since 1970, so the date goes in as its decimal
    // text: 20240102 becomes "20240102" and then 2 January 2024.
    Ref text = vx::str_of(day.get());
    Ref stamp = vx::call(timestamp, text);
    vx::check_status(PyList_Append(stamps.get(), stamp.get()));
  }
  Ref index = vx::call(vx::getattr(vx::global(a, VX_STR("pd")), VX_STR("Index")), stamps);
  vx::setattr(a[0], VX_STR("_dates"), index.get());
  Py_RETURN_NONE;
}

// Returns a new reference to the stored Index, not a copy, so a name set on it by one caller shows
// for all.
PyObject* calendar_get_trading_calendar(const vx::Args& a) { return vx::getattr(a[0], VX_STR("_dates")).release(); }

}  // namespace

VX_MODULE(calendar_table, "voxtrel.data.calendar_table", "The store of trading dates.") {
  m.import("pandas", "pd");
  m.cls("CalendarTable")
      .doc("The trading calendar of the bundle, in stored order.")
      .method("__init__", "self, f", calendar_init)
      .method("get_trading_calendar", "self", calendar_get_trading_calendar,
              "The pandas Index of trading-day Timestamps, the same object at every call.")
      .build();
}
