// Builders for extension modules and for real Python classes made at module load.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "function.hpp"

namespace vx {

class ClassBuilder;

// The module being built. Functions made through it get the module dict as their closure,
// so that bodies look collaborators up at call time (tests may patch them).
class Module {
 public:
  Module(PyObject* module);

  PyObject* get() const { return module_; }
  PyObject* dict() const { return dict_; }
  PyObject* name() const { return name_.get(); }

  // Adds an attribute (a new reference is taken).
  void add(const char* name, PyObject* value);
  void add(const char* name, const Ref& value) { add(name, value.get()); }

  // Defines a module-level function; returns it.
  Ref def(const char* name, const char* signature, Body body, const char* doc = nullptr);
  Ref def_raw(const char* name, Body body, const char* doc = nullptr);

  // `import module` / `from module import name [as alias]`, stored in the module namespace;
  // returns what was stored.
  Ref import(const char* module, const char* alias = nullptr);
  Ref import_from(const char* module, const char* name, const char* alias = nullptr);

  // A class built with `metaclass` (NULL: the metaclass of the first base, else type).
  ClassBuilder cls(const char* name, std::initializer_list<PyObject*> bases = {}, PyObject* metaclass = nullptr);

 private:
  PyObject* module_;
  PyObject* dict_;
  Ref name_;
};

// Fills a class namespace in declaration order, then calls the metaclass.
class ClassBuilder {
 public:
  ClassBuilder(Module& m, const char* name, std::vector<PyObject*> bases, PyObject* metaclass);

  ClassBuilder& doc(const char* text);
  ClassBuilder& attr(const char* name, PyObject* value);
  ClassBuilder& attr(const char* name, const Ref& value) { return attr(name, value.get()); }
  ClassBuilder& method(const char* name, const char* signature, Body body, const char* doc = nullptr);
  ClassBuilder& raw_method(const char* name, Body body, const char* doc = nullptr);
  ClassBuilder& staticmethod(const char* name, const char* signature, Body body, const char* doc = nullptr);
  ClassBuilder& classmethod(const char* name, const char* signature, Body body, const char* doc = nullptr);
  // A read-only `property` over a getter body that receives argv[0] = self.
  ClassBuilder& property(const char* name, Body getter, const char* doc = nullptr);
  // A `property` with a setter body (argv[0] = self, argv[1] = value).
  ClassBuilder& property(const char* name, Body getter, Body setter, const char* doc);
  // Wraps the last added member: abc.abstractmethod (for properties, the getter too).
  ClassBuilder& abstract();

  // A function with this class's qualified name, for members added by hand.
  Ref function(const char* name, const char* signature, Body body, const char* doc = nullptr);

  // Calls the metaclass and stores the class in the module; returns the class.
  Ref build();

  PyObject* ns() const { return ns_.get(); }

 private:
  std::string qualname(const char* member) const;

  Module& module_;
  std::string name_;
  Ref bases_;
  Ref meta_;
  Ref ns_;
  Ref last_name_;
};

// A named tuple made by collections.namedtuple, with the module recorded for pickling.
Ref namedtuple(Module& m, const char* name, const char* fields);

// Enumeration with members given in order as (name, value); `base` an Enum subclass.
Ref enumeration(Module& m, const char* name, PyObject* base,
                std::initializer_list<std::pair<const char*, PyObject*>> members,
                std::function<void(ClassBuilder&)> extra = nullptr);

// An exception class derived from `base`, with optional class attributes set by `extra`.
Ref exception_class(Module& m, const char* name, PyObject* base, const char* doc = nullptr,
                    std::function<void(ClassBuilder&)> extra = nullptr);

// Looks a name up in the closure's module dict, then in builtins; NameError when absent. The
// reference is owned: code run later may rebind the name and free what it held.
Ref global(const Args& a, PyObject* name);

// The run's environment: Environment.get_instance(), through the module's own Environment.
Ref environment(const Args& a);

// Runs the builder of a single-phase module; returns the module or NULL.
PyObject* init_module(PyModuleDef* def, const std::function<void(Module&)>& build);

}  // namespace vx

// One module definition per extension: VX_MODULE(time_codec, "voxtrel.utils.time_codec", "doc") { body }
#define VX_MODULE(short_name, dotted_name, doc_text)                                              \
  static void vx_build_##short_name(::vx::Module& m);                                              \
  static PyModuleDef vx_def_##short_name = {PyModuleDef_HEAD_INIT, dotted_name, doc_text, -1,      \
                                            nullptr, nullptr, nullptr, nullptr, nullptr};          \
  PyMODINIT_FUNC PyInit_##short_name(void) {                                                       \
    return ::vx::init_module(&vx_def_##short_name, vx_build_##short_name);                        \
  }                                                                                                \
  static void vx_build_##short_name(::vx::Module& m)
