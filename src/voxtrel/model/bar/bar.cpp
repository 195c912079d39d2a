// Bars of one instrument (BarObject), the bar without data (NANDict) and the bar map.
#include "bar.hpp"
#include "record_fields.hpp"

// Order matters in this set-up: init_fields() comes before the loop that asks for the field names,
// and np must be in the module dict before add_bar_object(), which takes its NaN from there. The
// other imports become module globals that the bodies look up by name when they run.
VX_MODULE(bar, "voxtrel.model.bar", "Bar objects and the bar map handed to bar handlers.") {
  bar::init_fields();
  m.import("six");
  vx::Ref np = m.import("numpy", "np");
  m.import_from("voxtrel.execution_context", "ExecutionContext");
  m.import_from("voxtrel.environment", "Environment");
  m.import_from("voxtrel.const", "RUN_TYPE");
  m.import_from("voxtrel.const", "EXECUTION_PHASE");
  m.import_from("voxtrel.const", "BAR_STATUS");
  m.import_from("voxtrel.utils.time_codec", "convert_int_to_datetime");
  m.import_from("voxtrel.utils.i18n", "gettext", "_");
  m.import_from("voxtrel.utils.logger", "system_log");
  m.import_from("voxtrel.utils.exception", "patch_user_exc");

  vx::Ref names = vx::check(PyList_New(bar::kNameCount));
  vx::Ref nan_dict = vx::check(PyDict_New());
  vx::Ref nan = vx::getattr(np, VX_STR("nan"));
  for (int i = 0; i < bar::kNameCount; ++i) {
    PyObject* name = bar::field_name(static_cast<bar::Field>(i));
    // PyList_SET_ITEM takes over the reference it is given, hence the Py_NewRef; PyDict_SetItem
    // takes its own.
    PyList_SET_ITEM(names.get(), i, Py_NewRef(name));
    vx::check_status(PyDict_SetItem(nan_dict.get(), name, nan.get()));
  }
  m.add("NAMES", names);
  m.add("NANDict", nan_dict);

  bar::add_bar_object(m);
  bar::add_bar_map(m);
}
