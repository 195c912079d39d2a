// The common base of the account models: cash, frozen cash, fees and the position map of one
// account type. Keeping these current is the derived account's work; the base only derives
// the available cash and the market value from them on every read.
#include "voxtrel/model/model_support.hpp"

namespace {

using vx::Ref;

// The account's state lives in attributes of the Python object under these names, and the getters
// below read it from there on each call. A derived account that keeps the figures current has to
// write these same names.
#define POSITIONS VX_STR("_positions")
#define FROZEN_CASH VX_STR("_frozen_cash")
#define TOTAL_CASH VX_STR("_total_cash")
#define TRANSACTION_COST VX_STR("_transaction_cost")

// backward_trade_set: None (the default) gives the account a new empty set of its own.
PyObject* book_init(const vx::Args& a) {
  // The indexes follow the signature string given to .method("__init__", ...) in the module body,
  // so a parameter added or moved there has to be moved here as well.
  PyObject* self = a[0];
  PyObject* total_cash = a[1];
  PyObject* positions = a[2];
  PyObject* backward_trade_set = a[3];
  PyObject* register_event = a[4];
  vx::setattr(self, POSITIONS, positions);
  // An int is immutable, so one zero can serve as the start of both frozen cash and fees.
  Ref zero = vx::integer(0);
  vx::setattr(self, FROZEN_CASH, zero.get());
  vx::setattr(self, TOTAL_CASH, total_cash);
  // The test is for None itself, not for truth: an empty set passed by the caller is kept as that
  // very object and stays shared with the caller.
  Ref trades = backward_trade_set != Py_None ? Ref::borrow(backward_trade_set) : vx::check(PySet_New(nullptr));
  vx::setattr(self, VX_STR("_backward_trade_set"), trades.get());
  vx::setattr(self, TRANSACTION_COST, zero.get());
  // last, so that the derived account's listeners see every attribute set
  if (vx::truth(register_event)) vx::call_method(self, VX_STR("register_event"));
  Py_RETURN_NONE;
}

PyObject* book_positions(const vx::Args& a) { return vx::getattr(a[0], POSITIONS).release(); }
PyObject* book_frozen_cash(const vx::Args& a) { return vx::getattr(a[0], FROZEN_CASH).release(); }
PyObject* book_transaction_cost(const vx::Args& a) { return vx::getattr(a[0], TRANSACTION_COST).release(); }

// Total less frozen, so 1000 with 300 frozen gives 700. Nothing is clamped: frozen cash above the
// total gives a negative figure. Both operands come from the underscored attributes, so overriding
// the frozen_cash property in a derived account does not change this result. A failed subtraction
// returns NULL with the Python error set, which passes straight on to the caller.
PyObject* book_cash(const vx::Args& a) {
  Ref total = vx::getattr(a[0], TOTAL_CASH);
  Ref frozen = vx::getattr(a[0], FROZEN_CASH);
  return PyNumber_Subtract(total.get(), frozen.get());
}

// Learns which attribute to add up in the module body, which has to happen before the first read
// of market_value.
model::AttributeSum g_sum_market_value;

// Only the positions the map holds count, never the stand-by ones it hands out for other ids.
PyObject* book_market_value(const vx::Args& a) {
  // The method is looked up by name instead of using the dict API, so the map may be any object
  // that offers values().
  Ref values = vx::call_method(vx::getattr(a[0], POSITIONS), VX_STR("values"));
  return g_sum_market_value(values.get()).release();
}

// The returned 0 is the whole answer of four of the abandoned properties; portfolio_value drops it
// and uses only the warning.
Ref warn(const vx::Args& a, PyObject* member) {
  model::warn_abandoned(a, VX_STR("[abandon] {} is no longer used."), member);
  return vx::integer(0);
}

// Unlike its abandoned siblings this one still gives a real figure. It goes through the
// total_value property, so the derived account's override answers.
PyObject* book_portfolio_value(const vx::Args& a) {
  warn(a, VX_STR("account.portfolio_value"));
  return vx::getattr(a[0], VX_STR("total_value")).release();
}
PyObject* book_starting_cash(const vx::Args& a) { return warn(a, VX_STR("account.starting_cash")).release(); }
PyObject* book_daily_returns(const vx::Args& a) { return warn(a, VX_STR("account.daily_returns")).release(); }
PyObject* book_total_returns(const vx::Args& a) { return warn(a, VX_STR("account.total_returns")).release(); }
PyObject* book_pnl(const vx::Args& a) { return warn(a, VX_STR("account.pnl")).release(); }

const char kFastForwardDoc[] =
    "同步账户信息至最新状态\n"
    ":param orders: 订单列表，主要用来计算frozen_cash，如果为None则不计算frozen_cash\n"
    ":param trades: 交易列表，基于Trades 将当前Positions ==> 最新Positions";

const char kAbandonedDoc[] = "[已弃用] 请使用 total_value";

}  // namespace

VX_MODULE(cash_book, "voxtrel.model.cash_book", "The account base.") {
  Ref contract = m.import_from("voxtrel.interface", "AbstractAccount");
  Ref property_repr = m.import_from("voxtrel.utils.repr", "property_repr");
  m.import_from("voxtrel.utils.i18n", "gettext", "_");
  m.import_from("voxtrel.utils.logger", "user_system_log");
  // Set before the class is built, so no account can exist while the sum has no attribute name.
  g_sum_market_value.set("market_value");

  // These names repeat the five abandoned properties registered at the end of the class; a change
  // to one list needs the same change in the other.
  Ref abandoned = vx::list_of({VX_STR("portfolio_value"), VX_STR("starting_cash"), VX_STR("daily_returns"),
                               VX_STR("total_returns"), VX_STR("pnl")});
  // The members bound to model::not_implemented are the ones a derived account must override
  // before they can be used.
  m.cls("CashBook", {contract.get()})
      .doc("The common base of the account models; derived accounts supply order and the operations that "
           "raise NotImplementedError here.")
      .attr("__abandon_properties__", abandoned)
      .attr("AGGRESSIVE_UPDATE_LAST_PRICE", Py_False)
      .attr("__repr__", property_repr)
      .method("__init__", "self, total_cash, positions, backward_trade_set=None, register_event=True", book_init)
      .method("register_event", "self", model::not_implemented, "注册事件")
      .method("fast_forward", "self, orders, trades=[]", model::not_implemented, kFastForwardDoc)
      .property("type", model::not_implemented, "[enum] 账户类型")
      .property("total_value", model::not_implemented, "[float]总权益")
      .method("get_state", "self", model::not_implemented)
      .method("set_state", "self, state", model::not_implemented)
      .property("positions", book_positions, "[dict] 持仓")
      .property("frozen_cash", book_frozen_cash, "[float] 冻结资金")
      .property("cash", book_cash, "[float] 可用资金")
      .property("market_value", book_market_value, "[float] 市值")
      .property("transaction_cost", book_transaction_cost, "[float] 总费用")
      .property("portfolio_value", book_portfolio_value, kAbandonedDoc)
      .property("starting_cash", book_starting_cash, kAbandonedDoc)
      .property("daily_returns", book_daily_returns, kAbandonedDoc)
      .property("total_returns", book_total_returns, kAbandonedDoc)
      .property("pnl", book_pnl, kAbandonedDoc)
      .build();
}
