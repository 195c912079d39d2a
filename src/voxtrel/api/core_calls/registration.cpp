// Registration of exported calls and the error marking that each one gets.
#include <unordered_set>

#include "core_calls.hpp"
#include "vx/raised_exception.hpp"

namespace core_calls {

namespace {

// The error-marking wrapper keeps (module dict, wrapped function) as its closure; the module's
// names are looked up in that dict at the moment a failure is marked.
vx::Args in_module(PyObject* dict) { return vx::Args{nullptr, 0, nullptr, dict, nullptr}; }

void append_name(const vx::Args& a, PyObject* name) {
  Ref names = vx::global(a, VX_STR("__all__"));
  if (PyList_CheckExact(names.get()))
    vx::check_status(PyList_Append(names.get(), name));
  else
    vx::call_method(names.get(), VX_STR("append"), name);
}

// Whether the call's arguments fail to bind to the plain function's signature:
// inspect.getcallargs(unwrapper(func), *args, **kwargs) raising TypeError.
Ref bind_arguments(const vx::Args& g, PyObject* func, const vx::Args& call) {
  Ref plain = vx::call(vx::global(g, VX_STR("unwrapper")), func);
  Ref getcallargs = vx::getattr(vx::global(g, VX_STR("inspect")), VX_STR("getcallargs"));
  Py_ssize_t nkw = call.kwnames ? PyTuple_GET_SIZE(call.kwnames) : 0;
  std::vector<PyObject*> argv;
  argv.reserve((size_t)(call.nargs + nkw + 1));
  argv.push_back(plain.get());
  for (Py_ssize_t i = 0; i < call.nargs + nkw; ++i) argv.push_back(call.argv[i]);
  return vx::check(PyObject_Vectorcall(getcallargs.get(), argv.data(), (size_t)(call.nargs + 1), call.kwnames));
}

bool arguments_misfit(const vx::Args& g, PyObject* func, const vx::Args& call) {
  try {
    bind_arguments(g, func, call);
  } catch (const vx::Error&) {
    // a binding attempt that fails otherwise tells nothing about the arguments: the caught
    // error stays (keyboard interrupts and the like go on)
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    bool misfit = PyErr_ExceptionMatches(PyExc_TypeError);
    PyErr_Clear();
    return misfit;
  }
  return false;
}

// The failure of `func` called with `call`'s arguments is raised; marks it and raises it again.
[[noreturn]] void mark_failure(PyObject* dict, PyObject* func, const vx::Args& call) {
  Ref exc = vx::take_raised();
  const vx::Args g = in_module(dict);
  vx::while_handling(exc.get(), [&] {
    Ref invalid_argument_cls = vx::global(g, VX_STR("VXInvalidArgument"));
    if (is_instance(exc.get(), invalid_argument_cls.get())) return;
    // keyboard interrupts, exits and the like go through unmarked
    if (!PyObject_TypeCheck(exc.get(), reinterpret_cast<PyTypeObject*>(PyExc_Exception))) return;
    if (PyObject_TypeCheck(exc.get(), reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
      Ref traceback = Ref::steal(PyException_GetTraceback(exc.get()));
      if (arguments_misfit(g, func, call)) {
        vx::check_status(PyException_SetTraceback(exc.get(), traceback ? traceback.get() : Py_None));
        raise_user_error(g, exc.get());
      }
    }
    Ref mark = vx::getattr_opt(exc.get(), vx::global(g, VX_STR("EXC_EXT_NAME")).get());
    Ref notset = vx::getattr(vx::global(g, VX_STR("EXC_TYPE")), VX_STR("NOTSET"));
    if (!mark || vx::compare(mark.get(), notset.get(), Py_EQ))
      vx::call(vx::global(g, VX_STR("patch_system_exc")), exc.get());
  });
  vx::restore_raised(std::move(exc));
  throw vx::Error{};
}

// deco(*args, **kwargs): the call itself, its failure marked.
PyObject* deco(const vx::Args& a) {
  PyObject* dict = PyTuple_GET_ITEM(a.closure, 0);
  PyObject* func = PyTuple_GET_ITEM(a.closure, 1);
  PyObject* result = PyObject_Vectorcall(func, a.argv, (size_t)a.nargs, a.kwnames);
  if (result) return result;
  mark_failure(dict, func, a);
}

bool marked_checked(PyObject* obj) {
  Ref flag = vx::getattr_opt(obj, VX_STR("_vx_exception_checked"));
  return flag && vx::truth(flag.get());
}

}  // namespace

// decorate_api_exc(func): func itself when it or a wrapper under it is marked as checked.
PyObject* decorate_api_exc(const vx::Args& a) {
  PyObject* func = a[0];
  // held along the walk: an attribute read may hand out an object that nothing else keeps
  std::vector<Ref> walked{Ref::borrow(func)};
  std::unordered_set<PyObject*> seen{func};
  for (;;) {
    if (marked_checked(walked.back().get())) return Py_NewRef(func);
    Ref inner = vx::getattr_opt(walked.back().get(), VX_STR("__wrapped__"));
    // a chain that loops back on itself ends there, as one that ends without the mark
    if (!inner || inner.get() == Py_None || !seen.insert(inner.get()).second) break;
    walked.push_back(std::move(inner));
  }
  return vx::call(vx::global(a, VX_STR("api_exc_patch")), func).release();
}

// api_exc_patch(func): a plain function gets the error-marking wrapper, made with wraps(func);
// any other callable is handed back as it is.
PyObject* api_exc_patch(const vx::Args& a) {
  PyObject* func = a[0];
  if (!is_instance(func, vx::global(a, VX_STR("FunctionType")).get())) return Py_NewRef(func);
  Ref closure = vx::tuple_of({a.closure, func});
  Ref module_name = vx::dict_item(a.closure, VX_STR("__name__"));
  Ref wrapper = vx::make_raw_function("deco", "api_exc_patch.<locals>.deco", module_name.get(), deco, closure.get(),
                                      nullptr);
  Ref wraps = vx::call(vx::global(a, VX_STR("wraps")), func);
  return vx::call(wraps, wrapper).release();
}

PyObject* register_api(const vx::Args& a) {
  PyObject* name = a[0];
  if (!PyUnicode_Check(name))
    vx::raise(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(name)->tp_name);
  vx::check_status(PyDict_SetItem(a.closure, name, a[1]));
  append_name(a, name);
  Py_RETURN_NONE;
}

PyObject* export_as_api(const vx::Args& a) {
  Ref func = Ref::borrow(a[0]);
  Ref name = vx::getattr(func, VX_STR("__name__"));
  append_name(a, name.get());
  if (is_instance(func.get(), vx::global(a, VX_STR("FunctionType")).get()))
    func = vx::call(vx::global(a, VX_STR("decorate_api_exc")), func);
  Ref bound_name = vx::getattr(func, VX_STR("__name__"));
  vx::check_status(PyObject_SetItem(a.closure, bound_name.get(), func.get()));
  return func.release();
}

}  // namespace core_calls
