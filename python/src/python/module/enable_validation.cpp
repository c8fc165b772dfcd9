// enable_validation: the process-wide switch of the schedulers' invariant checks.
#include "python/module/py.hpp"
#include "core/scheduler/state.hpp"

namespace molvex::py {
namespace {

PyObject* enable_validation_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"enabled", nullptr};
  PyObject* enabled_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:enable_validation", const_cast<char**>(names), &enabled_obj))
    return nullptr;
  bool enabled = false;
  if (!to_bool("enabled", enabled_obj, enabled)) return nullptr;
  scheduler::VALIDATE_ENABLED.store(enabled);
  Py_RETURN_NONE;
}

PyMethodDef def = {"enable_validation", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(enable_validation_fn)),
                   METH_VARARGS | METH_KEYWORDS,
                   "enable_validation(enabled)\n--\n\nEnable or disable scheduler state validation.\nWhen enabled, "
                   "invariants are checked after every transition batch."};

int add(PyObject* module) { return add_function(module, &def); }

}  // namespace

MOLVEX_MODULE_ENTRY(order::enable_validation, "enable_validation", add);

}  // namespace molvex::py
