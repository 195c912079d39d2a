// The main loop: pulls the run's events from the event source, moves the clocks and the bar
// map, and publishes every event on the bus between its PRE_ and POST_ companions.
#include "vx/fast_attr.hpp"
#include "vx/known_hash.hpp"
#include "vx/vx.hpp"

namespace {

using vx::Ref;

// The companion records, in the order they are built; module attributes of the same names.
const char* const kCompanions[] = {
    "PRE_BEFORE_TRADING", "POST_BEFORE_TRADING", "PRE_BAR",         "POST_BAR",
    "PRE_TICK",           "POST_TICK",           "PRE_AFTER_TRADING", "POST_AFTER_TRADING",
    "PRE_SETTLEMENT",     "POST_SETTLEMENT",     "PRE_OPEN_AUCTION", "POST_OPEN_AUCTION",
};
enum Companion {
  kPreBeforeTrading, kPostBeforeTrading, kPreBar, kPostBar, kPreTick, kPostTick,
  kPreAfterTrading, kPostAfterTrading, kPreSettlement, kPostSettlement, kPreOpenAuction,
  kPostOpenAuction, kCompanionCount
};

// The event types the loop branches on, in the order they are compared.
enum Kind { kTick, kBar, kOpenAuction, kBeforeTrading, kAfterTrading, kSettlement, kKindCount, kOther = kKindCount };
const char* const kKindNames[] = {"TICK", "BAR", "OPEN_AUCTION", "BEFORE_TRADING", "AFTER_TRADING", "SETTLEMENT"};

// Interned names of the companions, made at load.
PyObject* g_companion_names[kCompanionCount] = {};
// Members are singletons that live as long as the process; held once at load.
PyObject* g_kinds[kKindCount] = {};
PyTypeObject* g_event_enum = nullptr;
vx::KnownHashes g_event_hashes;
// Events of this exact class have their attributes read from the instance dict.
vx::ExactClass g_event_class;

// `event_type == member`. For two EVENT members, equality is the default object comparison
// (identity) as long as the enumeration defines no __eq__ of its own.
bool equals(PyObject* event_type, PyObject* member) {
  PyTypeObject* t = Py_TYPE(event_type);
  if (t == g_event_enum && t->tp_richcompare == PyBaseObject_Type.tp_richcompare) return event_type == member;
  return vx::compare(event_type, member, Py_EQ);
}

Kind classify(PyObject* event_type) {
  for (int k = 0; k < kKindCount; ++k)
    if (equals(event_type, g_kinds[k])) return static_cast<Kind>(k);
  return kOther;
}

// `event_type in known`. The members' __hash__ is written in Python; for a small set the table
// is scanned for the hash taken at load instead. Only a hit on the member itself, or a table
// without its hash, decides here; an equal hash of another object is left to the set.
bool is_known(PyObject* known, PyObject* event_type) {
  Py_hash_t h;
  if (PyAnySet_CheckExact(known) && reinterpret_cast<PySetObject*>(known)->mask < 64 &&
      g_event_hashes.find(event_type, &h)) {
    const PySetObject* so = reinterpret_cast<PySetObject*>(known);
    bool undecided = false;
    for (Py_ssize_t i = 0; i <= so->mask; ++i) {
      const setentry& e = so->table[i];
      if (e.hash != h || !e.key) continue;
      if (e.key == event_type) return true;
      undecided = true;
      break;
    }
    if (!undecided) return false;
  }
  return vx::check_status(PySequence_Contains(known, event_type)) != 0;
}

// A call of the bus's publish_event through the method cache: calling the bus class's function
// directly (when the bus is of that class, unchanged) measured no faster.
inline void publish(PyObject* bus, PyObject* record) { vx::call_method(bus, VX_STR("publish_event"), record); }

// Reads env.config.base.<name>, through the environment anew.
Ref config_value(PyObject* env, PyObject* name) {
  Ref config = vx::getattr(env, VX_STR("config"));
  Ref base = vx::getattr(config.get(), VX_STR("base"));
  return vx::getattr(base.get(), name);
}

class Loop {
 public:
  Loop(const vx::Args& a) : self_(a[0]), bar_dict_(a[1]) {
    for (int i = 0; i < kCompanionCount; ++i)
      companions_[i] = vx::global(a, g_companion_names[i]);
  }

  void run() {
    vx::setattr(companions_[kPreBar].get(), VX_STR("bar_dict"), bar_dict_);
    vx::setattr(companions_[kPostBar].get(), VX_STR("bar_dict"), bar_dict_);
    env_ = vx::getattr(self_, VX_STR("_env"));
    Ref start = config_value(env_.get(), VX_STR("start_date"));
    Ref end = config_value(env_.get(), VX_STR("end_date"));
    Ref frequency = config_value(env_.get(), VX_STR("frequency"));
    bus_ = vx::getattr(env_.get(), VX_STR("event_bus"));
    Ref source = vx::getattr(env_.get(), VX_STR("event_source"));
    Ref events = vx::call_method(source.get(), VX_STR("events"), start.get(), end.get(), frequency.get());
    PyObject* seq = events.get();
    if (PyList_CheckExact(seq)) {
      // Walked by position over the live list, as a for loop over a list does.
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq);) {
        Ref event = Ref::borrow(PyList_GET_ITEM(seq, i));
        ++i;
        step(event.get());
      }
    } else if (PyTuple_CheckExact(seq)) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq); ++i) step(PyTuple_GET_ITEM(seq, i));
    } else {
      Ref it = vx::check(PyObject_GetIter(seq));
      while (Ref event = Ref::steal(PyIter_Next(it.get()))) step(event.get());
      if (PyErr_Occurred()) throw vx::Error{};
    }
  }

 private:
  void step(PyObject* event) {
    Ref event_type = g_event_class.getattr(event, VX_STR("event_type"));
    Ref known = vx::getattr(self_, VX_STR("KNOWN_EVENTS"));
    if (is_known(known.get(), event_type.get())) {
      Ref calendar_dt = g_event_class.getattr(event, VX_STR("calendar_dt"));
      vx::setattr(env_.get(), VX_STR("calendar_dt"), calendar_dt.get());
      Ref trading_dt = g_event_class.getattr(event, VX_STR("trading_dt"));
      vx::setattr(env_.get(), VX_STR("trading_dt"), trading_dt.get());
    }
    switch (classify(event_type.get())) {
      case kTick: bracket(event, kPreTick, kPostTick); break;
      case kBar: with_bar_map(event, kPreBar, kPostBar); break;
      case kOpenAuction: with_bar_map(event, kPreOpenAuction, kPostOpenAuction); break;
      case kBeforeTrading: bracket(event, kPreBeforeTrading, kPostBeforeTrading); break;
      case kAfterTrading: bracket(event, kPreAfterTrading, kPostAfterTrading); break;
      case kSettlement: bracket(event, kPreSettlement, kPostSettlement); break;
      default: publish(bus_.get(), event);
    }
  }

  void bracket(PyObject* event, Companion pre, Companion post) {
    publish(bus_.get(), companions_[pre].get());
    publish(bus_.get(), event);
    publish(bus_.get(), companions_[post].get());
  }

  void with_bar_map(PyObject* event, Companion pre, Companion post) {
    Ref calendar_dt = g_event_class.getattr(event, VX_STR("calendar_dt"));
    vx::call_method(bar_dict_, VX_STR("update_dt"), calendar_dt.get());
    publish(bus_.get(), companions_[pre].get());
    vx::setattr(event, VX_STR("bar_dict"), bar_dict_);
    publish(bus_.get(), event);
    publish(bus_.get(), companions_[post].get());
  }

  PyObject* self_;
  PyObject* bar_dict_;
  Ref env_;
  Ref bus_;
  Ref companions_[kCompanionCount];
};

PyObject* executor_init(const vx::Args& a) {
  vx::setattr(a[0], VX_STR("_env"), a[1]);
  Py_RETURN_NONE;
}

PyObject* executor_run(const vx::Args& a) {
  Loop loop(a);
  loop.run();
  Py_RETURN_NONE;
}

}  // namespace

VX_MODULE(executor, "voxtrel.core.executor", "The engine's main event loop.") {
  Ref event_enum_ref = m.import_from("voxtrel.events", "EVENT");
  Ref event_class_ref = m.import_from("voxtrel.events", "Event");
  PyObject* event_enum = event_enum_ref.get();
  PyObject* event_class = event_class_ref.get();

  for (int i = 0; i < kCompanionCount; ++i) {
    Ref member = vx::getattr(event_enum, kCompanions[i]);
    Ref record = vx::call(event_class, member.get());
    m.add(kCompanions[i], record);
    g_companion_names[i] = vx::check(PyUnicode_InternFromString(kCompanions[i])).release();
  }

  g_event_class.set(event_class);
  g_event_enum = reinterpret_cast<PyTypeObject*>(event_enum);
  Py_INCREF(event_enum);
  Ref members = vx::call(reinterpret_cast<PyObject*>(&PyList_Type), event_enum);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i) g_event_hashes.add(PyList_GET_ITEM(members.get(), i));
  for (int k = 0; k < kKindCount; ++k) g_kinds[k] = vx::getattr(event_enum, kKindNames[k]).release();

  Ref members_known = vx::check(PySet_New(nullptr));
  for (const char* name : {"SPLIT_AND_DIVIDEND", "TICK", "BAR", "BEFORE_TRADING", "AFTER_TRADING",
                           "POST_SETTLEMENT", "OPEN_AUCTION"}) {
    Ref member = vx::getattr(event_enum, name);
    vx::check_status(PySet_Add(members_known.get(), member.get()));
  }
  // Copied from a set, the set gets a table sized for its members (16 slots, not 32).
  Ref known = vx::check(PySet_New(members_known.get()));

  m.cls("Executor")
      .doc("Runs the event loop of a run over the environment given.")
      .method("__init__", "self, env", executor_init)
      .attr("KNOWN_EVENTS", known)
      .method("run", "self, bar_dict", executor_run,
              "Publishes every event of the environment's event source, with the clocks and the bar "
              "map moved; returns None when the source is exhausted.")
      .build();
}
