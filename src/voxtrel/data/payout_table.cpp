// The store of dividends: the six dividend columns of the table, renamed and retyped into one
// record array held in memory read-only; each instrument's run is handed out as a view of it.
#include "voxtrel/data/store_support.hpp"

#include "bcolz/bcolz.hpp"

#include <memory>

namespace {

using vx::Ref;

// One column's translation: its name in the stored table, its field name in the records, and the
// numpy type of that field. The first letter of the type also decides whether the values are
// scaled.
struct Column {
  const char* stored;
  const char* field;
  const char* type;
};

const Column kColumns[] = {
    {"announcement_date", "announcement_date", "<u4"},
    {"closure_date", "book_closure_date", "<u4"},
    {"ex_date", "ex_dividend_date", "<u4"},
    {"payable_date", "payable_date", "<u4"},
    {"cash_before_tax", "dividend_cash_before_tax", "float64"},  // the amount times 10000
    {"round_lot", "round_lot", "<u4"},
};

// Builds the list of (name, type) pairs and lets NumPy turn it into a structured dtype, with
// fields in the order of kColumns.
Ref record_type() {
  Ref spec = vx::check(PyList_New(0));
  for (const Column& c : kColumns) {
    Ref item = vx::tuple_of({vx::text(c.field).get(), vx::text(c.type).get()});
    vx::check_status(PyList_Append(spec.get(), item.get()));
  }
  PyArray_Descr* descr = nullptr;
  if (!PyArray_DescrConverter(spec.get(), &descr)) throw vx::Error{};
  return Ref::steal(reinterpret_cast<PyObject*>(descr));
}

PyObject* payout_init(const vx::Args& a) {
  std::unique_ptr<bcolz::Table> table = bcolz::Table::open(a[1]);
  Ref line_map = store::line_map_of(table->attrs(), table->path());
  Ref descr = record_type();
  npy_intp dims[] = {npy_intp(table->length())};
  // PyArray_Empty takes over the reference to the descriptor, hence the release. The memory starts
  // uninitialised, so the loop below must fill each field.
  Ref rows = vx::check(PyArray_Empty(1, dims, reinterpret_cast<PyArray_Descr*>(descr.release()), 0));
  Ref divisor = vx::check(PyFloat_FromDouble(10000.0));
  for (const Column& c : kColumns) {
    Ref stored = vx::text(c.stored);
    Ref values = table->read_column(table->index_of(stored.get()), 0, table->length());
    // Just the float column is scaled, as the other types begin with '<': a stored 12500 becomes
    // 1.25.
    if (c.type[0] == 'f') values = vx::check(PyNumber_TrueDivide(values.get(), divisor.get()));
    // Assigning by field name casts the values to that field's type.
    vx::check_status(PyObject_SetItem(rows.get(), vx::text(c.field).get(), values.get()));
  }
  // Has to follow the loop, since a read-only array refuses the assignments; views taken
  // afterwards are read-only too.
  store::freeze(rows.get());
  vx::setattr(a[0], VX_STR("_index"), line_map.get());
  vx::setattr(a[0], VX_STR("_table"), rows.get());
  vx::setattr(a[0], VX_STR("_path"), store::path_text(table->path()).get());
  Py_RETURN_NONE;
}

PyObject* payout_get_dividend(const vx::Args& a) { return store::run_of(a[0], a[1]).release(); }

}  // namespace

VX_MODULE(payout_table, "voxtrel.data.payout_table", "The store of dividends.") {
  if (_import_array() < 0) throw vx::Error{};
  m.import("numpy", "np");
  m.cls("PayoutTable")
      .doc("The dividend records of a dividend table of the bundle, by order_book_id.")
      .method("__init__", "self, f", payout_init)
      .method("get_dividend", "self, order_book_id", payout_get_dividend,
              "The instrument's dividend records (a read-only view of the table), or None when it has none.")
      .build();
}
