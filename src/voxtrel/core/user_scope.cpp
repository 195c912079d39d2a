// The context handed to every strategy handler, and the run information it offers.
//
// The context keeps no copy of the run: each property asks the environment anew. What it
// holds is what strategy code stores on it, saved attribute by attribute so that one value
// that cannot be pickled (or no longer unpickled) costs only itself.
#include "vx/vx.hpp"

namespace {

using vx::Ref;

// ---------------------------------------------------------------------------------------
// RunInfo

struct RunInfoField {
  // Instance attribute that run_info_init writes and the getter of the same row reads; the two
  // spellings must agree.
  const char* field;
  // Name under which the value is offered on the class.
  const char* property;
  const char* doc;
};

// A row's index ties it to its getter. A new row needs a further run_info_field<I> below, and also
// an assignment in run_info_init, which nothing checks at build time: without it, reading the
// property raises AttributeError.
const RunInfoField kRunInfoFields[] = {
    {"_start_date", "start_date", "[datetime.date] 策略的开始日期"},
    {"_end_date", "end_date", "[datetime.date] 策略的结束日期"},
    {"_frequency", "frequency", "[str] 策略频率，'1d'或'1m'"},
    {"_stock_starting_cash", "stock_starting_cash", "[float] 股票账户初始资金"},
    {"_future_starting_cash", "future_starting_cash", "[float] 期货账户初始资金"},
    {"_benchmark", "benchmark", "[str] 基准合约代码"},
    {"_margin_multiplier", "margin_multiplier", "[float] 保证金倍率"},
    {"_run_type", "run_type", "[RUN_TYPE] 运行类型"},
};

// Starting cash of one account type; a type the configuration does not name starts with 0.
Ref starting_cash(const vx::Args& a, PyObject* accounts, PyObject* member) {
  Ref type = vx::getattr(vx::global(a, VX_STR("DEFAULT_ACCOUNT_TYPE")), member);
  // The accounts are looked up by the member's name, the text "STOCK", not by the enumeration
  // member or its integer value.
  Ref name = vx::getattr(type.get(), VX_STR("name"));
  Ref zero = vx::integer(0);
  return vx::call_method(accounts, VX_STR("get"), name.get(), zero.get());
}

// Takes the values over at construction, so an existing RunInfo does not follow a later
// reassignment in the configuration. Everything is read before the first attribute is set: a
// setting that cannot be read leaves the object with none of its fields rather than some of them.
PyObject* run_info_init(const vx::Args& a) {
  PyObject* self = a[0];
  Ref base = vx::getattr(a[1], VX_STR("base"));
  Ref start_date = vx::getattr(base.get(), VX_STR("start_date"));
  Ref end_date = vx::getattr(base.get(), VX_STR("end_date"));
  Ref frequency = vx::getattr(base.get(), VX_STR("frequency"));
  Ref accounts = vx::getattr(base.get(), VX_STR("accounts"));
  Ref stock_cash = starting_cash(a, accounts.get(), VX_STR("STOCK"));
  Ref future_cash = starting_cash(a, accounts.get(), VX_STR("FUTURE"));
  Ref benchmark = vx::getattr(base.get(), VX_STR("benchmark"));
  Ref margin_multiplier = vx::getattr(base.get(), VX_STR("margin_multiplier"));
  Ref run_type = vx::getattr(base.get(), VX_STR("run_type"));
  vx::setattr(self, VX_STR("_start_date"), start_date.get());
  vx::setattr(self, VX_STR("_end_date"), end_date.get());
  vx::setattr(self, VX_STR("_frequency"), frequency.get());
  vx::setattr(self, VX_STR("_stock_starting_cash"), stock_cash.get());
  vx::setattr(self, VX_STR("_future_starting_cash"), future_cash.get());
  vx::setattr(self, VX_STR("_benchmark"), benchmark.get());
  vx::setattr(self, VX_STR("_margin_multiplier"), margin_multiplier.get());
  vx::setattr(self, VX_STR("_run_type"), run_type.get());
  Py_RETURN_NONE;
}

// One instantiation per row of kRunInfoFields, because a getter is a plain function with no place
// to carry its row number at run time.
template <int I>
PyObject* run_info_field(const vx::Args& a) {
  // Each instantiation has its own static. The interned name is made at the first read and kept
  // for the life of the process, so later reads go straight to the attribute lookup.
  static PyObject* name = nullptr;
  if (!name) name = vx::check(PyUnicode_InternFromString(kRunInfoFields[I].field)).release();
  return vx::getattr(a[0], name).release();
}

const vx::Body kRunInfoGetters[] = {
    run_info_field<0>, run_info_field<1>, run_info_field<2>, run_info_field<3>,
    run_info_field<4>, run_info_field<5>, run_info_field<6>, run_info_field<7>,
};
// The registration loop indexes both tables with the same counter, bounded by the fields; with
// fewer getters it would read past their end. Only the counts are compared here, not the order of
// the indices.
static_assert(sizeof(kRunInfoGetters) / sizeof(kRunInfoGetters[0]) ==
                  sizeof(kRunInfoFields) / sizeof(kRunInfoFields[0]),
              "one getter per field");

// ---------------------------------------------------------------------------------------
// UserScope

// Public attributes are the text names that do not begin with "_"; entries under any other
// key (only reachable through __dict__ itself) are no attributes of the strategy's.
bool is_public_name(PyObject* name) {
  if (!PyUnicode_Check(name)) return false;
  // The length is tested first so that no character is read from an empty text, which counts as
  // public. "x1" is public, "_config" is not.
  return PyUnicode_GET_LENGTH(name) == 0 || PyUnicode_READ_CHAR(name, 0) != '_';
}

// Returns the dictionary itself, not a copy, so what set_state writes into it becomes an
// attribute. The type check comes first because callers hand the result to PyDict_ functions,
// which require a dict.
Ref attribute_dict(PyObject* self) {
  Ref dict = vx::getattr(self, VX_STR("__dict__"));
  if (!PyDict_Check(dict.get()))
    vx::raise(PyExc_TypeError, "__dict__ of the context is a %.200s, not a dict", Py_TYPE(dict.get())->tp_name);
  return dict;
}

// A snapshot of the attribute dictionary's pairs: pickling or printing a value may run code
// that changes the dictionary while it is walked.
Ref attribute_items(PyObject* self) { return vx::check(PyDict_Items(attribute_dict(self).get())); }

// Runs one guarded step; an error of the Exception family is swallowed (false), anything
// else (an interrupt) goes on to the caller.
template <class F>
bool guarded(F&& step) {
  try {
    step();
    return true;
  } catch (const vx::Error&) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they are rethrown with the
    // Python error still set. That lets a user stop a run in the middle of a long save or restore.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    // The error has to be cleared before returning: the callers go on to log and to handle the
    // next attribute, and Python calls must not start with an exception pending. Whatever the step
    // did before it failed is not undone.
    PyErr_Clear();
    return false;
  }
}

// Prints public attributes that are not callable. With x = 1, _y = 2 and a function f stored, the
// result is "Context({x = 1})"; with nothing to show it is "Context({})".
PyObject* scope_repr(const vx::Args& a) {
  Ref items = attribute_items(a[0]);
  Ref pieces = vx::check(PyList_New(0));
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
    // Borrowed from the snapshot, whose pairs hold their own references, so name and value stay
    // valid even if a repr deletes the attribute from the context.
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* name = PyTuple_GET_ITEM(item, 0);
    PyObject* value = PyTuple_GET_ITEM(item, 1);
    if (PyCallable_Check(value)) continue;
    if (!is_public_name(name)) continue;
    Ref value_text = vx::repr_of(value);
    Ref piece = vx::check(PyUnicode_FromFormat("%U = %U", name, value_text.get()));
    vx::check_status(PyList_Append(pieces.get(), piece.get()));
  }
  Ref joined = vx::check(PyUnicode_Join(VX_STR(", "), pieces.get()));
  return PyUnicode_FromFormat("Context({%U})", joined.get());
}

PyObject* scope_init(const vx::Args& a) {
  // The leading underscore keeps this entry out of both the printed form and the saved state. The
  // `config` property does not read it; it asks the environment.
  vx::setattr(a[0], VX_STR("_config"), Py_None);
  Py_RETURN_NONE;
}

// The result is pickled twice over: an outer dict of attribute name to bytes, where each bytes
// object is the pickle of one value. set_state undoes the two layers in the same order, so both
// must change together.
PyObject* scope_get_state(const vx::Args& a) {
  Ref dumps = vx::getattr(vx::global(a, VX_STR("pickle")), VX_STR("dumps"));
  Ref log = vx::global(a, VX_STR("user_system_log"));
  Ref items = attribute_items(a[0]);
  Ref state = vx::check(PyDict_New());
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* name = PyTuple_GET_ITEM(item, 0);
    PyObject* value = PyTuple_GET_ITEM(item, 1);
    if (!is_public_name(name)) continue;
    bool saved = guarded([&] {
      // A separate dumps per value confines a failure to that value, but pickle tracks shared
      // objects only within one call. If context.a and context.b are the same list, they come back
      // as two equal, independent lists.
      Ref bytes = vx::call(dumps.get(), value);
      // Reached only once the value has been pickled, so a failed attribute is absent from the
      // state instead of being stored half done.
      vx::check_status(PyDict_SetItem(state.get(), name, bytes.get()));
    });
    // Called outside the guard, so an error raised by the logger itself reaches the caller of
    // get_state.
    if (!saved) vx::call_method(log, VX_STR("warn"), VX_STR("context.{} can not pickle"), name);
  }
  return vx::call(dumps.get(), state.get()).release();
}

// Merges the state into the context: attributes named in it are overwritten, others already
// present stay as they are.
PyObject* scope_set_state(const vx::Args& a) {
  PyObject* self = a[0];
  Ref loads = vx::getattr(vx::global(a, VX_STR("pickle")), VX_STR("loads"));
  // The outer layer is not guarded. Bytes that cannot be unpickled raise to the caller before
  // anything has changed.
  Ref state = vx::call(loads.get(), a[1]);
  // decided before any attribute is touched: a state that is no mapping of names restores nothing
  if (!PyDict_Check(state.get()))
    vx::raise(PyExc_TypeError, "context state must be a pickled dict of attribute names, got %.200s",
              Py_TYPE(state.get())->tp_name);
  Ref items = vx::check(PyDict_Items(state.get()));
  // Values are put into the dictionary directly rather than through setattr, so storing them does
  // not go through the properties defined on the class.
  Ref dict = attribute_dict(self);
  Ref debug_log = vx::global(a, VX_STR("system_log"));
  Ref warn_log = vx::global(a, VX_STR("user_system_log"));
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* name = PyTuple_GET_ITEM(item, 0);
    PyObject* stored = PyTuple_GET_ITEM(item, 1);
    bool restored = guarded([&] {
      // Raised inside the guard on purpose: a bad key is skipped with the warning below, and the
      // remaining attributes are still restored.
      if (!PyUnicode_Check(name))
        vx::raise(PyExc_TypeError, "attribute name must be a text, not %.200s", Py_TYPE(name)->tp_name);
      // Second layer: the bytes that get_state made for this one value. Unpickling can fail here,
      // for instance when the value's class can no longer be imported, and the attribute then
      // keeps whatever it held before.
      Ref value = vx::call(loads.get(), stored);
      vx::check_status(PyDict_SetItem(dict.get(), name, value.get()));
      Ref read_back = vx::check(PyObject_GetItem(dict.get(), name));
      PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(read_back.get()));
      vx::call_method(debug_log, VX_STR("debug"), VX_STR("restore context.{} {}"), name, type);
    });
    if (!restored) vx::call_method(warn_log, VX_STR("warn"), VX_STR("context.{} can not restore"), name);
  }
  Py_RETURN_NONE;
}

PyObject* scope_universe(const vx::Args& a) {
  return vx::call_method(vx::environment(a), VX_STR("get_universe")).release();
}

// The executor's loop sets calendar_dt on its environment before publishing an event whose type is
// in KNOWN_EVENTS. For other types, such as SETTLEMENT, the time of the preceding known event
// remains.
PyObject* scope_now(const vx::Args& a) { return vx::getattr(vx::environment(a), VX_STR("calendar_dt")).release(); }

// Builds a new RunInfo at every read, so two reads give distinct objects, and each shows the
// configuration as it is at that moment.
PyObject* scope_run_info(const vx::Args& a) {
  Ref config = vx::getattr(vx::environment(a), VX_STR("config"));
  return vx::call(vx::global(a, VX_STR("RunInfo")), config.get()).release();
}

PyObject* scope_portfolio(const vx::Args& a) { return vx::getattr(vx::environment(a), VX_STR("portfolio")).release(); }

// Subscripted, not get(): a run without that account type raises the mapping's KeyError.
Ref account(const vx::Args& a, PyObject* member) {
  // Goes through the context's own `portfolio` attribute rather than straight to the environment,
  // so a subclass that overrides the property is respected.
  Ref portfolio = vx::getattr(a[0], VX_STR("portfolio"));
  Ref accounts = vx::getattr(portfolio.get(), VX_STR("accounts"));
  Ref type = vx::getattr(vx::global(a, VX_STR("DEFAULT_ACCOUNT_TYPE")), member);
  Ref name = vx::getattr(type.get(), VX_STR("name"));
  return vx::check(PyObject_GetItem(accounts.get(), name.get()));
}

PyObject* scope_stock_account(const vx::Args& a) { return account(a, VX_STR("STOCK")).release(); }
PyObject* scope_future_account(const vx::Args& a) { return account(a, VX_STR("FUTURE")).release(); }

PyObject* scope_config(const vx::Args& a) { return vx::getattr(vx::environment(a), VX_STR("config")).release(); }

// Shared getter of the properties that exist by name only. NotImplementedError is not an
// AttributeError, so hasattr() and getattr() with a default do not absorb it. Returning null with
// the error set is how a C function reports an exception to Python.
PyObject* not_implemented(const vx::Args&) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

// The warning comes first, so a read that then fails on a missing account has still warned.
Ref abandoned(const vx::Args& a, PyObject* member_name, PyObject* replacement) {
  // The template is translated before the name is filled in: a translation is found by its fixed
  // text, which a message already formatted would no longer match.
  Ref templ = vx::call(vx::global(a, VX_STR("_")), VX_STR("[abandon] {} is no longer used."));
  Ref message = vx::call_method(templ.get(), VX_STR("format"), member_name);
  vx::call_method(vx::global(a, VX_STR("user_system_log")), VX_STR("warn"), message.get());
  // Reads the replacement as an ordinary attribute, so context.stock_portfolio warns and then
  // gives exactly what context.stock_account gives, its errors included.
  return vx::getattr(a[0], replacement);
}

PyObject* scope_stock_portfolio(const vx::Args& a) {
  return abandoned(a, VX_STR("context.stock_portfolio"), VX_STR("stock_account")).release();
}

PyObject* scope_future_portfolio(const vx::Args& a) {
  return abandoned(a, VX_STR("context.future_portfolio"), VX_STR("future_account")).release();
}

const char kUniverseDoc[] =
    "[list] 策略订阅的合约（order_book_id）列表。\n\n"
    "调用 update_universe、subscribe 或 unsubscribe 会改变这个集合；其中合约的交易时间决定 "
    "handle_bar 在何时被触发（持有股票的策略默认在股票交易时间内触发）。";

const char kPortfolioDoc[] =
    "[Portfolio] 投资组合\n\n"
    "=========================   =========================================\n"
    "属性                          类型与说明\n"
    "=========================   =========================================\n"
    "accounts                    [dict] 各类账户\n"
    "start_date                  [datetime.datetime] 投资组合的开始日期\n"
    "units                       [float] 份额\n"
    "unit_net_value              [float] 单位净值\n"
    "daily_pnl                   [float] 当日盈亏\n"
    "daily_returns               [float] 当日收益率\n"
    "total_returns               [float] 累计收益率\n"
    "annualized_returns          [float] 年化收益率\n"
    "total_value                 [float] 总权益\n"
    "positions                   [dict] 持仓\n"
    "cash                        [float] 可用资金\n"
    "market_value                [float] 持仓市值\n"
    "=========================   =========================================";

}  // namespace

VX_MODULE(user_scope, "voxtrel.core.user_scope", "策略上下文与运行信息。") {
  // The names imported here are the ones the function bodies look up through vx::global when
  // called, among them "pickle", "Environment"'s neighbours "user_system_log" and "system_log",
  // and "_" for gettext. Renaming one still builds and fails only when a body asks for it.
  m.import("six");
  m.import("pickle");
  m.import_from("voxtrel.const", "DEFAULT_ACCOUNT_TYPE");
  m.import_from("voxtrel.environment", "Environment");
  m.import_from("voxtrel.utils.logger", "user_system_log");
  m.import_from("voxtrel.utils.logger", "system_log");
  m.import_from("voxtrel.utils.i18n", "gettext", "_");
  Ref property_repr = m.import_from("voxtrel.utils.repr", "property_repr");

  {
    vx::ClassBuilder cb = m.cls("RunInfo");
    cb.doc("策略运行信息");
    cb.attr("__repr__", property_repr);
    cb.method("__init__", "self, config", run_info_init);
    // Row i supplies the public name and the doc, getter i the value; both read the same row, so
    // reordering whole rows is harmless.
    for (size_t i = 0; i < sizeof(kRunInfoFields) / sizeof(kRunInfoFields[0]); ++i)
      cb.property(kRunInfoFields[i].property, kRunInfoGetters[i], kRunInfoFields[i].doc);
    cb.build();
  }

  m.cls("UserScope")
      .method("__repr__", "self", scope_repr)
      .method("__init__", "self", scope_init)
      .method("get_state", "self", scope_get_state)
      .method("set_state", "self, state", scope_set_state)
      .property("universe", scope_universe, kUniverseDoc)
      .property("now", scope_now, "[datetime.datetime] 当前 Bar 所对应的时间")
      .property("run_info", scope_run_info, "[RunInfo] 运行信息")
      .property("portfolio", scope_portfolio, kPortfolioDoc)
      .property("stock_account", scope_stock_account)
      .property("future_account", scope_future_account)
      .property("config", scope_config)
      .property("slippage", not_implemented)
      .property("benchmark", not_implemented)
      .property("margin_rate", not_implemented)
      .property("commission", not_implemented)
      .property("stock_portfolio", scope_stock_portfolio)
      .property("future_portfolio", scope_future_portfolio)
      .build();
}
