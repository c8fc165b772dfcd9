#include "python/serialization/lookups.hpp"

#include "core/values/py_object.hpp"

namespace molvex::serialization {
namespace {

// A slot holds its reference until the thread exits; a thread without the
// interpreter lock at exit hands the release to the deferred queue.
py::Ref cached(PyObjectRef& slot, const char* module, const char* name) {
  if (slot) return py::Ref::borrow(static_cast<PyObject*>(slot.get()));
  py::Ref fn = import_attr(module, name);
  if (!fn) return {};
  slot = PyObjectRef::retain_locked(fn.get());
  return fn;
}

}  // namespace

py::Ref import_attr(const char* module, const char* name) {
  py::Ref mod = py::Ref::steal(PyImport_ImportModule(module));
  if (!mod) return {};
  return py::Ref::steal(PyObject_GetAttrString(mod.get(), name));
}

py::Ref pickle_dumps() {
  thread_local PyObjectRef slot;
  return cached(slot, "pickle", "dumps");
}

py::Ref cloudpickle_dumps() {
  thread_local PyObjectRef slot;
  return cached(slot, "cloudpickle", "dumps");
}

py::Ref pickle_loads() {
  thread_local PyObjectRef slot;
  return cached(slot, "pickle", "loads");
}

}  // namespace molvex::serialization
