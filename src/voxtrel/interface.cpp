// The contracts through which the engine meets its replaceable components.
#include "vx/vx.hpp"

#include <initializer_list>
#include <string>

namespace {

using vx::Ref;

// The body a Member gets unless its row names another. The exception is raised without a message,
// and the null return tells the caller that it is set. An override that calls up to the base
// version through super() ends here too.
PyObject* not_implemented(const vx::Args&) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

// For a member whose base version may be called and should yield None instead of raising; the
// get_portfolio row of AbstractBroker uses it.
PyObject* returns_none(const vx::Args&) { Py_RETURN_NONE; }

// AbstractMethod and Plain are built the same way and differ only in the abstract mark;
// AbstractProperty takes a path of its own in contract().
enum class Kind { AbstractMethod, AbstractProperty, Plain };

// One row of a contract's table. Rows are brace-initialised by position, so the field order is
// part of every table below, and body stays last so that a row can leave it out.
struct Member {
  Kind kind;
  const char* name;
  // An empty text and NULL both give a method that takes self alone.
  const char* signature;  // after self; NULL for properties
  const char* doc;
  vx::Body body = not_implemented;
};

// An abstract base class made through six's with_metaclass(abc.ABCMeta): its only base is object.
// With `abstract` false, a plain class of base object.
Ref contract(vx::Module& m, const char* name, bool abstract, const char* doc, std::initializer_list<Member> members,
             void (*extra)(vx::ClassBuilder&) = nullptr) {
  // Declared outside the block because the class builder receives it as a raw pointer; this
  // reference keeps the temporary class alive until the function returns, after build().
  Ref temporary;
  if (abstract) {
    // Both helpers are looked up in the module's own dict, so the module body has to import them
    // before its first call of contract().
    Ref with_metaclass = vx::dict_item(m.dict(), VX_STR("with_metaclass"));
    Ref abc_meta = vx::getattr(vx::dict_item(m.dict(), VX_STR("abc")), VX_STR("ABCMeta"));
    temporary = vx::call(with_metaclass, abc_meta.get());
  }
  vx::ClassBuilder cb = abstract ? m.cls(name, {temporary.get()}) : m.cls(name);
  cb.doc(doc);
  // Fetched for plain classes as well, so abc must be imported whatever the value of `abstract`.
  Ref abstractproperty = vx::getattr(vx::dict_item(m.dict(), VX_STR("abc")), VX_STR("abstractproperty"));
  for (const Member& member : members) {
    // There is no default case: a Kind added to the enum without a case here would leave its
    // members out of the class without an error at run time.
    switch (member.kind) {
      case Kind::AbstractProperty: {
        // A property getter takes self only, so the row's signature is not read. The getter
        // carries the doc text, which a property without a doc of its own takes over.
        Ref getter = cb.function(member.name, "self", member.body, member.doc);
        // Only a getter is passed, so the attribute cannot be assigned on an instance unless a
        // subclass redefines it. abstractproperty marks itself abstract, which is why this case
        // needs no cb.abstract().
        cb.attr(member.name, vx::call(abstractproperty.get(), getter.get()));
        break;
      }
      case Kind::AbstractMethod:
      case Kind::Plain: {
        std::string sig = "self";
        // The null test has to come before the dereference. A signature "state" gives "self,
        // state"; an empty one leaves "self", with no trailing comma.
        if (member.signature && *member.signature) sig = sig + ", " + member.signature;
        cb.method(member.name, sig.c_str(), member.body, member.doc);
        // The call names no method, so it belongs directly after the cb.method() it marks.
        if (member.kind == Kind::AbstractMethod) cb.abstract();
        break;
      }
    }
  }
  // Runs after the table's members are added and before build(), while the class can still take
  // what no Kind describes, such as a classmethod.
  if (extra) extra(cb);
  return cb.build();
}

// Persistable.__subclasshook__(cls, C): any class that defines or inherits both get_state and
// set_state counts as Persistable; subclasses of Persistable keep the ordinary rules.
PyObject* persistable_subclasshook(const vx::Args& a) {
  // The class being asked about, which may be a subclass, since the hook is inherited.
  PyObject* cls = a[0];
  PyObject* candidate = a[1];
  // Without this test a subclass of Persistable would claim every class that has the two methods.
  // Given class Foo(Persistable) and an unrelated Bar with both methods, issubclass(Bar,
  // Persistable) is true, while issubclass(Bar, Foo) gets NotImplemented here and falls back to
  // inheritance and registration.
  if (cls != vx::global(a, VX_STR("Persistable")).get()) Py_RETURN_NOTIMPLEMENTED;
  // Walking the method resolution order finds inherited methods and, unlike a getattr on the
  // class, ignores names that only its metaclass defines.
  Ref mro = vx::getattr(candidate, VX_STR("__mro__"));
  for (PyObject* name : {VX_STR("get_state"), VX_STR("set_state")}) {
    // Reset for each name, so the two methods may come from different classes of the order.
    bool found = false;
    vx::Iter it(mro.get());
    while (Ref base = it.next()) {
      // A class's __dict__ is a read-only proxy and not a dict, hence the generic containment test
      // below. That test looks at the key alone, not at the value stored under it.
      Ref ns = vx::getattr(base.get(), VX_STR("__dict__"));
      if (vx::check_status(PySequence_Contains(ns.get(), name))) {
        found = true;
        break;
      }
    }
    // One missing name is enough: a class with get_state only passes the first round and leaves in
    // the second. The answer is NotImplemented and not False, so that a class entered through
    // Persistable.register() still counts.
    if (!found) Py_RETURN_NOTIMPLEMENTED;
  }
  // A true answer is final for ABCMeta, which then skips its registry and inheritance checks and
  // caches the result for the class.
  Py_RETURN_TRUE;
}

// Short names for the tables below. In a class made by ABCMeta, M and P members stop a subclass
// from being instantiated until it overrides them; F members do not, and raise NotImplementedError
// when called without an override.
constexpr Kind M = Kind::AbstractMethod;
constexpr Kind P = Kind::AbstractProperty;
constexpr Kind F = Kind::Plain;

}  // namespace

VX_MODULE(interface, "voxtrel.interface", "Contracts of the engine's plug-in components.") {
  // These two imports come first because contract() reads abc and with_metaclass back from the
  // module's dict.
  m.import("abc");
  m.import_from("six", "with_metaclass");

  // All ten members are abstract, so an account model must define each of them before it can be
  // instantiated. Having both get_state and set_state, its subclasses also count as Persistable
  // without deriving from it.
  contract(m, "AbstractAccount", true,
           "The account model of an account type. A mod installs one per account type during its "
           "start_up through the environment's set_account_model(account_type, AccountModel); "
           "get_account_model(account_type) reads it back.",
           {
               {M, "fast_forward", "orders, trades",
                "Receives the day's orders (a list) and the day's trades (a list) and brings the account's "
                "position snapshot forward to the latest state."},
               {M, "order", "order_book_id, quantity, style, target=False",
                "Places an order; the system's order calls end here. Returns the Order created, or a list of "
                "Order objects."},
               {M, "get_state", "", "Returns the data to persist for the account."},
               {M, "set_state", "state", "Restores the account from data that get_state returned."},
               {P, "type", nullptr, "The account type, as text."},
               {P, "positions", nullptr,
                "The account's positions: a Positions map from order book id to position objects of the "
                "account type's position model."},
               {P, "frozen_cash", nullptr, "The account's frozen cash."},
               {P, "cash", nullptr, "The account's available cash."},
               {P, "market_value", nullptr, "The account's market value."},
               {P, "transaction_cost", nullptr, "The account's transaction costs of the current day."},
           });

  // order_book_id is an abstract method here, yet a property satisfies it: ABCMeta asks only
  // whether the name still resolves to something marked abstract, not what kind of attribute
  // replaced it. Position models count as Persistable too, through get_state and set_state.
  contract(m, "AbstractPosition", true,
           "The position model of an account type. A mod installs one per account type through the "
           "environment's set_position_model(account_type, PositionModel); get_position_model(account_type) "
           "reads it back.",
           {
               {M, "get_state", "", "Returns the data to persist for the position."},
               {M, "set_state", "state", "Restores the position from data that get_state returned."},
               {M, "order_book_id", "",
                "The order book id of the position's instrument. An implementation may provide it as a "
                "read-only property of the same name; the common position base HoldingRecord does."},
               {P, "type", nullptr, "The account type of the position, as text."},
               {P, "market_value", nullptr, "The position's market value."},
               {P, "transaction_cost", nullptr, "The position's transaction costs of the current day."},
           });

  // ABCMeta checks names and not signatures, so a loader whose load() lacks safe_mode can still be
  // instantiated and fails only when that argument is passed.
  contract(m, "AbstractScriptLoader", true,
           "Loads the strategy and hands the strategy code the scope it needs to run. A mod replaces the "
           "default loader through the environment's set_script_loader.",
           {
               {M, "load", "scope, safe_mode=False",
                "Assembles the strategy code with the scope it runs in and returns the executable scope. On "
                "entry scope is a mapping that holds every basic API call; adding a function to it adds a "
                "custom API call, replacing one replaces that call. safe_mode false means no safety check of "
                "the code; true requests the check; a text requests the check and names the API calls that it "
                "lets through. Returns the scope, which then holds the strategy's functions, such as init and "
                "before_trading."},
           });

  // The base events() is no generator: calling it raises at once, not at the first iteration.
  contract(m, "AbstractEventSource", true,
           "The object from which the engine takes its events; it drives the whole event loop. A mod "
           "replaces the default event source through the environment's set_event_source.",
           {
               {M, "events", "start_date, end_date, frequency",
                "A generator of the run's events from start_date to end_date (dates) at frequency (\"1d\" for "
                "daily bars, \"1m\" for minute bars)."},
           });

  // The two first-level quotes are plain members, so a board without them can be instantiated; the
  // three prices above them are required.
  contract(m, "AbstractPriceBoard", true,
           "Many parts of the engine need the latest quotes, and data sources obtain them in different ways; "
           "the price board gathers this, and a replacement may take the place of the default one.",
           {
               {M, "get_last_price", "order_book_id", "The instrument's latest price."},
               {M, "get_limit_up", "order_book_id", "The instrument's limit-up price."},
               {M, "get_limit_down", "order_book_id", "The instrument's limit-down price."},
               {F, "get_a1", "order_book_id",
                "The instrument's first-level quote price on the a side, the value that a Tick carries as a1."},
               {F, "get_b1", "order_book_id",
                "The instrument's first-level quote price on the b side, the value that a Tick carries as b1."},
           });

  // The one contract built with `abstract` false: a plain class that can itself be instantiated.
  // An M or P row here would enforce nothing, since ABCMeta is what collects abstract marks. A
  // missing operation therefore shows only when it is called, as NotImplementedError, which is
  // distinct from a None result such as get_bar's for no bar.
  contract(m, "AbstractDataSource", false,
           "The data source. The engine wraps it in the data facade MarketGateway, which offers the upper "
           "layers an easier interface; BundleSource is the default implementation. A mod replaces the data "
           "source through the environment's set_data_source. Every operation is optional: one that a data "
           "source does not override raises NotImplementedError.",
           {
               {F, "get_all_instruments", "", "All instruments, as a list of Instrument records."},
               {F, "get_trading_calendar", "", "The trading calendar: the trading days, as pandas timestamps."},
               {F, "get_yield_curve", "start_date, end_date, tenor=None",
                "The government bond yield curve from start_date (a timestamp or a date text) to end_date (a "
                "timestamp), both included, as a pandas data frame; tenor selects the rate tenors."},
               {F, "get_dividend", "order_book_id", "The dividend records of a stock or fund."},
               {F, "get_split", "order_book_id", "The split records, as a pandas data frame."},
               {F, "get_bar", "instrument, dt, frequency",
                "The bar of instrument at frequency for the calendar datetime dt: one record (a numpy record, "
                "or a mapping from field name to value); None when there is no bar."},
               {F, "get_settle_price", "instrument, date", "The settlement price of a futures contract on date."},
               {F, "history_bars",
                "instrument, bar_count, frequency, fields, dt, skip_suspended=True, include_now=False, "
                "adjust_type='pre', adjust_orig=None",
                "The last bar_count bars up to dt, as a numpy array: one field named as a text gives a "
                "one-dimensional array of that field; a list of field names gives a structured array with "
                "those fields in that order. skip_suspended: leave out suspended days. include_now: include "
                "the current day's latest data. adjust_type: the kind of price adjustment, \"pre\", \"none\" "
                "or \"post\". adjust_orig: the datetime from which the adjustment is reckoned. None means no "
                "data."},
               {F, "current_snapshot", "instrument, frequency, dt",
                "The market snapshot of the day as of dt, a SnapshotObject: the day's data from the open up to "
                "the moment asked for, a day bar in progress, asked for only during the intraday trading phases. "
                "When the instrument has had no trade that day up to the call, its close, high, low and last "
                "prices are 0."},
               {F, "get_trading_minutes_for", "instrument, trading_dt",
                "The instrument's trading minutes on the trading day trading_dt, as a list of datetimes, for "
                "futures backtests; night trading counts to the trading day that the futures rule assigns it."},
               {F, "available_data_range", "frequency",
                "The range of dates for which this source has data at frequency, as a pair (earliest, latest)."},
               {F, "get_margin_info", "instrument",
                "The contract's margin data, as a mapping; the default data source gives margin_type (a "
                "MARGIN_TYPE member), long_margin_ratio and short_margin_ratio."},
               {F, "get_commission_info", "instrument",
                "The contract's commission data; the default data source gives the speculation entry of the "
                "futures margin and commission table for the instrument's underlying symbol."},
               {F, "get_merge_ticks", "order_book_id_list, trading_date, last_dt=None",
                "The ticks of the listed instruments on the trading day trading_date merged into one stream, "
                "an iterable of Tick objects; with last_dt, only the ticks after it."},
           });

  // get_portfolio is abstract although its body works: a broker must define it, but its version
  // may call the base one and pass on the None.
  contract(m, "AbstractBroker", true,
           "The engine submits the orders it creates to the broker, which matches them, by itself or through "
           "a real exchange outside the system, and reports the results back into the engine by publishing "
           "the order events ORDER_PENDING_NEW, ORDER_CREATION_PASS, ORDER_CREATION_REJECT, "
           "ORDER_PENDING_CANCEL, ORDER_CANCELLATION_PASS, ORDER_CANCELLATION_REJECT, "
           "ORDER_UNSOLICITED_UPDATE and the trade event TRADE of EVENT. A mod replaces the default broker "
           "through the environment's set_broker.",
           {
               {M, "get_portfolio", "",
                "Returns the Portfolio, with its accounts, net value and units, that the system takes when it "
                "initialises. The base body returns None.",
                returns_none},
               {M, "submit_order", "order", "Takes an Order that the engine created and submits it for matching."},
               {M, "cancel_order", "order", "Cancels the Order."},
               {M, "get_open_orders", "order_book_id=None",
                "Returns the orders not yet finished, as a list of Order objects (those of one instrument when "
                "order_book_id is given)."},
           });

  // Only start_up is required. A mod without tear_down can be instantiated, but the inherited body
  // raises NotImplementedError when called.
  contract(m, "AbstractMod", true, "An extension module.",
           {
               {M, "start_up", "env, mod_config",
                "Called when the system starts, with the environment (Environment) and the mod's "
                "configuration. Here the mod may replace the system's default components through the "
                "environment's setters."},
               {F, "tear_down", "code, exception=None",
                "Called before the system exits, with the exit code (an EXIT_CODE member) and, when the "
                "strategy's run failed, the exception that it raised."},
           });

  // Callers of load should test for None and not for truth, since stored empty bytes are false as
  // well.
  contract(m, "AbstractPersistProvider", true,
           "The persistence service. A mod replaces the default persistence scheme through the environment's "
           "set_persist_provider; FileStateStore keeps states in files.",
           {
               {M, "store", "key, value", "Keeps the bytes value under the text key, replacing what was there."},
               {M, "load", "key", "Returns the bytes stored under key, or None when nothing is stored there."},
           });

  // The name must stay equal to the text that persistable_subclasshook looks up among the module's
  // globals. A class that derives from this one must override both methods to be instantiated; one
  // that merely has them is accepted by the hook.
  contract(m, "Persistable", true,
           "An object whose state can be saved as bytes and restored; the state keeper calls these two "
           "operations on the objects registered with it, without testing their class. Any class that "
           "defines or inherits both get_state and set_state counts as Persistable.",
           {
               {M, "get_state", "", "Returns the object's state, as bytes."},
               {M, "set_state", "state", "Restores the object from bytes that get_state returned."},
           },
           [](vx::ClassBuilder& cb) {
             // ABCMeta calls the hook on the class with the candidate as its only argument, hence
             // a classmethod. The lambda captures nothing, which lets it convert to the plain
             // function pointer that contract() takes.
             cb.classmethod("__subclasshook__", "cls, C", persistable_subclasshook,
                            "Whether class C counts as Persistable: when it defines or inherits both "
                            "get_state and set_state.");
           });

  // Both answers are required, so a rule that concerns submission only still has to define
  // can_cancel_order.
  contract(m, "AbstractFrontendValidator", true, "A rule on the admission of orders.",
           {
               {M, "can_submit_order", "account, order", "Returns whether order may be submitted for account."},
               {M, "can_cancel_order", "account, order", "Returns whether order may be cancelled for account."},
           });

  contract(m, "AbstractGetDataMethod", true, "A method that fetches data for many instruments at once.",
           {
               {M, "get_data", "order_book_id_list, trading_date, frequency",
                "Fetches data of the listed instruments for the trading day at frequency."},
           });
}
