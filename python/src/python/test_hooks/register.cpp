// The one place the test-only functions join the module namespace.
#include "python/module/py.hpp"
#include "python/test_hooks/hooks.hpp"

namespace molvex::test_hooks {
namespace {

int add_all(PyObject* module) {
  for (auto add : {add_serialization_hooks, add_execution_hooks, add_fake_scheduler_hooks, add_lowering_hooks,
                   add_service_scheduler_hooks, add_release_hooks, add_telemetry_hooks, add_tracing_hooks,
                   add_versions_hooks}) {
    if (add(module) < 0) return -1;
  }
  return 0;
}

}  // namespace

MOLVEX_MODULE_ENTRY(py::order::testing, "(test hooks)", add_all);

}  // namespace molvex::test_hooks
