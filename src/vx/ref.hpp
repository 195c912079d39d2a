// Owning references and the "a Python error is set" exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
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

// For calls that return a borrowed reference or NULL with an error set; the reference is
// taken as an owned one, so it outlives any Python code run later.
inline Ref check_borrowed(PyObject* p) {
  if (!p) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a look-up failed without setting an error");
    throw Error{};
  }
  return Ref::borrow(p);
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

// An interned text made once per call site (made again at the next use when making it failed).
// Interned texts live as long as the process, so the pointer may be held anywhere.
#define VX_STR(text)                                                 \
  ([]() -> PyObject* {                                               \
    static PyObject* interned_ = nullptr;                            \
    if (!interned_) interned_ = PyUnicode_InternFromString(text);    \
    if (!interned_) throw ::vx::Error{};                             \
    return interned_;                                                \
  }())

// For a catch (...) at a boundary to Python: sets the Python error that stands for the C++
// exception being handled (a vx::Error has one set already). Never throws.
void set_error_from_cpp() noexcept;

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

// An argument of the calls below: a borrowed pointer or an owned Ref (passed as borrowed).
inline PyObject* arg(PyObject* p) noexcept { return p; }
inline PyObject* arg(const Ref& r) noexcept { return r.get(); }

// Calls with borrowed arguments (PyObject* or Ref); results are new references.
template <class... A>
Ref call(PyObject* callable, const A&... args) {
  PyObject* argv[] = {nullptr, arg(args)...};
  return check(PyObject_Vectorcall(callable, argv + 1,
                                   sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline Ref call(PyObject* callable) { return check(PyObject_CallNoArgs(callable)); }

// The same calls on an owned callable (a temporary Ref lives to the end of the full expression).
template <class... A>
Ref call(const Ref& callable, const A&... args) {
  return call(callable.get(), args...);
}

template <class... A>
Ref call_method(PyObject* obj, PyObject* name, const A&... args) {
  PyObject* argv[] = {obj, arg(args)...};
  return check(PyObject_VectorcallMethod(
      name, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

template <class... A>
Ref call_method(const Ref& obj, PyObject* name, const A&... args) {
  return call_method(obj.get(), name, args...);
}

// Calls with keyword arguments: positional ones first, then one value per name of kwnames.
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> positional,
            std::initializer_list<std::pair<const char*, PyObject*>> keywords);
inline Ref call_kw(const Ref& callable, std::initializer_list<PyObject*> positional,
                   std::initializer_list<std::pair<const char*, PyObject*>> keywords) {
  return call_kw(callable.get(), positional, keywords);
}

inline Ref getattr(PyObject* obj, PyObject* name) {
  return check(PyObject_GetAttr(obj, name));
}
inline Ref getattr(PyObject* obj, const char* name) {
  return check(PyObject_GetAttrString(obj, name));
}
inline Ref getattr(const Ref& obj, PyObject* name) { return getattr(obj.get(), name); }
inline Ref getattr(const Ref& obj, const char* name) { return getattr(obj.get(), name); }
// Looks an attribute up; an empty Ref when it is absent (AttributeError only).
Ref getattr_opt(PyObject* obj, PyObject* name);

inline void setattr(PyObject* obj, PyObject* name, PyObject* value) {
  check_status(PyObject_SetAttr(obj, name, value));
}

// dict[key] as an owned reference; empty (and no error set) when the key is absent.
inline Ref dict_get(PyObject* dict, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(dict, key);
  if (!v && PyErr_Occurred()) throw Error{};
  return Ref::borrow(v);
}
// dict[key] as an owned reference; KeyError when the key is absent.
inline Ref dict_item(PyObject* dict, PyObject* key) {
  Ref v = dict_get(dict, key);
  if (!v) {
    PyErr_SetObject(PyExc_KeyError, key);
    throw Error{};
  }
  return v;
}

// `raise exc` for an exception instance (its class is the type raised).
[[noreturn]] inline void raise_object(PyObject* exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  throw Error{};
}

// `for item in iterable`: next() hands out owned items, an empty Ref at the end, and throws
// when the iterator fails.
class Iter {
 public:
  explicit Iter(PyObject* iterable) : it_(check(PyObject_GetIter(iterable))) {}
  Ref next() {
    Ref item = Ref::steal(PyIter_Next(it_.get()));
    if (!item && PyErr_Occurred()) throw Error{};
    return item;
  }

 private:
  Ref it_;
};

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

// A numpy integer (anything with __index__ that is no int or float) as the exact Python int it
// holds; anything else as given. Combined with a Python int, a np.uint64 becomes a float64, which
// loses the last digits of a 17-digit datetime.
inline Ref exact_integer(PyObject* v) {
  if (PyLong_Check(v) || PyFloat_Check(v) || !PyIndex_Check(v)) return Ref::borrow(v);
  return check(PyNumber_Index(v));
}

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
