// Conversion of stored day-bar columns by field rules: prices are stored as integers times
// 10000 and come back as floats with the instrument class's decimals.
//
// The bar store converts whole day-bar arrays natively for converters of this class with Rule
// rules (daily_history.cpp); convert() here is the reference it must agree with.
#include "vx/vx.hpp"

namespace {

using vx::Ref;

PyObject* converter_init(const vx::Args& a) {
  vx::setattr(a[0], VX_STR("_rules"), a[1]);
  Py_RETURN_NONE;
}

// The rule of `name`, or an empty Ref when the rules have none (only a missing key counts).
Ref rule_of(PyObject* self, PyObject* name) {
  Ref rules = vx::getattr(self, VX_STR("_rules"));
  PyObject* rule = PyObject_GetItem(rules.get(), name);
  if (!rule) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw vx::Error{};
    PyErr_Clear();
  }
  return Ref::steal(rule);
}

PyObject* converter_convert(const vx::Args& a) {
  PyObject* data = a[2];
  Ref rule = rule_of(a[0], a[1]);
  if (!rule) return Py_NewRef(data);
  Ref multiplier = vx::getattr(rule, VX_STR("multiplier"));
  Ref product = vx::check(PyNumber_Multiply(data, multiplier.get()));
  Ref decimals = vx::getattr(rule, VX_STR("round"));
  Ref zero = vx::integer(0);
  if (!vx::compare(decimals.get(), zero.get(), Py_NE)) return product.release();
  // numpy's decimal rounding: exact halves go to the even neighbour
  return vx::call_method(vx::global(a, VX_STR("np")), VX_STR("round"), product, decimals).release();
}

PyObject* converter_field_type(const vx::Args& a) {
  Ref rule = rule_of(a[0], a[1]);
  if (!rule) return Py_NewRef(a[2]);
  return vx::getattr(rule, VX_STR("dtype")).release();
}

struct RuleRow {
  const char* fields;  // space-separated
  bool price;          // multiplier 0.0001, else the integer 1
  int decimals;
};

// One converter: its rows in the order of definition.
Ref make_converter(PyObject* cls, PyObject* rule_cls, PyObject* float64, std::initializer_list<RuleRow> rows) {
  Ref rules = vx::check(PyDict_New());
  for (const RuleRow& row : rows) {
    Ref multiplier = row.price ? vx::check(PyFloat_FromDouble(0.0001)) : vx::integer(1);
    Ref decimals = vx::integer(row.decimals);
    Ref rule = vx::call(rule_cls, float64, multiplier, decimals);
    Ref names = vx::call_method(vx::text(row.fields), VX_STR("split"));
    vx::Iter it(names.get());
    while (Ref name = it.next()) vx::check_status(PyDict_SetItem(rules.get(), name.get(), rule.get()));
  }
  return vx::call(cls, rules);
}

}  // namespace

VX_MODULE(converter, "voxtrel.data.converter", "Conversion of stored bar arrays by field rules.") {
  Ref np = m.import("numpy", "np");
  Ref float64 = vx::getattr(np, VX_STR("float64"));
  m.add("float64", float64);
  Ref rule_cls = vx::namedtuple(m, "Rule", "dtype multiplier round");

  Ref cls = m.cls("Converter")
                .doc("Applies a mapping of field name to Rule to stored columns.")
                .method("__init__", "self, rules", converter_init)
                .method("convert", "self, name, data", converter_convert,
                        "The stored values of a column converted by the rule of `name`: times its multiplier, "
                        "rounded to its decimals unless they are 0; `data` itself when there is no rule.")
                .method("field_type", "self, name, dt", converter_field_type,
                        "The record field type of `name`: its rule's dtype, or `dt` when there is no rule.")
                .build();

  const char* prices = "open close high low";
  std::string limits = std::string(prices) + " limit_up limit_down";
  m.add("StockBarConverter", make_converter(cls.get(), rule_cls.get(), float64.get(),
                                            {{limits.c_str(), true, 2}, {"volume", false, 0}}));
  m.add("FutureDayBarConverter",
        make_converter(cls.get(), rule_cls.get(), float64.get(),
                       {{limits.c_str(), true, 3},
                        {"volume", false, 0},
                        {"basis_spread", true, 4},
                        {"settlement prev_settlement", true, 3}}));
  m.add("FundDayBarConverter",
        make_converter(cls.get(), rule_cls.get(), float64.get(),
                       {{prices, true, 3},
                        {"acc_net_value unit_net_value discount_rate limit_up limit_down", true, 4},
                        {"volume", false, 0}}));
  m.add("IndexBarConverter",
        make_converter(cls.get(), rule_cls.get(), float64.get(), {{prices, true, 2}, {"volume", false, 0}}));
  m.add("PublicFundDayBarConverter",
        make_converter(cls.get(), rule_cls.get(), float64.get(),
                       {{"open close high low acc_net_value unit_net_value limit_up limit_down", true, 4}}));
}
