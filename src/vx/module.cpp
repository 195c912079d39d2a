/*
 * Builds Python modules, functions and classes from C++ and turns failures between the two error
 * systems. init_module creates the module object and runs a build callback on a Module, which
 * writes functions, imports and finished classes into the module dict. A ClassBuilder gathers
 * members in a namespace obtained from the metaclass, and the class reaches the module only when
 * build() calls that metaclass. Helpers signal failure by setting a Python error and throwing
 * Error; init_module catches at the boundary and returns NULL with the error set.
 */
#include "module.hpp"

#include "raised_exception.hpp"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>

namespace vx {

// The message is formatted before the throw, while the pointers passed as variadic arguments are
// still valid. `va_end` must also come first, since nothing after the throw runs.
void raise(PyObject* type, const char* fmt, ...) {
  va_list va;
  va_start(va, fmt);
  PyErr_FormatV(type, fmt, va);
  va_end(va);
  throw Error{};
}

namespace {

// The interned text of a keyword name. Call sites name keywords by literals, so the texts are
// kept by the address of the name (and checked against its characters, for a name that is no
// literal); interned texts live as long as the process.
PyObject* keyword_text(const char* name) {
  struct Entry {
    const char* key;
    PyObject* text;
  };
  static Entry cache[128];
  // Dropping the low three bits and keeping seven gives a slot from 0 to 127: address 0x1008 is
  // 4104, shifted 513, masked 1. Names that share a slot simply replace each other.
  Entry& e = cache[(reinterpret_cast<uintptr_t>(name) >> 3) & 127];
  // A matching key implies a non-null text, because both are set together below. The characters
  // are compared too, since a buffer that is no literal may hold another name at the same address.
  if (e.key == name && std::strcmp(PyUnicode_AsUTF8(e.text), name) == 0) return Py_NewRef(e.text);
  PyObject* text = PyUnicode_InternFromString(name);
  if (!text) throw Error{};
  // Only ASCII texts are cached: their UTF-8 form is their own storage, so the comparison above
  // needs no allocation that could fail. Other names are interned afresh at each call.
  if (PyUnicode_IS_ASCII(text)) {
    Py_XSETREF(e.text, Py_NewRef(text));
    e.key = name;
  }
  return text;
}

}  // namespace

// Lays the arguments out as vectorcall expects: positional values, then keyword values in the
// order of the names tuple. Two positional arguments and one keyword give three slots, a count of
// 2 and a one-item tuple. The values stay borrowed, so the caller must keep them alive during the
// call.
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> positional,
            std::initializer_list<std::pair<const char*, PyObject*>> keywords) {
  PyObject* small[16];
  std::vector<PyObject*> large;
  const size_t n = positional.size() + keywords.size();
  PyObject** argv = small;
  // Up to 16 arguments fit on the stack; from 17 on the vector provides the storage and frees it
  // even when something below throws.
  if (n > 16) {
    large.resize(n);
    argv = large.data();
  }
  size_t k = 0;
  for (PyObject* p : positional) argv[k++] = p;
  Ref names = check(PyTuple_New((Py_ssize_t)keywords.size()));
  Py_ssize_t i = 0;
  for (const auto& kw : keywords) {
    // The tuple takes over the new reference that keyword_text returns, so it must not be released
    // here.
    PyTuple_SET_ITEM(names.get(), i++, keyword_text(kw.first));
    argv[k++] = kw.second;
  }
  // The count goes without PY_VECTORCALL_ARGUMENTS_OFFSET, because argv has no spare slot in front
  // that the callee could overwrite.
  return check(PyObject_Vectorcall(callable, argv, positional.size(), names.get()));
}

Ref getattr_opt(PyObject* obj, PyObject* name) {
  PyObject* r = PyObject_GetAttr(obj, name);
  if (!r) {
    // Errors other than AttributeError, such as one raised inside a property, reach the caller
    // instead of passing for an absent attribute.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Error{};
    PyErr_Clear();
  }
  return Ref::steal(r);
}

Ref import_from(const char* module, const char* name) {
  Ref mod = import(module);
  PyObject* r = PyObject_GetAttrString(mod.get(), name);
  if (r) return Ref::steal(r);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Error{};
  PyErr_Clear();
  // As `from pkg import sub` does: a submodule not loaded yet is imported.
  std::string sub = std::string(module) + "." + name;
  r = PyImport_ImportModule(sub.c_str());
  if (r) return Ref::steal(r);
  // Only the submodule itself being absent means "no such name"; a module that the submodule
  // imports and cannot find is its own error and goes through unchanged.
  if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw Error{};
  // Taking the exception out clears the error indicator, so the attribute lookup that follows runs
  // with no error pending.
  Ref exc = take_raised();
  Ref missing = getattr_opt(exc.get(), VX_STR("name"));
  // The exception's `name` tells the cases apart. For `foo` from `math` it is "math.foo", equal to
  // `sub`, and an ImportError results; if `pkg.sub` exists but needs an absent `dep`, it is "dep"
  // and the original error is restored.
  bool is_sub = missing && PyUnicode_Check(missing.get()) &&
                PyUnicode_CompareWithASCIIString(missing.get(), sub.c_str()) == 0;
  if (!is_sub) {
    restore_raised(std::move(exc));
    throw Error{};
  }
  raise(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
}

Ref tuple_of(std::initializer_list<PyObject*> items) {
  Ref t = check(PyTuple_New((Py_ssize_t)items.size()));
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM steals a reference while the items are borrowed, hence the extra one. Items
  // must not be null.
  for (PyObject* o : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(o));
  return t;
}

Ref list_of(std::initializer_list<PyObject*> items) {
  Ref t = check(PyList_New((Py_ssize_t)items.size()));
  Py_ssize_t i = 0;
  for (PyObject* o : items) PyList_SET_ITEM(t.get(), i++, Py_NewRef(o));
  return t;
}

// ---------------------------------------------------------------------------------------

Module::Module(PyObject* module) : module_(module), dict_(PyModule_GetDict(module)) {
  name_ = check(PyModule_GetNameObject(module));
}

void Module::add(const char* name, PyObject* value) {
  check_status(PyDict_SetItemString(dict_, name, value));
}

Ref Module::def(const char* name, const char* signature, Body body, const char* doc) {
  Ref f = make_function(name, name, name_.get(), signature, body, dict_, doc);
  add(name, f);
  return f;
}

Ref Module::def_raw(const char* name, Body body, const char* doc) {
  Ref f = make_raw_function(name, name, name_.get(), body, dict_, doc);
  add(name, f);
  return f;
}

Ref Module::import(const char* module, const char* alias) {
  Ref mod = vx::import(module);
  // `import a.b` binds `a`; with an alias it binds the innermost module.
  if (!alias) {
    std::string top(module);
    size_t dot = top.find('.');
    if (dot != std::string::npos) {
      top = top.substr(0, dot);
      // Importing `a.b` has already loaded `a`, so this fetches the parent to bind. The caller
      // still receives `a.b`, while the namespace holds `a`.
      Ref t = vx::import(top.c_str());
      add(top.c_str(), t);
      return mod;
    }
    alias = module;
  }
  add(alias, mod);
  return mod;
}

Ref Module::import_from(const char* module, const char* name, const char* alias) {
  Ref value = vx::import_from(module, name);
  add(alias ? alias : name, value);
  return value;
}

ClassBuilder Module::cls(const char* name, std::initializer_list<PyObject*> bases, PyObject* metaclass) {
  return ClassBuilder(*this, name, std::vector<PyObject*>(bases), metaclass);
}

// ---------------------------------------------------------------------------------------

ClassBuilder::ClassBuilder(Module& m, const char* name, std::vector<PyObject*> bases, PyObject* metaclass)
    : module_(m), name_(name) {
  bases_ = check(PyTuple_New((Py_ssize_t)bases.size()));
  for (size_t i = 0; i < bases.size(); ++i) PyTuple_SET_ITEM(bases_.get(), (Py_ssize_t)i, Py_NewRef(bases[i]));
  // An explicit metaclass wins; otherwise only the first base is consulted. An Enum base thus
  // yields Enum's own metaclass, and with it the namespace that collects members.
  if (metaclass)
    meta_ = Ref::borrow(metaclass);
  else if (!bases.empty())
    meta_ = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(bases[0])));
  else
    meta_ = Ref::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
  Ref n = text(name);
  Ref prepare = getattr_opt(meta_.get(), VX_STR("__prepare__"));
  // `__prepare__` may return a mapping that is no plain dict, which is why members are stored with
  // PyObject_SetItem rather than the dict functions.
  ns_ = prepare ? call(prepare.get(), n.get(), bases_.get()) : check(PyDict_New());
  attr("__module__", m.name());
  Ref q = text(name);
  attr("__qualname__", q);
}

std::string ClassBuilder::qualname(const char* member) const { return name_ + "." + member; }

ClassBuilder& ClassBuilder::doc(const char* t) { return attr("__doc__", text(t)); }

// Every member goes through here, and last_name_ remembers the latest one for abstract(). Even
// doc() moves it, so abstract() must directly follow the member it is meant for.
ClassBuilder& ClassBuilder::attr(const char* name, PyObject* value) {
  last_name_ = check(PyUnicode_InternFromString(name));
  check_status(PyObject_SetItem(ns_.get(), last_name_.get(), value));
  return *this;
}

Ref ClassBuilder::function(const char* name, const char* signature, Body body, const char* doc) {
  return make_function(name, qualname(name).c_str(), module_.name(), signature, body, module_.dict(), doc);
}

ClassBuilder& ClassBuilder::method(const char* name, const char* signature, Body body, const char* doc) {
  return attr(name, function(name, signature, body, doc));
}

ClassBuilder& ClassBuilder::raw_method(const char* name, Body body, const char* doc) {
  return attr(name, make_raw_function(name, qualname(name).c_str(), module_.name(), body, module_.dict(), doc));
}

ClassBuilder& ClassBuilder::staticmethod(const char* name, const char* signature, Body body, const char* doc) {
  Ref f = function(name, signature, body, doc);
  return attr(name, check(PyStaticMethod_New(f.get())));
}

ClassBuilder& ClassBuilder::classmethod(const char* name, const char* signature, Body body, const char* doc) {
  Ref f = function(name, signature, body, doc);
  return attr(name, check(PyClassMethod_New(f.get())));
}

ClassBuilder& ClassBuilder::property(const char* name, Body getter, const char* doc) {
  // The getter becomes a function first, since `property` needs a Python callable; the property
  // then holds its own reference to it.
  Ref g = function(name, "self", getter, doc);
  Ref p = call(reinterpret_cast<PyObject*>(&PyProperty_Type), g.get());
  return attr(name, p);
}

ClassBuilder& ClassBuilder::property(const char* name, Body getter, Body setter, const char* doc) {
  Ref g = function(name, "self", getter, doc);
  Ref s = function(name, "self, value", setter, nullptr);
  Ref p = call(reinterpret_cast<PyObject*>(&PyProperty_Type), g.get(), s.get());
  return attr(name, p);
}

ClassBuilder& ClassBuilder::abstract() {
  Ref abstractmethod = import_from("abc", "abstractmethod");
  Ref owned = check(PyObject_GetItem(ns_.get(), last_name_.get()));
  PyObject* member = owned.get();
  Ref wrapped;
  // A property's `__isabstractmethod__` is read-only and computed from its accessors, so the
  // getter is marked and a new property is built around it. A read-only property has None as
  // `fset`, which the constructor accepts.
  if (PyObject_TypeCheck(member, &PyProperty_Type)) {
    Ref fget = getattr(member, "fget");
    Ref fset = getattr(member, "fset");
    Ref abstract_get = call(abstractmethod.get(), fget.get());
    wrapped = call(reinterpret_cast<PyObject*>(&PyProperty_Type), abstract_get.get(), fset.get());
  } else {
    wrapped = call(abstractmethod.get(), member);
  }
  check_status(PyObject_SetItem(ns_.get(), last_name_.get(), wrapped.get()));
  return *this;
}

// Calls the metaclass as a class statement does, with name, bases and namespace. Members must be
// added before this point.
Ref ClassBuilder::build() {
  Ref n = text(name_.c_str());
  Ref cls = call(meta_.get(), n.get(), bases_.get(), ns_.get());
  module_.add(name_.c_str(), cls);
  return cls;
}

// ---------------------------------------------------------------------------------------

Ref namedtuple(Module& m, const char* name, const char* fields) {
  Ref factory = import_from("collections", "namedtuple");
  Ref n = text(name);
  Ref f = text(fields);
  // Passing `module` matters because namedtuple would otherwise derive it from the calling Python
  // frame, and pickle finds the class by module and name.
  Ref cls = call_kw(factory.get(), {n.get(), f.get()}, {{"module", m.name()}});
  m.add(name, cls);
  return cls;
}

// Members are assigned in list order, which fixes the iteration order of the enumeration; `extra`
// then adds to the same namespace before the class is created.
Ref enumeration(Module& m, const char* name, PyObject* base,
                std::initializer_list<std::pair<const char*, PyObject*>> members,
                std::function<void(ClassBuilder&)> extra) {
  ClassBuilder cb(m, name, {base}, nullptr);
  for (const auto& member : members) cb.attr(member.first, member.second);
  if (extra) extra(cb);
  return cb.build();
}

Ref exception_class(Module& m, const char* name, PyObject* base, const char* doc,
                    std::function<void(ClassBuilder&)> extra) {
  ClassBuilder cb(m, name, {base}, nullptr);
  if (doc) cb.doc(doc);
  if (extra) extra(cb);
  return cb.build();
}

Ref global(const Args& a, PyObject* name) {
  // The module dict comes first, so a module-level name shadows a builtin, as in Python code.
  Ref v = dict_get(a.closure, name);
  if (v) return v;
  v = dict_get(PyEval_GetBuiltins(), name);
  if (v) return v;
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  throw Error{};
}

Ref environment(const Args& a) { return call_method(global(a, VX_STR("Environment")), VX_STR("get_instance")); }

// Must be called from within a catch block: `throw;` with no active exception ends the process.
// The bad_alloc handler precedes std::exception, its base, which would otherwise catch it and hide
// the MemoryError.
void set_error_from_cpp() noexcept {
  try {
    throw;
  } catch (const Error&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "an error was signalled without being set");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "internal error: %s", e.what());
  } catch (...) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "internal error: unknown C++ exception");
  }
}

// On success the caller owns the new module reference. C++ exceptions stop here, as they must not
// unwind into the interpreter's C code.
PyObject* init_module(PyModuleDef* def, const std::function<void(Module&)>& build) {
  PyObject* module = PyModule_Create(def);
  if (!module) return nullptr;
  try {
    Module m(module);
    build(m);
    return module;
  } catch (...) {
    set_error_from_cpp();
  }
  // Unwinding has already destroyed `m`, so its borrowed pointers are gone before the half-built
  // module is released.
  Py_DECREF(module);
  return nullptr;
}

}  // namespace vx
