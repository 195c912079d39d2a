// Field reads of a bar's data (a dict, a numpy record or any mapping) by field name.
#pragma once

#include "vx/vx.hpp"

namespace bar {

// The bar fields in NAMES order, then "prev_close", which a record may hold but NAMES lacks.
enum Field {
  OPEN,
  CLOSE,
  LOW,
  HIGH,
  SETTLEMENT,
  LIMIT_UP,
  LIMIT_DOWN,
  VOLUME,
  TOTAL_TURNOVER,
  DISCOUNT_RATE,
  ACC_NET_VALUE,
  UNIT_NET_VALUE,
  OPEN_INTEREST,
  BASIS_SPREAD,
  PREV_SETTLEMENT,
  DATETIME,
  PREV_CLOSE,
  FIELD_COUNT
};

constexpr int kNameCount = PREV_CLOSE;  // the fields listed in NAMES

// Imports numpy's C API and interns the field names; call once at module load.
void init_fields();

// The interned name of a field.
PyObject* field_name(Field f);

// data[name], with the data's own errors (KeyError of a dict, numpy's ValueError of a record).
vx::Ref read_field(PyObject* data, Field f);

// numpy's isnan of a value, as a numpy bool.
vx::Ref isnan_of(PyObject* value, PyObject* np_module);

// np.isnan(data[name]) without building the value when the record holds a plain float64.
vx::Ref field_isnan(PyObject* data, Field f, PyObject* np_module);

}  // namespace bar
