// The store of a strategy's own plot series: series name -> (time -> value), in first-use order.
#include "vx/vx.hpp"

namespace {

using vx::Ref;

PyObject* chart_init(const vx::Args& a) {
  Ref plots = vx::call(vx::global(a, VX_STR("defaultdict")), reinterpret_cast<PyObject*>(&PyDict_Type));
  vx::setattr(a[0], VX_STR("_plots"), plots.get());
  Py_RETURN_NONE;
}

// add_plot(dt, series_name, value): the later value of one time wins, keeping its place.
PyObject* chart_add_plot(const vx::Args& a) {
  Ref plots = vx::getattr(a[0], VX_STR("_plots"));
  // a new series is made by the mapping's own default
  Ref series = vx::check(PyObject_GetItem(plots.get(), a[2]));
  vx::check_status(PyObject_SetItem(series.get(), a[1], a[3]));
  Py_RETURN_NONE;
}

PyObject* chart_get_plots(const vx::Args& a) { return vx::getattr(a[0], VX_STR("_plots")).release(); }

}  // namespace

VX_MODULE(chart_series, "voxtrel.utils.chart_series", "The store of the strategy's plot series.") {
  m.import_from("collections", "defaultdict");
  m.cls("ChartSeries")
      .doc("The points of the strategy's custom series: _plots maps a series name to its points, time to value.")
      .method("__init__", "self", chart_init)
      .method("add_plot", "self, dt, series_name, value", chart_add_plot,
              "Store value under the time dt in the series (made on its first point); a later value of the same\n"
              "time replaces the earlier one.")
      .method("get_plots", "self", chart_get_plots, "The series themselves (not a copy).")
      .build();
}
