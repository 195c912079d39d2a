// Saving and restoring the state of the engine's persistable objects.
#include "vx/raised_exception.hpp"
#include "vx/vx.hpp"

namespace {

using vx::Ref;

// The registered (key, object) pairs as they stand now: objects registered while a walk runs
// (by a get_state, a store or a set_state) wait for the next call.
Ref registered_items(PyObject* self) {
  Ref objects = vx::getattr(self, VX_STR("_objects"));
  Ref items = vx::call_method(objects.get(), VX_STR("items"));
  // A dict's items() is a live view, and Python raises RuntimeError when the dict grows during
  // iteration. The copied list stays fixed and keeps its pairs alive while the walk calls into
  // Python code.
  return vx::check(PySequence_List(items.get()));
}

// PyTuple_GET_ITEM checks neither type nor size, so the shape is tested first. Both persist and
// restore call this outside any per-key handling, so a malformed pair ends the whole walk.
void unpack_item(PyObject* item, Ref* key, Ref* obj) {
  if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2)
    vx::raise(PyExc_TypeError, "items() of the registry must give (key, object) pairs");
  *key = Ref::borrow(PyTuple_GET_ITEM(item, 0));
  *obj = Ref::borrow(PyTuple_GET_ITEM(item, 1));
}

// ---------------------------------------------------------------------------------------
// StateKeeper

PyObject* keeper_init(const vx::Args& a) {
  PyObject* self = a[0];
  Ref ordered_dict = vx::global(a, VX_STR("OrderedDict"));
  Ref objects = vx::call(ordered_dict);
  // Starts empty, and restore does not fill it, so the first persist stores each non-empty state
  // even when it equals what was loaded.
  Ref last_state = vx::check(PyDict_New());
  vx::setattr(self, VX_STR("_objects"), objects.get());
  vx::setattr(self, VX_STR("_last_state"), last_state.get());
  vx::setattr(self, VX_STR("_persist_provider"), a[1]);

  Ref persist_mode = vx::global(a, VX_STR("PERSIST_MODE"));
  Ref real_time = vx::getattr(persist_mode.get(), VX_STR("REAL_TIME"));
  // In any other mode no listener is added, and saving happens only when persist is called
  // directly. The three fields are set before this point, so an event arriving right after
  // add_listener finds them.
  if (vx::compare(a[3], real_time.get(), Py_EQ)) {
    Ref event = vx::global(a, VX_STR("EVENT"));
    // Fetched from the instance by name, so an override of persist in a subclass is what the
    // events call.
    Ref persist = vx::getattr(self, VX_STR("persist"));
    for (PyObject* name : {VX_STR("POST_BEFORE_TRADING"), VX_STR("POST_AFTER_TRADING"), VX_STR("POST_BAR"),
                           VX_STR("DO_PERSIST"), VX_STR("POST_SETTLEMENT")}) {
      Ref event_type = vx::getattr(event.get(), name);
      vx::call_method(a[2], VX_STR("add_listener"), event_type.get(), persist.get());
    }
  }
  Py_RETURN_NONE;
}

PyObject* keeper_register(const vx::Args& a) {
  PyObject* key = a[1];
  Ref objects = vx::getattr(a[0], VX_STR("_objects"));
  // Tested before writing, so a duplicate leaves the first object registered. An unhashable key
  // fails here with TypeError.
  if (vx::check_status(PySequence_Contains(objects.get(), key))) {
    Ref message = vx::call_method(vx::text("duplicated persist key found: {}").get(), VX_STR("format"), key);
    PyErr_SetObject(PyExc_RuntimeError, message.get());
    vx::fail();
  }
  // The OrderedDict keeps insertion order, so persist and restore visit objects in the order they
  // were registered.
  vx::check_status(PyObject_SetItem(objects.get(), key, a[2]));
  Py_RETURN_NONE;
}

// The digest of the state last stored under each key; hashlib refuses a text state.
Ref state_digest(const vx::Args& a, PyObject* state) {
  Ref hashlib = vx::global(a, VX_STR("hashlib"));
  Ref md5 = vx::getattr(hashlib.get(), VX_STR("md5"));
  // The digest only tells whether a state changed. usedforsecurity=False says so to hashlib, which
  // lets MD5 run on Python builds that restrict it.
  Ref hash = vx::call_kw(md5.get(), {state}, {{"usedforsecurity", Py_False}});
  return vx::call_method(hash.get(), VX_STR("hexdigest"));
}

// Logs the failure being raised; a logger that fails itself leaves persist, its error taking
// the failure as context, as a raise inside `except` would.
void log_persist_failure(const vx::Args& a) {
  // Python code must not be called with an error still set, so the failure is taken out first. It
  // is then marked as being handled, where a logger asking sys.exc_info() finds it.
  Ref exc = vx::take_raised();
  vx::while_handling(exc.get(), [&] {
    vx::call_method(vx::global(a, VX_STR("system_log")), VX_STR("exception"), VX_STR("StateKeeper.persist fail"));
  });
}

// Each key goes through get_state, digest, comparison and store, and its digest is recorded last.
// Only that order lets a failed key be tried again.
PyObject* keeper_persist(const vx::Args& a) {
  PyObject* self = a[0];
  Ref items = registered_items(self);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    Ref key, obj;
    unpack_item(PyList_GET_ITEM(items.get(), i), &key, &obj);
    Ref digest;
    try {
      Ref state = vx::call_method(obj.get(), VX_STR("get_state"));
      // An empty state is skipped, not stored as a deletion: the provider is not called and the
      // old digest stays. After b"a" is stored, a run giving b"" writes nothing, and a later b"a"
      // matches the old digest and is skipped too.
      if (state.get() == Py_None || !vx::truth(state.get())) continue;
      digest = state_digest(a, state.get());
      Ref last_state = vx::getattr(self, VX_STR("_last_state"));
      Ref last = vx::call_method(last_state.get(), VX_STR("get"), key.get());
      if (last.get() != Py_None && vx::compare(last.get(), digest.get(), Py_EQ)) continue;
      Ref provider = vx::getattr(self, VX_STR("_persist_provider"));
      vx::call_method(provider.get(), VX_STR("store"), key.get(), state.get());
    } catch (const vx::Error&) {
      // interrupts and exits are not persist failures: they leave at once
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
      log_persist_failure(a);
      // Skips the recording below, so the next persist tries this key again even if its state has
      // not changed.
      continue;
    }
    // Reached only once store has returned. Recording the digest earlier would make a failed store
    // look saved, and the state would be skipped until it changed again.
    Ref last_state = vx::getattr(self, VX_STR("_last_state"));
    vx::check_status(PyObject_SetItem(last_state.get(), key.get(), digest.get()));
  }
  Py_RETURN_NONE;
}

// Unlike persist, nothing is caught here: a failing load or set_state ends the walk, with the
// objects before it already restored.
PyObject* keeper_restore(const vx::Args& a) {
  PyObject* self = a[0];
  Ref items = registered_items(self);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    Ref key, obj;
    unpack_item(PyList_GET_ITEM(items.get(), i), &key, &obj);
    Ref provider = vx::getattr(self, VX_STR("_persist_provider"));
    Ref state = vx::call_method(provider.get(), VX_STR("load"), key.get());
    Ref system_log = vx::global(a, VX_STR("system_log"));
    // Logged before the emptiness test, so keys with no saved state show up as well.
    vx::call_method(system_log, VX_STR("debug"), VX_STR("restore {} with state = {}"), key.get(), state.get());
    if (state.get() == Py_None || !vx::truth(state.get())) continue;
    vx::call_method(obj.get(), VX_STR("set_state"), state.get());
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------
// CoreObjectsPersistProxy

PyObject* proxy_init(const vx::Args& a) {
  Ref objects = vx::check(PyDict_New());
  // This name becomes the key in the saved JSON, and proxy_set_state finds the member by it. After
  // a rename, states saved under the old name match no member.
  vx::check_status(PyDict_SetItem(objects.get(), VX_STR("scheduler"), a[1]));
  vx::setattr(a[0], VX_STR("_objects"), objects.get());
  Py_RETURN_NONE;
}

PyObject* proxy_get_state(const vx::Args& a) {
  Ref members = vx::getattr(a[0], VX_STR("_objects"));
  Ref items = vx::call_method(members.get(), VX_STR("items"));
  items = vx::check(PySequence_List(items.get()));
  Ref mapping = vx::check(PyDict_New());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    Ref name, obj;
    unpack_item(PyList_GET_ITEM(items.get(), i), &name, &obj);
    Ref state = vx::call_method(obj.get(), VX_STR("get_state"));
    // Only None is left out; an empty state is kept. If the scheduler gives None, the result is
    // b"{}", which is not empty, so StateKeeper still stores it.
    if (state.get() != Py_None) vx::check_status(PyDict_SetItem(mapping.get(), name.get(), state.get()));
  }
  Ref jsonpickle = vx::global(a, VX_STR("jsonpickle"));
  Ref text = vx::call_method(jsonpickle, VX_STR("encode"), mapping.get());
  if (!PyUnicode_Check(text.get()))
    vx::raise(PyExc_TypeError, "jsonpickle.encode gave %.200s, not a text", Py_TYPE(text.get())->tp_name);
  // Bytes are needed on both sides: hashlib takes no text when persist makes the digest, and
  // proxy_set_state decodes from bytes.
  return PyUnicode_AsUTF8String(text.get());
}

PyObject* proxy_set_state(const vx::Args& a) {
  PyObject* self = a[0];
  // bytes-like only: a text state is refused as TypeError rather than decoded by accident
  Ref text = vx::check(PyUnicode_FromEncodedObject(a[1], "utf-8", "strict"));
  Ref jsonpickle = vx::global(a, VX_STR("jsonpickle"));
  // safe=True only stops values being rebuilt through eval of their text: a py/reduce or
  // py/object entry still imports and calls what it names, so a state is as trusted as the
  // persist folder it was read from
  Ref decoded = vx::call_kw(vx::getattr(jsonpickle, VX_STR("decode")).get(), {text.get()}, {{"safe", Py_True}});
  // PyDict_Items needs a real dict. A state such as b"[1]" decodes to a list and is refused before
  // a member is touched.
  if (!PyDict_Check(decoded.get()))
    vx::raise(PyExc_ValueError, "core objects state must decode to a mapping, not %.200s",
              Py_TYPE(decoded.get())->tp_name);
  Ref items = vx::check(PyDict_Items(decoded.get()));
  Ref members = vx::getattr(self, VX_STR("_objects"));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    Ref name, value;
    unpack_item(PyList_GET_ITEM(items.get(), i), &name, &value);
    try {
      Ref member = vx::check(PyObject_GetItem(members.get(), name.get()));
      vx::call_method(member.get(), VX_STR("set_state"), value.get());
    } catch (const vx::Error&) {
      // Any other error leaves at once, and members handled earlier keep their new state.
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw;
      // Cleared before the message is built, since the calls that follow run Python code.
      PyErr_Clear();
      Ref message = vx::call_method(vx::text("core object state for {} ignored").get(), VX_STR("format"), name.get());
      Ref system_log = vx::global(a, VX_STR("system_log"));
      vx::call_method(system_log, VX_STR("warn"), message.get());
    }
  }
  Py_RETURN_NONE;
}

}  // namespace

VX_MODULE(state_keeper, "voxtrel.utils.state_keeper", "Persistence of the core objects' state.") {
  m.import("hashlib");
  m.import_from("collections", "OrderedDict");
  m.import("six");
  m.import("jsonpickle");
  m.import_from("voxtrel.events", "EVENT");
  m.import_from("voxtrel.const", "PERSIST_MODE");
  m.import_from("voxtrel.utils.logger", "system_log");

  // The bodies receive the arguments by position, self being a[0]: in keeper_init the provider is
  // a[1], the event bus a[2] and the mode a[3]. Reordering a signature string means changing the
  // body too.
  m.cls("StateKeeper")
      .doc("Registry of persistables under text keys, saved through a persist provider.\n\n"
           "Only states that are non-empty and changed since their last successful store are\n"
           "written; in REAL_TIME mode it saves after before-trading, after-trading, every\n"
           "bar, every persist request and settlement.")
      .method("__init__", "self, persist_provider, event_bus, persist_mode", keeper_init)
      .method("register", "self, key, obj", keeper_register,
              "Add obj under key; RuntimeError when the key is registered already.")
      .method("persist", "self, *args", keeper_persist,
              "Store every registered object's state that is non-empty and changed. A failure\n"
              "of one key is logged and the next key is saved. Arguments are ignored.")
      .method("restore", "self", keeper_restore,
              "Load every registered key and hand each non-empty state to its object.")
      .build();

  // Offers the get_state and set_state pair that StateKeeper calls, so it can be registered there
  // under a single key.
  m.cls("CoreObjectsPersistProxy")
      .doc("One persistable bundling the core objects without keys of their own: the scheduler.\n"
           "Its state is the UTF-8 JSON text that jsonpickle makes of the members' states.")
      .method("__init__", "self, scheduler", proxy_init)
      .method("get_state", "self", proxy_get_state)
      .method("set_state", "self, state", proxy_set_state,
              "Hand each member its part of the state; a part for no member is logged and skipped.")
      .build();
}
