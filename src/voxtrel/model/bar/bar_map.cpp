// BarMap: the bars of the current time that bar handlers receive, fetched once per time.
//
// A native type, since indexing it is on the path of every bar a strategy reads. It stays a
// base class (a subclass's overrides of __getitem__ and keys() are honoured, its text form shows
// its own name), its instances take attributes and weak references as a plain class's would,
// and it defines no iteration: iterating indexes it with 0, which is an invalid key.
#include "bar.hpp"

#include "vx/method_call.hpp"
#include "vx/raised_exception.hpp"

#include <structmember.h>

namespace bar {

namespace {

using vx::Ref;

// The module dict, where the collaborators are looked up at call time (tests patch them).
PyObject* g_module_dict = nullptr;

// Slots and plain C methods get no vx::Args of their own, so this one carries just the module
// dict, which is what vx::global and vx::environment are given here. add_bar_map must have set
// g_module_dict first.
vx::Args module_args() { return vx::Args{nullptr, 0, nullptr, g_module_dict, nullptr}; }
Ref global(PyObject* name) { return vx::global(module_args(), name); }
Ref universe() { return vx::call_method(vx::environment(module_args()), VX_STR("get_universe")); }

// dt, market_gateway, frequency and cache are set from map_new on, and their setters refuse
// deletion, so the methods use them without null checks. dict and weakrefs start null.
struct BarMapObject {
  PyObject_HEAD
  PyObject* dt;
  PyObject* market_gateway;
  PyObject* frequency;
  PyObject* cache;  // always a dict
  PyObject* dict;
  PyObject* weakrefs;
};

BarMapObject* as_map(PyObject* o) { return reinterpret_cast<BarMapObject*>(o); }

// ---------------------------------------------------------------------------------------
// Indexing

// `raise patch_user_exc(error_type(message))`
[[noreturn]] void raise_user_error(PyObject* error_type, PyObject* message) {
  Ref exc = vx::call(error_type, message);
  Ref marked = vx::call(global(VX_STR("patch_user_exc")), exc);
  vx::raise_object(marked.get());
}

// The key is shown as format(key, "") gives it: map[0] reports "invalid key 0 (use order_book_id
// please)". If the key's own __format__ raises, that error comes out instead.
[[noreturn]] void raise_with_key(PyObject* error_type, const char* before, PyObject* key, const char* after) {
  Ref empty = vx::text("");
  Ref shown = vx::check(PyObject_Format(key, empty.get()));
  Ref message = vx::check(PyUnicode_FromFormat("%s%U%s", before, shown.get(), after));
  raise_user_error(error_type, message.get());
}

// get_bar failed with the exception being handled: logged, then a user KeyError for the key.
[[noreturn]] void raise_missing(PyObject* key) {
  // The error is taken first because the calls below run Python code, which must not start with an
  // exception pending.
  Ref failure = vx::take_raised();
  vx::while_handling(failure.get(), [&] {
    vx::call_method(global(VX_STR("system_log")), VX_STR("exception"), failure);
    // The constant text goes through `_` before the key is filled in, so the look-up sees the same
    // string for every key.
    Ref text = vx::call(global(VX_STR("_")), VX_STR("id_or_symbols {} does not exist"));
    Ref message = vx::call_method(text, VX_STR("format"), key);
    raise_user_error(PyExc_KeyError, message.get());
  });
  vx::fail();  // not reached: the step above always raises
}

// Resolves the key to an instrument, then looks in the cache, then asks the gateway for the bar.
// The instrument is asked for on every read, cached or not, because the cache is keyed by its
// order_book_id: two keys that resolve to the same instrument share one entry.
Ref bar_of(PyObject* self, PyObject* key) {
  BarMapObject* map = as_map(self);
  if (!PyUnicode_Check(key)) raise_with_key(PyExc_ValueError, "invalid key ", key, " (use order_book_id please)");
  Ref gateway = Ref::borrow(map->market_gateway);
  static vx::MethodCall instruments(VX_STR("instruments"));
  Ref instrument = instruments(gateway, key);
  // An unknown instrument is a ValueError; a known one whose get_bar fails is a KeyError, raised
  // further down.
  if (instrument.get() == Py_None) raise_with_key(PyExc_ValueError, "invalid order book id or symbol: ", key, "");
  Ref order_book_id = vx::getattr(instrument, VX_STR("order_book_id"));
  Ref cache = Ref::borrow(map->cache);  // a key's __eq__ may replace it during the look-up
  Ref cached = vx::dict_get(cache.get(), order_book_id.get());
  if (cached) return cached;
  // The fields may change while the facade runs: each value is held for the call.
  gateway = Ref::borrow(map->market_gateway);
  Ref dt = Ref::borrow(map->dt);
  Ref frequency = Ref::borrow(map->frequency);
  Ref bar;
  try {
    bar = vx::call_method(gateway, VX_STR("get_bar"), order_book_id, dt, frequency);
  } catch (const vx::Error&) {
    // Only subclasses of Exception turn into the user's KeyError; KeyboardInterrupt and SystemExit
    // pass through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    raise_missing(key);
  }
  // No bar at this time: the caller gets a BarObject over NANDict. It is not cached, so the next
  // read of the same key calls get_bar again.
  if (bar.get() == Py_None) {
    Ref nan_dict = global(VX_STR("NANDict"));
    Ref now = Ref::borrow(map->dt);
    return vx::call(global(VX_STR("BarObject")), instrument, nan_dict, now);
  }
  // Read again, since `_cache` may have been assigned during get_bar; the bar goes into the dict
  // the map holds now.
  cache = Ref::borrow(map->cache);
  vx::check_status(PyDict_SetItem(cache.get(), order_book_id.get(), bar.get()));
  return bar;
}

// The interpreter calls this from C, so no C++ exception may leave it: a failure becomes a Python
// error and a null result. The other slots that can throw do the same.
PyObject* map_subscript(PyObject* self, PyObject* key) {
  try {
    return bar_of(self, key).release();
  } catch (...) {
    vx::set_error_from_cpp();
    return nullptr;
  }
}

// What iterating falls back to: the interpreter indexes the map with 0, 1, ...
PyObject* map_item(PyObject* self, Py_ssize_t i) {
  // The number is boxed and takes the ordinary path, where bar_of rejects it as a non-string. That
  // ValueError is not an IndexError, so a for loop over the map fails instead of ending quietly.
  Ref index = Ref::steal(PyLong_FromSsize_t(i));
  if (!index) return nullptr;
  return map_subscript(self, index.get());
}

// ---------------------------------------------------------------------------------------
// The universe

Py_ssize_t map_length(PyObject*) {
  try {
    // The length is that of the universe, not of the cache: with 3 ids subscribed and no bar read
    // yet, len() is 3. An empty universe makes the map false.
    Ref ids = universe();
    return PyObject_Size(ids.get());
  } catch (...) {
    vx::set_error_from_cpp();
    return -1;
  }
}

// The key is compared with the universe as given, without asking the gateway, so a key that
// indexing would resolve to a subscribed id can still be absent here.
int map_contains(PyObject*, PyObject* o) {
  try {
    Ref ids = universe();
    return PySequence_Contains(ids.get(), o);
  } catch (...) {
    vx::set_error_from_cpp();
    return -1;
  }
}

// keys(), values() and items(): lazy walks of the universe, which is asked for at the first
// step, as a generator would.
enum class Walk { Keys, Values, Items };

// A walk starts with map set and ids null, gains ids at its first step, and ends with done set and
// both null. It keeps its map alive until then.
struct WalkObject {
  PyObject_HEAD
  PyObject* map;
  PyObject* ids;  // iterator over the universe, once started
  PyObject* weakrefs;
  Walk walk;
  bool done;
  // True only while walk_step runs, to catch a step taken from inside a step.
  bool running;
};

PyTypeObject* g_walk_type = nullptr;

// An empty result means the end of the walk; errors are thrown, so walk_next can tell them apart.
Ref walk_step(WalkObject* w) {
  if (!w->ids) {
    Ref ids = universe();
    Ref it = vx::check(PyObject_GetIter(ids.get()));
    Py_XSETREF(w->ids, it.release());
  }
  Ref iterator = Ref::borrow(w->ids);
  Ref id = Ref::steal(PyIter_Next(iterator.get()));
  // PyIter_Next returns null both at the end and on failure; only the pending error separates the
  // two.
  if (!id) {
    if (PyErr_Occurred()) vx::fail();
    return Ref();
  }
  if (w->walk == Walk::Keys) return id;
  Ref map = Ref::borrow(w->map);
  // The generic subscript is used, not bar_of, so that a subclass's __getitem__ supplies the bar.
  Ref bar = vx::check(PyObject_GetItem(map.get(), id.get()));
  if (w->walk == Walk::Values) return bar;
  return vx::tuple_of({id.get(), bar.get()});
}

PyObject* walk_next(PyObject* self) {
  auto* w = reinterpret_cast<WalkObject*>(self);
  // Null with no error set is how an iterator reports its end. map is also null after the
  // collector has cleared the walk.
  if (w->done || !w->map) return nullptr;
  // Reached when code run by a step, such as the gateway's get_bar, calls next() on this same
  // walk.
  if (w->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  w->running = true;
  PyObject* result = nullptr;
  try {
    result = walk_step(w).release();
  } catch (...) {
    vx::set_error_from_cpp();
  }
  w->running = false;
  if (!result) {
    // ended, by exhaustion or by an error: a finished walk stays finished
    w->done = true;
    // done is already set here: dropping these references may run code that steps the walk again,
    // and it then finds the walk finished.
    Py_CLEAR(w->ids);
    Py_CLEAR(w->map);
  }
  return result;
}

// The type is visited because each instance of a heap type owns a reference to it. A map whose
// attribute holds its own walk forms a cycle that only the collector can free.
int walk_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* w = reinterpret_cast<WalkObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(w->map);
  Py_VISIT(w->ids);
  return 0;
}

int walk_clear(PyObject* self) {
  auto* w = reinterpret_cast<WalkObject*>(self);
  Py_CLEAR(w->map);
  Py_CLEAR(w->ids);
  return 0;
}

// Untracking comes first so that the collector never meets a half-freed object. The type is read
// before the memory goes and released after it, since tp_free still needs it.
void walk_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (reinterpret_cast<WalkObject*>(self)->weakrefs) PyObject_ClearWeakRefs(self);
  walk_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* start_walk(PyObject* self, Walk walk) {
  // PyObject_GC_New leaves the fields uninitialised, so each one is set before tracking lets the
  // collector visit the object.
  auto* w = PyObject_GC_New(WalkObject, g_walk_type);
  if (!w) return nullptr;
  w->map = Py_NewRef(self);
  w->ids = nullptr;
  w->weakrefs = nullptr;
  w->walk = walk;
  w->done = false;
  w->running = false;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(w));
  return reinterpret_cast<PyObject*>(w);
}

PyObject* map_keys(PyObject* self, PyObject*) { return start_walk(self, Walk::Keys); }
PyObject* map_values(PyObject* self, PyObject*) { return start_walk(self, Walk::Values); }
PyObject* map_items(PyObject* self, PyObject*) { return start_walk(self, Walk::Items); }

// ---------------------------------------------------------------------------------------
// Time, text form, life cycle

PyObject* map_update_dt(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"dt", nullptr};
  PyObject* dt;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:update_dt", const_cast<char**>(keywords), &dt)) return nullptr;
  BarMapObject* map = as_map(self);
  // Py_SETREF stores the new time before it releases the old one, so code run by that release
  // finds a valid field.
  Py_SETREF(map->dt, Py_NewRef(dt));
  // freeing the bars may run code that replaces the cache: it is held while it is emptied
  Ref cache = Ref::borrow(map->cache);
  // The dict is emptied in place, so one obtained earlier through `_cache` is emptied too. This
  // happens even when dt equals the previous time.
  PyDict_Clear(cache.get());
  Py_RETURN_NONE;
}

PyObject* map_repr(PyObject* self) {
  try {
    Ref keys = vx::check(PySequence_List(vx::call_method(self, VX_STR("keys")).get()));
    Py_ssize_t n = PyList_GET_SIZE(keys.get());
    // At most ten ids are shown: 12 keys give the first 10 followed by " ...", while exactly 10
    // give no dots.
    Ref shown = vx::check(PyList_GetSlice(keys.get(), 0, n < 10 ? n : 10));
    Ref joined = vx::check(PyUnicode_Join(VX_STR(", "), shown.get()));
    if (n > 10) joined = vx::check(PyUnicode_Concat(joined.get(), VX_STR(" ...")));
    Ref name = vx::getattr(reinterpret_cast<PyObject*>(Py_TYPE(self)), VX_STR("__name__"));
    return PyUnicode_FromFormat("%S(%U)", name.get(), joined.get());
  } catch (...) {
    vx::set_error_from_cpp();
    return nullptr;
  }
}

// Fills the fields so that a subclass whose __init__ never calls this one still has a usable
// object. The arguments are ignored here and checked by map_init.
PyObject* map_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  BarMapObject* map = as_map(self);
  map->dt = Py_NewRef(Py_None);
  map->market_gateway = Py_NewRef(Py_None);
  map->frequency = Py_NewRef(Py_None);
  map->cache = PyDict_New();
  if (!map->cache) {
    // This runs map_dealloc, which copes with the null cache because Py_CLEAR skips null fields.
    Py_DECREF(self);
    return nullptr;
  }
  return self;
}

int map_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"market_gateway", "frequency", nullptr};
  PyObject *market_gateway, *frequency;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:BarMap", const_cast<char**>(keywords), &market_gateway,
                                   &frequency))
    return -1;
  // Made before any field changes, so a failed __init__ leaves the map as it was. Calling __init__
  // again resets the time to None and starts a new cache.
  PyObject* cache = PyDict_New();
  if (!cache) return -1;
  BarMapObject* map = as_map(self);
  Py_SETREF(map->dt, Py_NewRef(Py_None));
  Py_SETREF(map->market_gateway, Py_NewRef(market_gateway));
  Py_SETREF(map->frequency, Py_NewRef(frequency));
  Py_SETREF(map->cache, cache);
  return 0;
}

// weakrefs is left out, as the map does not own the references in that list.
int map_traverse(PyObject* self, visitproc visit, void* arg) {
  BarMapObject* map = as_map(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(map->dt);
  Py_VISIT(map->market_gateway);
  Py_VISIT(map->frequency);
  Py_VISIT(map->cache);
  Py_VISIT(map->dict);
  return 0;
}

int map_clear(PyObject* self) {
  BarMapObject* map = as_map(self);
  Py_CLEAR(map->dt);
  Py_CLEAR(map->market_gateway);
  Py_CLEAR(map->frequency);
  Py_CLEAR(map->cache);
  Py_CLEAR(map->dict);
  return 0;
}

// Py_TYPE may be a subclass: its tp_free frees the object, and its reference is the one dropped
// last.
void map_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_map(self)->weakrefs) PyObject_ClearWeakRefs(self);
  map_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* get_dt(PyObject* self, void*) { return Py_NewRef(as_map(self)->dt); }

PyObject* get_cache(PyObject* self, void*) { return Py_NewRef(as_map(self)->cache); }

// bar_of and update_dt use the PyDict functions on this field, so only a dict or a subclass of it
// is accepted, and deletion (a null value) is refused. The dict is kept, not copied: later reads
// fill the caller's own object.
int set_cache(PyObject* self, PyObject* value, void*) {
  if (!value || !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "_cache must be a dict");
    return -1;
  }
  Py_SETREF(as_map(self)->cache, Py_NewRef(value));
  return 0;
}

// A field that a plain class would hold in its instance dict: writable, never deleted (the
// methods rely on it being set).
template <size_t Offset>
int set_field(PyObject* self, PyObject* value, void* name) {
  if (!value) {
    PyErr_Format(PyExc_AttributeError, "cannot delete %s", static_cast<const char*>(name));
    return -1;
  }
  // Offset is the field's place in BarMapObject, which holds for subclasses too, since their
  // instances begin with that struct.
  PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
  Py_SETREF(*slot, Py_NewRef(value));
  return 0;
}

template <size_t Offset>
PyObject* get_field(PyObject* self, void*) {
  return Py_NewRef(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset));
}

// The name is passed a second time as the closure, which set_field puts in its message: `del
// m._dt` gives "cannot delete _dt".
#define VX_FIELD(name, member)                                                                        \
  {                                                                                                 \
    name, get_field<offsetof(BarMapObject, member)>, set_field<offsetof(BarMapObject, member)>, nullptr, \
        const_cast<char*>(name)                                                                     \
  }

// `_dt` and `dt` read the same field, but only `_dt` can be assigned. `__dict__` needs its own
// entry, as a dict offset alone does not expose the attribute.
PyGetSetDef map_getset[] = {
    VX_FIELD("_dt", dt),
    VX_FIELD("_market_gateway", market_gateway),
    VX_FIELD("_frequency", frequency),
    {"_cache", get_cache, set_cache, nullptr, nullptr},
    {"dt", get_dt, nullptr, "The current time of the map.", nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef VX_FIELD

// PyType_FromSpec recognises these two names and takes the offsets from them; without them
// instances would accept neither new attributes nor weak references.
PyMemberDef map_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(BarMapObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(BarMapObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef map_methods[] = {
    {"update_dt", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(map_update_dt)),
     METH_VARARGS | METH_KEYWORDS,
     "update_dt($self, dt)\n--\n\nMoves the map to the time `dt` and forgets the bars of the previous one."},
    {"items", map_items, METH_NOARGS,
     "items($self, /)\n--\n\nThe (order_book_id, bar) pairs of the subscribed instruments, lazily."},
    {"keys", map_keys, METH_NOARGS, "keys($self, /)\n--\n\nThe order book ids of the subscribed instruments, lazily."},
    {"values", map_values, METH_NOARGS, "values($self, /)\n--\n\nThe bars of the subscribed instruments, lazily."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no tp_iter, so iter() falls back on sq_item. sq_contains is needed for that reason:
// without it, `in` would iterate and fail on key 0.
PyType_Slot map_slots[] = {
    {Py_tp_doc, const_cast<char*>("BarMap(market_gateway, frequency)\n--\n\n"
                                  "The bars of the current time, by order book id or symbol.")},
    {Py_tp_new, reinterpret_cast<void*>(map_new)},
    {Py_tp_init, reinterpret_cast<void*>(map_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(map_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(map_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(map_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(map_repr)},
    {Py_tp_methods, map_methods},
    {Py_tp_getset, map_getset},
    {Py_tp_members, map_members},
    {Py_mp_subscript, reinterpret_cast<void*>(map_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(map_length)},
    {Py_sq_length, reinterpret_cast<void*>(map_length)},
    {Py_sq_item, reinterpret_cast<void*>(map_item)},
    {Py_sq_contains, reinterpret_cast<void*>(map_contains)},
    {0, nullptr},
};

PyType_Spec map_spec = {"voxtrel.model.bar.BarMap", sizeof(BarMapObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, map_slots};

PyMemberDef walk_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(WalkObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// A walk is its own iterator, so it can be gone through once; a second loop over it yields
// nothing.
PyType_Slot walk_slots[] = {
    {Py_tp_members, walk_members},
    {Py_tp_dealloc, reinterpret_cast<void*>(walk_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(walk_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(walk_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(walk_next)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass the walk type.
PyType_Spec walk_spec = {"voxtrel.model.bar.BarMapIterator", sizeof(WalkObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, walk_slots};

}  // namespace

void add_bar_map(vx::Module& m) {
  // This reference is never released, so the dict outlives every map. Names in it are looked up at
  // use, so they need not exist yet.
  g_module_dict = Py_NewRef(m.dict());
  // Must exist before BarMap is published, since keys(), values() and items() allocate from it.
  g_walk_type = reinterpret_cast<PyTypeObject*>(vx::check(PyType_FromSpec(&walk_spec)).release());
  Ref type = vx::check(PyType_FromSpec(&map_spec));
  // Replaces the `__module__` that PyType_FromSpec derives from the dotted name in map_spec.
  vx::setattr(type.get(), VX_STR("__module__"), m.name());
  m.add("BarMap", type);
}

}  // namespace bar
