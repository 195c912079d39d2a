// Trading periods of the futures underlyings (TRADING_PERIOD_DICT) and of stocks.
//
// A range names trading minutes by the minute at which they end: it starts one minute after its
// session opens. A night session past midnight is split at 23:59 / 00:00. Each group of
// underlyings shares one list, which is also a module attribute (time_period1 ... 7).
#include "vx/vx.hpp"

#include <iterator>

namespace {

using vx::Ref;

struct Range {
  int start_hour, start_minute, end_hour, end_minute;
};

// The day sessions of the commodity exchanges.
#define COMMODITY_DAY {9, 1, 10, 15}, {10, 31, 11, 30}, {13, 31, 15, 0}

const Range kStock[] = {{9, 31, 11, 30}, {13, 1, 15, 0}};
const Range kGroup1[] = {COMMODITY_DAY};
const Range kGroup2[] = {{21, 1, 23, 30}, COMMODITY_DAY};
const Range kGroup3[] = {{21, 1, 23, 59}, {0, 0, 1, 0}, COMMODITY_DAY};
const Range kGroup4[] = {{21, 1, 23, 0}, COMMODITY_DAY};
const Range kGroup5[] = {{21, 1, 23, 59}, {0, 0, 2, 30}, COMMODITY_DAY};
const Range kGroup6[] = {{9, 31, 11, 30}, {13, 1, 15, 0}};
const Range kGroup7[] = {{9, 16, 11, 30}, {13, 1, 15, 15}};

#undef COMMODITY_DAY

const char* const kSymbols1[] = {"WR", "FU", "CS", "C",  "L",  "V",  "PP", "BB", "FB", "JD",
                                 "WH", "PM", "RI", "SF", "SM", "RS", "JR", "LR", "AP"};
const char* const kSymbols2[] = {"Y", "M", "A", "B", "P", "J", "JM", "I", "CF", "SR", "OI", "TA", "MA", "ZC", "FG", "RM"};
const char* const kSymbols3[] = {"CU", "AL", "ZN", "PB", "SN", "NI"};
const char* const kSymbols4[] = {"RB", "HC", "BU", "RU"};
const char* const kSymbols5[] = {"AU", "AG", "SC"};
const char* const kSymbols6[] = {"IF", "IH", "IC"};
const char* const kSymbols7[] = {"T", "TF"};

struct Group {
  const Range* ranges;
  size_t range_count;
  const char* const* symbols;
  size_t symbol_count;
};

#define GROUP(n) {kGroup##n, std::size(kGroup##n), kSymbols##n, std::size(kSymbols##n)}
const Group kGroups[] = {GROUP(1), GROUP(2), GROUP(3), GROUP(4), GROUP(5), GROUP(6), GROUP(7)};
#undef GROUP

// time(hour, minute) through the module's own `time`.
Ref time_of(PyObject* time_type, int hour, int minute) {
  Ref h = vx::integer(hour), m = vx::integer(minute);
  return vx::call(time_type, h, m);
}

// A new list of new TimeRange(start=time(...), end=time(...)) values.
Ref periods(vx::Module& m, const Range* ranges, size_t n) {
  Ref time_type = vx::dict_item(m.dict(), VX_STR("time"));
  Ref time_range = vx::dict_item(m.dict(), VX_STR("TimeRange"));
  Ref list = vx::check(PyList_New(0));
  for (size_t i = 0; i < n; ++i) {
    const Range& r = ranges[i];
    Ref start = time_of(time_type.get(), r.start_hour, r.start_minute);
    Ref end = time_of(time_type.get(), r.end_hour, r.end_minute);
    Ref value = vx::call_kw(time_range, {}, {{"start", start.get()}, {"end", end.get()}});
    vx::check_status(PyList_Append(list.get(), value.get()));
  }
  return list;
}

}  // namespace

VX_MODULE(fallback_contract_sheet, "voxtrel.utils.fallback_contract_sheet",
          "Trading periods of futures by underlying symbol, and of stocks.") {
  m.import_from("datetime", "time");
  m.import_from("voxtrel.utils.time_codec", "TimeRange");

  Ref table = vx::check(PyDict_New());
  m.add("TRADING_PERIOD_DICT", table);
  m.add("STOCK_TRADING_PERIOD", periods(m, kStock, std::size(kStock)));
  int number = 0;
  for (const Group& group : kGroups) {
    Ref name = vx::check(PyUnicode_FromFormat("time_period%d", ++number));
    Ref list = periods(m, group.ranges, group.range_count);
    vx::check_status(PyDict_SetItem(m.dict(), name.get(), list.get()));
    for (size_t i = 0; i < group.symbol_count; ++i) {
      Ref shared = vx::dict_item(m.dict(), name.get());
      vx::check_status(PyDict_SetItemString(table.get(), group.symbols[i], shared.get()));
    }
  }
}
