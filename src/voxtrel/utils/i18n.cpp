// Translation of the texts shown to users, through one process-wide translations holder.
#include "vx/raised_exception.hpp"
#include "vx/vx.hpp"

namespace {

using vx::Ref;

Ref untranslated(const vx::Args& a) { return vx::call(vx::global(a, VX_STR("NullTranslations"))); }

bool contains(PyObject* container, PyObject* item) {
  return vx::check_status(PySequence_Contains(container, item)) != 0;
}

PyObject* localization_init(const vx::Args& a) {
  Ref trans = a[1] == Py_None ? untranslated(a) : Ref::borrow(a[1]);
  vx::setattr(a[0], VX_STR("trans"), trans.get());
  Py_RETURN_NONE;
}

// os.path.join(os.path.dirname(os.path.abspath(__file__)), "translations")
Ref default_trans_dir(const vx::Args& a) {
  Ref path = vx::getattr(vx::global(a, VX_STR("os")), VX_STR("path"));
  Ref file = vx::call_method(path.get(), VX_STR("abspath"), vx::global(a, VX_STR("__file__")));
  Ref dir = vx::call_method(path.get(), VX_STR("dirname"), file.get());
  return vx::call_method(path.get(), VX_STR("join"), dir.get(), VX_STR("translations"));
}

// Logs a failure to load a catalogue (the exception object alone) at debug level, with the
// failure as the exception being handled: an error of the logger itself chains to it.
void log_not_loaded(const vx::Args& a, PyObject* exc) {
  vx::while_handling(exc, [&] { vx::call_method(vx::global(a, VX_STR("system_log")), VX_STR("debug"), exc); });
}

PyObject* localization_set_locale(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* locales = a[1];
  PyObject* trans_dir = a[2];

  // only the first name decides; errors here reach the caller and leave trans as it was
  Ref zero = vx::integer(0);
  Ref first = vx::check(PyObject_GetItem(locales, zero.get()));
  if (first.get() == Py_None) {
    vx::setattr(self, VX_STR("trans"), untranslated(a).get());
    Py_RETURN_NONE;
  }
  Ref lower = vx::call_method(first.get(), VX_STR("lower"));
  if (contains(lower.get(), VX_STR("en"))) {
    vx::setattr(self, VX_STR("trans"), untranslated(a).get());
    Py_RETURN_NONE;
  }
  Ref languages = contains(lower.get(), VX_STR("cn")) ? vx::list_of({VX_STR("zh_Hans_CN")}) : Ref::borrow(locales);

  try {
    Ref dir = trans_dir == Py_None ? default_trans_dir(a) : Ref::borrow(trans_dir);
    Ref trans = vx::call_kw(vx::global(a, VX_STR("translation")), {},
                            {{"domain", VX_STR("messages")}, {"localedir", dir.get()}, {"languages", languages.get()}});
    vx::setattr(self, VX_STR("trans"), trans.get());
  } catch (const vx::Error&) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    Ref exc = vx::take_raised();
    log_not_loaded(a, exc.get());
    vx::setattr(self, VX_STR("trans"), untranslated(a).get());
  }
  Py_RETURN_NONE;
}

// Reads the singleton's translations object at every call, so a later set_locale reaches
// every module that imported this function.
PyObject* gettext(const vx::Args& a) {
  Ref trans = vx::getattr(vx::global(a, VX_STR("localization")), VX_STR("trans"));
  Ref text = vx::call_method(trans.get(), VX_STR("gettext"), a[0]);
  return vx::call(vx::global(a, VX_STR("to_utf8")), text.get()).release();
}

}  // namespace

VX_MODULE(i18n, "voxtrel.utils.i18n", "Translation of the texts shown to users.") {
  m.import("os.path");
  m.import_from("gettext", "NullTranslations");
  m.import_from("gettext", "translation");
  m.import_from("voxtrel.utils.logger", "system_log");
  m.import_from("voxtrel.utils.compat", "to_utf8");

  Ref cls = m.cls("Localization")
                .doc("Holds the translations object that gettext uses (attribute trans).")
                .method("__init__", "self, trans=None", localization_init)
                .method("set_locale", "self, locales, trans_dir=None", localization_set_locale,
                        "Choose the translations by the first of the locale names: None or a name\n"
                        "holding \"en\" (any case) gives untranslated texts, a name holding \"cn\" the\n"
                        "zh_Hans_CN catalogue; any other list is looked up as given. A catalogue\n"
                        "that cannot be found or read is logged at debug level and leaves the texts\n"
                        "untranslated. trans_dir overrides the catalogue directory (the translations\n"
                        "folder beside this module).")
                .build();
  m.add("localization", vx::call(cls.get()));

  m.def("gettext", "message", gettext, "The translation of message in the current locale.");
}
