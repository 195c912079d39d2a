// CN_FUTURE_INFO: margin and commission of the futures underlyings, by trading kind.
//
// The table below gives each underlying's speculation terms; the hedge and arbitrage records
// follow from them by the exchanges' rules (built at load, each record a dict of its own).
#include "vx/vx.hpp"

#include <cstring>

namespace {

using vx::Ref;

// Tells how a row's commission numbers are to be read: ByMoney rows hold small fractions such as
// 0.00015, ByVolume rows hold amounts such as 3.0.
enum class Commission { ByMoney, ByVolume };

// Rows are initialised by position, so the order of the fields here must match the columns of the
// table below.
struct Speculation {
  const char* symbol;
  Commission commission_type;
  double margin_ratio;         // long and short
  double commission;           // open and close
  double close_today_commission;
};

// Short names for the table's second column; an unquoted M there is this constant, while the
// quoted "M" is an underlying's symbol.
constexpr Commission M = Commission::ByMoney;
constexpr Commission V = Commission::ByVolume;

// The JD row, for example, gives a margin ratio of 0.08 on both sides and 0.00015 for opening,
// closing and closing today. Each symbol may appear once only, since a second row would replace
// the first one's records in the finished dict. Row order becomes the dict's order.
const Speculation kSpeculation[] = {
    {"SM", V, 0.05, 3.0, 0.0},        {"SR", V, 0.05, 3.0, 0.0},          {"JD", M, 0.08, 0.00015, 0.00015},
    {"T", V, 0.02, 3.0, 0.0},         {"P", V, 0.05, 2.5, 0.0},           {"BB", M, 0.2, 0.0001, 5e-05},
    {"RM", V, 0.05, 1.5, 0.0},        {"RS", V, 0.05, 2.0, 2.0},          {"J", M, 0.05, 6e-05, 3e-05},
    {"RI", V, 0.05, 2.5, 2.5},        {"ER", V, 0.05, 2.5, 2.5},          {"L", V, 0.05, 2.0, 0.0},
    {"PP", M, 0.05, 5e-05, 2.5e-05},  {"SN", V, 0.05, 3.0, 0.0},          {"I", M, 0.05, 6e-05, 3e-05},
    {"TA", V, 0.05, 3.0, 3.0},        {"AL", V, 0.05, 3.0, 0.0},          {"ZC", V, 0.05, 4.0, 0.0},
    {"TC", V, 0.05, 4.0, 0.0},        {"LR", V, 0.05, 3.0, 0.0},          {"RU", M, 0.08, 4.5e-05, 4.5e-05},
    {"M", V, 0.05, 1.5, 0.0},         {"TF", V, 0.012, 3.0, 3.0},         {"MA", V, 0.07, 1.4, 0.0},
    {"ME", V, 0.07, 1.4, 0.0},        {"WR", M, 0.2, 4e-05, 4e-05},       {"RB", M, 0.06, 4.5e-05, 0.0},
    {"C", V, 0.05, 1.2, 0.0},         {"JR", V, 0.05, 3.0, 3.0},          {"SF", V, 0.05, 3.0, 0.0},
    {"OI", V, 0.05, 2.5, 0.0},        {"RO", V, 0.05, 2.5, 0.0},          {"CF", V, 0.05, 4.3, 0.0},
    {"BU", M, 0.07, 3e-05, 0.0},      {"JM", M, 0.05, 6e-05, 3e-05},      {"IH", M, 0.4, 2.3e-05, 0.0023},
    {"FG", V, 0.05, 3.0, 0.0},        {"PM", V, 0.05, 5.0, 5.0},          {"FB", M, 0.2, 0.0001, 5e-05},
    {"CS", V, 0.05, 1.5, 0.0},        {"B", V, 0.05, 2.0, 2.0},           {"IC", M, 0.4, 2.3e-05, 0.0023},
    {"WH", V, 0.05, 2.5, 0.0},        {"WS", V, 0.05, 2.5, 0.0},          {"FU", M, 0.2, 2e-05, 2e-05},
    {"AU", V, 0.06, 10.0, 0.0},       {"CU", M, 0.08, 2.5e-05, 0.0},      {"V", V, 0.05, 2.0, 0.0},
    {"Y", V, 0.05, 2.5, 0.0},         {"AG", M, 0.08, 5e-05, 0.0},        {"PB", M, 0.05, 4e-05, 0.0},
    {"IF", M, 0.4, 2.3e-05, 0.0023},  {"A", V, 0.05, 2.0, 0.0},           {"NI", V, 0.07, 6.0, 0.0},
    {"HC", M, 0.06, 4e-05, 0.0},      {"ZN", V, 0.06, 3.0, 0.0},          {"SC", V, 0.07, 20.0, 0.0},
};

// Hedging and arbitrage of the stock index futures have terms of their own.
const Speculation kIndexFutureHedge = {nullptr, M, 0.2, 2.5e-05, 0.000115};

// Compares the characters, not the pointers, and needs the whole symbol to match, so "T" does not
// match "TA". The symbol must not be null, which rules out passing that of kIndexFutureHedge.
bool is_one_of(const char* symbol, std::initializer_list<const char*> symbols) {
  for (const char* s : symbols)
    if (std::strcmp(symbol, s) == 0) return true;
  return false;
}

bool is_index_future(const char* symbol) { return is_one_of(symbol, {"IF", "IH", "IC"}); }

// Holds the enum members for the whole load, so that record() can use borrowed pointers to them.
struct Members {
  Ref commission_by_money, commission_by_volume, margin_by_money;
};

Ref number(double v) { return vx::check(PyFloat_FromDouble(v)); }

// One record; `margin` false for a record that specifies no margin (margin type None, ratios 0).
Ref record(const Speculation& terms, bool margin, const Members& members) {
  Ref d = vx::check(PyDict_New());
  Ref margin_ratio = number(margin ? terms.margin_ratio : 0.0);
  Ref commission = number(terms.commission);
  Ref close_today = number(terms.close_today_commission);
  PyObject* commission_type = (terms.commission_type == M ? members.commission_by_money : members.commission_by_volume).get();
  PyObject* margin_type = margin ? members.margin_by_money.get() : Py_None;
  // These pointers are borrowed: the Refs above and the members keep the objects alive until the
  // dict has taken its own references. One float object serves both margin entries, and another
  // both the open and close commission.
  const std::pair<const char*, PyObject*> entries[] = {
      {"short_margin_ratio", margin_ratio.get()}, {"close_commission_today_ratio", close_today.get()},
      {"commission_type", commission_type},       {"close_commission_ratio", commission.get()},
      {"margin_type", margin_type},               {"long_margin_ratio", margin_ratio.get()},
      {"open_commission_ratio", commission.get()},
  };
  for (const auto& [key, value] : entries) vx::check_status(PyDict_SetItemString(d.get(), key, value));
  return d;
}

}  // namespace

VX_MODULE(contract_sheet, "voxtrel.data.contract_sheet",
          "Futures margin and commission specifications by underlying symbol.") {
  Ref commission_type = m.import_from("voxtrel.const", "COMMISSION_TYPE");
  Ref margin_type = m.import_from("voxtrel.const", "MARGIN_TYPE");
  Members members{vx::getattr(commission_type, VX_STR("BY_MONEY")), vx::getattr(commission_type, VX_STR("BY_VOLUME")),
                  vx::getattr(margin_type, VX_STR("BY_MONEY"))};

  Ref table = vx::check(PyDict_New());
  for (const Speculation& s : kSpeculation) {
    // For IF, IH and IC the hedge margin ratio is thus 0.2 against 0.4 for speculation; for every
    // other symbol the two records hold equal values.
    const Speculation& hedge = is_index_future(s.symbol) ? kIndexFutureHedge : s;
    Ref kinds = vx::check(PyDict_New());
    vx::check_status(PyDict_SetItemString(kinds.get(), "hedge", record(hedge, true, members).get()));
    vx::check_status(PyDict_SetItemString(kinds.get(), "speculation", record(s, true, members).get()));
    Ref arbitrage;
    // Three cases: index futures repeat their hedge terms; T, TF and SC keep their own terms with
    // margin; the rest keep their commission but carry no margin. RB, for example, gets margin
    // type None and ratios 0.0, with its commission still 4.5e-05.
    if (is_index_future(s.symbol))
      arbitrage = record(kIndexFutureHedge, true, members);
    else
      arbitrage = record(s, is_one_of(s.symbol, {"T", "TF", "SC"}), members);
    vx::check_status(PyDict_SetItemString(kinds.get(), "arbitrage", arbitrage.get()));
    vx::check_status(PyDict_SetItemString(table.get(), s.symbol, kinds.get()));
  }
  m.add("CN_FUTURE_INFO", table);
}
