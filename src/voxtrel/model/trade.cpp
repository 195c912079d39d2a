// The record of one fill. Brokers and accounts create trades when they match orders; a trade
// never changes after creation.
#include "voxtrel/model/model_support.hpp"

namespace {

using vx::Ref;

// Each name here is also assigned in trade_from_create, and the attributes in kProperties are
// drawn from this list. A new field has to be added in all the places that need it.
const char* const kFields[] = {
    "_calendar_dt", "_trading_dt", "_price",  "_amount",   "_order_id",       "_commission", "_tax",
    "_trade_id",    "_close_today_amount",    "_side",     "_position_effect", "_order_book_id",
    "_frozen_price",
};

// The field names, interned at load (interned texts live as long as the process).
PyObject* g_field_names[sizeof(kFields) / sizeof(kFields[0])];

// Gives a new trade every field with the value None, so the plain properties can be read even on a
// Trade made directly. trade_from_create then replaces these values.
PyObject* trade_init(const vx::Args& a) {
  for (PyObject* name : g_field_names) vx::setattr(a[0], name, Py_None);
  Py_RETURN_NONE;
}

// Registered as a class method, so a[0] is the class and not a trade. trade_from_create calls it
// by name through the class, which lets a subclass supply its own ids.
PyObject* trade_id_gen(const vx::Args& a) { return model::next_id(a, a[0], VX_STR("_trade_id_gen")).release(); }

// The positions follow the signature given in the module body, where a[0] is the class and the
// defaults for a[7] to a[11] are set. Reordering that signature without these lines would put
// values in the wrong fields.
PyObject* trade_from_create(const vx::Args& a) {
  PyObject* cls = a[0];
  PyObject* order_id = a[1];
  PyObject* price = a[2];
  PyObject* amount = a[3];
  PyObject* side = a[4];
  PyObject* position_effect = a[5];
  PyObject* order_book_id = a[6];
  PyObject* commission = a[7];
  PyObject* tax = a[8];
  PyObject* trade_id = a[9];
  PyObject* close_today_amount = a[10];
  PyObject* frozen_price = a[11];
  Ref env = vx::environment(a);
  // The class is called without arguments, so a subclass whose __init__ demands some can't be made
  // here. Its __init__ runs first and the assignments below overwrite what it set in these fields.
  Ref trade = vx::call(cls);
  PyObject* self = trade.get();
  // Both times are read from the environment now and stored, so the trade keeps the clocks of its
  // creation when the environment moves on.
  vx::setattr(self, VX_STR("_calendar_dt"), vx::getattr(env, VX_STR("calendar_dt")).get());
  vx::setattr(self, VX_STR("_trading_dt"), vx::getattr(env, VX_STR("trading_dt")).get());
  vx::setattr(self, VX_STR("_price"), price);
  vx::setattr(self, VX_STR("_amount"), amount);
  vx::setattr(self, VX_STR("_order_id"), order_id);
  vx::setattr(self, VX_STR("_commission"), commission);
  vx::setattr(self, VX_STR("_tax"), tax);
  // only None draws an id: 0 or an empty text is the creator's id
  Ref id = trade_id != Py_None ? Ref::borrow(trade_id) : vx::call_method(cls, VX_STR("trade_id_gen"));
  vx::setattr(self, VX_STR("_trade_id"), id.get());
  vx::setattr(self, VX_STR("_close_today_amount"), close_today_amount);
  vx::setattr(self, VX_STR("_side"), side);
  vx::setattr(self, VX_STR("_position_effect"), position_effect);
  vx::setattr(self, VX_STR("_order_book_id"), order_book_id);
  vx::setattr(self, VX_STR("_frozen_price"), frozen_price);
  // Until this point the local reference owns the trade, so a failure in a step above drops the
  // half-filled object. Here ownership passes to the caller.
  return trade.release();
}

// Computed on each read and not stored: a tax of 1.5 and a commission of 5.0 give 6.5. The sum
// uses Python's own addition, so its type follows from the two operands.
PyObject* trade_transaction_cost(const vx::Args& a) {
  Ref tax = vx::getattr(a[0], VX_STR("_tax"));
  Ref commission = vx::getattr(a[0], VX_STR("_commission"));
  return PyNumber_Add(tax.get(), commission.get());
}

// A row gives the public name and then either the attribute that holds the value or a getter that
// computes it. The public name often differs from the attribute: last_quantity reads _amount, and
// exec_id reads _trade_id. Only transaction_cost has no attribute of its own and names a getter
// instead.
const model::PropertySpec kProperties[] = {
    {"order_book_id", "_order_book_id", nullptr, nullptr},
    {"trading_datetime", "_trading_dt", nullptr, nullptr},
    {"datetime", "_calendar_dt", nullptr, nullptr},
    {"order_id", "_order_id", nullptr, nullptr},
    {"last_price", "_price", nullptr, nullptr},
    {"last_quantity", "_amount", nullptr, nullptr},
    {"commission", "_commission", nullptr, nullptr},
    {"tax", "_tax", nullptr, nullptr},
    {"transaction_cost", nullptr, trade_transaction_cost, nullptr},
    {"side", "_side", nullptr, nullptr},
    {"position_effect", "_position_effect", nullptr, nullptr},
    {"exec_id", "_trade_id", nullptr, nullptr},
    {"frozen_price", "_frozen_price", nullptr, nullptr},
    {"close_today_amount", "_close_today_amount", nullptr, nullptr},
};

}  // namespace

VX_MODULE(trade, "voxtrel.model.trade", "The trade (fill) record.") {
  m.import_from("voxtrel.environment", "Environment");
  // This import is kept in a variable because the class takes the function as its __repr__ below.
  // The imports around it need only their names in the module.
  Ref property_repr = m.import_from("voxtrel.utils.repr", "property_repr");
  m.import_from("voxtrel.utils.repr", "properties");
  m.import_from("voxtrel.utils", "id_gen");
  for (size_t i = 0; i < sizeof(kFields) / sizeof(kFields[0]); ++i)
    g_field_names[i] = vx::check(PyUnicode_InternFromString(kFields[i])).release();

  vx::ClassBuilder cb = m.cls("Trade");
  cb.doc("One fill of an order: instrument, price, quantity, fees and time.");
  cb.method("__init__", "self", trade_init);
  cb.attr("__repr__", property_repr);
  cb.classmethod("trade_id_gen", "cls", trade_id_gen, "The next id of the class's trade id sequence.");
  cb.classmethod("__from_create__",
                 "cls, order_id, price, amount, side, position_effect, order_book_id, commission=0.0, tax=0.0, "
                 "trade_id=None, close_today_amount=0, frozen_price=0",
                 trade_from_create, "A new trade of this class, stamped with the current clocks.");
  model::add_properties(m, cb, "Trade", kProperties);
  cb.method("__simple_object__", "self", model::property_dump);
  cb.method("output_json", "self", model::not_implemented);
  cb.build();
}
