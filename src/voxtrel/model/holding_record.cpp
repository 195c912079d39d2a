// The common base of the position models, and the position map that each account keeps.
#include "voxtrel/model/model_support.hpp"

#include <cmath>

namespace {

using vx::Ref;

// The first two are attributes of the map object, held beside its items, so they do not appear
// among its keys or values. The other two belong to a position.
#define POSITION_CLS VX_STR("_position_cls")
#define CACHED_POSITIONS VX_STR("_cached_positions")
#define ORDER_BOOK_ID VX_STR("_order_book_id")
#define LAST_PRICE VX_STR("_last_price")

// ---------------------------------------------------------------------------------------
// Positions

PyObject* positions_init(const vx::Args& a) {
  PyObject* self = a[0];
  Ref no_items = vx::check(PyTuple_New(0));
  // The dict part is initialised with no arguments, so the map starts empty. Passing on the
  // arguments of __init__ would make dict take the position class for its initial content.
  vx::check_status(PyDict_Type.tp_init(self, no_items.get(), nullptr));
  vx::setattr(self, POSITION_CLS, a[1]);
  Ref cached = vx::check(PyDict_New());
  vx::setattr(self, CACHED_POSITIONS, cached.get());
  Py_RETURN_NONE;
}

// An id the map does not hold gets a stand-by position, made once and kept aside: reading a
// position never makes the map grow.
PyObject* positions_missing(const vx::Args& a) {
  // Python's dict subscript calls this for a key the map lacks; get(), "in" and iteration do not.
  // The first positions["A"] builds a position and files it in the side dict, and a second one
  // returns the same object.
  PyObject* self = a[0];
  PyObject* key = a[1];
  Ref cached = vx::getattr(self, CACHED_POSITIONS);
  // The membership test has three outcomes: 1, 0, or -1 for an error such as an unhashable key. It
  // is checked first so that -1 is not read as "present".
  if (!vx::check_status(PySequence_Contains(cached.get(), key))) {
    // The class is called with the id alone, so a derived position's constructor must work with
    // that one argument. If it raises, nothing has been stored and the next read tries again.
    Ref position = vx::call(vx::getattr(self, POSITION_CLS), key);
    vx::check_status(PyObject_SetItem(cached.get(), key, position.get()));
  }
  return PyObject_GetItem(cached.get(), key);
}

// Looks only at the map's own items and builds a new position instead of promoting a stand-by. A
// reference taken earlier by subscript is therefore a different object from the one entered here.
PyObject* positions_get_or_create(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* key = a[1];
  if (!vx::check_status(PySequence_Contains(self, key))) {
    Ref position = vx::call(vx::getattr(self, POSITION_CLS), key);
    vx::check_status(PyObject_SetItem(self, key, position.get()));
  }
  // The key is present by now, so this subscript finds it without falling back to __missing__.
  return PyObject_GetItem(self, key);
}

// ---------------------------------------------------------------------------------------
// HoldingRecord

PyObject* record_init(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* order_book_id = a[1];
  Ref env = vx::environment(a);
  // The base methods below do not read _env or _instrument; they ask for the environment again at
  // each call.
  vx::setattr(self, VX_STR("_env"), env.get());
  vx::setattr(self, ORDER_BOOK_ID, order_book_id);
  Ref instrument = vx::call_method(env, VX_STR("get_instrument"), order_book_id);
  vx::setattr(self, VX_STR("_instrument"), instrument.get());
  // NaN marks "no price stored yet". It is read through the object, so it comes from the class
  // attribute set in the module body unless a derived class replaces it.
  vx::setattr(self, LAST_PRICE, vx::getattr(self, VX_STR("NaN")).get());
  Py_RETURN_NONE;
}

PyObject* record_order_book_id(const vx::Args& a) { return vx::getattr(a[0], ORDER_BOOK_ID).release(); }

// price == price, false only for NaN; a float's own comparison is read off its value directly.
bool is_number(PyObject* price) {
  // Only exact floats take the short way, as a subclass such as np.float64 may define its own
  // comparison. The general way needs a real ==: PyObject_RichCompareBool treats an object as
  // equal to itself and would let NaN through.
  if (PyFloat_CheckExact(price)) return !std::isnan(PyFloat_AS_DOUBLE(price));
  return vx::compare(price, price, Py_EQ);
}

Ref price_from_environment(const vx::Args& a) {
  Ref order_book_id = vx::getattr(a[0], ORDER_BOOK_ID);
  return vx::call_method(vx::environment(a), VX_STR("get_last_price"), order_book_id);
}

// The stored price, or while none is stored, the environment's current one (not kept).
PyObject* record_last_price(const vx::Args& a) {
  // A new position holds NaN, so each read asks the environment. Once update_last_price has stored
  // 10.5, reads give 10.5 until another update, whatever the environment says meanwhile.
  Ref price = vx::getattr(a[0], LAST_PRICE);
  if (is_number(price.get())) return price.release();
  return price_from_environment(a).release();
}

// A NaN from the environment is dropped, so with 10.5 stored and no current price the position
// keeps 10.5.
PyObject* record_update_last_price(const vx::Args& a) {
  Ref price = price_from_environment(a);
  if (is_number(price.get())) vx::setattr(a[0], LAST_PRICE, price.get());
  Py_RETURN_NONE;
}

PyObject* record_is_de_listed(const vx::Args& a) {
  Ref order_book_id = vx::getattr(a[0], ORDER_BOOK_ID);
  Ref instrument = vx::call_method(vx::environment(a), VX_STR("get_instrument"), order_book_id);
  Ref now = vx::getattr(vx::environment(a), VX_STR("trading_dt"));
  Ref de_listed = vx::getattr(instrument, VX_STR("de_listed_date"));
  // No de-listing date means not de-listed. This must come before the comparison, since ordering a
  // datetime against None raises TypeError.
  if (de_listed.get() == Py_None) Py_RETURN_FALSE;
  // The bound is inclusive: a trading_dt equal to de_listed_date already counts as de-listed.
  return vx::boolean(vx::compare(now.get(), de_listed.get(), Py_GE)).release();
}

PyObject* abandoned(const vx::Args& a, PyObject* member) {
  model::warn_abandoned(a, VX_STR("[abandon] {} is no longer valid."), member);
  return PyLong_FromLong(0);
}

PyObject* record_total_orders(const vx::Args& a) { return abandoned(a, VX_STR("position.total_orders")); }
PyObject* record_total_trades(const vx::Args& a) { return abandoned(a, VX_STR("position.total_trades")); }

}  // namespace

VX_MODULE(holding_record, "voxtrel.model.holding_record", "The position base and the position map.") {
  m.import_from("voxtrel.environment", "Environment");
  Ref contract = m.import_from("voxtrel.interface", "AbstractPosition");
  m.import_from("voxtrel.utils.i18n", "gettext", "_");
  m.import_from("voxtrel.utils.logger", "user_system_log");

  // Deriving from dict itself is what makes Python call __missing__ on a failed subscript.
  m.cls("Positions", {reinterpret_cast<PyObject*>(&PyDict_Type)})
      .doc("The positions of one account by order book id. Reading an id that holds no position gives a "
           "stand-by position of the account's position class, made once and kept aside; get_or_create "
           "enters a new position into the map.")
      .method("__init__", "self, position_cls", positions_init)
      .method("__missing__", "self, key", positions_missing)
      .method("get_or_create", "self, key", positions_get_or_create)
      .build();

  // The NaN attribute is one float shared by the positions and must exist before record_init runs.
  // Members bound to model::not_implemented are left to the derived position, and the names in
  // __abandon_properties__ must match the two abandoned properties at the end.
  m.cls("HoldingRecord", {contract.get()})
      .doc("The common base of the position models.")
      .attr("__abandon_properties__", vx::list_of({VX_STR("total_orders"), VX_STR("total_trades")}))
      .attr("NaN", vx::check(PyFloat_FromString(VX_STR("NaN"))))
      .method("__init__", "self, order_book_id", record_init)
      .method("get_state", "self", model::not_implemented)
      .method("set_state", "self, state", model::not_implemented)
      .property("order_book_id", record_order_book_id)
      .property("market_value", model::not_implemented, "[float] 当前仓位市值")
      .property("transaction_cost", model::not_implemented)
      .property("type", model::not_implemented)
      .property("last_price", record_last_price)
      .method("update_last_price", "self", record_update_last_price)
      .method("is_de_listed", "self", record_is_de_listed, "判断合约是否过期")
      .method("apply_settlement", "self", model::not_implemented)
      .method("apply_trade", "self, trade", model::not_implemented)
      .method("output_json", "self", model::not_implemented)
      .property("total_orders", record_total_orders, "abandon")
      .property("total_trades", record_total_trades, "abandon")
      .build();
}
