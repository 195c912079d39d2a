// Hot entry points that bind their usual call shapes themselves.
#pragma once

#include "module.hpp"

#include <initializer_list>

namespace vx {

// The arguments of a hot entry point (a raw function) bound without the general binder (which
// walks the whole signature and its defaults), for the shapes that call sites use: positional
// arguments, then keywords named by the parameter names themselves (interned texts, as call
// sites give them).
// `names` are the parameter names in order, `defaults` their defaults (NULL for a required
// one). False for any other shape: the caller then binds through the full signature, which
// also gives the interpreter's errors for a bad call.
template <size_t N>
bool quick_bind(const Args& a, PyObject* const (&names)[N], PyObject* const (&defaults)[N], PyObject* (&out)[N]) {
  const Py_ssize_t nargs = a.nargs;
  if (nargs > Py_ssize_t(N)) return false;
  for (size_t i = 0; i < N; ++i) out[i] = i < size_t(nargs) ? a.argv[i] : nullptr;
  if (a.kwnames) {
    for (Py_ssize_t k = 0, nkw = PyTuple_GET_SIZE(a.kwnames); k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(a.kwnames, k);
      size_t i = size_t(nargs);
      while (i < N && names[i] != key) ++i;
      if (i == N || out[i]) return false;
      out[i] = a.argv[nargs + k];
    }
  }
  for (size_t i = 0; i < N; ++i) {
    if (out[i]) continue;
    if (!defaults[i]) return false;
    out[i] = defaults[i];
  }
  return true;
}

// Adds the method `name` whose calls bind through `quick` (a raw body, see quick_bind) and,
// for any other shape, through a function of `parsed` made from the signature, which the
// method also shows as its __signature__. Returns that function (held for the process: the
// quick body hands it the other calls).
inline PyObject* add_quick_method(Module& m, ClassBuilder& cls, const char* qualname, const char* name,
                                  const char* signature, Body parsed, Body quick, const char* doc) {
  Ref full = cls.function(name, signature, parsed, doc);
  Ref raw = make_raw_function(name, qualname, m.name(), quick, m.dict(), doc);
  setattr(raw.get(), VX_STR("__signature__"), getattr(full, VX_STR("__signature__")).get());
  cls.attr(name, raw);
  return full.release();
}

// A hot entry point: its parameter names and defaults, and the function that binds any other
// call shape (from add_quick_method). Held for the process, as the module's classes are.
template <size_t N>
struct QuickEntry {
  PyObject* names[N];
  PyObject* defaults[N];
  PyObject* full = nullptr;

  void set(std::initializer_list<const char*> param_names, std::initializer_list<PyObject*> param_defaults) {
    size_t i = 0;
    for (const char* n : param_names) names[i++] = check(PyUnicode_InternFromString(n)).release();
    i = 0;
    for (PyObject* d : param_defaults) defaults[i++] = d;
  }
  // `body` with the arguments bound, or the full function for a shape quick_bind does not take.
  PyObject* call(const Args& a, Body body) const {
    PyObject* slots[N];
    if (!quick_bind(a, names, defaults, slots)) return PyObject_Vectorcall(full, a.argv, a.nargs, a.kwnames);
    return body(Args{slots, Py_ssize_t(N), nullptr, a.closure, a.function});
  }
};

}  // namespace vx
