// Order query, cancellation and the universe calls.
#include "core_calls.hpp"

namespace core_calls {

namespace {

// set.add / set.discard on the copy of the universe that the environment handed out (a set
// subclass keeps its own methods).
void change_member(PyObject* universe, PyObject* member, bool add) {
  if (PySet_CheckExact(universe)) {
    // PySet_Discard returns 0 for a member that is absent instead of raising KeyError, so
    // unsubscribing such an id changes nothing.
    vx::check_status(add ? PySet_Add(universe, member) : PySet_Discard(universe, member));
    return;
  }
  vx::call_method(universe, add ? VX_STR("add") : VX_STR("discard"), member);
}

// subscribe and unsubscribe: one id, one instrument or an iterable of them, added to or
// removed from a copy of the universe, which is handed back only when every item was taken.
void change_universe(const vx::Args& a, bool add) {
  PyObject* id_or_symbols = a[0];
  Ref env = vx::environment(a);
  Ref universe = vx::call_method(env, VX_STR("get_universe"));
  // Text is tested before Iterable because a str is iterable too: 'ABC' would otherwise be walked
  // as 'A', 'B' and 'C'.
  if (PyUnicode_Check(id_or_symbols)) {
    // A single text is resolved by the exported instruments call, with its own phase guard and
    // rule; the items of an iterable go to the market gateway through order_book_id_of instead.
    Ref instrument = vx::call(vx::global(a, VX_STR("instruments")), id_or_symbols);
    Ref order_book_id = vx::getattr(instrument, VX_STR("order_book_id"));
    change_member(universe.get(), order_book_id.get(), add);
  } else if (is_instance(id_or_symbols, vx::global(a, VX_STR("Instrument")).get())) {
    Ref order_book_id = vx::getattr(id_or_symbols, VX_STR("order_book_id"));
    change_member(universe.get(), order_book_id.get(), add);
  } else if (is_instance(id_or_symbols, vx::global(a, VX_STR("Iterable")).get())) {
    vx::Iter items(id_or_symbols);
    while (Ref item = items.next()) {
      Ref order_book_id = order_book_id_of(a, item.get(), env);
      change_member(universe.get(), order_book_id.get(), add);
    }
  } else {
    invalid_argument_translated(a, "unsupported order_book_id type");
  }
  // Only additions are checked. The check stands before the hand-back below, so when it raises,
  // the environment has not been given the changed set.
  if (add) {
    Ref rule = vx::call(vx::global(a, VX_STR("verify_that")), VX_STR("id_or_symbols"));
    vx::call_method(rule, VX_STR("_are_valid_instruments"), VX_STR("subscribe"), id_or_symbols);
  }
  vx::call_method(env, VX_STR("update_universe"), universe.get());
}

}  // namespace

PyObject* get_order(const vx::Args& a) { return Py_NewRef(a[0]); }

PyObject* get_open_orders(const vx::Args& a) {
  Ref env = vx::environment(a);
  Ref broker = vx::getattr(env, VX_STR("broker"));
  return vx::call_method(broker, VX_STR("get_open_orders")).release();
}

PyObject* cancel_order(const vx::Args& a) {
  PyObject* order = a[0];
  if (order == Py_None) {
    Ref message = vx::call(vx::global(a, VX_STR("_")), vx::text("Cancel order fail: invalid order id"));
    Ref exc = vx::call(PyExc_KeyError, message);
    raise_user_error(a, exc.get());
  }
  Ref env = vx::environment(a);
  Ref allowed = vx::call_method(env, VX_STR("can_cancel_order"), order);
  // A refusal is silent: the broker is not called and the same order comes back, so the return
  // value does not tell whether a cancellation was sent.
  if (vx::truth(allowed.get())) {
    Ref broker = vx::getattr(env, VX_STR("broker"));
    vx::call_method(broker, VX_STR("cancel_order"), order);
  }
  return Py_NewRef(order);
}

PyObject* update_universe(const vx::Args& a) {
  PyObject* given = a[0];
  // A lone text or Instrument is wrapped in a list so that one loop serves both forms; without
  // that a text would be walked by character.
  Ref items = Ref::borrow(given);
  if (PyUnicode_Check(given) || is_instance(given, vx::global(a, VX_STR("Instrument")).get()))
    items = vx::list_of({given});
  Ref env;
  // Being a set, it counts an instrument once even when it is given twice, or once by id and once
  // by symbol.
  Ref chosen = vx::check(PySet_New(nullptr));
  vx::Iter it(items.get());
  while (Ref item = it.next()) {
    Ref order_book_id = order_book_id_of(a, item.get(), env);
    vx::check_status(PySet_Add(chosen.get(), order_book_id.get()));
  }
  // env is still empty when there were no items or all were Instruments, since order_book_id_of
  // fills it only for a text.
  if (!env) env = vx::environment(a);
  Ref current = vx::call_method(env, VX_STR("get_universe"));
  // Sets compare by content, so giving B, A when the universe is {A, B} makes no update.
  if (vx::compare(chosen.get(), current.get(), Py_NE)) vx::call_method(env, VX_STR("update_universe"), chosen.get());
  Py_RETURN_NONE;
}

PyObject* subscribe(const vx::Args& a) {
  change_universe(a, true);
  Py_RETURN_NONE;
}

PyObject* unsubscribe(const vx::Args& a) {
  change_universe(a, false);
  Py_RETURN_NONE;
}

}  // namespace core_calls
