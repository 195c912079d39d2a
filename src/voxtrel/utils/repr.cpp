// Text forms of model objects and the dictionary of their public properties.
#include "vx/vx.hpp"

namespace {

using vx::Ref;

PyObject* property_type() { return reinterpret_cast<PyObject*>(&PyProperty_Type); }

// PyObject_IsInstance answers 1, 0 or -1 for an error, so the result goes through vx::check_status
// before it is read as a bool; otherwise -1 would count as true. Instances of property subclasses
// match too.
bool is_property(PyObject* value) { return vx::check_status(PyObject_IsInstance(value, property_type())) != 0; }

// Names that are not text, and the empty name, count as public. The length test has to come before
// PyUnicode_ReadChar, which raises IndexError for index 0 of an empty string.
bool is_private(PyObject* name) {
  return PyUnicode_Check(name) && PyUnicode_GetLength(name) > 0 && PyUnicode_ReadChar(name, 0) == '_';
}

bool is_text(PyObject* name, const char* ascii) {
  return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, ascii) == 0;
}

// vars(o)
Ref vars_of(PyObject* o) {
  // For a class this gives a live read-only view, not a copy, so a loop over it fails if the class
  // gains or loses an attribute meanwhile.
  PyObject* d = PyObject_GetAttr(o, VX_STR("__dict__"));
  if (!d) {
    // Only a missing __dict__ turns into the TypeError below; an error of another kind raised by
    // the lookup is passed on as it is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) vx::fail();
    PyErr_Clear();
    vx::raise(PyExc_TypeError, "vars() argument must have __dict__ attribute");
  }
  return Ref::steal(d);
}

// Goes through the __class__ attribute instead of Py_TYPE, so an object that overrides __class__
// is shown under the name of the class it reports.
Ref class_name(PyObject* inst) {
  Ref cls = vx::getattr(inst, VX_STR("__class__"));
  return vx::getattr(cls.get(), VX_STR("__name__"));
}

// "Name(" + repr(mapping) + ")"
PyObject* named_text(PyObject* inst, PyObject* mapping) {
  Ref name = class_name(inst);
  // %R takes the repr of every value in the mapping, which may lead back to the same object. The
  // three callers therefore hold a vx::RecursionGuard before they get here.
  return PyUnicode_FromFormat("%S(%R)", name.get(), mapping);
}

// ---------------------------------------------------------------------------------------
// properties

// The value's __simple_object__, when it has one. Any failure of the Exception family while
// looking it up counts as absent; interrupts and the like propagate.
Ref simple_object_hook(PyObject* value) {
  PyObject* hook = PyObject_GetAttr(value, VX_STR("__simple_object__"));
  if (!hook) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) vx::fail();
    PyErr_Clear();
  }
  // After a swallowed failure hook is null, which makes an empty Ref; properties_of tests for that
  // and keeps the value unchanged.
  return Ref::steal(hook);
}

// Class attributes decide which names are taken, but the values are read through inst. If B(A) and
// A both declare the property x, inst.x is read twice, gives B's value both times, and the key
// keeps the place it got from B. If B hides A's property behind a plain attribute, the step for A
// still stores that plain value.
Ref properties_of(PyObject* inst) {
  // a property value whose hook dumps an object that leads back here recurses
  vx::RecursionGuard guard(" in properties");
  Ref result = vx::check(PyDict_New());
  Ref cls = vx::getattr(inst, VX_STR("__class__"));
  Ref mro = vx::call_method(cls.get(), VX_STR("mro"));
  Ref classes = vx::check(PyObject_GetIter(mro.get()));
  while (Ref klass = Ref::steal(PyIter_Next(classes.get()))) {
    // object's namespace is fixed and holds no property: every walk would only read it
    if (klass.get() == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) continue;
    // only a missing list means "nothing abandoned"
    Ref abandoned = vx::getattr_opt(klass.get(), VX_STR("__abandon_properties__"));
    Ref ns = vars_of(klass.get());
    Ref names = vx::check(PyObject_GetIter(ns.get()));
    while (Ref name = Ref::steal(PyIter_Next(names.get()))) {
      // Reading a property through its class returns the property object itself and runs no
      // getter, so this is a cheap way to classify the member.
      Ref member = vx::getattr(klass.get(), name.get());
      if (!is_property(member.get())) continue;
      if (is_private(name.get())) continue;
      // The list is looked up through klass, so a class without its own uses an inherited one,
      // while the step for a base does not see a list declared only in a subclass.
      if (abandoned && vx::check_status(PySequence_Contains(abandoned.get(), name.get()))) continue;
      // The getter runs here, after all the filters, so private and abandoned properties are never
      // evaluated through inst. An exception in a getter ends the whole walk.
      Ref value = vx::getattr(inst, name.get());
      if (is_text(name.get(), "positions")) {
        Ref keys = vx::call_method(value.get(), VX_STR("keys"));
        // Replaces the map before the hook lookup, so the hook is sought on the plain list of keys
        // and not on the map.
        value = vx::check(PySequence_List(keys.get()));
      }
      if (Ref hook = simple_object_hook(value.get())) value = vx::call(hook.get());
      vx::check_status(PyDict_SetItem(result.get(), name.get(), value.get()));
    }
    // PyIter_Next returns null both at the end and on failure. The check belongs inside the outer
    // loop so that the next class is not started with an exception pending.
    if (PyErr_Occurred()) vx::fail();
  }
  if (PyErr_Occurred()) vx::fail();
  return result;
}

PyObject* properties(const vx::Args& a) { return properties_of(a[0]).release(); }

PyObject* property_repr(const vx::Args& a) {
  vx::RecursionGuard guard(" while getting the repr of an object");
  Ref props = properties_of(a[0]);
  return named_text(a[0], props.get());
}

// ---------------------------------------------------------------------------------------
// slots and the instance dictionary

Ref slots_of(PyObject* inst) {
  // Attribute lookup finds the __slots__ of the nearest class that declares it, so slots declared
  // further up the hierarchy are not listed.
  Ref names = vx::getattr(inst, VX_STR("__slots__"));
  Ref result = vx::check(PyDict_New());
  auto add = [&](PyObject* name) {
    // A slot that was never assigned raises AttributeError here, which fails the whole dictionary.
    Ref value = vx::getattr(inst, name);
    vx::check_status(PyDict_SetItem(result.get(), name, value.get()));
  };
  // a text __slots__ declares one slot of that name
  if (PyUnicode_Check(names.get())) {
    // Iterating the text instead would look up one attribute per character: "abc" would become
    // "a", "b" and "c".
    add(names.get());
    return result;
  }
  Ref it = vx::check(PyObject_GetIter(names.get()));
  while (Ref name = Ref::steal(PyIter_Next(it.get()))) add(name.get());
  if (PyErr_Occurred()) vx::fail();
  return result;
}

PyObject* slots(const vx::Args& a) { return slots_of(a[0]).release(); }

PyObject* slots_repr(const vx::Args& a) {
  vx::RecursionGuard guard(" while getting the repr of an object");
  Ref values = slots_of(a[0]);
  return named_text(a[0], values.get());
}

PyObject* dict_repr(const vx::Args& a) {
  vx::RecursionGuard guard(" while getting the repr of an object");
  // Values come straight from the dictionary, so no property getter runs. An instance of C holding
  // a = 1 and _b = 2 is shown as C({'a': 1}).
  Ref d = vx::getattr(a[0], VX_STR("__dict__"));
  Ref shown = vx::check(PyDict_New());
  Ref items = vx::call_method(d.get(), VX_STR("items"));
  Ref it = vx::check(PyObject_GetIter(items.get()));
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    Ref kv[2];
    vx::unpack(item.get(), kv, 2);
    Ref& key = kv[0];
    Ref& value = kv[1];
    if (is_private(key.get())) continue;
    vx::check_status(PyDict_SetItem(shown.get(), key.get(), value.get()));
  }
  if (PyErr_Occurred()) vx::fail();
  return named_text(a[0], shown.get());
}

// ---------------------------------------------------------------------------------------
// iter_properties_of_class: a lazy iterator that behaves like a generator function's result
// (nothing is read before the first step, finished for good after an error, no re-entry).

struct PropertyNames {
  PyObject_HEAD
  PyObject* cls;    // NULL once finished
  PyObject* names;  // iterator over vars(cls); NULL until the first step
  // True only while names_next is at work. Its attribute lookups can run Python code, which might
  // step this same iterator again.
  bool running;
};

PyTypeObject* property_names_type = nullptr;

// Py_CLEAR nulls each field before dropping the reference, so code triggered by the release never
// sees a dangling pointer, and a second call does nothing.
void names_finish(PropertyNames* self) {
  Py_CLEAR(self->names);
  Py_CLEAR(self->cls);
}

int names_traverse(PyObject* o, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<PropertyNames*>(o);
  // An instance of a heap type owns a reference to its type, so the collector has to be shown that
  // one as well.
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(self->cls);
  Py_VISIT(self->names);
  return 0;
}

int names_clear(PyObject* o) {
  names_finish(reinterpret_cast<PropertyNames*>(o));
  return 0;
}

void names_dealloc(PyObject* o) {
  PyTypeObject* tp = Py_TYPE(o);
  // Untracking comes first so that the collector cannot visit a half-cleared object. The type is
  // released last because tp_free is read from it.
  PyObject_GC_UnTrack(o);
  names_clear(o);
  tp->tp_free(o);
  Py_DECREF(tp);
}

PyObject* names_next(PyObject* o) {
  auto* self = reinterpret_cast<PropertyNames*>(o);
  // Null without an exception set is how an iterator reports that it is exhausted.
  if (!self->cls) return nullptr;
  if (self->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  self->running = true;
  PyObject* result = nullptr;
  try {
    // Holds an extra reference to the class, and below to the iterator, so both outlive this step
    // even if the fields are cleared while Python code runs.
    Ref cls = Ref::borrow(self->cls);
    if (!self->names) {
      Ref ns = vars_of(cls.get());
      self->names = vx::check(PyObject_GetIter(ns.get())).release();
    }
    Ref names = Ref::borrow(self->names);
    while (Ref name = Ref::steal(PyIter_Next(names.get()))) {
      Ref member = vx::getattr(cls.get(), name.get());
      if (is_property(member.get())) {
        result = name.release();
        // The position stays in self->names, so the next step resumes just after this name.
        break;
      }
    }
    if (!result && PyErr_Occurred()) vx::fail();
  } catch (const vx::Error&) {
  }
  // Reached after a hit, at the end and after a vx::Error, whose Python exception stays set for
  // the caller. Without a result the iterator is finished, so later steps simply report
  // exhaustion.
  self->running = false;
  if (!result) names_finish(self);
  return result;
}

PyType_Slot names_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(names_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(names_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(names_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(names_next)},
    {0, nullptr},
};

// Instances come only from iter_properties_of_class, which sets the fields; the last flag stops
// Python code from calling the type directly.
PyType_Spec names_spec = {
    "voxtrel.utils.repr.property_names",
    sizeof(PropertyNames),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    names_slots,
};

PyObject* iter_properties_of_class(const vx::Args& a) {
  auto* self = PyObject_GC_New(PropertyNames, property_names_type);
  if (!self) return nullptr;
  // All fields are set before tracking, since PyObject_GC_New leaves them uninitialised and the
  // collector may visit the object once it is tracked. The argument is not checked here; an
  // unsuitable one fails at the first step.
  self->cls = Py_NewRef(a[0]);
  self->names = nullptr;
  self->running = false;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
  return reinterpret_cast<PyObject*>(self);
}

}  // namespace

VX_MODULE(repr, "voxtrel.utils.repr", "Text forms of model objects.") {
  m.import("six");
  // The type is kept in a process-wide pointer and reused if the module body runs again.
  if (!property_names_type)
    property_names_type = reinterpret_cast<PyTypeObject*>(vx::check(PyType_FromSpec(&names_spec)).release());

  m.def("property_repr", "inst", property_repr,
        "The class name of inst followed by the dictionary of its public properties in\n"
        "parentheses. Model classes take it as their __repr__ by assignment in the class body.");
  m.def("slots_repr", "inst", slots_repr,
        "The class name of inst followed by the dictionary of its __slots__ values in parentheses.");
  m.def("dict_repr", "inst", dict_repr,
        "The class name of inst followed by its public instance attributes in parentheses.");
  m.def("properties", "inst", properties,
        "Dictionary of the public, not abandoned properties of inst over its whole class\n"
        "hierarchy, own class first; a value offering __simple_object__ is stored as what that\n"
        "returns, and the position map under \"positions\" as the list of its keys.");
  m.def("slots", "inst", slots, "Dictionary of each name in inst.__slots__ to its value on inst.");
  m.def("iter_properties_of_class", "cls", iter_properties_of_class,
        "Lazily yield the names of the properties that cls itself declares, in definition order.");
}
