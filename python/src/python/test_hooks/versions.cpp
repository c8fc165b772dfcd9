// The version snapshot a new Scheduler would take, as a dict, for tests of what it keeps.
#include "python/module/py.hpp"
#include "python/scheduler/versions.hpp"
#include "python/test_hooks/hooks.hpp"

namespace molvex::test_hooks {
namespace {

PyObject* imported_versions(PyObject*, PyObject*) {
  py::Ref d = py::Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [name, version] : pyhost::collect_imported_versions()) {
    py::Ref v = py::Ref::steal(PyUnicode_FromStringAndSize(version.data(), static_cast<Py_ssize_t>(version.size())));
    if (!v || PyDict_SetItemString(d.get(), name.c_str(), v.get()) < 0) return nullptr;
  }
  return d.release();
}

PyMethodDef defs[] = {
    {"_imported_versions", imported_versions, METH_NOARGS, nullptr},
};

}  // namespace

int add_versions_hooks(PyObject* module) { return add_functions(module, defs); }

}  // namespace molvex::test_hooks
