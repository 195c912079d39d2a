// The store of instrument records: the bundle's pickled list of dictionaries, each made an
// Instrument.
//
// The list is read with an unpickler that builds plain data only (containers, numbers, texts,
// dates): a pickle can name any callable to run while it loads, and a bundle is a file from
// outside, so one that names anything else is refused instead of being run.
#include "vx/raised_exception.hpp"
#include "vx/vx.hpp"

#include <cstring>

namespace {

using vx::Ref;

struct Allowed {
  const char* module;
  const char* names;  // space-separated
};

// Modules as a pickle names them: protocol 2 keeps Python 2's names (__builtin__, copy_reg).
const Allowed kAllowed[] = {
    {"builtins", "set frozenset bytearray complex list dict tuple int float str bytes bool"},
    {"__builtin__", "set frozenset bytearray complex list dict tuple int float unicode str bool long"},
    {"_codecs", "encode"},  // bytes under protocol 2
    {"collections", "OrderedDict"},
    {"datetime", "date datetime time timedelta timezone"},
    {"decimal", "Decimal"},
};

bool allowed(PyObject* module, PyObject* name) {
  if (!PyUnicode_Check(module) || !PyUnicode_Check(name)) return false;
  const char* m = PyUnicode_AsUTF8(module);
  const char* n = PyUnicode_AsUTF8(name);
  if (!m || !n) throw vx::Error{};
  for (const Allowed& a : kAllowed) {
    if (std::strcmp(a.module, m) != 0) continue;
    for (const char* p = a.names; *p;) {
      const char* end = std::strchr(p, ' ');
      size_t len = end ? size_t(end - p) : std::strlen(p);
      if (std::strlen(n) == len && std::strncmp(p, n, len) == 0) return true;
      p += len + (end ? 1 : 0);
    }
  }
  return false;
}

PyObject* find_class(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* module = a[1];
  PyObject* name = a[2];
  if (!allowed(module, name)) {
    Ref error = vx::getattr(vx::global(a, VX_STR("pickle")), VX_STR("UnpicklingError"));
    PyErr_Format(error.get(), "instrument list: global '%S.%S' is forbidden", module, name);
    throw vx::Error{};
  }
  Ref base = vx::getattr(vx::global(a, VX_STR("pickle")), VX_STR("Unpickler"));
  Ref method = vx::getattr(base, VX_STR("find_class"));
  return vx::call(method, self, module, name).release();
}

Ref load_records(const vx::Args& a, PyObject* path) {
  Ref file = vx::call(vx::global(a, VX_STR("open")), path, VX_STR("rb"));
  Ref records;
  try {
    Ref unpickler = vx::call(vx::global(a, VX_STR("_RecordUnpickler")), file);
    records = vx::call_method(unpickler, VX_STR("load"));
  } catch (const vx::Error&) {
    // closed also when the read fails; the failure goes on to the caller
    Ref failure = vx::take_raised();
    vx::while_handling(failure.get(), [&] { vx::call_method(file, VX_STR("close")); });
    vx::restore_raised(std::move(failure));
    throw;
  }
  vx::call_method(file, VX_STR("close"));
  return records;
}

PyObject* listing_init(const vx::Args& a) {
  Ref records = load_records(a, a[1]);
  Ref instrument_cls = vx::global(a, VX_STR("Instrument"));
  Ref instruments = vx::check(PyList_New(0));
  vx::Iter it(records.get());
  while (Ref record = it.next()) {
    Ref instrument = vx::call(instrument_cls, record);
    vx::check_status(PyList_Append(instruments.get(), instrument.get()));
  }
  vx::setattr(a[0], VX_STR("_instruments"), instruments.get());
  Py_RETURN_NONE;
}

PyObject* listing_get_all_instruments(const vx::Args& a) {
  return vx::getattr(a[0], VX_STR("_instruments")).release();
}

}  // namespace

VX_MODULE(listing_table, "voxtrel.data.listing_table", "The store of instrument records.") {
  Ref pickle = m.import("pickle");
  m.import_from("voxtrel.model.instrument", "Instrument");
  Ref base = vx::getattr(pickle, VX_STR("Unpickler"));
  m.cls("_RecordUnpickler", {base.get()})
      .doc("An unpickler of plain data: every other global a pickle names is refused.")
      .method("find_class", "self, module, name", find_class)
      .build();
  m.cls("ListingTable")
      .doc("The instrument records of the bundle, in stored order.")
      .method("__init__", "self, f", listing_init)
      .method("get_all_instruments", "self", listing_get_all_instruments,
              "The list of Instrument records, the same list at every call.")
      .build();
}
