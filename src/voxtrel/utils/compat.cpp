// The engine's one way to memoise functions, with a registry that empties every memo at once,
// and two small text helpers.
#include "vx/vx.hpp"

namespace {

using vx::Ref;

// The decorator made by lru_cache; its closure is (module dict, args, kwargs).
PyObject* decorator(const vx::Args& a) {
  // The closure tuple is the function's own and never changes, so its items live as long as it.
  const vx::Args module{a.argv, a.nargs, nullptr, PyTuple_GET_ITEM(a.closure, 0), a.function};
  PyObject* args = PyTuple_GET_ITEM(a.closure, 1);
  PyObject* kwargs = PyTuple_GET_ITEM(a.closure, 2);
  Ref origin = vx::global(module, VX_STR("origin_lru_cache"));
  Ref wrap = vx::check(PyObject_Call(origin.get(), args, PyDict_GET_SIZE(kwargs) ? kwargs : nullptr));
  Ref memoised = vx::call(wrap.get(), a[0]);
  Ref registry = vx::global(module, VX_STR("cached_functions"));
  if (PyList_CheckExact(registry.get()))
    vx::check_status(PyList_Append(registry.get(), memoised.get()));
  else
    vx::call_method(registry, VX_STR("append"), memoised.get());
  return memoised.release();
}

PyObject* lru_cache(const vx::Args& a) {
  Ref module_name = vx::dict_item(a.closure, VX_STR("__name__"));
  // The binder hands out a fresh kwargs dict per call, so the decorator may keep it.
  Ref closure = vx::tuple_of({a.closure, a[0], a[1]});
  return vx::make_function("decorator", "lru_cache.<locals>.decorator", module_name.get(), "func", decorator,
                           closure.get(), nullptr)
      .release();
}

PyObject* clear_all_cached_functions(const vx::Args& a) {
  Ref registry = vx::global(a, VX_STR("cached_functions"));
  vx::Iter it(registry.get());
  while (Ref func = it.next()) vx::call_method(func, VX_STR("cache_clear"));
  Py_RETURN_NONE;
}

PyObject* to_utf8(const vx::Args& a) { return Py_NewRef(a[0]); }

PyObject* from_utf8(const vx::Args& a) {
  // Only a missing decode means "already a text": a decoding error reaches the caller.
  Ref decode = vx::getattr_opt(a[0], VX_STR("decode"));
  if (!decode) return Py_NewRef(a[0]);
  return vx::call(decode.get(), VX_STR("utf-8")).release();
}

}  // namespace

VX_MODULE(compat, "voxtrel.utils.compat", "Memoised functions that can be emptied at once; text helpers.") {
  m.import("six");
  m.import_from("functools", "lru_cache", "origin_lru_cache");
  m.add("cached_functions", vx::check(PyList_New(0)));
  m.def("lru_cache", "*args, **kwargs", lru_cache,
        "The standard least-recently-used memo, its arguments passed on unchanged; every function "
        "it memoises is registered in cached_functions.");
  m.def("clear_all_cached_functions", "", clear_all_cached_functions,
        "Empties the memo of every function registered in cached_functions.");
  m.def("to_utf8", "string", to_utf8, "Returns the argument unchanged.");
  m.def("from_utf8", "string", from_utf8,
        "Decodes a byte string as UTF-8; an object without decode() is returned unchanged.");
}
