// PyInit_molvex: the one exported symbol of the extension module.
#include <algorithm>
#include <atomic>
#include <vector>

#include "python/module/py.hpp"

namespace molvex::py {
namespace {

struct Entry {
  int order;
  const char* name;
  AddFn add;
};

// The vector is built on the first call, not at load. Registrations run from static initialisers
// in other files, whose order across files is not fixed, so a plain global could still be
// unconstructed when the first one pushes into it.
std::vector<Entry>& entries() {
  static std::vector<Entry> all;
  return all;
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "molvex",
    nullptr,  // no docstring
    // 0 rather than -1: a re-import after removal from sys.modules then calls
    // PyInit_molvex again, which hands back the cached module object.
    0,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// A strong reference of its own, set only after every entry has been added; an import that fails
// half way leaves it null, and the next attempt builds a new module.
PyObject* cached_module = nullptr;
std::atomic<int64_t> owning_interpreter{-1};

}  // namespace

void register_module_entry(int order, const char* name, AddFn add) {
  entries().push_back(Entry{order, name, add});
}

PyObject* init_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  int64_t id = PyInterpreterState_GetID(interp);
  if (id < 0) return nullptr;
  int64_t expected = -1;
  // With -1 stored, interpreter 0 swaps in its id and goes on. When it imports again the swap
  // fails and loads 0 into `expected`, which equals `id`, so it passes; interpreter 1 finds 0
  // there and gets the ImportError.
  if (!owning_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "molvex does not support sub-interpreters: it is already loaded in another interpreter");
    return nullptr;
  }
  if (cached_module) return Py_NewRef(cached_module);

  Ref module = Ref::steal(PyModule_Create(&module_def));
  if (!module) return nullptr;
  auto& all = entries();
  // Stable, so entries that share an order number keep the sequence in which they registered.
  std::stable_sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.order < b.order; });
  for (const Entry& e : all) {
    if (e.add(module.get()) < 0) return nullptr;
  }
  cached_module = Py_NewRef(module.get());
  return module.release();
}

}  // namespace molvex::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_molvex() {
  return molvex::py::init_module();
}
