// The event vocabulary, the event record and the synchronous event bus.
#include "vx/fast_attr.hpp"
#include "vx/known_hash.hpp"
#include "vx/vx.hpp"

namespace {

using vx::Ref;

// The defaultdict type as imported at load: a mapping of exactly this type looks keys up as a
// dict does (then __missing__), which lets publication skip the generic subscript.
PyObject* g_defaultdict = nullptr;
// The two classes of this module: their instances' attributes are read from the instance dict.
vx::ExactClass g_event_class, g_bus_class;

// Hashes of the EVENT members (their __hash__ is written in Python).
vx::KnownHashes g_event_hashes;

const char* const kEvents[][2] = {
    {"POST_SYSTEM_INIT", "post_system_init"},
    {"PRE_SYSTEM_RESTORED", "pre_system_restored"},
    {"POST_SYSTEM_RESTORED", "post_system_restored"},
    {"SPLIT_AND_DIVIDEND", "split_and_dividend"},
    {"POST_USER_INIT", "post_user_init"},
    {"POST_UNIVERSE_CHANGED", "post_universe_changed"},
    {"PRE_BEFORE_TRADING", "pre_before_trading"},
    {"BEFORE_TRADING", "before_trading"},
    {"POST_BEFORE_TRADING", "post_before_trading"},
    {"PRE_OPEN_AUCTION", "pre_open_auction"},
    {"OPEN_AUCTION", "auction"},
    {"POST_OPEN_AUCTION", "post_open_auction"},
    {"PRE_BAR", "pre_bar"},
    {"BAR", "bar"},
    {"POST_BAR", "post_bar"},
    {"PRE_TICK", "pre_tick"},
    {"TICK", "tick"},
    {"POST_TICK", "post_tick"},
    {"PRE_SCHEDULED", "pre_scheduled"},
    {"POST_SCHEDULED", "post_scheduled"},
    {"PRE_AFTER_TRADING", "pre_after_trading"},
    {"AFTER_TRADING", "after_trading"},
    {"POST_AFTER_TRADING", "post_after_trading"},
    {"PRE_SETTLEMENT", "pre_settlement"},
    {"SETTLEMENT", "settlement"},
    {"POST_SETTLEMENT", "post_settlement"},
    {"ORDER_PENDING_NEW", "order_pending_new"},
    {"ORDER_CREATION_PASS", "order_creation_pass"},
    {"ORDER_CREATION_REJECT", "order_creation_reject"},
    {"ORDER_PENDING_CANCEL", "order_pending_cancel"},
    {"ORDER_CANCELLATION_PASS", "order_cancellation_pass"},
    {"ORDER_CANCELLATION_REJECT", "order_cancellation_reject"},
    {"ORDER_UNSOLICITED_UPDATE", "order_unsolicited_update"},
    {"TRADE", "trade"},
    {"ON_LINE_PROFILER_RESULT", "on_line_profiler_result"},
    {"DO_PERSIST", "do_persist"},
    {"STRATEGY_HOLD_SET", "strategy_hold_set"},
    {"STRATEGY_HOLD_CANCELLED", "strategy_hold_canceled"},  // the value is spelled with one l
    {"PRE_STRATEGY_RUN", "pre_strategy_run"},
    {"POST_STRATEGY_RUN", "post_strategy_run"},
};

// ---------------------------------------------------------------------------------------
// Event

PyObject* event_init(const vx::Args& a) {
  PyObject* self = a[0];
  // The keyword mapping is new for this call (the binder builds it), so the record owns it:
  // it becomes the record's attribute storage, payload first, then event_type.
  vx::setattr(self, VX_STR("__dict__"), a[2]);
  vx::setattr(self, VX_STR("event_type"), a[1]);
  Py_RETURN_NONE;
}

PyObject* event_repr(const vx::Args& a) {
  PyObject* self = a[0];
  // A record may hold itself (or a record holding it) among its attributes.
  vx::RecursionGuard guard(" while getting the repr of an event");
  Ref attrs = vx::getattr(self, VX_STR("__dict__"));
  Ref items = vx::call_method(attrs.get(), VX_STR("items"));
  Ref it = vx::check(PyObject_GetIter(items.get()));
  Ref pieces = vx::check(PyList_New(0));
  Ref empty = vx::check(PyUnicode_FromStringAndSize("", 0));
  while (Ref pair = Ref::steal(PyIter_Next(it.get()))) {
    Ref key = vx::check(PySequence_GetItem(pair.get(), 0));
    Ref value = vx::check(PySequence_GetItem(pair.get(), 1));
    // "{}:{}".format(key, value)
    Ref k = vx::check(PyObject_Format(key.get(), empty.get()));
    Ref v = vx::check(PyObject_Format(value.get(), empty.get()));
    Ref piece = vx::check(PyUnicode_FromFormat("%U:%U", k.get(), v.get()));
    vx::check_status(PyList_Append(pieces.get(), piece.get()));
  }
  if (PyErr_Occurred()) throw vx::Error{};
  return PyUnicode_Join(VX_STR(" "), pieces.get());
}

// ---------------------------------------------------------------------------------------
// EventBus

PyObject* bus_init(const vx::Args& a) {
  Ref listeners = vx::call(vx::global(a, VX_STR("defaultdict")), reinterpret_cast<PyObject*>(&PyList_Type));
  vx::setattr(a[0], VX_STR("_listeners"), listeners.get());
  Py_RETURN_NONE;
}

// `self._listeners[event_type]`: the type's list, entered empty when the type is unseen.
Ref listeners_of(PyObject* self, PyObject* event_type) {
  Ref listeners = g_bus_class.getattr(self, VX_STR("_listeners"));
  if (Py_TYPE(listeners.get()) == reinterpret_cast<PyTypeObject*>(g_defaultdict)) {
    Py_hash_t h = g_event_hashes.hash(event_type);
    PyObject* found = _PyDict_GetItem_KnownHash(listeners.get(), event_type, h);
    if (found) return Ref::borrow(found);
    if (PyErr_Occurred()) throw vx::Error{};
  }
  return vx::check(PyObject_GetItem(listeners.get(), event_type));
}

inline bool consumed(PyObject* result) {
  if (result == Py_None || result == Py_False) return false;
  if (result == Py_True) return true;
  return vx::truth(result);
}

// Calls listener(event). Python functions are called through their vectorcall slot directly.
inline bool deliver(PyObject* listener, PyObject* event) {
  PyObject* argv[] = {nullptr, event};
  Ref result;
  if (PyFunction_Check(listener)) {
    // A Python function's frame counts against the recursion limit by itself.
    vectorcallfunc call = PyVectorcall_Function(listener);
    result = Ref::steal(call(listener, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!result) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "listener returned NULL without an exception");
      throw vx::Error{};
    }
  } else {
    // Listeners without Python frames (a bus method, a partial of one) could publish in a
    // cycle that never meets the limit and overflow the C stack.
    vx::RecursionGuard guard(" while publishing an event");
    result = vx::check(PyObject_Vectorcall(listener, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  }
  return consumed(result.get());
}

PyObject* bus_add_listener(const vx::Args& a) {
  Ref list = listeners_of(a[0], a[1]);
  if (PyList_CheckExact(list.get()))
    vx::check_status(PyList_Append(list.get(), a[2]));
  else
    vx::call_method(list.get(), VX_STR("append"), a[2]);
  Py_RETURN_NONE;
}

PyObject* bus_prepend_listener(const vx::Args& a) {
  Ref list = listeners_of(a[0], a[1]);
  if (PyList_CheckExact(list.get())) {
    vx::check_status(PyList_Insert(list.get(), 0, a[2]));
  } else {
    Ref zero = vx::integer(0);
    vx::call_method(list.get(), VX_STR("insert"), zero.get(), a[2]);
  }
  Py_RETURN_NONE;
}

PyObject* bus_publish_event(const vx::Args& a) {
  PyObject* event = a[1];
  Ref event_type = g_event_class.getattr(event, VX_STR("event_type"));
  Ref list = listeners_of(a[0], event_type.get());
  PyObject* l = list.get();
  // The walk follows the live list by position: listeners added during the walk are met in it.
  if (PyList_CheckExact(l)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l);) {
      Ref listener = Ref::borrow(PyList_GET_ITEM(l, i));
      ++i;
      if (deliver(listener.get(), event)) break;
    }
  } else {
    for (Py_ssize_t i = 0;; ++i) {
      Py_ssize_t n = PyObject_Size(l);
      if (n < 0) throw vx::Error{};
      if (i >= n) break;
      Ref listener = vx::check(PySequence_GetItem(l, i));
      if (deliver(listener.get(), event)) break;
    }
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------

PyObject* parse_event(const vx::Args& a) {
  Ref name = vx::call_method(a[0], VX_STR("upper"));
  Ref members = vx::getattr(vx::global(a, VX_STR("EVENT")), VX_STR("__members__"));
  PyObject* member = PyObject_GetItem(members.get(), name.get());
  if (member) return member;
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
  PyErr_Clear();
  Py_RETURN_NONE;
}

}  // namespace

VX_MODULE(events, "voxtrel.events", "Event types, the event record and the event bus.") {
  Ref enum_base = m.import_from("enum", "Enum");
  g_defaultdict = m.import_from("collections", "defaultdict").release();

  Ref ev = m.cls("Event")
      .doc("An event: its type as event_type, and one attribute per keyword given (the payload).")
      .method("__init__", "self, event_type, **kwargs", event_init)
      .method("__repr__", "self", event_repr)
      .build();

  Ref bus = m.cls("EventBus")
      .doc("Delivers each published event to the listeners of its type, in list order, until one "
           "returns a true value.")
      .method("__init__", "self", bus_init)
      .method("add_listener", "self, event, listener", bus_add_listener,
              "Appends listener to the listeners of the event type.")
      .method("prepend_listener", "self, event, listener", bus_prepend_listener,
              "Puts listener in front of the listeners of the event type.")
      .method("publish_event", "self, event", bus_publish_event,
              "Calls the listeners of event.event_type with the event, in order, and stops after the "
              "first one that returns a true value. Returns None.")
      .build();

  g_event_class.set(ev.get());
  g_bus_class.set(bus.get());
  Ref event_enum;
  {
    vx::ClassBuilder cb = m.cls("EVENT", {enum_base.get()});
    for (const auto& e : kEvents) cb.attr(e[0], vx::text(e[1]));
    event_enum = cb.build();
  }
  for (const auto& e : kEvents) {
    Ref member = vx::getattr(event_enum.get(), e[0]);
    g_event_hashes.add(member.get());
  }

  m.def("parse_event", "event_str", parse_event,
        "The EVENT member whose name is event_str in upper case, or None.");
}
