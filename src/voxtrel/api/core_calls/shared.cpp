// What several calls share: order_book_id resolution, the order style of an order call,
// error helpers, and the building of an exported call at load.
#include "core_calls.hpp"
#include "vx/raised_exception.hpp"

namespace core_calls {

// Raises the class that mark_failure lets through unmarked, so the message reaches the caller
// without user or system marking from there.
[[noreturn]] void invalid_argument(const vx::Args& a, PyObject* message) {
  Ref exc = vx::call(vx::global(a, VX_STR("VXInvalidArgument")), message);
  vx::raise_object(exc.get());
}

[[noreturn]] void invalid_argument_translated(const vx::Args& a, const char* text) {
  Ref message = vx::call(vx::global(a, VX_STR("_")), vx::text(text));
  invalid_argument(a, message.get());
}

// What patch_user_exc returns is raised, not exc itself, so the result is first checked to be an
// exception instance, as Python's raise statement would do.
[[noreturn]] void raise_user_error(const vx::Args& a, PyObject* exc) {
  Ref marked = vx::call(vx::global(a, VX_STR("patch_user_exc")), exc);
  if (!PyExceptionInstance_Check(marked.get()))
    vx::raise(PyExc_TypeError, "exceptions must derive from BaseException");
  vx::raise_object(marked.get());
}

Ref market_gateway(PyObject* env) { return vx::getattr(env, VX_STR("market_gateway")); }

Ref run_frequency(PyObject* env) {
  Ref config = vx::getattr(env, VX_STR("config"));
  Ref base = vx::getattr(config, VX_STR("base"));
  return vx::getattr(base, VX_STR("frequency"));
}

// env is the caller's cache: it is filled at the first text and reused for later ones, so a loop
// should pass the same Ref each time. An Instrument gives its id directly and leaves env
// untouched.
Ref order_book_id_of(const vx::Args& a, PyObject* id_or_ins, Ref& env) {
  if (is_instance(id_or_ins, vx::global(a, VX_STR("Instrument")).get()))
    return vx::getattr(id_or_ins, VX_STR("order_book_id"));
  if (PyUnicode_Check(id_or_ins)) {
    if (!env) env = vx::environment(a);
    Ref instrument = vx::call_method(market_gateway(env.get()), VX_STR("instruments"), id_or_ins);
    return vx::getattr(instrument, VX_STR("order_book_id"));
  }
  // Does not return, which is why no return statement follows.
  invalid_argument_translated(a, "unsupported order_book_id type");
}

PyObject* assure_order_book_id(const vx::Args& a) {
  Ref env;
  return order_book_id_of(a, a[0], env).release();
}

// cal_style(price, style)
PyObject* cal_style(const vx::Args& a) {
  PyObject* price = a[0];
  PyObject* style = a[1];
  // style takes precedence over price: price 10 with a limit style at 9 gives the style at 9, and
  // the price is not looked at. Only when both are None does a market order result.
  if (price == Py_None && style == Py_None) return vx::call(vx::global(a, VX_STR("MarketOrder"))).release();
  Ref order_style = vx::global(a, VX_STR("OrderStyle"));
  if (style != Py_None) {
    if (is_instance(style, order_style.get())) return Py_NewRef(style);
    // The repr and the type name are each cut at 200, which keeps the message short for a large
    // object.
    Ref shown = vx::repr_of(style);
    Ref message = vx::check(PyUnicode_FromFormat(
        "style must be an order style (MarketOrder(), LimitOrder(price) or another OrderStyle), got %.200U (type: "
        "%.200s)",
        shown.get(), Py_TYPE(style)->tp_name));
    Ref exc = vx::call(PyExc_RuntimeError, message);
    raise_user_error(a, exc.get());
  }
  // A style may also come in the price position, so a caller can pass it as the third positional
  // argument of an order call.
  if (is_instance(price, order_style.get())) return Py_NewRef(price);
  // Called through the C API directly, so that a failure shows as a null result with the Python
  // error still pending and can be inspected below.
  PyObject* limit = PyObject_CallOneArg(vx::global(a, VX_STR("LimitOrder")).get(), price);
  if (limit) return limit;
  // the price is the strategy's: LimitOrder's own conversion error, marked as the user's
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw vx::Error{};
  Ref exc = vx::take_raised();
  // The return value of patch_user_exc is dropped here: the exception that LimitOrder raised is
  // marked and then raised again, unlike in raise_user_error.
  vx::while_handling(exc.get(), [&] { vx::call(vx::global(a, VX_STR("patch_user_exc")), exc.get()); });
  vx::restore_raised(std::move(exc));
  throw vx::Error{};
}

// ---------------------------------------------------------------------------------------
// Building an exported call

Rule::Rule(vx::Module& m, const char* param) {
  // An argument pack with no arguments, only the module dict, which is all that vx::global needs
  // for a lookup.
  const vx::Args g{nullptr, 0, nullptr, m.dict(), nullptr};
  rule_ = vx::call(vx::global(g, VX_STR("verify_that")), vx::text(param));
}

// Each check replaces rule_ with what the method returned, so calls chain as in Python: the rule
// for n becomes verify_that("n").is_instance_of(int).is_greater_or_equal_than(1).
Rule& Rule::check(const char* name, std::initializer_list<PyObject*> args) {
  Ref method = vx::getattr(rule_, name);
  Ref argv = vx::tuple_of(args);
  rule_ = vx::check(PyObject_Call(method.get(), argv.get(), nullptr));
  return *this;
}

Rule& Rule::check_ignore_none(const char* name, std::initializer_list<PyObject*> args, bool ignore_none) {
  Ref method = vx::getattr(rule_, name);
  Ref argv = vx::tuple_of(args);
  Ref kwargs = vx::check(PyDict_New());
  // Passed by keyword because the number of positional arguments differs: none for is_valid_date,
  // one for is_in.
  vx::check_status(PyDict_SetItemString(kwargs.get(), "ignore_none", ignore_none ? Py_True : Py_False));
  rule_ = vx::check(PyObject_Call(method.get(), argv.get(), kwargs.get()));
  return *this;
}

// Builds the call from the inside out: the body, the argument rules, the phase guard, then the
// error marking. A call therefore meets the phase guard before its arguments are checked, and
// failures of either pass through the marking.
void export_call(vx::Module& m, const char* name, const char* signature, vx::Body body, const char* doc,
                 PyObject* phases, const std::vector<Rule>& rules) {
  const vx::Args g{nullptr, 0, nullptr, m.dict(), nullptr};
  Ref call = vx::make_function(name, name, m.name(), signature, body, m.dict(), doc);
  if (!rules.empty()) {
    Ref rule_args = vx::check(PyTuple_New((Py_ssize_t)rules.size()));
    // get() yields a Ref whose reference is released into the tuple, which then owns it.
    for (size_t i = 0; i < rules.size(); ++i) PyTuple_SET_ITEM(rule_args.get(), (Py_ssize_t)i, rules[i].get().release());
    Ref decorator = vx::check(PyObject_Call(vx::global(g, VX_STR("apply_rules")).get(), rule_args.get(), nullptr));
    call = vx::call(decorator, call);
  }
  Ref enforce_phase = vx::getattr(vx::global(g, VX_STR("ExecutionContext")), VX_STR("enforce_phase"));
  // phases is itself the positional argument tuple, so each phase arrives as a separate argument.
  Ref guard = vx::check(PyObject_Call(enforce_phase.get(), phases, nullptr));
  call = vx::call(guard, call);
  // The result can be dropped because export_as_api binds it in the module dict, under the
  // function's __name__.
  vx::call(vx::global(g, VX_STR("export_as_api")), call);
}

}  // namespace core_calls
