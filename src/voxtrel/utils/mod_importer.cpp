// Import of plug-in packages by dotted name, with a logged failure.
#include "vx/raised_exception.hpp"
#include "vx/vx.hpp"

namespace {

using vx::Ref;

void log_failure(const vx::Args& a, PyObject* mod_name, PyObject* exc) {
  Ref system_log = vx::global(a, VX_STR("system_log"));
  Ref stars = vx::text("******************************");
  Ref message = vx::text("Mod Import Error: {}, error: {}");
  vx::call_method(system_log.get(), VX_STR("error"), stars.get());
  vx::call_method(system_log.get(), VX_STR("error"), message.get(), mod_name, exc);
  vx::call_method(system_log.get(), VX_STR("error"), stars.get());
}

PyObject* import_mod(const vx::Args& a) {
  PyObject* mod_name = a[0];
  PyObject* result = nullptr;
  try {
    Ref importlib = vx::import("importlib");
    Ref import_module = vx::getattr(importlib.get(), VX_STR("import_module"));
    result = vx::call(import_module.get(), mod_name).release();
  } catch (const vx::Error&) {
  }
  // Interruption and exit pass on unlogged.
  if (result || !PyErr_ExceptionMatches(PyExc_Exception)) return result;

  // Logged as inside an `except` block: a logger reading sys.exc_info() sees the failure, and
  // a logger that fails replaces it, the import error staying reachable as its context.
  Ref exc = vx::take_raised();
  vx::while_handling(exc.get(), [&] { log_failure(a, mod_name, exc.get()); });
  vx::restore_raised(exc);
  return nullptr;
}

}  // namespace

VX_MODULE(mod_importer, "voxtrel.utils.mod_importer", "Import of plug-in packages by name.") {
  m.import_from("voxtrel.utils.logger", "system_log");
  m.def("import_mod", "mod_name", import_mod,
        "Import the module of the dotted name mod_name and return it (the innermost module).\n"
        "A failure is written to system_log and raised again unchanged.");
}
