// The "key: value" pieces of the text forms of market records (bars, snapshots).
#pragma once

#include "ref.hpp"

namespace vx {

// Appends "{}: {}".format(key, value) to the list `pieces`.
void add_text_pair(PyObject* pieces, PyObject* key, PyObject* value);

// Appends one piece per entry of `data` but `skipped`: the items of a mapping (a snapshot of
// them, since formatting a value may change the mapping), else the fields of a numpy record in
// the order of its dtype.
void add_entry_pairs(PyObject* pieces, PyObject* data, PyObject* skipped);

}  // namespace vx
