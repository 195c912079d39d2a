// The function type of our own: module-level functions and methods of built classes.
//
// A function is made from a signature text and a C++ body. The signature text reads like a
// Python parameter list, "self, filename, lineno, local_variables={}", with literal defaults
// (None, True, False, numbers, quoted texts, {}, [], ()), "/", "*", "*args" and "**kwargs".
// The body receives the arguments bound in parameter order: argv[i] is a borrowed reference
// to the value of parameter i (a missing optional one gets its default; a mutable default,
// {} or [], is a new object for each call), then the *args tuple and the **kwargs dict if
// the signature has them. A "raw" function receives the vectorcall arguments unparsed.
//
// The object binds as a method through __get__, carries __name__, __qualname__, __module__,
// __doc__, a __dict__ and a lazily built inspect.Signature, and pickles by qualified name.
#pragma once

#include "ref.hpp"

namespace vx {

struct Args {
  PyObject* const* argv;  // bound arguments (parsed functions) or vectorcall arguments (raw)
  Py_ssize_t nargs;       // raw functions: positional count; parsed: number of slots
  PyObject* kwnames;      // raw functions only
  PyObject* closure;      // what the function was made with (the module dict, as a rule)
  PyObject* function;     // the function object itself

  PyObject* operator[](Py_ssize_t i) const { return argv[i]; }
};

// Returns a new reference, or NULL with an error set; may throw vx::Error.
using Body = PyObject* (*)(const Args&);

// Makes a function. `closure` may be NULL; `doc` may be NULL.
Ref make_function(const char* name, const char* qualname, PyObject* module_name,
                  const char* signature, Body body, PyObject* closure, const char* doc);

// Raw functions parse their own arguments (used for *args/**kwargs pass-through).
Ref make_raw_function(const char* name, const char* qualname, PyObject* module_name,
                      Body body, PyObject* closure, const char* doc);

bool is_function(PyObject* o);
PyTypeObject* function_type();

}  // namespace vx
