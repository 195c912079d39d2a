/*
 * Implements a callable Python type whose instances run a C++ body, after binding the call's
 * arguments to a signature parsed once from text. make_function() goes through shared() to the
 * published make_object(), which parses the text and fills the object. A call enters at
 * vectorcall(), which counts recursion, and call_body() then hands the arguments to the body raw,
 * directly, or through a Binder. C++ exceptions are turned into Python errors before control
 * returns to the interpreter. The function type has to be readied before an object is made, and
 * shared() sees to that on first use.
 */
#include "function.hpp"

#include <structmember.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace vx {

namespace {

enum class Kind { PositionalOnly, PositionalOrKeyword, KeywordOnly };
// None here means that the parameter has no default and must be given. A default written as
// Python's None is a Value whose object is Py_None.
enum class Default { None, Value, NewDict, NewList };

struct Param {
  Ref name;
  Kind kind;
  Default def = Default::None;
  Ref value;  // the default value (for NewDict/NewList: an empty one, shown in the signature)
};

// Written only by parse_signature() and read by each later call. Positional parameters precede
// keyword-only ones in params, so the index of a positional argument is also its slot number.
struct Signature {
  std::vector<Param> params;  // named parameters, in order (without *args / **kwargs)
  Ref var_positional;         // name of *args, when present
  Ref var_keyword;            // name of **kwargs, when present
  Py_ssize_t n_positional = 0;
  Py_ssize_t n_slots = 0;     // params + the two collectors
  Py_ssize_t fast_nargs = -1; // a call with exactly this many positionals and no keywords binds as is
};

// The type finds vectorcall, dict and weakrefs by their offsets in this struct. Objects may be
// made by one module's copy of the layer and called through another's, so the size of this struct
// is part of kLayout.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* name;
  // Used in the binding errors and the repr, and returned by __reduce__ as the pickled name.
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* dict;
  // Owned, may be NULL, and not exposed as an attribute; the body gets it through Args.
  PyObject* closure;
  PyObject* weakrefs;
  Body body;
  Signature* signature;  // NULL for raw functions
};

// ---------------------------------------------------------------------------------------
// Signature text

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\n");
  // Blank text has no first character to keep, and without this return the substr() below would
  // start at npos and throw.
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\n");
  return s.substr(b, e - b + 1);
}

// Splits at top-level commas (a default text may hold none of its own but quotes).
std::vector<std::string> split_params(const char* text) {
  // Quotes are tracked so that a comma inside a default stays in its item: "a, sep=','" gives "a"
  // and "sep=','". There is no escape handling, so a quoted text ends at the next quote of the
  // same kind.
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  for (const char* p = text; *p; ++p) {
    if (quote) {
      if (*p == quote) quote = 0;
      cur += *p;
    } else if (*p == '\'' || *p == '"') {
      quote = *p;
      cur += *p;
    } else if (*p == ',') {
      out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += *p;
    }
  }
  cur = trim(cur);
  // Empty text gives no items, hence a function without parameters. After a comma the last item is
  // kept even when empty, so "a," gives "a" and "", and parse_signature() rejects the empty one.
  if (!cur.empty() || !out.empty()) out.push_back(cur);
  return out;
}

// Returns a new object and tells through `kind` whether calls may share it. Text that matches none
// of the forms raises SystemError while the function is being made, not when it is called.
Ref parse_literal(const std::string& t, Default* kind) {
  *kind = Default::Value;
  if (t == "None") return none();
  if (t == "True") return boolean(true);
  if (t == "False") return boolean(false);
  if (t == "{}") {
    *kind = Default::NewDict;
    return check(PyDict_New());
  }
  if (t == "[]") {
    *kind = Default::NewList;
    return check(PyList_New(0));
  }
  if (t == "()") return check(PyTuple_New(0));
  // The size test keeps a lone quote character from counting as both the opening and the closing
  // one. The characters between the quotes are taken as they stand.
  if (t.size() >= 2 && (t[0] == '\'' || t[0] == '"') && t.back() == t[0])
    return check(PyUnicode_FromStringAndSize(t.data() + 1, (Py_ssize_t)t.size() - 2));
  // Tested before integers and only when a point or exponent is present: "-0.5" and "1e5" become
  // floats, while "-1" falls through to the integer case. Malformed digits such as "1-2" pass the
  // character test below and are then refused by PyLong_FromString.
  if (t.find_first_of(".eE") != std::string::npos && t.find_first_not_of("0123456789+-.eE") == std::string::npos)
    return check(PyFloat_FromString(text(t.c_str()).get()));
  if (!t.empty() && t.find_first_not_of("0123456789-") == std::string::npos)
    return check(PyLong_FromString(t.c_str(), nullptr, 10));
  raise(PyExc_SystemError, "unsupported default in signature: %s", t.c_str());
}

Signature* parse_signature(const char* text) {
  auto sig = std::make_unique<Signature>();
  Kind kind = Kind::PositionalOrKeyword;
  bool any_positional_only = false;
  for (const std::string& item : split_params(text)) {
    if (item.empty()) raise(PyExc_SystemError, "empty parameter in signature: %s", text);
    if (item == "/") {
      // The marker acts backwards on the parameters already read: in "a, /, b" it makes a
      // positional-only and leaves b as positional or keyword.
      for (Param& p : sig->params) p.kind = Kind::PositionalOnly;
      any_positional_only = true;
      continue;
    }
    if (item == "*") {
      kind = Kind::KeywordOnly;
      continue;
    }
    // Must come before the single-star test, which "**kwargs" would also pass.
    if (item.rfind("**", 0) == 0) {
      sig->var_keyword = check(PyUnicode_InternFromString(item.c_str() + 2));
      continue;
    }
    if (item[0] == '*') {
      sig->var_positional = check(PyUnicode_InternFromString(item.c_str() + 1));
      kind = Kind::KeywordOnly;
      continue;
    }
    Param p;
    p.kind = kind;
    // The first '=' divides name from default, so "sep='='" gives the name sep and the text '='.
    // With no '=' the position is npos, and substr() takes the whole item as the name.
    size_t eq = item.find('=');
    std::string name = trim(item.substr(0, eq));
    // Interning lets Binder::find() match most keywords by pointer.
    p.name = check(PyUnicode_InternFromString(name.c_str()));
    if (eq != std::string::npos) p.value = parse_literal(trim(item.substr(eq + 1)), &p.def);
    sig->params.push_back(std::move(p));
  }
  (void)any_positional_only;
  // A plain signature has no collectors, keyword-only parameters or mutable defaults, so its slots
  // are exactly its positional parameters. For "a, b=1" n_positional, n_slots and fast_nargs are
  // all 2: f(1, 2) skips the Binder, while f(1) and f(1, b=2) need it. Otherwise fast_nargs stays
  // -1, which no argument count equals.
  bool plain = !sig->var_positional && !sig->var_keyword;
  for (const Param& p : sig->params) {
    if (p.kind != Kind::KeywordOnly) ++sig->n_positional;
    if (p.kind == Kind::KeywordOnly || p.def == Default::NewDict || p.def == Default::NewList) plain = false;
  }
  sig->n_slots = (Py_ssize_t)sig->params.size() + (sig->var_positional ? 1 : 0) + (sig->var_keyword ? 1 : 0);
  if (plain) sig->fast_nargs = sig->n_positional;
  return sig.release();
}

// ---------------------------------------------------------------------------------------
// Binding

// Joins missing names as the interpreter does: 'a', 'a' and 'b', 'a', 'b', and 'c'.
Ref join_names(const std::vector<PyObject*>& names) {
  Ref out = text("");
  for (size_t i = 0; i < names.size(); ++i) {
    const char* sep = "";
    if (i > 0) sep = (names.size() == 2) ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out = check(PyUnicode_FromFormat("%U%s'%U'", out.get(), sep, names[i]));
  }
  return out;
}

// Lays out one call as the body expects it: parameters first, then the *args tuple, then the
// **kwargs dict. With "a, b=1, *args, **kw", the call f(1, 2, 3, x=4) gives the slots 1, 2, (3,)
// and {'x': 4}. Slots are borrowed from the caller's array, from the signature's defaults or from
// owned_, so they may be used only while the Binder and the call's arguments live.
class Binder {
 public:
  Binder(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
      : sig_(*f->signature), slots_(sig_.n_slots) {
    const Py_ssize_t nparams = (Py_ssize_t)sig_.params.size();
    Py_ssize_t npos = nargs < sig_.n_positional ? nargs : sig_.n_positional;
    for (Py_ssize_t i = 0; i < npos; ++i) slots_[(size_t)i] = args[i];
    Py_ssize_t slot = nparams;
    if (sig_.var_positional) {
      // Made even when there are no extra arguments, so the body finds an empty tuple in that slot
      // and not NULL. PyTuple_SET_ITEM takes over a reference, hence the Py_NewRef on each
      // borrowed argument.
      Ref extra = check(PyTuple_New(nargs > npos ? nargs - npos : 0));
      for (Py_ssize_t i = npos; i < nargs; ++i) PyTuple_SET_ITEM(extra.get(), i - npos, Py_NewRef(args[i]));
      slots_[(size_t)slot++] = keep(std::move(extra));
    } else if (nargs > sig_.n_positional) {
      too_many(f, nargs);
    }
    PyObject* kwargs = nullptr;
    if (sig_.var_keyword) {
      Ref d = check(PyDict_New());
      kwargs = d.get();
      slots_[(size_t)slot++] = keep(std::move(d));
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      // In a vectorcall the keyword values follow the positional ones in the same array, in the
      // order of kwnames.
      PyObject* value = args[nargs + k];
      Py_ssize_t idx = find(key);
      if (idx >= 0) {
        // A filled slot means that the parameter was already given, for example a in f(1, a=2).
        // This works because defaults are filled in only after the keywords; filling them earlier
        // would make each keyword for an optional parameter look like a duplicate.
        if (slots_[(size_t)idx])
          raise(PyExc_TypeError, "%U() got multiple values for argument '%U'", f->qualname, key);
        slots_[(size_t)idx] = value;
      } else if (kwargs) {
        // A positional-only name passed by keyword lands here too, since find() does not report
        // it: with "a, /, **kw", the call f(1, a=2) gives a=1 and kw={'a': 2}.
        check_status(PyDict_SetItem(kwargs, key, value));
      } else {
        raise(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", f->qualname, key);
      }
    }
    // All missing names are gathered before raising, so that one error lists them together.
    // Positional ones are reported first, and keyword-only ones only when no positional one is
    // missing.
    std::vector<PyObject*> missing_pos, missing_kw;
    for (Py_ssize_t i = 0; i < nparams; ++i) {
      if (slots_[(size_t)i]) continue;
      const Param& p = sig_.params[(size_t)i];
      switch (p.def) {
        // The one default object is lent to every call that omits the argument, which is why {}
        // and [] have kinds of their own and are made anew below.
        case Default::Value: slots_[(size_t)i] = p.value.get(); break;
        case Default::NewDict: slots_[(size_t)i] = keep(check(PyDict_New())); break;
        case Default::NewList: slots_[(size_t)i] = keep(check(PyList_New(0))); break;
        case Default::None:
          (p.kind == Kind::KeywordOnly ? missing_kw : missing_pos).push_back(p.name.get());
      }
    }
    if (!missing_pos.empty()) missing(f, missing_pos, "positional");
    if (!missing_kw.empty()) missing(f, missing_kw, "keyword-only");
  }

  PyObject* const* slots() const { return slots_.data(); }

  // The bound values: on the stack for the usual signatures, so that binding allocates nothing
  // unless the call needs new objects (*args, **kwargs, mutable defaults).
  class Slots {
   public:
    explicit Slots(Py_ssize_t n) : n_(size_t(n)) {
      if (n_ > kInline) heap_.assign(n_, nullptr);
      else std::fill(inline_, inline_ + n_, nullptr);
    }
    PyObject*& operator[](size_t i) { return n_ > kInline ? heap_[i] : inline_[i]; }
    PyObject* const* data() const { return n_ > kInline ? heap_.data() : inline_; }

   private:
    // The constructor, operator[] and data() must choose storage by the same test: 16 slots still
    // use inline_, 17 go to heap_.
    static constexpr size_t kInline = 16;
    size_t n_;
    PyObject* inline_[kInline];
    std::vector<PyObject*> heap_;
  };

 private:
  // The result is the address of the Python object, not of the vector element, so slots filled
  // earlier stay valid when owned_ grows.
  PyObject* keep(Ref r) {
    owned_.push_back(std::move(r));
    return owned_.back().get();
  }

  // Returns the slot of a parameter that may be passed by keyword, or -1. The first pass compares
  // pointers only; the second compares text, for keys that are equal but not the same object, such
  // as names built at run time.
  Py_ssize_t find(PyObject* key) const {
    for (size_t i = 0; i < sig_.params.size(); ++i)
      if (sig_.params[i].name.get() == key) return sig_.params[i].kind == Kind::PositionalOnly ? -1 : (Py_ssize_t)i;
    for (size_t i = 0; i < sig_.params.size(); ++i) {
      if (sig_.params[i].kind == Kind::PositionalOnly) continue;
      int eq = PyUnicode_Compare(sig_.params[i].name.get(), key);
      // PyUnicode_Compare returns -1 both for "less than" and for failure, and only the error
      // indicator tells them apart.
      if (eq == -1 && PyErr_Occurred()) throw Error{};
      if (eq == 0) return (Py_ssize_t)i;
    }
    return -1;
  }

  // The wording depends on whether there are optional positionals. For "a, b=1" called with three
  // arguments, required is 1 and most is 2, giving "takes from 1 to 2 positional arguments but 3
  // were given".
  [[noreturn]] void too_many(FunctionObject* f, Py_ssize_t given) {
    Py_ssize_t required = 0;
    for (const Param& p : sig_.params)
      if (p.kind != Kind::KeywordOnly && p.def == Default::None) ++required;
    Py_ssize_t most = sig_.n_positional;
    const char* was = given == 1 ? "was" : "were";
    if (required == most)
      raise(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", f->qualname, most,
            most == 1 ? "" : "s", given, was);
    raise(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given", f->qualname,
          required, most, given, was);
  }

  [[noreturn]] void missing(FunctionObject* f, const std::vector<PyObject*>& names, const char* what) {
    Ref joined = join_names(names);
    raise(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", f->qualname, (Py_ssize_t)names.size(),
          what, names.size() == 1 ? "" : "s", joined.get());
  }

  // Must be declared before slots_: members are initialised in declaration order, and slots_ takes
  // its size from sig_.n_slots.
  const Signature& sig_;
  Slots slots_;
  std::vector<Ref> owned_;
};

PyObject* call_body(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* self = reinterpret_cast<PyObject*>(f);
  try {
    Signature* sig = f->signature;
    // Without a signature the body gets the vectorcall arguments untouched, and this is the only
    // route on which kwnames is passed on.
    if (!sig) return f->body(Args{args, nargs, kwnames, f->closure, self});
    // Every parameter has its value in order here, so the caller's own array serves as the slots.
    // An empty kwnames tuple counts as no keywords.
    if (nargs == sig->fast_nargs && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0))
      return f->body(Args{args, sig->n_slots, nullptr, f->closure, self});
    Binder bound(f, args, nargs, kwnames);
    // The Binder is destroyed only after the body has returned, so the tuple, dict and list
    // objects it owns last for the whole call. A body that keeps an argument longer must take its
    // own reference.
    return f->body(Args{bound.slots(), sig->n_slots, nullptr, f->closure, self});
  } catch (...) {
    // No C++ exception may pass into the interpreter's C frames, so everything thrown while
    // binding or in the body becomes a Python error with a NULL result.
    set_error_from_cpp();
    return nullptr;
  }
}

// Each call counts against the recursion limit, as calls of the interpreter's own builtins
// do: a cycle of our functions with no Python frame between them ends in RecursionError
// instead of overflowing the C stack.
PyObject* vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
  // The interpreter's own inline check over the thread state's counter; at the limit, the
  // public call decides (and counts this call when it lets it through).
  PyThreadState* ts = PyThreadState_Get();
  if (ts->recursion_remaining-- <= 0) {
    // Gives back the count taken by the test above, because Py_EnterRecursiveCall takes its own.
    // Either way one count is held during the call, and the single increment after it restores the
    // balance.
    ++ts->recursion_remaining;
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  }
  PyObject* result = call_body(reinterpret_cast<FunctionObject*>(self), args, PyVectorcall_NARGS(nargsf), kwnames);
  ++ts->recursion_remaining;
  return result;
#else
  if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  PyObject* result = call_body(reinterpret_cast<FunctionObject*>(self), args, PyVectorcall_NARGS(nargsf), kwnames);
  // Reached on failure as well, since call_body() reports errors by returning NULL and does not
  // throw.
  Py_LeaveRecursiveCall();
  return result;
#endif
}

// ---------------------------------------------------------------------------------------
// The type

int traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // __doc__ and __module__ can be set to any object from Python, so they can take part in
  // reference cycles just as the dict and the closure can.
  Py_VISIT(f->dict);
  Py_VISIT(f->closure);
  Py_VISIT(f->doc);
  Py_VISIT(f->module);
  return 0;
}

// Leaves name and qualname alone: the collector may clear an object that is still reachable for a
// moment, and repr() and the name getters need both to be non-NULL.
int clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->closure);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->module);
  return 0;
}

void dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Untracked first, so that a collection set off by the releases below does not traverse a
  // half-dismantled object. Weak references are cleared next, while the fields are still intact.
  PyObject_GC_UnTrack(self);
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  delete f->signature;
  f->signature = nullptr;
  PyObject_GC_Del(self);
}

// Access through the class gives the function itself, and access through an instance gives a bound
// method that passes the instance as first argument.
PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* repr(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// A string returned from __reduce__ makes pickle store a reference to a global of that name, so
// unpickling looks the function up again instead of rebuilding it.
PyObject* reduce(PyObject* self, PyObject*) {
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

Ref build_inspect_signature(FunctionObject* f) {
  Signature& sig = *f->signature;
  Ref inspect = import("inspect");
  Ref parameter = getattr(inspect.get(), "Parameter");
  Ref params = check(PyList_New(0));
  // A NULL `def` means a parameter without default; p.value is empty for exactly those parameters.
  auto add = [&](PyObject* name, const char* kind, PyObject* def) {
    Ref k = getattr(parameter.get(), kind);
    Ref p = def ? call_kw(parameter.get(), {name, k.get()}, {{"default", def}})
                : call(parameter.get(), name, k.get());
    check_status(PyList_Append(params.get(), p.get()));
  };
  // inspect.Signature insists on the order of kinds: positional, *args, keyword-only, **kwargs. As
  // *args is held apart from params, the list is walked twice, with *args added in between.
  for (const Param& p : sig.params) {
    if (p.kind == Kind::KeywordOnly) continue;
    add(p.name.get(), p.kind == Kind::PositionalOnly ? "POSITIONAL_ONLY" : "POSITIONAL_OR_KEYWORD", p.value.get());
  }
  if (sig.var_positional) add(sig.var_positional.get(), "VAR_POSITIONAL", nullptr);
  for (const Param& p : sig.params)
    if (p.kind == Kind::KeywordOnly) add(p.name.get(), "KEYWORD_ONLY", p.value.get());
  if (sig.var_keyword) add(sig.var_keyword.get(), "VAR_KEYWORD", nullptr);
  return call(getattr(inspect.get(), "Signature").get(), params.get());
}

// An entry in the instance dict wins, whether it was assigned from Python or cached by an earlier
// read. Only the first read therefore pays for importing inspect and building the object.
PyObject* get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  try {
    PyObject* key = VX_STR("__signature__");
    if (f->dict) {
      PyObject* stored = PyDict_GetItemWithError(f->dict, key);
      if (stored) return Py_NewRef(stored);
      if (PyErr_Occurred()) return nullptr;
    }
    if (!f->signature) {
      // AttributeError makes a raw function look as if it had no __signature__, so hasattr()
      // answers False.
      PyErr_SetString(PyExc_AttributeError, "__signature__");
      return nullptr;
    }
    Ref s = build_inspect_signature(f);
    if (!f->dict) f->dict = check(PyDict_New()).release();
    check_status(PyDict_SetItem(f->dict, key, s.get()));
    return s.release();
  } catch (...) {
    set_error_from_cpp();
    return nullptr;
  }
}

// A NULL value means deletion. Deleting drops the stored entry, after which a parsed function
// builds its signature anew on the next read.
int set_signature(PyObject* self, PyObject* value, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (!f->dict && !(f->dict = PyDict_New())) return -1;
  PyObject* key = PyUnicode_InternFromString("__signature__");
  if (!key) return -1;
  int r = value ? PyDict_SetItem(f->dict, key, value) : PyDict_DelItem(f->dict, key);
  Py_DECREF(key);
  // A missing dict key is reported as a missing attribute, which is what `del f.__signature__`
  // should raise.
  if (r < 0 && !value && PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_Clear();
    PyErr_SetString(PyExc_AttributeError, "__signature__");
  }
  return r;
}

// Refuses deletion (NULL) as well as other types, so both names stay non-NULL until dealloc(), as
// the %U formats and the getters require.
int set_text(PyObject** slot, PyObject* value, const char* what) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_SETREF(*slot, Py_NewRef(value));
  return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name); }
int set_name(PyObject* self, PyObject* v, void*) {
  return set_text(&reinterpret_cast<FunctionObject*>(self)->name, v, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}
int set_qualname(PyObject* self, PyObject* v, void*) {
  return set_text(&reinterpret_cast<FunctionObject*>(self)->qualname, v, "__qualname__");
}

// Entries with a setter are data descriptors and take precedence over the instance dict, so the
// "__signature__" key stored there does not bypass get_signature().
PyGetSetDef getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT reads a NULL field as None, so both attributes stay readable after deletion.
PyMemberDef members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject type_object = [] {
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "voxtrel.function";
  t.tp_basicsize = sizeof(FunctionObject);
  t.tp_dealloc = dealloc;
  t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
  t.tp_repr = repr;
  t.tp_call = PyVectorcall_Call;
  t.tp_getattro = PyObject_GenericGetAttr;
  t.tp_setattro = PyObject_GenericSetAttr;
  // The method-descriptor flag lets the interpreter call obj.f(x) as f(obj, x) without creating a
  // bound method, which is valid because descr_get() binds in just that way. The type is not
  // marked as a base type, so Python code cannot subclass it.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
  t.tp_traverse = traverse;
  t.tp_clear = clear;
  t.tp_methods = methods;
  t.tp_members = members;
  t.tp_getset = getset;
  t.tp_descr_get = descr_get;
  t.tp_dictoffset = offsetof(FunctionObject, dict);
  t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
  return t;
}();

// Makes a function of the type published by this copy of the layer; `call` is the vectorcall
// entry of the module that asks, so a call runs that module's copy of the binder and its body.
PyObject* make_object(const char* name, const char* qualname, PyObject* module_name, const char* signature,
                      Body body, PyObject* closure, const char* doc, vectorcallfunc call) noexcept {
  try {
    // Every step that can throw comes before the allocation, with its result held by an owner that
    // frees it on failure. Once the object exists, only plain assignments follow.
    std::unique_ptr<Signature> owned(signature ? parse_signature(signature) : nullptr);
    Ref n = check(PyUnicode_InternFromString(name));
    Ref q = check(PyUnicode_FromString(qualname ? qualname : name));
    Ref d = doc ? text(doc) : none();
    auto* f = PyObject_GC_New(FunctionObject, &type_object);
    if (!f) throw Error{};
    f->vectorcall = call;
    f->name = n.release();
    f->qualname = q.release();
    f->module = Py_NewRef(module_name ? module_name : Py_None);
    f->doc = d.release();
    // PyObject_GC_New does not zero the fields after the header, so the empty ones are set
    // explicitly too.
    f->dict = nullptr;
    f->closure = Py_XNewRef(closure);
    f->weakrefs = nullptr;
    f->body = body;
    f->signature = owned.release();
    // Tracked last: from here on a collection may traverse the object, so its fields must already
    // be valid.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return reinterpret_cast<PyObject*>(f);
  } catch (...) {
    set_error_from_cpp();
    return nullptr;
  }
}

// ---------------------------------------------------------------------------------------
// One function type per process

// Every module links its own copy of this layer. The first one to need the function type
// readies its copy and publishes it in the interpreter's state dict, as a capsule (the way
// the datetime and numpy C APIs are shared); the others take it from there. So functions of
// all modules share one type, and type checks hold across modules. The layout tag keeps
// copies built from another version of the layer from mixing.
struct SharedType {
  size_t layout;
  PyTypeObject* type;
  // Reports failure by NULL with a Python error set and is noexcept, so no C++ exception crosses
  // from one extension module into another.
  PyObject* (*make)(const char*, const char*, PyObject*, const char*, Body, PyObject*, const char*,
                    vectorcallfunc) noexcept;
};

constexpr char kCapsuleName[] = "voxtrel.function_type";
// Signature and Args count as well as the object: the publishing module parses and frees the
// Signature, while the calling module's Binder reads it and passes Args to the body.
constexpr size_t kLayout = (1u << 24) ^ (sizeof(FunctionObject) << 12) ^ (sizeof(Signature) << 6) ^ sizeof(Args);

const SharedType& shared() {
  static const SharedType* found = nullptr;
  // Set only once everything below has succeeded, so a failed attempt is tried again on the next
  // call.
  if (found) return *found;
  PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
  // PyInterpreterState_GetDict returns NULL without setting an error, so one is raised here.
  if (!state) raise(PyExc_SystemError, "no interpreter state dict to share the function type through");
  Ref key = text(kCapsuleName);
  Ref capsule = dict_get(state, key.get());
  if (capsule) {
    auto* published = static_cast<const SharedType*>(PyCapsule_GetPointer(capsule.get(), kCapsuleName));
    if (!published) throw Error{};
    if (published->layout != kLayout)
      raise(PyExc_ImportError, "voxtrel modules of different builds are loaded together (function type layout differs)");
    found = published;
    return *found;
  }
  // Static because the capsule holds just its address and has no destructor; other modules keep
  // using it after this call returns.
  static const SharedType own{kLayout, &type_object, make_object};
  // Readied before it is published, so no other module can pick up a type that is not ready for
  // use.
  check_status(PyType_Ready(&type_object));
  capsule = check(PyCapsule_New(const_cast<SharedType*>(&own), kCapsuleName, nullptr));
  check_status(PyDict_SetItem(state, key.get(), capsule.get()));
  found = &own;
  return *found;
}

}  // namespace

Ref make_function(const char* name, const char* qualname, PyObject* module_name, const char* signature, Body body,
                  PyObject* closure, const char* doc) {
  // make() runs in the publishing module, but the vectorcall passed is this module's own. check()
  // turns a NULL result back into an exception on this side.
  return check(shared().make(name, qualname, module_name, signature, body, closure, doc, vectorcall));
}

Ref make_raw_function(const char* name, const char* qualname, PyObject* module_name, Body body, PyObject* closure,
                      const char* doc) {
  // The NULL signature is what marks the function as raw for call_body().
  return check(shared().make(name, qualname, module_name, nullptr, body, closure, doc, vectorcall));
}

// Comparing for the exact type is enough, as the type cannot be subclassed. The first use may have
// to publish the type, so this can throw.
bool is_function(PyObject* o) { return Py_TYPE(o) == shared().type; }

PyTypeObject* function_type() { return shared().type; }

}  // namespace vx
