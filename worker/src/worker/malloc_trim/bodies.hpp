// The memory-returning work itself: the allocator's trim threshold, an explicit
// malloc_trim and a Python garbage collection, each logging what it changed. The trim and
// the collection block (the allocator's arenas, the interpreter lock), so the heartbeat
// starts them on the blocking pool and does not wait for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "worker/malloc_trim/allocator.hpp"
#include "worker/malloc_trim/trim_policy.hpp"

namespace molvex::worker {

// Sets M_TRIM_THRESHOLD to `threshold` and logs the call; no call without one. The
// allocator is the process's: its owner calls this once with the configured threshold
// (config::malloc_trim_threshold_bytes). `set_option` stands in for mallopt in tests.
void configure_malloc_trim_threshold(std::optional<int32_t> threshold, int (*set_option)(int, int) = nullptr);

// Blocking: readings, the freed large buffers kept for reuse unmapped, malloc_trim(0),
// readings again, one info line on "memory".
void trim_and_log(uint64_t managed_bytes, TrimReason reason);

// What a Python collection returned: the collected count, or the Python error's text.
struct PythonGcOutcome {
  std::optional<uint64_t> collected;
  std::string error;
};
// The interpreter is reached through a hook that the extension module installs at import:
// this library does not link Python. The hook takes the interpreter lock itself.
using PythonGcHook = PythonGcOutcome (*)();
void set_python_gc_hook(PythonGcHook hook);

// Blocking: readings, gc.collect() through the hook, readings again, one line on "memory"
// (info on success, warn with the error otherwise).
void collect_python_gc_and_log(uint64_t managed_bytes);

// The log lines, apart from their logging.
std::string trim_log_line(TrimReason reason, int rc, double elapsed_ms, uint64_t managed_bytes,
                          const MemoryReadings& before, const MemoryReadings& after);
std::string gc_log_line(uint64_t collected, double elapsed_ms, uint64_t managed_bytes, const MemoryReadings& before,
                        const MemoryReadings& after);

}  // namespace molvex::worker
