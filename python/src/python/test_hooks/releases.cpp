// Releases of Python references from threads that do not hold the interpreter lock,
// driven from tests.
#include <system_error>
#include <thread>

#include "python/module/py.hpp"
#include "python/test_hooks/hooks.hpp"
#include "core/values/py_object.hpp"

namespace molvex::test_hooks {
namespace {

// Takes a reference to `obj`, drops it on a thread that does not hold the lock, and returns
// how many releases are queued afterwards. With wake false no drain is requested, so the
// reference stays held until some lock holder drains.
PyObject* release_without_lock(PyObject*, PyObject* args) {
  PyObject* obj = nullptr;
  int wake = 1;
  if (!PyArg_ParseTuple(args, "O|p", &obj, &wake)) return nullptr;
  PyObjectRef ref = PyObjectRef::retain_locked(obj);
  bool started = true;
  {
    py::AllowThreads unlocked;
    try {
      std::thread([&ref, wake] {
        if (wake) {
          ref.reset();
        } else {
          defer_py_release(ref.detach(), false);
        }
      }).join();
    } catch (const std::system_error&) {
      started = false;
    }
  }
  if (!started) {
    PyErr_SetString(PyExc_RuntimeError, "could not start a thread");
    return nullptr;
  }
  return PyLong_FromSize_t(pending_py_releases());
}

// Performs the queued releases now; returns how many there were.
PyObject* drain_now(PyObject*, PyObject*) { return PyLong_FromSize_t(drain_deferred_releases()); }

PyMethodDef defs[] = {
    {"_release_without_lock", release_without_lock, METH_VARARGS, nullptr},
    {"_drain_deferred_releases", drain_now, METH_NOARGS, nullptr},
};

}  // namespace

int add_release_hooks(PyObject* module) { return add_functions(module, defs); }

}  // namespace molvex::test_hooks
