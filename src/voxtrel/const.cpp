// Enumerations and constants shared by the engine, its plug-ins and strategies.
#include "vx/vx.hpp"

#include <string>
#include <vector>

namespace {

using vx::Ref;

// Yields texts such as "SIDE.BUY": the class part comes from the member's own type, so one
// function serves every enumeration built on CustomEnum, and `_name_` is where Enum keeps the
// member's name.
PyObject* custom_enum_repr(const vx::Args& a) {
  PyObject* self = a[0];
  Ref name = vx::getattr(self, VX_STR("_name_"));
  return PyUnicode_FromFormat("%s.%U", Py_TYPE(self)->tp_name, name.get());
}

// An enumeration whose values are the texts of its member names.
Ref named_enum(vx::Module& m, const char* name, PyObject* base, const std::vector<const char*>& members) {
  // Since value and name are the same text, a lookup by value takes the name: SIDE("BUY") gives
  // SIDE.BUY.
  vx::ClassBuilder cb = m.cls(name, {base});
  for (const char* member : members) cb.attr(member, vx::text(member));
  return cb.build();
}

}  // namespace

VX_MODULE(const, "voxtrel.const", "Enumerations and constants.") {
  Ref enum_base = m.import_from("enum", "Enum");

  // Enum lets a class be subclassed only while it has no members, so this shared base carries the
  // repr and must not gain a member.
  Ref custom = m.cls("CustomEnum", {enum_base.get()})
                   .method("__repr__", "self", custom_enum_repr)
                   .build();
  // Borrowed: `custom` has to stay alive until the last enumeration below is built.
  PyObject* base = custom.get();

  {
    vx::ClassBuilder cb = m.cls("EXECUTION_PHASE", {base});
    // Here the values are display texts, so EXECUTION_PHASE("[全局]") finds GLOBAL while "GLOBAL" is
    // no value. Keep the texts distinct: Enum turns a second name with an equal value into an
    // alias of the first.
    const char* phases[][2] = {
        {"GLOBAL", "[全局]"},
        {"ON_INIT", "[程序初始化]"},
        {"BEFORE_TRADING", "[日内交易前]"},
        {"OPEN_AUCTION", "[集合竞价]"},
        {"ON_BAR", "[盘中 handle_bar 函数]"},
        {"ON_TICK", "[盘中 handle_tick 函数]"},
        {"AFTER_TRADING", "[日内交易后]"},
        {"FINALIZED", "[程序结束]"},
        {"SCHEDULED", "[scheduler函数内]"},
    };
    for (auto& p : phases) cb.attr(p[0], vx::text(p[1]));
    cb.build();
  }
  named_enum(m, "RUN_TYPE", base, {"BACKTEST", "PAPER_TRADING", "LIVE_TRADING"});
  {
    vx::ClassBuilder cb = m.cls("DEFAULT_ACCOUNT_TYPE", {base});
    const char* kinds[] = {"TOTAL", "BENCHMARK", "STOCK", "FUTURE", "OPTION"};
    // Values follow the position in `kinds`: TOTAL is 0, STOCK is 2, OPTION is 4. Inserting a name
    // in the middle renumbers those after it, and the bound 5 is written by hand, so it must
    // change with the array.
    for (int i = 0; i < 5; ++i) cb.attr(kinds[i], vx::integer(i));
    cb.build();
  }
  named_enum(m, "BAR_STATUS", base, {"LIMIT_UP", "LIMIT_DOWN", "NORMAL", "ERROR"});
  named_enum(m, "MATCHING_TYPE", base,
             {"CURRENT_BAR_CLOSE", "NEXT_BAR_OPEN", "NEXT_TICK_LAST", "NEXT_TICK_BEST_OWN",
              "NEXT_TICK_BEST_COUNTERPARTY"});
  named_enum(m, "ORDER_TYPE", base, {"MARKET", "LIMIT"});
  named_enum(m, "ORDER_STATUS", base,
             {"PENDING_NEW", "ACTIVE", "FILLED", "REJECTED", "PENDING_CANCEL", "CANCELLED"});
  named_enum(m, "SIDE", base, {"BUY", "SELL"});
  named_enum(m, "POSITION_EFFECT", base, {"OPEN", "CLOSE", "CLOSE_TODAY"});
  named_enum(m, "EXC_TYPE", base, {"USER_EXC", "SYSTEM_EXC", "NOTSET"});
  {
    vx::ClassBuilder cb = m.cls("INSTRUMENT_TYPE", {base});
    for (const char* t : {"CS", "FUTURE", "OPTION", "ETF", "LOF", "INDX", "FENJI_MU", "FENJI_A", "FENJI_B"})
      cb.attr(t, vx::text(t));
    // Added apart from the loop because its value differs from its name: a lookup by value needs
    // "PublicFund".
    cb.attr("PUBLIC_FUND", vx::text("PublicFund"));
    cb.build();
  }
  named_enum(m, "PERSIST_MODE", base, {"ON_CRASH", "REAL_TIME", "ON_NORMAL_EXIT"});
  named_enum(m, "MARGIN_TYPE", base, {"BY_MONEY", "BY_VOLUME"});
  named_enum(m, "COMMISSION_TYPE", base, {"BY_MONEY", "BY_VOLUME"});
  // These values are texts too, not numeric process exit statuses.
  named_enum(m, "EXIT_CODE", base, {"EXIT_SUCCESS", "EXIT_USER_ERROR", "EXIT_INTERNAL_ERROR"});
  {
    vx::ClassBuilder cb = m.cls("HEDGE_TYPE", {base});
    cb.attr("HEDGE", vx::text("hedge"));
    cb.attr("SPECULATION", vx::text("speculation"));
    cb.attr("ARBITRAGE", vx::text("arbitrage"));
    cb.build();
  }
  // Built without the enumeration base, so DAYS_CNT.DAYS_A_YEAR is a bare integer, usable in
  // arithmetic without `.value`.
  m.cls("DAYS_CNT")
      .attr("DAYS_A_YEAR", vx::integer(365))
      .attr("TRADING_DAYS_A_YEAR", vx::integer(252))
      .build();
  {
    vx::ClassBuilder cb = m.cls("CURRENCY", {base});
    for (const char* c : {"CNY", "USD", "EUR", "HKD", "GBP", "JPY"}) cb.attr(c, vx::text(c));
    cb.attr("KRW", vx::text("KWR"));
    for (const char* c : {"CAD", "AUD", "CHF", "SGD", "MYR", "IDR", "NZD", "VND", "THB", "PHP"})
      cb.attr(c, vx::text(c));
    cb.build();
  }
  // After C++ unescaping the pattern ends in \d+. Matched against "RB2010", group 1 captures "RB".
  m.add("UNDERLYING_SYMBOL_PATTERN", vx::text("([a-zA-Z]+)\\d+"));
  {
    const char* symbols[] = {"CU", "AL", "ZN", "PB", "SN", "NI", "RB", "HC", "BU", "RU", "AU", "AG", "Y", "M", "A",
                             "B",  "P",  "J",  "JM", "I",  "CF", "SR", "OI", "MA", "ZC", "FG", "RM", "CY", "TA"};
    Ref list = vx::check(PyList_New(0));
    // PyList_Append takes its own reference, so the temporary text may be dropped at the end of
    // each pass.
    for (const char* s : symbols) vx::check_status(PyList_Append(list.get(), vx::text(s).get()));
    m.add("NIGHT_TRADING_NS", list);
  }
}
