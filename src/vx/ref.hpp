// Owning references and the "a Python error is set" exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vx {

// Thrown when a Python error is already set; entry points turn it into NULL.
struct Error {};

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~Ref() { Py_XDECREF(p_); }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  // Takes over a new reference (which may be NULL).
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Adds a reference of its own to a borrowed one.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller.
  PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Steals a new reference, throwing when the call that made it failed.
inline Ref check(PyObject* p) {
  if (!p) throw Error{};
  return Ref::steal(p);
}

// For calls that return a borrowed reference or NULL with an error set.
inline PyObject* check_borrowed(PyObject* p) {
  if (!p) throw Error{};
  return p;
}

// For calls that return -1 on error.
inline int check_status(int r) {
  if (r < 0) throw Error{};
  return r;
}

inline bool truth(PyObject* o) { return check_status(PyObject_IsTrue(o)) != 0; }

[[noreturn]] inline void fail() { throw Error{}; }

// Sets a Python error and throws.
[[noreturn]] void raise(PyObject* type, const char* fmt, ...);

// An interned text made once per call site.
#define VX_STR(text)                                                 \
  ([]() -> PyObject* {                                               \
    static PyObject* interned_ = PyUnicode_InternFromString(text);   \
    if (!interned_) throw ::vx::Error{};                             \
    return interned_;                                                \
  }())

// Guards the C stack of a recursive walk: deep input gives RecursionError.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where)) throw Error{};
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Calls with borrowed arguments; results are new references.
template <class... A>
Ref call(PyObject* callable, A... args) {
  PyObject* argv[] = {nullptr, args...};
  return check(PyObject_Vectorcall(callable, argv + 1,
                                   sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline Ref call(PyObject* callable) { return check(PyObject_CallNoArgs(callable)); }

template <class... A>
Ref call_method(PyObject* obj, PyObject* name, A... args) {
  PyObject* argv[] = {obj, args...};
  return check(PyObject_VectorcallMethod(
      name, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Calls with keyword arguments: positional ones first, then one value per name of kwnames.
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> positional,
            std::initializer_list<std::pair<const char*, PyObject*>> keywords);

inline Ref getattr(PyObject* obj, PyObject* name) {
  return check(PyObject_GetAttr(obj, name));
}
inline Ref getattr(PyObject* obj, const char* name) {
  return check(PyObject_GetAttrString(obj, name));
}
// Looks an attribute up; an empty Ref when it is absent (AttributeError only).
Ref getattr_opt(PyObject* obj, PyObject* name);

inline void setattr(PyObject* obj, PyObject* name, PyObject* value) {
  check_status(PyObject_SetAttr(obj, name, value));
}

inline Ref str_of(PyObject* o) { return check(PyObject_Str(o)); }
inline Ref repr_of(PyObject* o) { return check(PyObject_Repr(o)); }
inline Ref text(const char* s) { return check(PyUnicode_FromString(s)); }
inline Ref integer(long long v) { return check(PyLong_FromLongLong(v)); }
inline Ref new_ref(PyObject* o) { return Ref::borrow(o); }
inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

inline Ref import(const char* name) { return check(PyImport_ImportModule(name)); }
// `from module import name`.
Ref import_from(const char* module, const char* name);

// Python's int(o): integers pass, floats truncate, texts parse, numpy scalars convert.
inline Ref to_int(PyObject* o) { return check(PyNumber_Long(o)); }

// Rich comparison with a truth test (no identity short-cut, so NaN != NaN).
inline bool compare(PyObject* a, PyObject* b, int op) {
  Ref r = check(PyObject_RichCompare(a, b, op));
  return truth(r.get());
}

// True while the type's version tag stands for its current attributes (a class change
// invalidates it), so a cache keyed on the tag is still good.
inline bool type_version_valid(PyTypeObject* t) {
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
  return (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && t->tp_version_tag != 0;
#else
  return t->tp_version_tag != 0;
#endif
}

// Builds a tuple of new references taken from the Refs.
Ref tuple_of(std::initializer_list<PyObject*> items);
Ref list_of(std::initializer_list<PyObject*> items);

}  // namespace vx
