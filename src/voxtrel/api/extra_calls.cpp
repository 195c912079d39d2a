// voxtrel.api.extra_calls: the order placement calls, which run in every phase.
#include "vx/vx.hpp"

namespace {

using vx::Ref;

// Lists the name in __all__, which must already exist, and returns the marked function. It does
// not bind the result; define_order_call does that with m.add.
PyObject* export_as_api(const vx::Args& a) {
  Ref name = vx::getattr(a[0], VX_STR("__name__"));
  Ref names = vx::global(a, VX_STR("__all__"));
  if (PyList_CheckExact(names.get()))
    vx::check_status(PyList_Append(names.get(), name.get()));
  else
    vx::call_method(names, VX_STR("append"), name.get());
  return vx::call(vx::global(a, VX_STR("decorate_api_exc")), a[0]).release();
}

// "{id}[{symbol}]" of an id, or the ids of an iterable joined by `split`; an id that no
// instrument has stands for itself.
PyObject* symbol(const vx::Args& a) {
  PyObject* order_book_id = a[0];
  // Text is tested first because a str is iterable too and would otherwise be taken apart into
  // characters.
  if (PyUnicode_Check(order_book_id)) {
    // This is the exported call from core_calls, so its phase guard and argument rule apply here
    // as well.
    Ref instrument = vx::call(vx::global(a, VX_STR("instruments")), order_book_id);
    if (instrument.get() == Py_None) return Py_NewRef(order_book_id);
    Ref name = vx::getattr(instrument, VX_STR("symbol"));
    // %U needs a str, which the test above has assured for the id, while %S takes str() of
    // whatever the symbol is. Id 'X1' with symbol 'Foo' gives 'X1[Foo]'.
    return PyUnicode_FromFormat("%U[%S]", order_book_id, name.get());
  }
  Ref parts = vx::check(PyList_New(0));
  vx::Iter items(order_book_id);
  while (Ref item = items.next()) {
    // The recursion passes the item alone, so a nested iterable is joined by the default ', '
    // whatever the outer split is: ['A', ['B', 'C']] with '; ' puts '; ' after A but ', ' between
    // B and C.
    Ref part = vx::call(vx::global(a, VX_STR("symbol")), item.get());
    vx::check_status(PyList_Append(parts.get(), part.get()));
  }
  return vx::call_method(a[1], VX_STR("join"), parts.get()).release();
}

PyObject* now_time_str(const vx::Args& a) {
  Ref env = vx::environment(a);
  // The time comes from the environment's trading_dt, not from the system clock; at 14:05:09 the
  // default format gives '14:05:09'.
  Ref trading_dt = vx::getattr(env, VX_STR("trading_dt"));
  return vx::call_method(trading_dt, VX_STR("strftime"), a[0]).release();
}

PyObject* target_keyword() {
  static PyObject* names = nullptr;
  // Created at the first use; release() gives up ownership to the static pointer, so the tuple is
  // kept for later calls and callers only borrow it.
  if (!names) names = vx::tuple_of({VX_STR("target")}).release();
  return names;
}

// portfolio.order(order_book_id, quantity, style[, target=True]); a single Order comes back as a
// one-element list, anything else as the portfolio gave it.
PyObject* place(const vx::Args& a, bool target) {
  // The style is settled before the portfolio is asked, so a bad price or style raises before an
  // order is placed.
  Ref style = vx::call(vx::global(a, VX_STR("cal_style")), a[2], a[3]);
  Ref env = vx::environment(a);
  Ref portfolio = vx::getattr(env, VX_STR("portfolio"));
  // The first entry is the object whose method is called. Py_True is the value for the keyword
  // target and is read only when target_keyword() is passed.
  PyObject* argv[] = {portfolio.get(), a[0], a[1], style.get(), Py_True};
  // The count 4 covers the portfolio and three positional arguments; keyword values are not
  // counted. The offset flag permits the callee to change argv[0] for a moment, which is harmless
  // because the portfolio Ref holds its own pointer.
  Ref result = target ? vx::check(PyObject_VectorcallMethod(VX_STR("order"), argv, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                            target_keyword()))
                      : vx::check(PyObject_VectorcallMethod(VX_STR("order"), argv, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                            nullptr));
  // PyObject_IsInstance gives -1 on failure, which check_status turns into an error; 1 and 0 serve
  // as the answer.
  if (vx::check_status(PyObject_IsInstance(result.get(), vx::global(a, VX_STR("Order")).get())))
    return vx::list_of({result.get()}).release();
  return result.release();
}

PyObject* order(const vx::Args& a) { return place(a, false); }
// Differs from order only in the keyword: quantity 500 is sent unchanged in both, but here
// target=True makes it the position to reach instead of the change.
PyObject* order_to(const vx::Args& a) { return place(a, true); }

// export_as_api(apply_rules(verify_that("quantity").is_number())(body)), bound under its name.
void define_order_call(vx::Module& m, const char* name, vx::Body body, const char* doc) {
  const vx::Args g{nullptr, 0, nullptr, m.dict(), nullptr};
  // The None defaults in the signature fill a[2] and a[3], so place can hand both to cal_style
  // even when the caller gave neither.
  Ref call = vx::make_function(name, name, m.name(), "order_book_id, quantity, price=None, style=None", body,
                               m.dict(), doc);
  Ref rule = vx::call(vx::global(g, VX_STR("verify_that")), VX_STR("quantity"));
  rule = vx::call_method(rule, VX_STR("is_number"));
  Ref rules = vx::call(vx::global(g, VX_STR("apply_rules")), rule);
  call = vx::call(rules, call);
  // The marking goes on outside the argument rule, so a rejected quantity passes through it too.
  // No phase guard is put on in between.
  m.add(name, vx::call(vx::global(g, VX_STR("export_as_api")), call));
}

}  // namespace

// What define_order_call looks up by name (verify_that, apply_rules, export_as_api, and through
// the last __all__ and decorate_api_exc) has to be bound before it runs, so the two order calls
// come last.
VX_MODULE(extra_calls, "voxtrel.api.extra_calls", "The order placement calls of strategies.") {
  m.import("six");
  for (const char* name : {"decorate_api_exc", "instruments", "cal_style"}) m.import_from("voxtrel.api.core_calls", name);
  m.import_from("voxtrel.environment", "Environment");
  m.import_from("voxtrel.utils.arg_checker", "apply_rules");
  m.import_from("voxtrel.utils.arg_checker", "verify_that");
  for (const char* name : {"LimitOrder", "MarketOrder", "Order"}) m.import_from("voxtrel.model.order", name);
  m.add("__all__", vx::list_of({VX_STR("order"), VX_STR("order_to")}));
  m.def("export_as_api", "func", export_as_api, "Export func under its name, with the error marking.");
  m.def("symbol", "order_book_id, split=', '", symbol,
        "'{order_book_id}[{symbol}]' of an id, or those of several ids joined by split.");
  m.def("now_time_str", "str_format='%H:%M:%S'", now_time_str, "The current trading time formatted by str_format.");
  define_order_call(m, "order", order,
                    "Adjust the position by quantity (for futures a positive quantity first closes sell-side\n"
                    "contracts, then opens buy-side ones; a negative one the reverse). Without price or style the\n"
                    "order is a market order; with a price, a limit order at that price. Returns a list of orders.");
  define_order_call(m, "order_to", order_to,
                    "Adjust the position to quantity (for stocks the target number of shares; for futures a positive\n"
                    "target first closes the sell side, then opens quantity contracts on the buy side, a negative one\n"
                    "the reverse). Without price or style the order is a market order. Returns a list of orders.");
}
