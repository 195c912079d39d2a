// The datetime C API for our modules.
//
// Call vx::dt::import_api() once in the module builder (VX_DATETIME_IMPORT() also fills
// datetime.h's own PyDateTimeAPI of the calling file, for its check macros). The pointer
// kept here is one per extension module, shared by all its files; datetime.h's PyDateTimeAPI
// is one per file and stays NULL unless VX_DATETIME_IMPORT() ran in that file, so prefer the
// helpers below to datetime.h's PyDateTime_Check-style macros.
//
// The constructors go through the same argument checks as the Python constructors, so a bad
// field raises the constructor's own ValueError ("month must be in 1..12", ...). Fields held
// in 64 bits that do not fit a C int are handed to the type as Python ints, which raises the
// same OverflowError as datetime(...) called from Python.
#pragma once

#include <climits>
#include <cstdint>

#include "ref.hpp"

#include <datetime.h>

namespace vx {
namespace dt {

inline PyDateTime_CAPI*& api_slot() {
  static PyDateTime_CAPI* api = nullptr;
  return api;
}

inline PyDateTime_CAPI* import_api() {
  PyDateTime_CAPI*& api = api_slot();
  if (!api) {
    api = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    if (!api) throw Error{};
  }
  return api;
}

// Valid once import_api() has run.
inline PyDateTime_CAPI* api() { return api_slot(); }

inline PyTypeObject* datetime_type() { return api()->DateTimeType; }
inline PyTypeObject* date_type() { return api()->DateType; }
inline PyTypeObject* time_type() { return api()->TimeType; }
inline PyTypeObject* timedelta_type() { return api()->DeltaType; }
inline PyTypeObject* tzinfo_type() { return api()->TZInfoType; }

inline bool is_datetime(PyObject* o) { return PyObject_TypeCheck(o, datetime_type()); }
inline bool is_datetime_exact(PyObject* o) { return Py_TYPE(o) == datetime_type(); }
// Dates include datetimes (a subclass), as isinstance does.
inline bool is_date(PyObject* o) { return PyObject_TypeCheck(o, date_type()); }
inline bool is_date_exact(PyObject* o) { return Py_TYPE(o) == date_type(); }
inline bool is_time(PyObject* o) { return PyObject_TypeCheck(o, time_type()); }
inline bool is_timedelta(PyObject* o) { return PyObject_TypeCheck(o, timedelta_type()); }

// Field reads of the C struct. Subclasses keep these fields, but may present other values
// through overridden attributes: read fields directly only of the exact types.
inline int year(PyObject* d) { return PyDateTime_GET_YEAR(d); }
inline int month(PyObject* d) { return PyDateTime_GET_MONTH(d); }
inline int day(PyObject* d) { return PyDateTime_GET_DAY(d); }
inline int hour(PyObject* d) { return PyDateTime_DATE_GET_HOUR(d); }
inline int minute(PyObject* d) { return PyDateTime_DATE_GET_MINUTE(d); }
inline int second(PyObject* d) { return PyDateTime_DATE_GET_SECOND(d); }
inline int microsecond(PyObject* d) { return PyDateTime_DATE_GET_MICROSECOND(d); }
inline int fold(PyObject* d) { return PyDateTime_DATE_GET_FOLD(d); }
// Borrowed; Py_None when naive.
inline PyObject* tzinfo(PyObject* d) { return PyDateTime_DATE_GET_TZINFO(d); }

inline Ref datetime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0,
                    PyObject* tz = Py_None, int fold = 0) {
  return check(api()->DateTime_FromDateAndTimeAndFold(y, mo, d, h, mi, s, us, tz, fold, datetime_type()));
}

inline Ref date(int y, int mo, int d) { return check(api()->Date_FromDate(y, mo, d, date_type())); }

inline Ref time(int h, int mi = 0, int s = 0, int us = 0, PyObject* tz = Py_None, int fold = 0) {
  return check(api()->Time_FromTimeAndFold(h, mi, s, us, tz, fold, time_type()));
}

// Normalised as timedelta(days, seconds, microseconds) is.
inline Ref timedelta(int days, int seconds = 0, int us = 0) {
  return check(api()->Delta_FromDelta(days, seconds, us, 1, timedelta_type()));
}

inline bool fits_int(int64_t v) { return v >= INT_MIN && v <= INT_MAX; }

// datetime(year, month, day, hour, minute, second, microsecond) from 64-bit fields.
inline Ref datetime64(int64_t y, int64_t mo, int64_t d, int64_t h = 0, int64_t mi = 0, int64_t s = 0,
                      int64_t us = 0) {
  if (fits_int(y) && fits_int(mo) && fits_int(d) && fits_int(h) && fits_int(mi) && fits_int(s) && fits_int(us))
    return datetime((int)y, (int)mo, (int)d, (int)h, (int)mi, (int)s, (int)us);
  // Out of C int range: the type's own argument parsing raises what Python would.
  int64_t fields[] = {y, mo, d, h, mi, s, us};
  Ref args = check(PyTuple_New(7));
  for (Py_ssize_t i = 0; i < 7; ++i) PyTuple_SET_ITEM(args.get(), i, integer(fields[i]).release());
  return check(PyObject_Call(reinterpret_cast<PyObject*>(datetime_type()), args.get(), nullptr));
}

}  // namespace dt
}  // namespace vx

#define VX_DATETIME_IMPORT() (PyDateTimeAPI = ::vx::dt::import_api())
