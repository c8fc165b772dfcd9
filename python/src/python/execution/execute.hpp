// The worker's executor callback: runs one Python task from its run spec and
// the values of its dependencies.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "python/execution/resolve.hpp"
#include "python/execution/task_error.hpp"
#include "worker/lib/records.hpp"
#include "core/metrics/metrics.hpp"
#include "python/module/py.hpp"
#include "core/records/task_records.hpp"
#include "core/types/task_key.hpp"
#include "core/values/data_value.hpp"

namespace molvex::execution {

// Function pickles up to this size are kept unpickled per thread, at most
// kFuncCacheEntries of them (the cache is emptied whole when full).
inline constexpr size_t kFuncCacheMaxPickle = 65536;
inline constexpr size_t kFuncCacheEntries = 256;

// Called without the interpreter lock, from any thread, several at once; takes
// the lock itself. Never raises and leaves no Python error set. An output's
// value is an array over Python-owned memory or a Python object, and its
// startstops are Deserialize, then Compute. Its phases are timed in `metrics`, the running
// worker's table.
worker::TaskOutcome execute_python_task(std::span<const uint8_t> run_spec, const DependencyMap& deps,
                                        uint64_t trace_id, uint64_t parent_span_id, const TaskKey& key,
                                        WorkerCounters& metrics);

// Keeps one Python thread state for the life of an executor thread. Without
// it, each task's lock ensure on a native thread creates a thread state and
// its release destroys it again, which costs more than a small task itself.
// Made on the executor thread before its first task, without the interpreter
// lock; destroyed on the same thread before the interpreter shuts down.
class ExecutorThreadScope {
 public:
  ExecutorThreadScope() : state_(PyGILState_Ensure()), saved_(PyEval_SaveThread()) {}
  ~ExecutorThreadScope() {
    PyEval_RestoreThread(saved_);
    PyGILState_Release(state_);
  }
  ExecutorThreadScope(const ExecutorThreadScope&) = delete;
  ExecutorThreadScope& operator=(const ExecutorThreadScope&) = delete;

 private:
  PyGILState_STATE state_;
  PyThreadState* saved_;
};

// dask.sizeof.sizeof(obj), else sys.getsizeof(obj), else 0. Interpreter lock held.
int64_t get_sizeof(PyObject* obj);

// The array value for an exact numpy.ndarray of a plain numeric, boolean or
// time dtype in native or little-endian order, referencing its memory; nullopt
// for anything else (object, text and void dtypes, big-endian data,
// subclasses, no numpy). Interpreter lock held; leaves no error set.
std::optional<ArrayMeta> inspect_ndarray(PyObject* obj);

// Entries in this thread's function cache (tests).
size_t thread_func_cache_size();

}  // namespace molvex::execution
