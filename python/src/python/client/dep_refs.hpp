// Dependency references on the submitting side: Future (and Dask TaskRef)
// objects inside exact lists, tuples and dict values become placeholders, a
// types.SimpleNamespace whose only attribute __molvex_future_key__ holds the
// key, before the arguments are pickled.
#pragma once

#include <vector>

#include "python/module/py.hpp"
#include "core/types/task_key.hpp"

namespace molvex::client {

// Containers nested deeper than this, or containing themselves, raise
// RecursionError instead of running the native stack out.
inline constexpr int kMaxArgumentDepth = 1000;

// Replaces instances of `future_type` and `taskref_type` (keys taken with
// str()) by placeholders. Walked containers come back as new objects. Null
// with the Python error set. Interpreter lock held.
py::Ref lower_dep_refs(PyObject* obj, PyObject* future_type, PyObject* taskref_type);

// Replaces instances of `future_type` (whose key must be a str) by
// placeholders and appends their keys to `deps` in order of appearance,
// duplicates kept. Null with the Python error set. Interpreter lock held.
py::Ref extract_futures(PyObject* obj, PyObject* future_type, std::vector<TaskKey>& deps);

// A new placeholder for `key`. Null with the error set.
py::Ref make_placeholder(PyObject* key_str);

}  // namespace molvex::client
