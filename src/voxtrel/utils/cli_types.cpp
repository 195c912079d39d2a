// The command-line parameter type "DATE" for click.
#include "vx/vx.hpp"

namespace {

using vx::Ref;

PyObject* date_init(const vx::Args& a) {
  vx::setattr(a[0], VX_STR("tz"), a[1]);
  Py_RETURN_NONE;
}

// The timestamp constructor answers NaT, not an error, for some texts ("" above all); NaT is no
// date, so it fails the way click expects of a parameter type.
PyObject* date_convert(const vx::Args& a) {
  PyObject *self = a[0], *value = a[1], *param = a[2], *ctx = a[3];
  Ref pd = vx::global(a, VX_STR("pd"));
  Ref timestamp = vx::getattr(pd.get(), VX_STR("Timestamp"));
  Ref result = vx::call(timestamp.get(), value);
  Ref nat = vx::getattr(pd.get(), VX_STR("NaT"));
  if (result.get() != nat.get()) return result.release();
  Ref message = vx::check(PyUnicode_FromFormat("%R is not a valid date", value));
  vx::call_method(self, VX_STR("fail"), message.get(), param, ctx);
  // fail() raises by contract; an override that returns must still not pass NaT on as a date
  Ref click = vx::global(a, VX_STR("click"));
  Ref bad_parameter = vx::getattr(click.get(), VX_STR("BadParameter"));
  Ref error = vx::call_kw(bad_parameter.get(), {message.get()}, {{"ctx", ctx}, {"param", param}});
  vx::raise_object(error.get());
}

PyObject* date_name(const vx::Args& a) {
  Ref cls_name = vx::getattr(reinterpret_cast<PyObject*>(Py_TYPE(a[0])), VX_STR("__name__"));
  return vx::call_method(cls_name.get(), VX_STR("upper")).release();
}

}  // namespace

VX_MODULE(cli_types, "voxtrel.utils.cli_types", "Command-line parameter types.") {
  Ref click = m.import("click");
  m.import("pandas", "pd");
  Ref param_type = vx::getattr(click, VX_STR("ParamType"));
  m.cls("Date", {param_type.get()})
      .doc("A date option or argument: the value as a pandas Timestamp.")
      .method("__init__", "self, tz=None", date_init)
      .method("convert", "self, value, param, ctx", date_convert,
              "The pandas Timestamp of value; a value that gives no date fails as a bad parameter.")
      .property("name", date_name, "The class's own name in upper case.")
      .build();
}
