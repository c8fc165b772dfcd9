// Module functions that only the test suite and the benchmarks call: each file here adds
// its own, and register.cpp adds them all after the public namespace. This target is
// linked into the extension module only when MOLVEX_TEST_HOOKS is on.
#pragma once

#include <cstddef>

#include "python/module/py.hpp"

namespace molvex::test_hooks {

template <size_t N>
int add_functions(PyObject* module, PyMethodDef (&defs)[N]) {
  for (PyMethodDef& d : defs) {
    if (py::add_function(module, &d) < 0) return -1;
  }
  return 0;
}

int add_serialization_hooks(PyObject* module);
int add_execution_hooks(PyObject* module);
int add_fake_scheduler_hooks(PyObject* module);
int add_lowering_hooks(PyObject* module);
int add_service_scheduler_hooks(PyObject* module);
int add_release_hooks(PyObject* module);
int add_telemetry_hooks(PyObject* module);
int add_tracing_hooks(PyObject* module);
int add_versions_hooks(PyObject* module);

}  // namespace molvex::test_hooks
