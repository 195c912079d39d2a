// The store of per-date factors (split and ex-rights factors): the whole table in memory,
// read-only, each instrument's run handed out as a view of it.
#include "voxtrel/data/store_support.hpp"

#include "bcolz/bcolz.hpp"

#include <memory>

namespace {

using vx::Ref;

PyObject* ratio_init(const vx::Args& a) {
  std::unique_ptr<bcolz::Table> table = bcolz::Table::open(a[1]);
  Ref line_map = store::line_map_of(table->attrs(), table->path());
  Ref rows = table->read();
  store::freeze(rows.get());
  vx::setattr(a[0], VX_STR("_index"), line_map.get());
  vx::setattr(a[0], VX_STR("_table"), rows.get());
  vx::setattr(a[0], VX_STR("_path"), store::path_text(table->path()).get());
  Py_RETURN_NONE;
}

PyObject* ratio_get_factors(const vx::Args& a) { return store::run_of(a[0], a[1]).release(); }

}  // namespace

VX_MODULE(ratio_table, "voxtrel.data.ratio_table", "The store of per-date factors.") {
  if (_import_array() < 0) throw vx::Error{};
  m.import("numpy", "np");
  m.cls("RatioTable")
      .doc("The rows of a factor table of the bundle, by order_book_id.")
      .method("__init__", "self, f", ratio_init)
      .method("get_factors", "self, order_book_id", ratio_get_factors,
              "The instrument's rows (a read-only view of the table), or None when it has none.")
      .build();
}
