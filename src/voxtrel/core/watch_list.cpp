// The strategy's universe: the set of subscribed order_book_ids, announced on every change.
#include "vx/vx.hpp"

namespace {

using vx::Ref;

Ref members_of(PyObject* self) {
  Ref members = vx::getattr(self, VX_STR("_set"));
  if (!PyAnySet_Check(members.get()))
    vx::raise(PyExc_TypeError, "_set of the watch list is a %.200s, not a set", Py_TYPE(members.get())->tp_name);
  return members;
}

// Publishes the change with the watch list's own set, not a copy: receivers that keep it see
// later de-listing removals.
void announce(const vx::Args& a, PyObject* env, PyObject* members) {
  Ref type = vx::getattr(vx::global(a, VX_STR("EVENT")), VX_STR("POST_UNIVERSE_CHANGED"));
  Ref event = vx::call_kw(vx::global(a, VX_STR("Event")), {type.get()}, {{"universe", members}});
  Ref bus = vx::getattr(env, VX_STR("event_bus"));
  vx::call_method(bus.get(), VX_STR("publish_event"), event.get());
}

PyObject* watch_init(const vx::Args& a) {
  PyObject* self = a[0];
  Ref members = vx::check(PySet_New(nullptr));
  vx::setattr(self, VX_STR("_set"), members.get());
  Ref env = vx::environment(a);
  Ref bus = vx::getattr(env.get(), VX_STR("event_bus"));
  Ref after_trading = vx::getattr(vx::global(a, VX_STR("EVENT")), VX_STR("AFTER_TRADING"));
  Ref listener = vx::getattr(self, VX_STR("_clear_de_listed"));
  vx::call_method(bus.get(), VX_STR("prepend_listener"), after_trading.get(), listener.get());
  Py_RETURN_NONE;
}

// Instruments are kept by their order_book_id: the state is written as JSON texts and the
// after-trading check resolves members through the data facade, which resolves texts only.
Ref as_member(PyObject* item, PyObject* instrument_cls) {
  if (vx::check_status(PyObject_IsInstance(item, instrument_cls)))
    return vx::getattr(item, VX_STR("order_book_id"));
  return Ref::borrow(item);
}

PyObject* watch_update(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* universe = a[1];
  // held across the walk: iterating the argument may run code that rebinds the module name
  Ref instrument_cls = vx::global(a, VX_STR("Instrument"));
  Ref fresh = vx::check(PySet_New(nullptr));
  if (PyUnicode_Check(universe) || vx::check_status(PyObject_IsInstance(universe, instrument_cls.get()))) {
    Ref member = as_member(universe, instrument_cls.get());
    vx::check_status(PySet_Add(fresh.get(), member.get()));
  } else {
    vx::Iter it(universe);
    while (Ref item = it.next()) {
      Ref member = as_member(item.get(), instrument_cls.get());
      vx::check_status(PySet_Add(fresh.get(), member.get()));
    }
  }
  Ref current = vx::getattr(self, VX_STR("_set"));
  if (!vx::compare(fresh.get(), current.get(), Py_NE)) Py_RETURN_NONE;
  vx::setattr(self, VX_STR("_set"), fresh.get());
  Ref env = vx::environment(a);
  announce(a, env.get(), fresh.get());
  Py_RETURN_NONE;
}

PyObject* watch_get(const vx::Args& a) {
  Ref members = vx::getattr(a[0], VX_STR("_set"));
  if (PySet_CheckExact(members.get())) return PySet_New(members.get());
  Ref copy_fn = vx::getattr(vx::global(a, VX_STR("copy")), VX_STR("copy"));
  return vx::call(copy_fn.get(), members.get()).release();
}

// json.dumps(value), which must give a text.
Ref json_text(PyObject* dumps, PyObject* value) {
  Ref text = vx::call(dumps, value);
  if (!PyUnicode_Check(text.get()))
    vx::raise(PyExc_TypeError, "json.dumps gave a %.200s, not a text", Py_TYPE(text.get())->tp_name);
  return text;
}

bool all_exact_texts(PyObject* list) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
    if (!PyUnicode_CheckExact(PyList_GET_ITEM(list, i))) return false;
  return true;
}

// The members in the order they are saved in: texts first, in text order (a universe of
// order_book_ids is written as it always was), then any other member by its JSON text. No two
// members are compared with each other, so members of mixed types sort too, and the same set
// always gives the same state.
Ref saved_order(PyObject* members, PyObject* dumps) {
  Ref snapshot = vx::check(PySequence_List(members));
  // texts of the str type itself compare without running any code of theirs
  if (all_exact_texts(snapshot.get())) {
    vx::check_status(PyList_Sort(snapshot.get()));
    return snapshot;
  }
  // (0 for a text, its text; 1 for any other member, its JSON text; its place; the member): the
  // places differ, so sorting never reaches the member
  Ref keys = vx::check(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); ++i) {
    Ref member = Ref::borrow(PyList_GET_ITEM(snapshot.get(), i));
    bool is_text = PyUnicode_Check(member.get());
    Ref order_text = is_text ? vx::check(PyUnicode_FromObject(member.get())) : json_text(dumps, member.get());
    if (!is_text && PyUnicode_GET_LENGTH(order_text.get()) > 0) {
      Py_UCS4 first = PyUnicode_READ_CHAR(order_text.get(), 0);
      // an array or object reads back as a list or dict, which cannot be a member again
      if (first == '[' || first == '{')
        vx::raise(PyExc_TypeError, "watch list member %R cannot be saved: JSON writes it as an %s", member.get(),
                  first == '[' ? "array" : "object");
    }
    Ref group = vx::integer(is_text ? 0 : 1);
    Ref place = vx::integer(i);
    Ref key = vx::tuple_of({group.get(), order_text.get(), place.get(), member.get()});
    vx::check_status(PyList_Append(keys.get(), key.get()));
  }
  vx::check_status(PyList_Sort(keys.get()));
  Ref ordered = vx::check(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i)
    vx::check_status(PyList_Append(ordered.get(), PyTuple_GET_ITEM(PyList_GET_ITEM(keys.get(), i), 3)));
  return ordered;
}

PyObject* watch_get_state(const vx::Args& a) {
  Ref members = vx::getattr(a[0], VX_STR("_set"));
  Ref dumps = vx::getattr(vx::global(a, VX_STR("json")), VX_STR("dumps"));
  Ref ordered = saved_order(members.get(), dumps.get());
  Ref text = json_text(dumps.get(), ordered.get());
  return PyUnicode_AsUTF8String(text.get());
}

// What get_state writes: a JSON array of single values (texts, numbers, true, false, null).
bool is_saved_form(PyObject* document) {
  if (!PyList_Check(document)) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(document); ++i) {
    PyObject* item = PyList_GET_ITEM(document, i);
    if (PyList_Check(item) || PyDict_Check(item)) return false;
  }
  return true;
}

PyObject* watch_set_state(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* state = a[1];
  if (!PyBytes_Check(state) && !PyByteArray_Check(state))
    vx::raise(PyExc_TypeError, "watch list state must be bytes, not %.200s", Py_TYPE(state)->tp_name);
  Ref text = vx::call_method(state, VX_STR("decode"), VX_STR("utf-8"));
  Ref loads = vx::getattr(vx::global(a, VX_STR("json")), VX_STR("loads"));
  Ref members = vx::call(loads.get(), text.get());
  // any other document is refused whole: a text would become one member, an object its keys
  if (!is_saved_form(members.get())) {
    Ref shown = vx::repr_of(text.get());
    vx::raise(PyExc_ValueError, "watch list state is not a JSON array of single values: %.200U", shown.get());
  }
  return vx::call_method(self, VX_STR("update"), members.get()).release();
}

PyObject* watch_clear_de_listed(const vx::Args& a) {
  PyObject* self = a[0];
  Ref env = vx::environment(a);
  Ref members = members_of(self);
  // walked over a snapshot that nothing can change: the data facade is outside code and may
  // reach back into the set
  Ref snapshot = vx::check(PySequence_Tuple(members.get()));
  Ref drop = vx::check(PySet_New(nullptr));
  Ref unknown = vx::check(PyList_New(0));
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(snapshot.get()); i < n; ++i) {
    Ref member = Ref::borrow(PyTuple_GET_ITEM(snapshot.get(), i));
    Ref gateway = vx::getattr(env.get(), VX_STR("market_gateway"));
    Ref instrument = vx::call_method(gateway.get(), VX_STR("instruments"), member.get());
    if (instrument.get() == Py_None) {
      // a member the data has never heard of cannot trade: dropping it keeps the run going
      vx::check_status(PySet_Add(drop.get(), member.get()));
      vx::check_status(PyList_Append(unknown.get(), member.get()));
      continue;
    }
    Ref de_listed = vx::getattr(instrument.get(), VX_STR("de_listed_date"));
    Ref trading_dt = vx::getattr(env.get(), VX_STR("trading_dt"));
    if (vx::compare(de_listed.get(), trading_dt.get(), Py_LE))
      vx::check_status(PySet_Add(drop.get(), member.get()));
  }
  if (PySet_GET_SIZE(drop.get()) == 0) Py_RETURN_NONE;
  // read again: an update made during the walk replaced the set, and it is that one that shrinks
  members = members_of(self);
  Ref shrunk = vx::check(PyNumber_InPlaceSubtract(members.get(), drop.get()));
  vx::setattr(self, VX_STR("_set"), shrunk.get());
  Ref log = vx::global(a, VX_STR("user_system_log"));
  // reported from a tuple: the logger is outside code too
  Ref reported = vx::check(PyList_AsTuple(unknown.get()));
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(reported.get()); i < n; ++i) {
    Ref member = Ref::borrow(PyTuple_GET_ITEM(reported.get(), i));
    vx::call_method(log, VX_STR("warn"), VX_STR("{} is not a known instrument; it is removed from the universe"),
                    member.get());
  }
  announce(a, env.get(), shrunk.get());
  Py_RETURN_NONE;
}

}  // namespace

VX_MODULE(watch_list, "voxtrel.core.watch_list", "The strategy's set of subscribed instruments.") {
  m.import("six");
  m.import("json");
  m.import("copy");
  m.import_from("voxtrel.events", "EVENT");
  m.import_from("voxtrel.events", "Event");
  m.import_from("voxtrel.environment", "Environment");
  m.import_from("voxtrel.model.instrument", "Instrument");
  m.import_from("voxtrel.utils.logger", "user_system_log");

  m.cls("WatchList")
      .doc("The order_book_ids a strategy is subscribed to; every change is published as "
           "POST_UNIVERSE_CHANGED, and de-listed instruments leave after trading.")
      .method("__init__", "self", watch_init,
              "Start empty and listen, first in line, to the after-trading event of the run's bus.")
      .method("update", "self, universe", watch_update,
              "Replace the members by universe: one order_book_id, one Instrument or an iterable of them. "
              "Publishes POST_UNIVERSE_CHANGED when the membership changes.")
      .method("get", "self", watch_get, "A copy of the set of members.")
      .method("get_state", "self", watch_get_state,
              "The members as UTF-8 bytes of a JSON array: texts first in text order, then any other "
              "member by its JSON text.")
      .method("set_state", "self, state", watch_set_state, "Restore the members from the bytes of get_state().")
      .method("_clear_de_listed", "self, event", watch_clear_de_listed,
              "After trading: drop the members de-listed by the current trading day and those no "
              "instrument is known for.")
      .build();
}
