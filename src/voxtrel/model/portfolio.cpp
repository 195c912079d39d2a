// The portfolio: the run's accounts by account-type name, the routing of orders to them, the
// sums of their figures and the unit figures derived from those, the daily capture of the unit
// net value, and the merged view of all positions.
#include "voxtrel/model/model_support.hpp"

namespace {

using vx::Ref;

// MixedPositions keeps its mapping under this same attribute name, so accounts_of works on a
// portfolio and on the merged view alike.
#define ACCOUNTS VX_STR("_accounts")
#define START_DATE VX_STR("_start_date")
#define STATIC_UNIT_NET_VALUE VX_STR("_static_unit_net_value")
#define UNITS VX_STR("_units")
#define MIXED_POSITIONS VX_STR("_mixed_positions")

// The accounts in the mapping's order.
Ref accounts_of(PyObject* self) { return vx::call_method(vx::getattr(self, ACCOUNTS), VX_STR("values")); }

// Runs one two-operand number function of the C API and passes the result through vx::check, so
// callers can chain steps without testing each for null.
Ref number(PyObject* (*op)(PyObject*, PyObject*), PyObject* x, PyObject* y) { return vx::check(op(x, y)); }

// ---------------------------------------------------------------------------------------
// Portfolio

PyObject* portfolio_init(const vx::Args& a) {
  PyObject* self = a[0];
  // The field names written here are the ones get_state reads and set_state replaces.
  vx::setattr(self, START_DATE, a[1]);
  vx::setattr(self, STATIC_UNIT_NET_VALUE, a[2]);
  vx::setattr(self, UNITS, a[3]);
  vx::setattr(self, ACCOUNTS, a[4]);
  // None marks the merged view as not built yet; portfolio_positions makes it at the first read.
  vx::setattr(self, MIXED_POSITIONS, Py_None);
  // Comes last, so that the listener is bound to a portfolio whose fields are all set. The call
  // goes through the attribute, so a subclass can supply its own register_event.
  if (vx::truth(a[5])) vx::call_method(self, VX_STR("register_event"));
  Py_RETURN_NONE;
}

// Put first, so that the capture runs ahead of the accounts' own listeners for the day.
PyObject* portfolio_register_event(const vx::Args& a) {
  Ref bus = vx::getattr(vx::environment(a), VX_STR("event_bus"));
  Ref event_type = vx::getattr(vx::global(a, VX_STR("EVENT")), VX_STR("PRE_BEFORE_TRADING"));
  // This is a bound method: whoever holds the listener also holds a reference to the portfolio.
  Ref listener = vx::getattr(a[0], VX_STR("_pre_before_trading"));
  vx::call_method(bus, VX_STR("prepend_listener"), event_type, listener);
  Py_RETURN_NONE;
}

// The instrument id picks the account type, and the account of that type takes the order with all
// four arguments unchanged. The mapping is read by subscript, so its own look-up error propagates
// when there is no such account, where account_of would give None.
PyObject* portfolio_order(const vx::Args& a) {
  Ref account_type = vx::call_method(vx::environment(a), VX_STR("get_account_type"), a[1]);
  Ref account = vx::check(PyObject_GetItem(vx::getattr(a[0], ACCOUNTS).get(), account_type.get()));
  return vx::call_method(account, VX_STR("order"), a[1], a[2], a[3], a[4]).release();
}

// Gathers each account's own state under its key in the mapping, adds the three scalar fields, and
// returns the jsonpickle text as UTF-8 bytes. portfolio_set_state reads back exactly these four
// top-level keys, so a key renamed here must be renamed there too.
PyObject* portfolio_get_state(const vx::Args& a) {
  PyObject* self = a[0];
  Ref accounts = vx::check(PyDict_New());
  Ref items = vx::call_method(vx::getattr(self, ACCOUNTS), VX_STR("items"));
  vx::Iter it(items.get());
  while (Ref item = it.next()) {
    Ref pair[2];
    vx::unpack(item.get(), pair, 2);
    Ref account_state = vx::call_method(pair[1], VX_STR("get_state"));
    vx::check_status(PyDict_SetItem(accounts.get(), pair[0].get(), account_state.get()));
  }
  Ref state = vx::check(PyDict_New());
  vx::check_status(PyDict_SetItemString(state.get(), "start_date", vx::getattr(self, START_DATE).get()));
  vx::check_status(
      PyDict_SetItemString(state.get(), "static_unit_net_value", vx::getattr(self, STATIC_UNIT_NET_VALUE).get()));
  vx::check_status(PyDict_SetItemString(state.get(), "units", vx::getattr(self, UNITS).get()));
  vx::check_status(PyDict_SetItemString(state.get(), "accounts", accounts.get()));
  Ref text = vx::call_method(vx::global(a, VX_STR("jsonpickle")), VX_STR("encode"), state);
  // Gives a new bytes object; if the encoding fails, the null goes straight back to the caller
  // with the Python error set.
  return PyUnicode_AsUTF8String(text.get());
}

// The saved state is decoded in jsonpickle's safe mode (no encoded expression is evaluated).
// Its keys and account names are all looked up before anything changes; after that the scalar
// fields are replaced and each named account restores itself, in the saved order (an account
// failing part-way cannot be undone, and the accounts before it stay restored).
PyObject* portfolio_set_state(const vx::Args& a) {
  PyObject* self = a[0];
  Ref text = vx::call_method(a[1], VX_STR("decode"), VX_STR("utf-8"));
  Ref decode = vx::getattr(vx::global(a, VX_STR("jsonpickle")), VX_STR("decode"));
  Ref value = vx::call_kw(decode, {text.get()}, {{"safe", Py_True}});
  // A top-level key absent from the saved state raises here, while the portfolio is still as it
  // was.
  auto item = [&](const char* key) { return vx::check(PyObject_GetItem(value.get(), vx::text(key).get())); };
  Ref start_date = item("start_date");
  Ref static_unit_net_value = item("static_unit_net_value");
  Ref units = item("units");
  Ref saved_accounts = item("accounts");
  Ref accounts = vx::getattr(self, ACCOUNTS);
  // The tuples hold their own references, so every account and state in the list stays alive until
  // the second loop has used it.
  Ref restores = vx::check(PyList_New(0));  // (account, its saved state)
  Ref saved = vx::call_method(saved_accounts, VX_STR("items"));
  vx::Iter it(saved.get());
  while (Ref entry = it.next()) {
    Ref pair[2];
    vx::unpack(entry.get(), pair, 2);
    // An account named in the saved state but not in this portfolio ends the call here, with
    // nothing changed. The reverse is no error: an account that the saved state does not name is
    // passed over and keeps its present state.
    Ref account = vx::check(PyObject_GetItem(accounts.get(), pair[0].get()));
    vx::check_status(PyList_Append(restores.get(), vx::tuple_of({account.get(), pair[1].get()}).get()));
  }
  // From here on the portfolio changes. The account mapping itself is not replaced, so a merged
  // view already handed out stays valid and shows the restored accounts.
  vx::setattr(self, START_DATE, start_date.get());
  vx::setattr(self, STATIC_UNIT_NET_VALUE, static_unit_net_value.get());
  vx::setattr(self, UNITS, units.get());
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(restores.get()); i < n; ++i) {
    Ref restore = Ref::borrow(PyList_GET_ITEM(restores.get(), i));
    vx::call_method(PyTuple_GET_ITEM(restore.get(), 0), VX_STR("set_state"), PyTuple_GET_ITEM(restore.get(), 1));
  }
  Py_RETURN_NONE;
}

// Stores the unit net value of this moment as the base from which daily_pnl and daily_returns
// measure until the next capture. With a total value of 1,050,000 over 1,000,000 units, 1.05 is
// stored. It must run before the day moves any account's value, or part of the day's result would
// end up in the base.
PyObject* portfolio_pre_before_trading(const vx::Args& a) {
  Ref value = vx::getattr(a[0], VX_STR("unit_net_value"));
  vx::setattr(a[0], STATIC_UNIT_NET_VALUE, value.get());
  Py_RETURN_NONE;
}

// Hands out the mapping itself and not a copy, so a change made by the caller reaches the
// portfolio and its merged view.
PyObject* portfolio_accounts(const vx::Args& a) { return vx::getattr(a[0], ACCOUNTS).release(); }

// Finds an account under the name of one member of DEFAULT_ACCOUNT_TYPE. The mapping's get is
// called with None as default, so a portfolio without that account answers None instead of
// raising.
Ref account_of(const vx::Args& a, PyObject* type_member) {
  Ref type = vx::getattr(vx::global(a, VX_STR("DEFAULT_ACCOUNT_TYPE")), type_member);
  Ref name = vx::getattr(type, VX_STR("name"));
  return vx::call_method(vx::getattr(a[0], ACCOUNTS), VX_STR("get"), name, Py_None);
}

PyObject* portfolio_stock_account(const vx::Args& a) { return account_of(a, VX_STR("STOCK")).release(); }
PyObject* portfolio_future_account(const vx::Args& a) { return account_of(a, VX_STR("FUTURE")).release(); }
PyObject* portfolio_start_date(const vx::Args& a) { return vx::getattr(a[0], START_DATE).release(); }
PyObject* portfolio_units(const vx::Args& a) { return vx::getattr(a[0], UNITS).release(); }
PyObject* portfolio_static_unit_net_value(const vx::Args& a) {
  return vx::getattr(a[0], STATIC_UNIT_NET_VALUE).release();
}

// Divides the present total value by the units, and nothing is cached: each read sums the accounts
// again through total_value. With plain Python numbers, units of 0 raise ZeroDivisionError here,
// and so in each figure that is derived from this one.
Ref unit_net_value(PyObject* self) {
  Ref total = vx::getattr(self, VX_STR("total_value"));
  Ref units = vx::getattr(self, UNITS);
  return number(PyNumber_TrueDivide, total.get(), units.get());
}

PyObject* portfolio_unit_net_value(const vx::Args& a) { return unit_net_value(a[0]).release(); }

// The total value now, less what the units were worth at the last capture. With 1,000,000 units, a
// captured value of 1.02 and a total of 1,050,000, the result is 1,050,000 - 1,020,000 = 30,000.
PyObject* portfolio_daily_pnl(const vx::Args& a) {
  Ref total = vx::getattr(a[0], VX_STR("total_value"));
  Ref static_value = vx::getattr(a[0], STATIC_UNIT_NET_VALUE);
  Ref units = vx::getattr(a[0], VX_STR("units"));
  Ref start_value = number(PyNumber_Multiply, static_value.get(), units.get());
  return PyNumber_Subtract(total.get(), start_value.get());
}

// The change of the unit net value against the captured one, as a fraction: from 1.05 to 1.071 the
// ratio is 1.02 and the result 0.02.
PyObject* portfolio_daily_returns(const vx::Args& a) {
  Ref static_value = vx::getattr(a[0], STATIC_UNIT_NET_VALUE);
  Ref zero = vx::integer(0);
  // A captured value of 0 gives no base for a ratio, so the answer is the integer 0 and the
  // division below is not reached.
  if (vx::compare(static_value.get(), zero.get(), Py_EQ)) return zero.release();
  Ref unit_value = vx::getattr(a[0], VX_STR("unit_net_value"));
  Ref ratio = number(PyNumber_TrueDivide, unit_value.get(), static_value.get());
  Ref one = vx::integer(1);
  return PyNumber_Subtract(ratio.get(), one.get());
}

// The gain over a unit net value of 1, the value at which the return is zero: 1.05 gives 0.05.
// Both total_returns and pnl are built on it, so they agree in sign for positive units.
Ref returns_of(PyObject* self) {
  Ref unit_value = vx::getattr(self, VX_STR("unit_net_value"));
  Ref one = vx::integer(1);
  return number(PyNumber_Subtract, unit_value.get(), one.get());
}

PyObject* portfolio_total_returns(const vx::Args& a) { return returns_of(a[0]).release(); }

// Turns the return per unit into money: 0.05 over 1,000,000 units is 50,000. Up to rounding this
// equals total_value less starting_cash, as the latter is the units.
PyObject* portfolio_pnl(const vx::Args& a) {
  Ref returns = returns_of(a[0]);
  Ref units = vx::getattr(a[0], VX_STR("units"));
  return PyNumber_Multiply(returns.get(), units.get());
}

// unit_net_value ** (365 / (days since the start + 1)) - 1, in calendar days. A negative unit
// net value under a fractional exponent has no real power: NaN, not the complex number the
// interpreter's power gives.
PyObject* portfolio_annualized_returns(const vx::Args& a) {
  Ref trading_dt = vx::getattr(vx::environment(a), VX_STR("trading_dt"));
  Ref today = vx::call_method(trading_dt, VX_STR("date"));
  Ref start = vx::getattr(a[0], VX_STR("start_date"));
  Ref elapsed = number(PyNumber_Subtract, today.get(), start.get());
  Ref days = vx::getattr(elapsed, VX_STR("days"));
  // Added to the day count so that the start day itself counts as one day. Without it, the divisor
  // below would be 0 on the first day.
  Ref one = vx::integer(1);
  Ref denominator = vx::check(PyNumber_Float(number(PyNumber_Add, days.get(), one.get()).get()));
  Ref days_a_year = vx::getattr(vx::global(a, VX_STR("DAYS_CNT")), VX_STR("DAYS_A_YEAR"));
  Ref exponent = number(PyNumber_TrueDivide, days_a_year.get(), denominator.get());
  Ref unit_value = vx::getattr(a[0], VX_STR("unit_net_value"));
  // Seventy-two days after the start the divisor is 73 and the exponent 365 / 73 = 5, so a unit
  // net value of 1.02 ends as 1.02 ** 5 - 1, about 0.104. Early in a run the exponent is large and
  // small gains are blown up.
  Ref growth = vx::check(PyNumber_Power(unit_value.get(), exponent.get(), Py_None));
  // The result is tested and not the sign of the base, because a negative base under a whole
  // exponent still has a real power, which is kept.
  if (PyComplex_Check(growth.get())) return PyFloat_FromDouble(Py_NAN);
  return PyNumber_Subtract(growth.get(), one.get());
}

// The sums over the accounts, in the mapping's order.
model::AttributeSum g_sum_total_value, g_sum_cash, g_sum_frozen_cash, g_sum_market_value, g_sum_transaction_cost;

// This getter and the four below pass the mapping's present values to their summing object and
// store nothing on the portfolio. The objects learn which attribute to add up from the set calls
// in the module body, which must run before any of them is used.
PyObject* portfolio_total_value(const vx::Args& a) { return g_sum_total_value(accounts_of(a[0]).get()).release(); }
PyObject* portfolio_cash(const vx::Args& a) { return g_sum_cash(accounts_of(a[0]).get()).release(); }
PyObject* portfolio_frozen_cash(const vx::Args& a) { return g_sum_frozen_cash(accounts_of(a[0]).get()).release(); }
PyObject* portfolio_market_value(const vx::Args& a) { return g_sum_market_value(accounts_of(a[0]).get()).release(); }
PyObject* portfolio_transaction_cost(const vx::Args& a) {
  return g_sum_transaction_cost(accounts_of(a[0]).get()).release();
}

// An account without the attribute counts 0; any other error of the read propagates.
PyObject* portfolio_dividend_receivable(const vx::Args& a) {
  // Starts from an integer, so a portfolio without accounts answers 0.
  Ref total = vx::integer(0);
  vx::Iter it(accounts_of(a[0]).get());
  while (Ref account = it.next()) {
    Ref value = vx::getattr_opt(account.get(), VX_STR("dividend_receivable"));
    if (!value) value = vx::integer(0);
    total = number(PyNumber_Add, total.get(), value.get());
  }
  return total.release();
}

PyObject* portfolio_portfolio_value(const vx::Args& a) { return vx::getattr(a[0], VX_STR("total_value")).release(); }
// The units serve as the starting money because the returns are measured from a unit net value of
// 1: 1,000,000 units at 1 are 1,000,000.
PyObject* portfolio_starting_cash(const vx::Args& a) { return vx::getattr(a[0], VX_STR("units")).release(); }

PyObject* portfolio_positions(const vx::Args& a) {
  Ref view = vx::getattr(a[0], MIXED_POSITIONS);
  // Later reads return the view made by the first, so callers share one object.
  if (view.get() != Py_None) return view.release();
  // The view gets the account mapping itself, so accounts added to it later show up in the view
  // without rebuilding it.
  view = vx::call(vx::global(a, VX_STR("MixedPositions")), vx::getattr(a[0], ACCOUNTS));
  vx::setattr(a[0], MIXED_POSITIONS, view.get());
  return view.release();
}

// ---------------------------------------------------------------------------------------
// MixedPositions: every operation reads the accounts' position maps as they are now.

Ref position_map(PyObject* account) { return vx::getattr(account, VX_STR("positions")); }

// All held ids, account after account, sorted; an id held by two accounts comes twice.
Ref held_ids(PyObject* view) {
  // Two accounts holding B, A and B give the list A, B, B. The ids are copied into a list of their
  // own, so a position opened or closed later does not disturb a caller who is walking through it.
  Ref ids = vx::check(PyList_New(0));
  vx::Iter accounts(accounts_of(view).get());
  while (Ref account = accounts.next()) {
    Ref keys = vx::call_method(position_map(account.get()), VX_STR("keys"));
    vx::Iter it(keys.get());
    while (Ref id = it.next()) vx::check_status(PyList_Append(ids.get(), id.get()));
  }
  // The ids must be comparable with one another, as strings are; otherwise the sort raises.
  vx::check_status(PyList_Sort(ids.get()));
  return ids;
}

// (id, position) pairs in ascending id order, one per id, as merge_dicts merges the accounts.
Ref merged_pairs(const vx::Args& a, PyObject* view) {
  // Collects one items() result per account in the mapping's order, lets merge_dicts join them,
  // then sorts the keys and looks up each position in the merged result.
  Ref per_account = vx::check(PyList_New(0));
  vx::Iter accounts(accounts_of(view).get());
  while (Ref account = accounts.next()) {
    Ref items = vx::call_method(position_map(account.get()), VX_STR("items"));
    vx::check_status(PyList_Append(per_account.get(), items.get()));
  }
  // merge_dicts takes each account as a positional argument of its own, and PyObject_Call needs
  // these in a tuple; without accounts the tuple is empty.
  Ref arguments = vx::check(PyList_AsTuple(per_account.get()));
  Ref merged = vx::check(PyObject_Call(vx::global(a, VX_STR("merge_dicts")).get(), arguments.get(), nullptr));
  Ref keys = vx::check(PySequence_List(vx::call_method(merged, VX_STR("keys")).get()));
  vx::check_status(PyList_Sort(keys.get()));
  Ref pairs = vx::check(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    Ref key = Ref::borrow(PyList_GET_ITEM(keys.get(), i));
    Ref position = vx::check(PyObject_GetItem(merged.get(), key.get()));
    vx::check_status(PyList_Append(pairs.get(), vx::tuple_of({key.get(), position.get()}).get()));
  }
  return pairs;
}

// This and collect_pairs give the helpers above the signature of a Python function, so that lazily
// can pass them to map as objects.
PyObject* collect_ids(const vx::Args& a) { return held_ids(a[0]).release(); }
PyObject* collect_pairs(const vx::Args& a) { return merged_pairs(a, a[0]).release(); }

// An iterator that runs `collect(view)` at its first step and then yields the list it returned,
// as a generator over a snapshot does: chain.from_iterable(map(collect, (view,))).
Ref lazily(const vx::Args& a, PyObject* collect_name) {
  Ref collect = vx::global(a, collect_name);
  // A tuple holding just the view makes map run the collector exactly once, and keeps the view
  // alive until then. A position opened after the iterator is made but before its first step is
  // therefore still seen, and one opened after that step is not.
  Ref once = vx::tuple_of({a[0]});
  Ref steps = vx::call(vx::global(a, VX_STR("map")), collect, once);
  Ref chain = vx::getattr(vx::global(a, VX_STR("chain")), VX_STR("from_iterable"));
  return vx::call(chain, steps);
}

PyObject* mixed_init(const vx::Args& a) {
  // Sets up the dict part with no items, and it has to stay empty: a subscript on the view then
  // misses in the dict and Python goes on to __missing__, which asks the accounts. An item stored
  // in the view itself would hide the live position under that id.
  Ref no_items = vx::check(PyTuple_New(0));
  vx::check_status(PyDict_Type.tp_init(a[0], no_items.get(), nullptr));
  vx::setattr(a[0], ACCOUNTS, a[1]);
  Py_RETURN_NONE;
}

// The position that the account of the instrument's type gives for the id (a stand-by one when
// it holds none), or None when the portfolio has no account of that type.
PyObject* mixed_missing(const vx::Args& a) {
  PyObject* key = a[1];
  // Only the type of the instrument decides which account is asked; whether another account holds
  // the id plays no part, unlike in mixed_get.
  Ref account_type = vx::call_method(vx::environment(a), VX_STR("get_account_type"), key);
  Ref accounts = vx::getattr(a[0], ACCOUNTS);
  vx::Iter names(accounts.get());
  while (Ref name = names.next()) {
    // Walking the names instead of subscripting the mapping turns an unknown account type into
    // None, not an error.
    if (!vx::compare(name.get(), account_type.get(), Py_EQ)) continue;
    Ref account = vx::check(PyObject_GetItem(accounts.get(), name.get()));
    // The account's own position map answers the subscript and decides what an id it does not hold
    // gives.
    return PyObject_GetItem(position_map(account.get()).get(), key);
  }
  Py_RETURN_NONE;
}

// Looks in the list of held ids, since the dict part is empty and would deny every id. Only keys
// are read, so no position map is subscripted and no stand-by position arises from the test.
PyObject* mixed_contains(const vx::Args& a) {
  Ref ids = held_ids(a[0]);
  return vx::boolean(vx::check_status(PySequence_Contains(ids.get(), a[1]))).release();
}

// Adds the sizes of the accounts' maps, so an id held by two accounts counts twice, in step with
// keys() but not with values() and items(): B, A and B count 3 ids but 2 positions.
PyObject* mixed_len(const vx::Args& a) {
  Ref total = vx::integer(0);
  vx::Iter accounts(accounts_of(a[0]).get());
  while (Ref account = accounts.next()) {
    Py_ssize_t n = PyObject_Length(position_map(account.get()).get());
    // A negative length means that the call failed with a Python error set, so it must not enter
    // the sum.
    if (n < 0) vx::fail();
    total = number(PyNumber_Add, total.get(), vx::check(PyLong_FromSsize_t(n)).get());
  }
  return total.release();
}

PyObject* mixed_iter(const vx::Args& a) { return lazily(a, VX_STR("_collect_ids")).release(); }
// Returns a finished list and not a dict view; it keeps double ids, which items() merges into one.
PyObject* mixed_keys(const vx::Args& a) { return held_ids(a[0]).release(); }
PyObject* mixed_items(const vx::Args& a) { return lazily(a, VX_STR("_collect_pairs")).release(); }
PyObject* mixed_repr(const vx::Args& a) { return vx::repr_of(held_ids(a[0]).get()).release(); }

// The position that the first account (in the portfolio's order) holding the id keeps for it;
// no stand-by position is made and the environment is not asked.
PyObject* mixed_get(const vx::Args& a) {
  vx::Iter accounts(accounts_of(a[0]).get());
  while (Ref account = accounts.next()) {
    Ref positions = position_map(account.get());
    // The test comes before the subscript because the position map may answer a subscript for an
    // id it does not hold.
    if (vx::check_status(PySequence_Contains(positions.get(), a[1]))) return PyObject_GetItem(positions.get(), a[1]);
  }
  // The caller takes over the returned reference, so the borrowed default needs one of its own.
  return Py_NewRef(a[2]);
}

// One position per id, in the order of items().
PyObject* mixed_values(const vx::Args& a) {
  // Goes through merged_pairs so that the values line up with items(), and keeps just the second
  // element of each pair.
  Ref pairs = merged_pairs(a, a[0]);
  Ref values = vx::check(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i)
    vx::check_status(PyList_Append(values.get(), PyTuple_GET_ITEM(PyList_GET_ITEM(pairs.get(), i), 1)));
  return values.release();
}

}  // namespace

// The functions above find these imports through vx::global by the names given here, so a renamed
// import needs the same change at each look-up.
VX_MODULE(portfolio, "voxtrel.model.portfolio", "The portfolio and its merged view of positions.") {
  m.import_from("voxtrel.environment", "Environment");
  m.import_from("voxtrel.const", "DAYS_CNT");
  m.import_from("voxtrel.const", "DEFAULT_ACCOUNT_TYPE");
  m.import_from("voxtrel.utils", "merge_dicts");
  Ref property_repr = m.import_from("voxtrel.utils.repr", "property_repr");
  m.import_from("voxtrel.events", "EVENT");
  m.import("jsonpickle");
  m.import_from("itertools", "chain");
  // The strings are the attribute names read from each account, and each must be one that the
  // accounts offer.
  g_sum_total_value.set("total_value");
  g_sum_cash.set("cash");
  g_sum_frozen_cash.set("frozen_cash");
  g_sum_market_value.set("market_value");
  g_sum_transaction_cost.set("transaction_cost");
  // lazily looks the two collectors up under these names, which mixed_iter and mixed_items spell
  // out as strings.
  m.def("_collect_ids", "view", collect_ids);
  m.def("_collect_pairs", "view", collect_pairs);

  // The order of parameters in each signature fixes the indexes used in its function: self is
  // a[0], and for __init__ the trailing register_event is a[5].
  m.cls("Portfolio")
      .doc("The strategy's accounts, one per account type, with their sums and the unit figures.")
      .attr("__repr__", property_repr)
      .method("__init__", "self, start_date, static_unit_net_value, units, accounts, register_event=True",
              portfolio_init)
      .method("register_event", "self", portfolio_register_event, "注册事件")
      .method("order", "self, order_book_id, quantity, style, target=False", portfolio_order)
      .method("get_state", "self", portfolio_get_state)
      .method("set_state", "self, state", portfolio_set_state)
      .method("_pre_before_trading", "self, event", portfolio_pre_before_trading)
      .property("accounts", portfolio_accounts, "[dict] 账户字典")
      .property("stock_account", portfolio_stock_account, "[StockAccount] 股票账户")
      .property("future_account", portfolio_future_account, "[FutureAccount] 期货账户")
      .property("start_date", portfolio_start_date, "[datetime.datetime] 策略投资组合的开始日期")
      .property("units", portfolio_units, "[float] 份额")
      .property("unit_net_value", portfolio_unit_net_value, "[float] 实时净值")
      .property("static_unit_net_value", portfolio_static_unit_net_value)
      .property("daily_pnl", portfolio_daily_pnl, "[float] 当日盈亏")
      .property("daily_returns", portfolio_daily_returns, "[float] 当前最新一天的日收益")
      .property("total_returns", portfolio_total_returns, "[float] 累计收益率")
      .property("annualized_returns", portfolio_annualized_returns, "[float] 累计年化收益率")
      .property("total_value", portfolio_total_value, "[float]总权益")
      .property("portfolio_value", portfolio_portfolio_value, "[Deprecated] 总权益")
      .property("positions", portfolio_positions, "[dict] 持仓")
      .property("cash", portfolio_cash, "[float] 可用资金")
      .property("dividend_receivable", portfolio_dividend_receivable)
      .property("transaction_cost", portfolio_transaction_cost)
      .property("market_value", portfolio_market_value, "[float] 市值")
      .property("pnl", portfolio_pnl)
      .property("starting_cash", portfolio_starting_cash)
      .property("frozen_cash", portfolio_frozen_cash)
      .build();

  // Deriving from dict lets the view pass isinstance checks for dict and brings in the __missing__
  // hook. The methods defined here replace those that dict would answer from its own empty
  // storage.
  m.cls("MixedPositions", {reinterpret_cast<PyObject*>(&PyDict_Type)})
      .doc("All positions of the portfolio's accounts, by order book id, read from the accounts at each use.")
      .method("__init__", "self, accounts", mixed_init)
      .method("__missing__", "self, key", mixed_missing)
      .method("__contains__", "self, item", mixed_contains)
      .method("__len__", "self", mixed_len)
      .method("__iter__", "self", mixed_iter)
      .method("keys", "self", mixed_keys)
      .method("items", "self", mixed_items)
      .method("__repr__", "self", mixed_repr)
      .method("get", "self, key, default=None", mixed_get)
      .method("values", "self", mixed_values)
      .build();
}
