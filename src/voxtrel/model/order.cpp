// The order record that accounts and brokers drive through its life, and the order styles with
// which a strategy says how an order is priced.
#include "voxtrel/model/model_support.hpp"

namespace {

using vx::Ref;

// Names of the private fields, shared by all the code that touches an order. The property table
// further down spells the same names as C strings, so a rename has to be made in both places.
#define ORDER_ID VX_STR("_order_id")
#define SECONDARY_ORDER_ID VX_STR("_secondary_order_id")
#define CALENDAR_DT VX_STR("_calendar_dt")
#define TRADING_DT VX_STR("_trading_dt")
#define QUANTITY VX_STR("_quantity")
#define ORDER_BOOK_ID VX_STR("_order_book_id")
#define SIDE_FIELD VX_STR("_side")
#define POSITION_EFFECT_FIELD VX_STR("_position_effect")
#define MESSAGE VX_STR("_message")
#define FILLED_QUANTITY VX_STR("_filled_quantity")
#define STATUS VX_STR("_status")
#define FROZEN_PRICE VX_STR("_frozen_price")
#define TYPE_FIELD VX_STR("_type")
#define AVG_PRICE VX_STR("_avg_price")
#define TRANSACTION_COST VX_STR("_transaction_cost")

Ref field(PyObject* self, PyObject* name) { return vx::getattr(self, name); }
void set_field(PyObject* self, PyObject* name, PyObject* value) { vx::setattr(self, name, value); }
void set_field(PyObject* self, PyObject* name, const Ref& value) { vx::setattr(self, name, value.get()); }

// The enumeration is found by name among the module's globals at each call, so every name passed
// here has to be one that the module imports at load.
Ref member(const vx::Args& a, PyObject* enumeration, PyObject* name) {
  return vx::getattr(vx::global(a, enumeration), name);
}
Ref status_member(const vx::Args& a, PyObject* name) { return member(a, VX_STR("ORDER_STATUS"), name); }

// ---------------------------------------------------------------------------------------
// Order

PyObject* order_init(const vx::Args& a) {
  // Gives a bare order every field at once, so reading a property before the order is filled in
  // yields None and not a missing-attribute error. It also means secondary_order_id is None until
  // set, as neither creation nor a state without that key assigns it.
  PyObject* self = a[0];
  for (PyObject* name : {ORDER_ID, SECONDARY_ORDER_ID, CALENDAR_DT, TRADING_DT, QUANTITY, ORDER_BOOK_ID, SIDE_FIELD,
                         POSITION_EFFECT_FIELD, MESSAGE, FILLED_QUANTITY, STATUS, FROZEN_PRICE, TYPE_FIELD, AVG_PRICE,
                         TRANSACTION_COST})
    set_field(self, name, Py_None);
  Py_RETURN_NONE;
}

// The class is built without an _order_id_gen attribute, so the first call ends up in the recovery
// branch of next_id, which creates the sequence and stores it on the class. Later calls just
// advance it.
PyObject* order_id_gen(const vx::Args& a) { return model::next_id(a, a[0], VX_STR("_order_id_gen")).release(); }

PyObject* order_from_create(const vx::Args& a) {
  PyObject* cls = a[0];
  PyObject* order_book_id = a[1];
  PyObject* quantity = a[2];
  PyObject* side = a[3];
  PyObject* style = a[4];
  PyObject* position_effect = a[5];
  Ref env = vx::environment(a);
  // The class is called without arguments, so a subclass that wants to use this constructor needs
  // an __init__ that works with none.
  Ref order = vx::call(cls);
  PyObject* self = order.get();
  // The id is asked for through the class's own method, so a subclass that overrides order_id_gen
  // has its ids used here.
  set_field(self, ORDER_ID, vx::call_method(cls, VX_STR("order_id_gen")));
  // Both clocks are read once, at creation, and kept: later movement of the environment's time
  // does not touch the order.
  set_field(self, CALENDAR_DT, vx::getattr(env, VX_STR("calendar_dt")));
  set_field(self, TRADING_DT, vx::getattr(env, VX_STR("trading_dt")));
  set_field(self, QUANTITY, quantity);
  set_field(self, ORDER_BOOK_ID, order_book_id);
  set_field(self, SIDE_FIELD, side);
  set_field(self, POSITION_EFFECT_FIELD, position_effect);
  set_field(self, MESSAGE, vx::text(""));
  set_field(self, FILLED_QUANTITY, vx::integer(0));
  set_field(self, STATUS, status_member(a, VX_STR("PENDING_NEW")));
  Ref limit_style = vx::global(a, VX_STR("LimitOrder"));
  // The test also accepts subclasses of LimitOrder. Only in this branch is get_limit_price called,
  // so the bare OrderStyle, whose version raises NotImplementedError, never has it called here.
  if (vx::check_status(PyObject_IsInstance(style, limit_style.get()))) {
    set_field(self, FROZEN_PRICE, vx::call_method(style, VX_STR("get_limit_price")));
    set_field(self, TYPE_FIELD, member(a, VX_STR("ORDER_TYPE"), VX_STR("LIMIT")));
  } else {
    // a market style, the bare base, or anything else: priced at market
    set_field(self, FROZEN_PRICE, vx::check(PyFloat_FromDouble(0.0)));
    // The zero frozen price is only a starting value. It can be replaced later through
    // set_frozen_price without affecting the type, and the price property keeps giving 0 for a
    // market order.
    set_field(self, TYPE_FIELD, member(a, VX_STR("ORDER_TYPE"), VX_STR("MARKET")));
  }
  // The average starts as the integer 0, which makes the first fill come out right: 0 times 0 held
  // adds nothing, so the average becomes the price of that fill.
  set_field(self, AVG_PRICE, vx::integer(0));
  set_field(self, TRANSACTION_COST, vx::integer(0));
  return order.release();
}

// Turns an enumeration member into its bare name, so ORDER_STATUS.ACTIVE is stored as "ACTIVE".
// The inverse below relies on exactly this form.
PyObject* enum_to_str(const vx::Args& a) { return vx::getattr(a[0], VX_STR("name")).release(); }

// Looks the name up among the members of the enumeration. An unknown name raises KeyError, which
// order_set_state lets through before it has changed a field.
PyObject* str_to_enum(const vx::Args& a) {
  Ref members = vx::getattr(a[0], VX_STR("__members__"));
  return PyObject_GetItem(members.get(), a[1]);
}

// The keys of the state dictionary, in order, with the fields they restore; a kind says how
// the stored value becomes the field's value.
enum class Restore { Value, Optional, Member, OptionalMember };

// A Value is stored and restored as it is, and an Optional may be missing from the dictionary. A
// Member travels as its name, and an OptionalMember as its name or None. The enumeration has to be
// given for both member kinds, since order_set_state uses it to convert the name back.
struct StateKey {
  const char* key;
  PyObject* (*field)();
  Restore restore;
  const char* enumeration;  // for members
};

// These small functions let the table hold plain addresses, so no Python string is needed when the
// table is initialised. The name object is fetched only when a state is saved or restored.
PyObject* f_order_id() { return ORDER_ID; }
PyObject* f_secondary_order_id() { return SECONDARY_ORDER_ID; }
PyObject* f_calendar_dt() { return CALENDAR_DT; }
PyObject* f_trading_dt() { return TRADING_DT; }
PyObject* f_order_book_id() { return ORDER_BOOK_ID; }
PyObject* f_quantity() { return QUANTITY; }
PyObject* f_side() { return SIDE_FIELD; }
PyObject* f_position_effect() { return POSITION_EFFECT_FIELD; }
PyObject* f_message() { return MESSAGE; }
PyObject* f_filled_quantity() { return FILLED_QUANTITY; }
PyObject* f_status() { return STATUS; }
PyObject* f_frozen_price() { return FROZEN_PRICE; }
PyObject* f_type() { return TYPE_FIELD; }
PyObject* f_transaction_cost() { return TRANSACTION_COST; }
PyObject* f_avg_price() { return AVG_PRICE; }

// The order of rows sets the order of keys in a saved state, and also which bad entry is reported
// first when restoring. Saving and restoring both walk this one table, so a new field needs only a
// row and its name function.
const StateKey kStateKeys[] = {
    {"order_id", f_order_id, Restore::Value, nullptr},
    {"secondary_order_id", f_secondary_order_id, Restore::Optional, nullptr},
    {"calendar_dt", f_calendar_dt, Restore::Value, nullptr},
    {"trading_dt", f_trading_dt, Restore::Value, nullptr},
    {"order_book_id", f_order_book_id, Restore::Value, nullptr},
    {"quantity", f_quantity, Restore::Value, nullptr},
    {"side", f_side, Restore::Member, "SIDE"},
    {"position_effect", f_position_effect, Restore::OptionalMember, "POSITION_EFFECT"},
    {"message", f_message, Restore::Value, nullptr},
    {"filled_quantity", f_filled_quantity, Restore::Value, nullptr},
    {"status", f_status, Restore::Member, "ORDER_STATUS"},
    {"frozen_price", f_frozen_price, Restore::Value, nullptr},
    {"type", f_type, Restore::Member, "ORDER_TYPE"},
    {"transaction_cost", f_transaction_cost, Restore::Value, nullptr},
    {"avg_price", f_avg_price, Restore::Value, nullptr},
};
// Taken from the table itself, so the array of pending values in order_set_state always has one
// slot per row.
constexpr size_t kStateSize = sizeof(kStateKeys) / sizeof(kStateKeys[0]);

// Optional rows are written too, so secondary_order_id appears as None when unset. Only the
// restoring side tolerates its absence.
PyObject* order_get_state(const vx::Args& a) {
  PyObject* self = a[0];
  Ref state = vx::check(PyDict_New());
  for (const StateKey& k : kStateKeys) {
    Ref value = field(self, k.field());
    // A position effect of None is stored as None, because it has no member name to convert. The
    // other enumerated fields have to hold a member, so a bare order whose side is still None
    // cannot be saved.
    if (k.restore == Restore::Member || (k.restore == Restore::OptionalMember && value.get() != Py_None))
      value = vx::call_method(self, VX_STR("_enum_to_str"), value);
    vx::check_status(PyDict_SetItemString(state.get(), k.key, value.get()));
  }
  return state.release();
}

// Every value is looked up and converted before the first field changes: a state with a
// missing key or an unknown member name fails as its first bad entry does and leaves the
// order as it was.
PyObject* order_set_state(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* d = a[1];
  // Slot i belongs to row i of the table. A slot left empty means the key was absent and the field
  // is to keep its present value. That differs from a slot holding None, which does overwrite the
  // field.
  Ref values[kStateSize];
  for (size_t i = 0; i < kStateSize; ++i) {
    const StateKey& k = kStateKeys[i];
    Ref key = vx::text(k.key);
    if (k.restore == Restore::Optional && !vx::check_status(PySequence_Contains(d, key.get()))) continue;
    Ref value = vx::check(PyObject_GetItem(d, key.get()));
    bool lookup = k.restore == Restore::Member || (k.restore == Restore::OptionalMember && value.get() != Py_None);
    // The conversion goes through the instance's static method, so an override of _str_to_enum
    // applies here just as one of _enum_to_str does when saving.
    if (lookup) value = vx::call_method(self, VX_STR("_str_to_enum"), vx::global(a, vx::text(k.enumeration).get()), value);
    values[i] = std::move(value);
  }
  // This second pass does no look-ups or conversions, only assignments, which is what keeps a bad
  // state from being applied in part.
  for (size_t i = 0; i < kStateSize; ++i)
    if (values[i]) set_field(self, kStateKeys[i].field(), values[i]);
  Py_RETURN_NONE;
}

// Lists the open statuses, so whatever is not among them counts as final: FILLED, CANCELLED and
// REJECTED, but also the None of an order that has only been constructed.
bool is_open_status(const vx::Args& a, PyObject* status) {
  for (PyObject* name : {VX_STR("PENDING_NEW"), VX_STR("ACTIVE"), VX_STR("PENDING_CANCEL")})
    if (vx::compare(status, status_member(a, name).get(), Py_EQ)) return true;
  return false;
}

PyObject* order_is_final(const vx::Args& a) {
  Ref status = field(a[0], STATUS);
  return vx::boolean(!is_open_status(a, status.get())).release();
}

// Not the opposite of is_final: an order in PENDING_NEW or PENDING_CANCEL is neither active nor
// final.
PyObject* order_is_active(const vx::Args& a) {
  Ref status = field(a[0], STATUS);
  return PyObject_RichCompare(status.get(), status_member(a, VX_STR("ACTIVE")).get(), Py_EQ);
}

// Sets the status whatever it was before, unlike set_pending_cancel and the two closing methods,
// which leave a final order alone.
PyObject* order_active(const vx::Args& a) {
  set_field(a[0], STATUS, status_member(a, VX_STR("ACTIVE")));
  Py_RETURN_NONE;
}

// Goes through the public method and not straight to the field, so a subclass that redefines
// is_final also decides which orders may still be cancelled or closed.
bool is_final(PyObject* self) { return vx::truth(vx::call_method(self, VX_STR("is_final")).get()); }

PyObject* order_set_pending_cancel(const vx::Args& a) {
  if (!is_final(a[0])) set_field(a[0], STATUS, status_member(a, VX_STR("PENDING_CANCEL")));
  Py_RETURN_NONE;
}

// Orders and trades of exactly our own classes have their fields read (and the order's
// written) in their instance dicts; any other order or trade goes through its attributes.
model::RecordClass g_order_class, g_trade_class;

// One figure of the trade: the field behind the property when the trade is one of ours.
Ref trade_figure(const Ref& dict, PyObject* trade, PyObject* property, PyObject* field) {
  // An empty dict means the fast path does not apply, as for a subclass of Trade, and the public
  // property is read so that an override is honoured.
  return dict ? model::read_field(dict, trade, field) : vx::getattr(trade, property);
}

// The value of a float, or of an int that a double holds exactly: the operands on which the
// steps below give, in doubles, what the interpreter's number operations give.
bool as_exact_double(PyObject* v, double* out) {
  if (PyFloat_CheckExact(v)) {
    *out = PyFloat_AS_DOUBLE(v);
    return true;
  }
  if (!PyLong_CheckExact(v)) return false;
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
  const long long exact = 1LL << 53;
  if (overflow || n > exact || n < -exact) return false;
  *out = static_cast<double>(n);
  return true;
}

// (avg_price * filled + price * quantity) / new_filled, step by step as the number protocol
// takes it. In doubles (one float made instead of four) when the trade's price is a float and
// the other figures are floats or exactly held ints: every step then rounds as the
// interpreter's own (an int product is exact there and rounded when a float is added, the
// same as the rounded product of the two doubles).
Ref average_price(const Ref& avg_price, const Ref& filled, const Ref& price, const Ref& q, const Ref& new_filled) {
  double avg, held, p, n, reached;
  if (PyFloat_CheckExact(price.get()) && as_exact_double(avg_price.get(), &avg) &&
      as_exact_double(filled.get(), &held) && as_exact_double(q.get(), &n) &&
      PyLong_CheckExact(new_filled.get()) && as_exact_double(new_filled.get(), &reached) && reached != 0) {
    p = PyFloat_AS_DOUBLE(price.get());
    return vx::check(PyFloat_FromDouble((avg * held + p * n) / reached));
  }
  Ref held_value = vx::check(PyNumber_Multiply(avg_price.get(), filled.get()));
  Ref fill_value = vx::check(PyNumber_Multiply(price.get(), q.get()));
  Ref total_value = vx::check(PyNumber_Add(held_value.get(), fill_value.get()));
  return vx::check(PyNumber_TrueDivide(total_value.get(), new_filled.get()));
}

// cost + (commission + tax), in doubles when the fees are floats and the cost a float or an
// exactly held int (as above).
Ref added_cost(const Ref& cost, const Ref& commission, const Ref& tax) {
  double before;
  if (PyFloat_CheckExact(commission.get()) && PyFloat_CheckExact(tax.get()) && as_exact_double(cost.get(), &before))
    return vx::check(PyFloat_FromDouble(before + (PyFloat_AS_DOUBLE(commission.get()) + PyFloat_AS_DOUBLE(tax.get()))));
  Ref fees = vx::check(PyNumber_Add(commission.get(), tax.get()));
  return vx::check(PyNumber_Add(cost.get(), fees.get()));
}

// Folds one fill into the order. Everything is read and computed before the first field
// changes, so a trade that over-fills, fills nothing or carries a figure that does not add up
// leaves the order as it was. The over-fill check is always made (never an assertion that the
// interpreter may skip), with the error it has always raised.
PyObject* order_fill(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* trade = a[1];
  Ref trade_dict = g_trade_class.dict_of(trade);
  Ref q = trade_figure(trade_dict, trade, VX_STR("last_quantity"), VX_STR("_amount"));
  Ref order_dict = g_order_class.dict_of(self);
  // the check reads the public figures; an order of our own class shows its fields there
  Ref filled = model::read_field(order_dict, self, FILLED_QUANTITY);
  Ref quantity = order_dict ? model::read_field(order_dict, self, QUANTITY) : vx::getattr(self, VX_STR("quantity"));
  Ref shown_filled = order_dict ? filled : vx::getattr(self, VX_STR("filled_quantity"));
  Ref reached = vx::check(PyNumber_Add(shown_filled.get(), q.get()));
  if (!vx::compare(reached.get(), quantity.get(), Py_LE)) {
    PyErr_SetNone(PyExc_AssertionError);
    vx::fail();
  }
  Ref new_filled = order_dict ? reached : vx::check(PyNumber_Add(filled.get(), q.get()));
  Ref avg_price = model::read_field(order_dict, self, AVG_PRICE);
  Ref price = trade_figure(trade_dict, trade, VX_STR("last_price"), VX_STR("_price"));
  Ref new_avg_price = average_price(avg_price, filled, price, q, new_filled);
  Ref cost = model::read_field(order_dict, self, TRANSACTION_COST);
  Ref commission = trade_figure(trade_dict, trade, VX_STR("commission"), VX_STR("_commission"));
  Ref tax = trade_figure(trade_dict, trade, VX_STR("tax"), VX_STR("_tax"));
  Ref new_cost = added_cost(cost, commission, tax);
  Ref unfilled = vx::check(PyNumber_Subtract(quantity.get(), new_filled.get()));
  Ref zero = vx::integer(0);
  Ref filled_status = vx::compare(unfilled.get(), zero.get(), Py_EQ) ? status_member(a, VX_STR("FILLED")) : Ref();
  // the number operations above may have run code of any kind: the dict is taken afresh
  order_dict = g_order_class.dict_of(self);
  model::write_field(order_dict, self, AVG_PRICE, new_avg_price.get());
  model::write_field(order_dict, self, TRANSACTION_COST, new_cost.get());
  model::write_field(order_dict, self, FILLED_QUANTITY, new_filled.get());
  if (filled_status) model::write_field(order_dict, self, STATUS, filled_status.get());
  Py_RETURN_NONE;
}

// Ends an open order in `final_status` with its reason; a final order is left alone.
void close_with(const vx::Args& a, PyObject* final_status, bool warn) {
  // The reason is kept as the order's message and, if asked for, also logged for the user. Because
  // a final order returns early, rejecting or cancelling twice keeps the first reason and logs no
  // second warning.
  PyObject* self = a[0];
  PyObject* reason = a[1];
  if (is_final(self)) return;
  set_field(self, MESSAGE, reason);
  set_field(self, STATUS, status_member(a, final_status));
  // The warning comes last, so an error in logging finds the order already closed.
  if (warn) vx::call_method(vx::global(a, VX_STR("user_system_log")), VX_STR("warn"), reason);
}

PyObject* order_mark_rejected(const vx::Args& a) {
  close_with(a, VX_STR("REJECTED"), true);
  Py_RETURN_NONE;
}

PyObject* order_mark_cancelled(const vx::Args& a) {
  // The flag is optional for callers and defaults to true in the method's signature, so a silent
  // cancellation has to be requested.
  close_with(a, VX_STR("CANCELLED"), vx::truth(a[2]));
  Py_RETURN_NONE;
}

PyObject* order_set_frozen_price(const vx::Args& a) {
  set_field(a[0], FROZEN_PRICE, a[1]);
  Py_RETURN_NONE;
}

PyObject* order_set_secondary_order_id(const vx::Args& a) {
  // The id is turned into text before it is stored, so an integer 12 from a broker is kept as
  // "12".
  set_field(a[0], SECONDARY_ORDER_ID, vx::str_of(a[1]));
  Py_RETURN_NONE;
}

// Computed from the private fields on each read, so it follows every fill without a field of its
// own that would have to be kept in step.
PyObject* order_unfilled_quantity(const vx::Args& a) {
  Ref quantity = field(a[0], QUANTITY);
  Ref filled = field(a[0], FILLED_QUANTITY);
  return PyNumber_Subtract(quantity.get(), filled.get());
}

// A market order reports 0 even when a frozen price has been set on it, and any other order
// reports its frozen price. With a limit of 10.5 the result is 10.5.
PyObject* order_price(const vx::Args& a) {
  Ref type = vx::getattr(a[0], VX_STR("type"));
  Ref market = member(a, VX_STR("ORDER_TYPE"), VX_STR("MARKET"));
  if (vx::compare(type.get(), market.get(), Py_EQ)) return PyLong_FromLong(0);
  return field(a[0], FROZEN_PRICE).release();
}

// Each row gives either a private field or a getter, never both: add_properties tests the field
// first and would ignore a getter beside it. The two clocks are published under names unlike their
// fields, datetime for _calendar_dt and trading_datetime for _trading_dt.
const model::PropertySpec kOrderProperties[] = {
    {"order_id", "_order_id", nullptr, "[int] 唯一标识订单的id"},
    {"secondary_order_id", "_secondary_order_id", nullptr, "[str] 实盘交易中交易所产生的订单ID"},
    {"trading_datetime", "_trading_dt", nullptr, "[datetime.datetime] 订单的交易日期（对应期货夜盘）"},
    {"datetime", "_calendar_dt", nullptr, "[datetime.datetime] 订单创建时间"},
    {"quantity", "_quantity", nullptr, "[int] 订单数量"},
    {"unfilled_quantity", nullptr, order_unfilled_quantity, "[int] 订单未成交数量"},
    {"order_book_id", "_order_book_id", nullptr, "[str] 合约代码"},
    {"side", "_side", nullptr, "[SIDE] 订单方向"},
    {"position_effect", "_position_effect", nullptr, "[POSITION_EFFECT] 订单开平（期货专用）"},
    {"message", "_message", nullptr, "[str] 信息。比如拒单时候此处会提示拒单原因"},
    {"filled_quantity", "_filled_quantity", nullptr, "[int] 订单已成交数量"},
    {"status", "_status", nullptr, "[ORDER_STATUS] 订单状态"},
    {"price", nullptr, order_price, "[float] 订单价格，只有在订单类型为'限价单'的时候才有意义"},
    {"type", "_type", nullptr, "[ORDER_TYPE] 订单类型"},
    {"avg_price", "_avg_price", nullptr, "[float] 成交均价"},
    {"transaction_cost", "_transaction_cost", nullptr, "[float] 费用"},
    {"frozen_price", "_frozen_price", nullptr, "[float] 冻结价格"},
};

// ---------------------------------------------------------------------------------------
// Order styles

PyObject* returns_none(const vx::Args&) { Py_RETURN_NONE; }

PyObject* limit_init(const vx::Args& a) {
  // Converting here makes an unusable price fail when the strategy builds the style, and not later
  // when the order is created. An integer 10 becomes 10.0.
  vx::setattr(a[0], VX_STR("limit_price"), vx::check(PyNumber_Float(a[1])).get());
  Py_RETURN_NONE;
}

PyObject* limit_price(const vx::Args& a) { return vx::getattr(a[0], VX_STR("limit_price")).release(); }

// The bound text-form method of an ORDER_TYPE member: styles print as the order type they make.
Ref repr_of_member(PyObject* order_type, const char* name) {
  // The method is already bound to the enumeration member, so Python does not bind it again when
  // it sits on a style class. Every limit style therefore prints alike, without its price.
  return vx::getattr(vx::getattr(order_type, name), VX_STR("__repr__"));
}

}  // namespace

// The bodies above find these imports by name when they run. SIDE and POSITION_EFFECT look idle
// but are needed by set_state, which takes their names from the state table. In the same way
// id_gen serves the id sequence and properties serves __simple_object__.
VX_MODULE(order, "voxtrel.model.order", "The order record and the order styles.") {
  m.import_from("voxtrel.environment", "Environment");
  Ref order_type = m.import_from("voxtrel.const", "ORDER_TYPE");
  m.import_from("voxtrel.const", "ORDER_STATUS");
  m.import_from("voxtrel.const", "SIDE");
  m.import_from("voxtrel.const", "POSITION_EFFECT");
  Ref property_repr = m.import_from("voxtrel.utils.repr", "property_repr");
  m.import_from("voxtrel.utils.repr", "properties");
  m.import_from("voxtrel.utils", "id_gen");
  m.import_from("voxtrel.utils.logger", "user_system_log");
  // fill() reads trades of this class from their instance dicts
  Ref trade_cls = vx::import_from("voxtrel.model.trade", "Trade");
  // The lists have to cover each private field that order_fill reads from a trade and the public
  // property it stands for. A figure added to the fill needs its names here too, or an override of
  // that property would be bypassed.
  g_trade_class.set(trade_cls.get(), {VX_STR("_amount"), VX_STR("_price"), VX_STR("_commission"), VX_STR("_tax")},
                    {VX_STR("last_quantity"), VX_STR("last_price"), VX_STR("commission"), VX_STR("tax")});

  {
    vx::ClassBuilder cb = m.cls("Order");
    cb.doc("One order: its identity, clocks, instrument, quantity, side, status, prices and fees.");
    cb.method("__init__", "self", order_init);
    cb.attr("__repr__", property_repr);
    cb.classmethod("order_id_gen", "cls", order_id_gen, "The next id of the class's order id sequence.");
    cb.classmethod("__from_create__", "cls, order_book_id, quantity, side, style, position_effect", order_from_create,
                   "A new order of this class in status PENDING_NEW, with a fresh id and the current clocks.");
    model::add_properties(m, cb, "Order", kOrderProperties);
    cb.staticmethod("_enum_to_str", "v", enum_to_str);
    cb.staticmethod("_str_to_enum", "enum_class, s", str_to_enum);
    cb.method("get_state", "self", order_get_state, "The order's state, as a dictionary.");
    cb.method("set_state", "self, d", order_set_state, "Restores the order from a state dictionary.");
    cb.method("is_final", "self", order_is_final);
    cb.method("is_active", "self", order_is_active);
    cb.method("active", "self", order_active);
    cb.method("set_pending_cancel", "self", order_set_pending_cancel);
    cb.method("fill", "self, trade", order_fill, "Folds one trade into the filled quantity, average price and fees.");
    cb.method("mark_rejected", "self, reject_reason", order_mark_rejected);
    cb.method("mark_cancelled", "self, cancelled_reason, user_warn=True", order_mark_cancelled);
    cb.method("set_frozen_price", "self, value", order_set_frozen_price);
    cb.method("set_secondary_order_id", "self, secondary_order_id", order_set_secondary_order_id);
    cb.method("__simple_object__", "self", model::property_dump);
    Ref order_cls = cb.build();
    // Registered only after the build, because the property descriptors are looked up on the
    // finished class. Average price, cost and status are listed as fields alone, since order_fill
    // never reads them through a public property.
    g_order_class.set(order_cls.get(), {FILLED_QUANTITY, QUANTITY, AVG_PRICE, TRANSACTION_COST, STATUS},
                      {VX_STR("filled_quantity"), VX_STR("quantity")});
  }

  // The base only fixes the interface: calling get_limit_price on it raises NotImplementedError,
  // and each derived style supplies its own.
  Ref style = m.cls("OrderStyle")
                  .doc("How an order is priced.")
                  .method("get_limit_price", "self", model::not_implemented)
                  .build();
  m.cls("MarketOrder", {style.get()})
      .doc("An order at the market price.")
      .attr("__repr__", repr_of_member(order_type.get(), "MARKET"))
      .method("get_limit_price", "self", returns_none)
      .build();
  // The class name matters beyond this module's users: order creation looks up LimitOrder by that
  // name to tell limit orders from all others.
  m.cls("LimitOrder", {style.get()})
      .doc("An order at a limit price.")
      .attr("__repr__", repr_of_member(order_type.get(), "LIMIT"))
      .method("__init__", "self, limit_price", limit_init)
      .method("get_limit_price", "self", limit_price)
      .build();
}
