// Per-thread references to the pickling functions used on every submission
// and every serialised value, so hot paths skip the module lookups.
#pragma once

#include "python/module/py.hpp"

namespace molvex::serialization {

// New references to `pickle.dumps`, `cloudpickle.dumps` and `pickle.loads`,
// looked up once per OS thread. A failed lookup returns null with the import
// or attribute error set and is tried again on the next call. Interpreter
// lock held.
py::Ref pickle_dumps();
py::Ref cloudpickle_dumps();
py::Ref pickle_loads();

// `module.name` imported on every call (paths that are not hot).
py::Ref import_attr(const char* module, const char* name);

}  // namespace molvex::serialization
