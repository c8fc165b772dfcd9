// At import: the allocator's trim threshold, and the way the worker's memory-pressure rule
// reaches the Python garbage collector.
#include <string>

#include "core/config/config.hpp"
#include "worker/malloc_trim/bodies.hpp"
#include "python/module/interpreter_gate.hpp"
#include "python/module/py.hpp"

namespace molvex::py {
namespace {

// The error being raised, as text; clears it.
std::string take_error_text() {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return "unknown error";
  std::string text = "unknown error";
  if (PyObject* s = PyObject_Str(exc)) {
    if (const char* u = PyUnicode_AsUTF8(s)) text = u;
    Py_DECREF(s);
  }
  PyErr_Clear();
  Py_DECREF(exc);
  return text;
}

// gc.collect() under the interpreter lock (taken here: the caller is a pool thread).
worker::PythonGcOutcome collect_garbage() {
  InterpreterUse use;
  if (!use) return {std::nullopt, "the interpreter is shutting down"};
  GilGuard gil;
  worker::PythonGcOutcome out;
  PyObject* gc = PyImport_ImportModule("gc");
  if (!gc) return {std::nullopt, take_error_text()};
  PyObject* n = PyObject_CallMethod(gc, "collect", nullptr);
  Py_DECREF(gc);
  if (!n) return {std::nullopt, take_error_text()};
  unsigned long long v = PyLong_AsUnsignedLongLong(n);
  Py_DECREF(n);
  if (PyErr_Occurred()) return {std::nullopt, take_error_text()};
  out.collected = v;
  return out;
}

int at_import(PyObject*) {
  worker::configure_malloc_trim_threshold(config::malloc_trim_threshold_bytes());
  worker::set_python_gc_hook(&collect_garbage);
  return 0;
}

}  // namespace

MOLVEX_MODULE_ENTRY(0, "(process health)", at_import);

}  // namespace molvex::py
