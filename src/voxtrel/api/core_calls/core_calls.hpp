// The strategy API module: what its files share.
//
// registration.cpp  export_as_api, register_api and the error marking of exported calls
// shared.cpp        assure_order_book_id, cal_style, and the building of one exported call
// order_calls.cpp   order query, cancellation and universe calls
// data_calls.cpp    history, snapshot, yield curve, dividends, plot
// listing_calls.cpp instruments, sectors, industries and the calendar
// module.cpp        the module body: imports, __all__ and the calls in their order
#pragma once

#include <initializer_list>
#include <vector>

#include "vx/vx.hpp"

namespace core_calls {

using vx::Ref;

inline bool is_instance(PyObject* obj, PyObject* cls) {
  return vx::check_status(PyObject_IsInstance(obj, cls)) != 0;
}

// A text equal to the ASCII `text` (no code of a text subclass runs).
inline bool text_equals(PyObject* value, const char* text) {
  return PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, text) == 0;
}

// Module-level functions (not exported).
PyObject* decorate_api_exc(const vx::Args& a);
PyObject* api_exc_patch(const vx::Args& a);
PyObject* register_api(const vx::Args& a);
PyObject* export_as_api(const vx::Args& a);
PyObject* assure_order_book_id(const vx::Args& a);
PyObject* cal_style(const vx::Args& a);

// The order_book_id of an Instrument or of an id or symbol text; `env` is taken when the
// text needs the data facade and left for the caller's further use.
Ref order_book_id_of(const vx::Args& a, PyObject* id_or_ins, Ref& env);

// Raises VXInvalidArgument(message).
[[noreturn]] void invalid_argument(const vx::Args& a, PyObject* message);
// Raises VXInvalidArgument(_(text)).
[[noreturn]] void invalid_argument_translated(const vx::Args& a, const char* text);
// Raises what patch_user_exc(exc) returns: `exc` marked as the user's unless it has a mark.
[[noreturn]] void raise_user_error(const vx::Args& a, PyObject* exc);

// env.market_gateway
Ref market_gateway(PyObject* env);
// env.config.base.frequency
Ref run_frequency(PyObject* env);

// One argument rule: verify_that(param) with its checks chained in order.
class Rule {
 public:
  Rule(vx::Module& m, const char* param);
  Rule& check(const char* name, std::initializer_list<PyObject*> args = {});
  Rule& check_ignore_none(const char* name, std::initializer_list<PyObject*> args, bool ignore_none);
  Ref get() const { return rule_; }

 private:
  Ref rule_;
};

// Builds export_as_api(ExecutionContext.enforce_phase(*phases)(apply_rules(*rules)(body))), the
// rules layer left out when there are none; the body is a function of our type carrying the
// signature, which the argument checker and the error marking bind to.
void export_call(vx::Module& m, const char* name, const char* signature, vx::Body body, const char* doc,
                 PyObject* phases, const std::vector<Rule>& rules);

// Bodies of the exported calls.
PyObject* get_order(const vx::Args& a);
PyObject* get_open_orders(const vx::Args& a);
PyObject* cancel_order(const vx::Args& a);
PyObject* update_universe(const vx::Args& a);
PyObject* subscribe(const vx::Args& a);
PyObject* unsubscribe(const vx::Args& a);
PyObject* get_yield_curve(const vx::Args& a);
PyObject* history_bars(const vx::Args& a);
PyObject* all_instruments(const vx::Args& a);
PyObject* instruments(const vx::Args& a);
PyObject* sector(const vx::Args& a);
PyObject* industry(const vx::Args& a);
PyObject* get_trading_dates(const vx::Args& a);
PyObject* get_previous_trading_date(const vx::Args& a);
PyObject* get_next_trading_date(const vx::Args& a);
PyObject* get_dividend(const vx::Args& a);
PyObject* plot(const vx::Args& a);
PyObject* current_snapshot(const vx::Args& a);
PyObject* to_date(const vx::Args& a);

}  // namespace core_calls
