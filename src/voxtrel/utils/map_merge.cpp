// Recursive in-place merge of one mapping into another.
#include "vx/vx.hpp"

namespace {

using vx::Ref;

bool is_mapping(PyObject* o, PyObject* mapping_abc) {
  return vx::check_status(PyObject_IsInstance(o, mapping_abc)) != 0;
}

// `key in to_dict.keys()`; a plain dict answers directly, anything else through its keys().
bool has_key(PyObject* to_dict, PyObject* key) {
  if (PyDict_CheckExact(to_dict)) return vx::check_status(PyDict_Contains(to_dict, key)) != 0;
  Ref keys = vx::call_method(to_dict, VX_STR("keys"));
  return vx::check_status(PySequence_Contains(keys.get(), key)) != 0;
}

// The walk recurses once per nesting level that both sides share; the guard turns input
// nested deeper than the interpreter allows into RecursionError instead of a blown C stack.
void merge(PyObject* from_dict, PyObject* to_dict, PyObject* mapping_abc) {
  vx::RecursionGuard guard(" in deep_update");
  Ref items = vx::call_method(from_dict, VX_STR("items"));
  Ref it = vx::check(PyObject_GetIter(items.get()));
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    Ref kv[2];
    vx::unpack(item.get(), kv, 2);
    Ref& key = kv[0];
    Ref& value = kv[1];
    if (has_key(to_dict, key.get())) {
      Ref current = vx::check(PyObject_GetItem(to_dict, key.get()));
      if (is_mapping(current.get(), mapping_abc) && is_mapping(value.get(), mapping_abc)) {
        merge(value.get(), current.get(), mapping_abc);
        continue;
      }
    }
    vx::check_status(PyObject_SetItem(to_dict, key.get(), value.get()));
  }
  if (PyErr_Occurred()) vx::fail();
}

PyObject* deep_update(const vx::Args& a) {
  // held for the whole walk: code run by the walk may rebind the module's name
  Ref mapping_abc = vx::global(a, VX_STR("Mapping"));
  merge(a[0], a[1], mapping_abc.get());
  Py_RETURN_NONE;
}

}  // namespace

VX_MODULE(map_merge, "voxtrel.utils.map_merge", "Recursive in-place merge of mappings.") {
  m.import_from("collections.abc", "Mapping");
  m.def("deep_update", "from_dict, to_dict", deep_update,
        "Merge from_dict into to_dict in place, key by key at every depth where both hold a\n"
        "Mapping; any other value of from_dict replaces the one in to_dict (the object itself,\n"
        "not a copy). Returns None.");
}
