// voxtrel.api.core_calls: the calls that strategies see, with their phases, argument rules and
// error marking.
#include "core_calls.hpp"

namespace {

using core_calls::Ref;
using core_calls::Rule;

// Binds each collaborator in the module dict, under its own name or the alias given last. The
// calls find them there by name with vx::global when they run, while phase_lists, Rule and
// export_call do so as the module loads, so this has to come first.
void import_collaborators(vx::Module& m) {
  m.import("datetime");
  m.import("inspect");
  m.import("sys");
  m.import_from("collections.abc", "Iterable");
  m.import_from("functools", "wraps");
  m.import_from("types", "FunctionType");
  m.import("pandas", "pd");
  m.import("six");
  m.import_from("dateutil.parser", "parse");
  m.import_from("voxtrel.api", "names");
  m.import_from("voxtrel.environment", "Environment");
  m.import_from("voxtrel.execution_context", "ExecutionContext");
  for (const char* name : {"to_industry_code", "to_sector_name", "unwrapper"}) m.import_from("voxtrel.utils", name);
  for (const char* name : {"patch_user_exc", "patch_system_exc", "EXC_EXT_NAME", "VXInvalidArgument"})
    m.import_from("voxtrel.utils.exception", name);
  // The alias "_" is the name that invalid_argument_translated and cancel_order look up to
  // translate their messages.
  m.import_from("voxtrel.utils.i18n", "gettext", "_");
  m.import_from("voxtrel.utils.logger", "user_log", "logger");
  m.import_from("voxtrel.model.instrument", "SectorCodeItem");
  m.import_from("voxtrel.model.instrument", "IndustryCodeItem");
  m.import_from("voxtrel.utils.arg_checker", "apply_rules");
  m.import_from("voxtrel.utils.arg_checker", "verify_that");
  m.import_from("voxtrel.model.instrument", "Instrument");
  // Bound under the lower-case names that export_list offers to strategies; the matching Item
  // names are not in that list and serve the type rules of sector and industry.
  m.import_from("voxtrel.model.instrument", "SectorCode", "sector_code");
  m.import_from("voxtrel.model.instrument", "IndustryCode", "industry_code");
  for (const char* name :
       {"EXECUTION_PHASE", "EXC_TYPE", "ORDER_STATUS", "SIDE", "POSITION_EFFECT", "ORDER_TYPE", "MATCHING_TYPE",
        "RUN_TYPE"})
    m.import_from("voxtrel.const", name);
  for (const char* name : {"Order", "MarketOrder", "LimitOrder", "OrderStyle"}) m.import_from("voxtrel.model.order", name);
  m.import_from("voxtrel.events", "EVENT");
}

// Starts __all__ with names that import_collaborators has bound. The calls are not listed, because
// export_as_api appends each one as it is exported. A star import reads every name in __all__ from
// the module, so an entry without a binding would make it fail with AttributeError.
Ref export_list() {
  Ref names = vx::check(PyList_New(0));
  for (const char* name : {"logger", "sector_code", "industry_code", "LimitOrder", "MarketOrder", "ORDER_STATUS", "SIDE",
                           "POSITION_EFFECT", "ORDER_TYPE", "RUN_TYPE", "MATCHING_TYPE", "EVENT"})
    vx::check_status(PyList_Append(names.get(), vx::text(name).get()));
  return names;
}

// The phase lists of the calls, as tuples of EXECUTION_PHASE members in the order passed.
struct Phases {
  // with_init is trading with ON_INIT in front and with_global is trading with GLOBAL at the end,
  // so neither holds the other's extra phase. These Refs own the tuples; export_call is given
  // borrowed pointers to them.
  Ref trading, with_init, with_global, plot;
};

Phases phase_lists(vx::Module& m) {
  Ref phase = vx::dict_item(m.dict(), VX_STR("EXECUTION_PHASE"));
  auto members = [&](std::initializer_list<const char*> names) {
    // PyTuple_SET_ITEM steals the reference, hence release() below. Slots not yet filled hold
    // NULL, which a tuple's deallocation accepts, so a lookup that fails midway can drop the
    // half-built tuple.
    Ref t = vx::check(PyTuple_New((Py_ssize_t)names.size()));
    Py_ssize_t i = 0;
    for (const char* name : names) PyTuple_SET_ITEM(t.get(), i++, vx::getattr(phase, name).release());
    return t;
  };
  Phases p;
  p.trading = members({"BEFORE_TRADING", "OPEN_AUCTION", "ON_BAR", "ON_TICK", "AFTER_TRADING", "SCHEDULED"});
  p.with_init = members({"ON_INIT", "BEFORE_TRADING", "OPEN_AUCTION", "ON_BAR", "ON_TICK", "AFTER_TRADING", "SCHEDULED"});
  p.with_global = members({"BEFORE_TRADING", "OPEN_AUCTION", "ON_BAR", "ON_TICK", "AFTER_TRADING", "SCHEDULED", "GLOBAL"});
  p.plot = members({"ON_BAR", "ON_TICK", "SCHEDULED"});
  return p;
}

PyObject* builtin(PyTypeObject& t) { return reinterpret_cast<PyObject*>(&t); }

// A call with an empty rule list gets the phase guard and the error marking but no argument
// decorator, so get_order takes whatever it is given and cancel_order has to deal with None in its
// body.
void define_order_calls(vx::Module& m, const Phases& p) {
  using namespace core_calls;
  export_call(m, "get_order", "order", get_order, "The order itself (an Order object).", p.trading.get(), {});
  export_call(m, "get_open_orders", "", get_open_orders,
              "The orders of the current trading day that are not completely filled, as the broker lists them.",
              p.trading.get(), {});
  export_call(m, "cancel_order", "order", cancel_order,
              "Withdraw the order when the engine allows it; returns the order.", p.with_global.get(), {});
  // The three arrays are read with one index, so their order must agree: index 1 is subscribe in
  // all of them. The loop gives the calls the same signature, phases and rule, with a Rule built
  // afresh for each.
  const char* universe_docs[] = {
      "Make the given instruments (an instrument, an order_book_id or symbol, or an iterable of them) the whole\n"
      "universe; it takes effect from the next bar event on.",
      "Add the given instruments to the universe.",
      "Remove the given instruments from the universe; those not in it are ignored.",
  };
  const char* universe_calls[] = {"update_universe", "subscribe", "unsubscribe"};
  vx::Body universe_bodies[] = {update_universe, subscribe, unsubscribe};
  for (int i = 0; i < 3; ++i)
    export_call(m, universe_calls[i], "id_or_symbols", universe_bodies[i], universe_docs[i], p.with_init.get(),
                {Rule(m, "id_or_symbols").check("are_valid_instruments")});
}

void define_data_calls(vx::Module& m, const Phases& p) {
  using namespace core_calls;
  // The Refs in this function own what the rules are given. The argument lists carry only borrowed
  // pointers, so each Ref must outlive the export_call that uses it.
  Ref names = vx::dict_item(m.dict(), VX_STR("names"));
  Ref tenors = vx::getattr(names, "VALID_TENORS");
  Ref history_fields = vx::getattr(names, "VALID_HISTORY_FIELDS");
  Ref instrument_types = vx::getattr(names, "VALID_INSTRUMENT_TYPES");
  PyObject* int_type = builtin(PyLong_Type);
  PyObject* bool_type = builtin(PyBool_Type);
  PyObject* str_type = builtin(PyUnicode_Type);
  // Lower bounds for whole numbers: bar_count is held to is_greater_than 0 and n to
  // is_greater_or_equal_than 1, so both admit 1 and reject 0.
  Ref zero = vx::integer(0);
  Ref one = vx::integer(1);

  // Both parameters default to None, so both rules set ignore_none; the required dates further
  // down pass false instead.
  export_call(m, "get_yield_curve", "date=None, tenor=None", get_yield_curve,
              "The yield curve of the date (default: the previous trading date), all tenors or the one given.",
              p.with_init.get(),
              {Rule(m, "date").check_ignore_none("is_valid_date", {}, true),
               Rule(m, "tenor").check_ignore_none("is_in", {tenors.get()}, true)});

  // 'none' is a text here, not Python's None: the adjust_type rule is a plain check without
  // ignore_none, and the default is 'pre'.
  Ref adjust_types = vx::check(PySet_New(nullptr));
  for (const char* t : {"pre", "none", "post"}) vx::check_status(PySet_Add(adjust_types.get(), vx::text(t).get()));
  // The name given to Rule has to be spelt as in the signature text, since it is what ties a rule
  // to its argument. Of these arguments only fields may be None; bar_count carries two checks
  // chained on one rule.
  export_call(m, "history_bars",
              "order_book_id, bar_count, frequency, fields=None, skip_suspended=True, include_now=False, "
              "adjust_type='pre'",
              history_bars,
              "The last bar_count bars of the instrument at the frequency ('1d' or '1m'): one field as an array,\n"
              "several (default: datetime, open, high, low, close, volume) as a structured array.",
              p.trading.get(),
              {Rule(m, "order_book_id").check("is_valid_instrument"),
               Rule(m, "bar_count").check("is_instance_of", {int_type}).check("is_greater_than", {zero.get()}),
               Rule(m, "frequency").check("is_valid_frequency"),
               Rule(m, "fields").check_ignore_none("are_valid_fields", {history_fields.get()}, true),
               Rule(m, "skip_suspended").check("is_instance_of", {bool_type}),
               Rule(m, "include_now").check("is_instance_of", {bool_type}),
               Rule(m, "adjust_type").check("is_in", {adjust_types.get()})});

  export_call(m, "all_instruments", "type=None, date=None", all_instruments,
              "A DataFrame of the instruments listed on the date (default: the current trading day), of the given\n"
              "types ('Stock', 'Fund' or type codes) or of all; suspended stocks are left out.",
              p.with_init.get(),
              {Rule(m, "type").check_ignore_none("are_valid_fields", {instrument_types.get()}, true),
               Rule(m, "date").check_ignore_none("is_valid_date", {}, true)});

  // The tuple of types is passed as one argument, the form isinstance takes for alternatives. The
  // Ref that dict_item returns lives until this full expression ends, by when tuple_of holds its
  // own reference.
  Ref text_or_iterable = vx::tuple_of({str_type, vx::dict_item(m.dict(), VX_STR("Iterable")).get()});
  export_call(m, "instruments", "id_or_symbols", instruments,
              "The instrument of an order_book_id or symbol (None when unknown), or the list of those found.",
              p.with_init.get(), {Rule(m, "id_or_symbols").check("is_instance_of", {text_or_iterable.get()})});

  Ref text_or_sector = vx::tuple_of({str_type, vx::dict_item(m.dict(), VX_STR("SectorCodeItem")).get()});
  export_call(m, "sector", "code", sector, "The order_book_ids of the common stocks of the sector.",
              p.with_init.get(), {Rule(m, "code").check("is_instance_of", {text_or_sector.get()})});
  Ref text_or_industry = vx::tuple_of({str_type, vx::dict_item(m.dict(), VX_STR("IndustryCodeItem")).get()});
  export_call(m, "industry", "code", industry, "The order_book_ids of the common stocks of the industry.",
              p.with_init.get(), {Rule(m, "code").check("is_instance_of", {text_or_industry.get()})});

  export_call(m, "get_trading_dates", "start_date, end_date", get_trading_dates,
              "The trading dates from start_date to end_date, both included.", p.with_init.get(),
              {Rule(m, "start_date").check_ignore_none("is_valid_date", {}, false),
               Rule(m, "end_date").check_ignore_none("is_valid_date", {}, false)});
  // n defaults to 1, the smallest value its rule admits, so 0 cannot be used to ask for the date
  // itself.
  export_call(m, "get_previous_trading_date", "date, n=1", get_previous_trading_date,
              "The n-th trading date before the date.", p.with_init.get(),
              {Rule(m, "date").check_ignore_none("is_valid_date", {}, false),
               Rule(m, "n").check("is_instance_of", {int_type}).check("is_greater_or_equal_than", {one.get()})});
  export_call(m, "get_next_trading_date", "date, n=1", get_next_trading_date,
              "The n-th trading date after the date.", p.with_init.get(),
              {Rule(m, "date").check_ignore_none("is_valid_date", {}, false),
               Rule(m, "n").check("is_instance_of", {int_type}).check("is_greater_or_equal_than", {one.get()})});

  // Defined directly instead of through export_call, so it gets no phase guard, argument rules or
  // error marking.
  m.def("to_date", "date", to_date, "The calendar date of a date text, date, datetime or Timestamp.");
  export_call(m, "get_dividend", "order_book_id, start_date, *args, **kwargs", get_dividend,
              "The dividends of the instrument announced from start_date to the day before the current trading\n"
              "date, or None when it has none.",
              p.with_init.get(),
              {Rule(m, "order_book_id").check("is_valid_instrument"),
               Rule(m, "start_date").check_ignore_none("is_valid_date", {}, false)});

  export_call(m, "plot", "series_name, value", plot,
              "Add a point to custom series.\n\nseries_name: the name of the custom series; value: its value at this "
              "time.",
              p.plot.get(),
              {Rule(m, "series_name").check("is_instance_of", {str_type}), Rule(m, "value").check("is_number")});

  export_call(m, "current_snapshot", "id_or_symbol", current_snapshot,
              "The snapshot of the instrument at the current time of the run.", p.trading.get(),
              {Rule(m, "id_or_symbol").check("is_valid_instrument")});
}

}  // namespace

// The order of these steps matters. The imports fill the dict that later lookups use, __all__ must
// be there before the first export_call appends to it, and the helpers must be bound before the
// calls, because export_call finds export_as_api by name, which goes on to decorate_api_exc and
// api_exc_patch.
VX_MODULE(core_calls, "voxtrel.api.core_calls", "The calls that strategies see.") {
  using namespace core_calls;
  import_collaborators(m);
  m.add("__all__", export_list());
  m.def("decorate_api_exc", "func", decorate_api_exc,
        "func itself when it or a wrapper under it is marked as checked, else func with the error marking.");
  m.def("api_exc_patch", "func", api_exc_patch,
        "A plain function wrapped in the error marking; any other callable as it is.");
  m.def("register_api", "name, func", register_api, "Bind func under name in this module and export the name.");
  m.def("export_as_api", "func", export_as_api,
        "Export func under its name: a plain function gets the error marking; the result is bound here.");
  m.def("assure_order_book_id", "id_or_ins", assure_order_book_id,
        "The order_book_id of an Instrument, or of an order_book_id or symbol text.");
  m.def("cal_style", "price, style", cal_style,
        "The order style of an order call: the style given, a limit order at the price, or a market order.");
  // Has to live until both define functions return, since they pass on borrowed pointers to its
  // tuples.
  Phases phases = phase_lists(m);
  define_order_calls(m, phases);
  define_data_calls(m, phases);
}
