// Function pickles for run specs: by reference through pickle where that
// works, by value through cloudpickle otherwise, and a process-wide cache so
// a function submitted many times is pickled once.
#pragma once

#include <atomic>
#include <cstdint>

#include "python/module/py.hpp"

namespace molvex::serialization {

// Hits and misses of `get_or_serialize_func`, shown by print_metrics.
inline constinit std::atomic<uint64_t> FUNC_CACHE_HITS{0};
inline constinit std::atomic<uint64_t> FUNC_CACHE_MISSES{0};

// `pickle.dumps(fn)`, unless that raises or its bytes name the module
// __main__ (which a worker cannot import); then `cloudpickle.dumps(fn)`.
// A bytes object, or null with the last error set. Interpreter lock held.
py::Ref dumps_func(PyObject* fn);

// `dumps_func` behind the cache. Only plain Python functions are cached,
// keyed on the identities of everything their pickle is made of (code,
// closure, defaults, globals, attributes, names), and an entry keeps those
// objects alive so that no other function can ever take the same key. An
// entry goes when the function that made it goes, and the least recently used
// go when the pickles pass config::func_cache_bytes. Bound methods, partials,
// classes and other callables are pickled on every call.
// Interpreter lock held; no Python code runs under the cache's own lock.
py::Ref get_or_serialize_func(PyObject* fn);

// Number of cached functions (tests).
size_t func_cache_size();

}  // namespace molvex::serialization
