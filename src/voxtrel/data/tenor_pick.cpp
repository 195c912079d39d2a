// The standard tenors of the yield curve, and the tenor that fits a period.
#include "vx/vx.hpp"

namespace {

using vx::Ref;

struct Tenor {
  long days;
  const char* name;
};

// A month counts 30 days and a year 365; "0S" is overnight.
const Tenor kTenors[] = {
    {0, "0S"},      {30, "1M"},     {60, "2M"},     {90, "3M"},     {180, "6M"},     {270, "9M"},    {365, "1Y"},
    {730, "2Y"},    {1095, "3Y"},   {1460, "4Y"},   {1825, "5Y"},   {2190, "6Y"},    {2555, "7Y"},   {2920, "8Y"},
    {3285, "9Y"},   {3650, "10Y"},  {5475, "15Y"},  {7300, "20Y"},  {10950, "30Y"},  {14600, "40Y"}, {18250, "50Y"},
};

// The tenor with the largest day count not above the whole days of the period ("0S" below 30
// days, negative periods included).
PyObject* get_tenor_for(const vx::Args& a) {
  Ref delta = vx::check(PyNumber_Subtract(a[1], a[0]));
  Ref duration = vx::getattr(delta, VX_STR("days"));
  Ref counts = vx::global(a, VX_STR("YIELD_CURVE_DURATION"));
  Ref chosen = vx::integer(0);
  vx::Iter it(counts.get());
  while (Ref count = it.next()) {
    if (!vx::compare(duration.get(), count.get(), Py_GE)) break;
    chosen = std::move(count);
  }
  Ref tenors = vx::global(a, VX_STR("YIELD_CURVE_TENORS"));
  return vx::check(PyObject_GetItem(tenors.get(), chosen.get())).release();
}

}  // namespace

VX_MODULE(tenor_pick, "voxtrel.data.tenor_pick", "The standard yield-curve tenors and the tenor that fits a period.") {
  Ref tenors = vx::check(PyDict_New());
  for (const Tenor& t : kTenors) {
    Ref days = vx::integer(t.days);
    Ref name = vx::text(t.name);
    vx::check_status(PyDict_SetItem(tenors.get(), days.get(), name.get()));
  }
  m.add("YIELD_CURVE_TENORS", tenors);
  Ref keys = vx::check(PyDict_Keys(tenors.get()));
  vx::check_status(PyList_Sort(keys.get()));
  m.add("YIELD_CURVE_DURATION", keys);
  m.def("get_tenor_for", "start_date, end_date", get_tenor_for,
        "The tenor name of YIELD_CURVE_TENORS whose day count is the largest not above the whole days "
        "from start_date to end_date.");
}
