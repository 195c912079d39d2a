// Dictionary records to JSON text and back, with datetimes, dates and enumeration members of
// the constants module carried as tagged objects {"<tag>": true, "as_str": "<text>"}.
#include "vx/vx.hpp"

#include <cstdio>
#include <initializer_list>

namespace {

using vx::Ref;

constexpr const char* kDatetimeFormat = "%Y%m%dT%H:%M:%S.%f";
constexpr const char* kDateFormat = "%Y%m%d";

// The named integer fields of obj; false when one of them is no integer (NaT holds NaN), so
// that the object's own strftime answers for it.
bool int_fields(PyObject* obj, std::initializer_list<PyObject*> names, long* out) {
  for (PyObject* name : names) {
    Ref v = vx::getattr(obj, name);
    if (!PyIndex_Check(v.get())) return false;
    long n = PyLong_AsLong(v.get());
    if (n == -1 && PyErr_Occurred()) vx::fail();
    *out++ = n;
  }
  return true;
}

Ref strftime(PyObject* obj, const char* format) {
  Ref fmt = vx::text(format);
  return vx::call_method(obj, VX_STR("strftime"), fmt.get());
}

// Written from the fields rather than by strftime: the platform's %Y drops the leading zeros
// of a year below 1000, and strptime's %Y then reads four digits, giving another date.
Ref datetime_text(PyObject* obj) {
  long f[7];
  if (!int_fields(obj,
                  {VX_STR("year"), VX_STR("month"), VX_STR("day"), VX_STR("hour"), VX_STR("minute"),
                   VX_STR("second"), VX_STR("microsecond")},
                  f))
    return strftime(obj, kDatetimeFormat);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04ld%02ld%02ldT%02ld:%02ld:%02ld.%06ld", f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
  return vx::text(buf);
}

Ref date_text(PyObject* obj) {
  long f[3];
  if (!int_fields(obj, {VX_STR("year"), VX_STR("month"), VX_STR("day")}, f)) return strftime(obj, kDateFormat);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04ld%02ld%02ld", f[0], f[1], f[2]);
  return vx::text(buf);
}

Ref tagged(PyObject* tag, PyObject* text) {
  Ref d = vx::check(PyDict_New());
  vx::check_status(PyDict_SetItem(d.get(), tag, Py_True));
  vx::check_status(PyDict_SetItem(d.get(), VX_STR("as_str"), text));
  return d;
}

bool is_instance(PyObject* obj, PyObject* cls) { return vx::check_status(PyObject_IsInstance(obj, cls)) != 0; }

bool has_key(PyObject* obj, PyObject* key) { return vx::check_status(PySequence_Contains(obj, key)) != 0; }

PyObject* custom_encode(const vx::Args& a) {
  PyObject* obj = a[0];
  Ref datetime_mod = vx::global(a, VX_STR("datetime"));
  // datetime first: every datetime is also a date
  Ref datetime_cls = vx::getattr(datetime_mod.get(), VX_STR("datetime"));
  if (is_instance(obj, datetime_cls.get()))
    return tagged(VX_STR("__datetime__"), datetime_text(obj).get()).release();
  Ref date_cls = vx::getattr(datetime_mod.get(), VX_STR("date"));
  if (is_instance(obj, date_cls.get())) return tagged(VX_STR("__date__"), date_text(obj).get()).release();
  Ref const_mod = vx::global(a, VX_STR("const"));
  Ref custom_enum = vx::getattr(const_mod.get(), VX_STR("CustomEnum"));
  if (is_instance(obj, custom_enum.get())) return tagged(VX_STR("__enum__"), vx::str_of(obj).get()).release();
  PyErr_Format(PyExc_TypeError, "Unserializable object %S of type %S", obj, reinterpret_cast<PyObject*>(Py_TYPE(obj)));
  return nullptr;
}

Ref parse_datetime(const vx::Args& a, PyObject* text, const char* format) {
  Ref datetime_mod = vx::global(a, VX_STR("datetime"));
  Ref datetime_cls = vx::getattr(datetime_mod.get(), VX_STR("datetime"));
  Ref fmt = vx::text(format);
  return vx::call_method(datetime_cls.get(), VX_STR("strptime"), text, fmt.get());
}

[[noreturn]] void not_a_member(PyObject* text) {
  vx::raise(PyExc_ValueError, "%R is not a member of an enumeration of voxtrel.const", text);
}

// Only members of the constants module's own enumerations come back: a free attribute lookup
// would let a record name any attribute of any object reachable from that module.
Ref restore_member(const vx::Args& a, PyObject* text) {
  Ref parts = vx::call_method(text, VX_STR("split"), VX_STR("."));
  Ref names[2];
  vx::unpack(parts.get(), names, 2);
  Ref& enum_name = names[0];
  Ref& member_name = names[1];
  Ref const_mod = vx::global(a, VX_STR("const"));
  Ref custom_enum = vx::getattr(const_mod.get(), VX_STR("CustomEnum"));
  Ref cls = vx::getattr_opt(const_mod.get(), enum_name.get());
  if (!cls || !PyType_Check(cls.get()) || !vx::check_status(PyObject_IsSubclass(cls.get(), custom_enum.get())))
    not_a_member(text);
  Ref members = vx::getattr(cls.get(), VX_STR("__members__"));
  PyObject* member = PyObject_GetItem(members.get(), member_name.get());
  if (!member) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) vx::fail();
    PyErr_Clear();
    not_a_member(text);
  }
  return Ref::steal(member);
}

PyObject* custom_decode(const vx::Args& a) {
  PyObject* obj = a[0];
  if (has_key(obj, VX_STR("__datetime__"))) {
    Ref text = vx::check(PyObject_GetItem(obj, VX_STR("as_str")));
    return parse_datetime(a, text.get(), kDatetimeFormat).release();
  }
  if (has_key(obj, VX_STR("__date__"))) {
    Ref text = vx::check(PyObject_GetItem(obj, VX_STR("as_str")));
    Ref dt = parse_datetime(a, text.get(), kDateFormat);
    return vx::call_method(dt.get(), VX_STR("date")).release();
  }
  if (has_key(obj, VX_STR("__enum__"))) {
    Ref text = vx::check(PyObject_GetItem(obj, VX_STR("as_str")));
    return restore_member(a, text.get()).release();
  }
  return Py_NewRef(obj);
}

PyObject* convert_dict_to_json(const vx::Args& a) {
  Ref json = vx::global(a, VX_STR("json"));
  Ref encode = vx::global(a, VX_STR("custom_encode"));
  Ref dumps = vx::getattr(json.get(), VX_STR("dumps"));
  return vx::call_kw(dumps.get(), {a[0]}, {{"default", encode.get()}}).release();
}

PyObject* convert_json_to_dict(const vx::Args& a) {
  Ref json = vx::global(a, VX_STR("json"));
  Ref decode = vx::global(a, VX_STR("custom_decode"));
  Ref loads = vx::getattr(json.get(), VX_STR("loads"));
  return vx::call_kw(loads.get(), {a[0]}, {{"object_hook", decode.get()}}).release();
}

}  // namespace

VX_MODULE(record_codec, "voxtrel.utils.record_codec",
          "Dictionary records to JSON text and back, with tagged datetimes, dates and enumeration members.") {
  m.import("simplejson", "json");
  m.import("datetime");
  // `from voxtrel import const`: the submodule is imported first so that the package has it
  m.import("voxtrel.const", "const");
  m.def("convert_dict_to_json", "dict_obj", convert_dict_to_json,
        "The JSON text of dict_obj; datetimes, dates and enumeration members become tagged objects.");
  m.def("convert_json_to_dict", "json_str", convert_json_to_dict,
        "The value read from json_str, every tagged object restored.");
  m.def("custom_encode", "obj", custom_encode,
        "The tagged dict of a datetime, a date or an enumeration member; TypeError for anything else.");
  m.def("custom_decode", "obj", custom_decode,
        "The value of a tagged dict, or the dict itself when it holds no tag key.");
}
