// `a, b, ... = item` with the interpreter's own unpacking errors.
#pragma once

#include "ref.hpp"

namespace vx {

// Fills out[0..n) with new references to the n values of `item`.
void unpack(PyObject* item, Ref* out, Py_ssize_t n);

}  // namespace vx
