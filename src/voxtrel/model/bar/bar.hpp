// The parts of the bar module.
#pragma once

#include "vx/vx.hpp"

namespace bar {

// Defines BarObject in the module (NAMES and NANDict must be there already).
void add_bar_object(vx::Module& m);

// Defines BarMap in the module.
void add_bar_map(vx::Module& m);

// `value` as the exact Python int it holds when it is an integer of another type (a numpy
// integer: a np.uint64 combined with a Python int turns into a float64 and loses digits).
inline vx::Ref exact_integer(PyObject* value) {
  if (PyLong_Check(value) || PyFloat_Check(value) || !PyIndex_Check(value)) return vx::Ref::borrow(value);
  return vx::check(PyNumber_Index(value));
}

}  // namespace bar
