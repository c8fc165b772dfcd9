// The core vocabulary the worker state machine uses, in one place.
// TEMPORARY: the scheduler-bound message structs and the log macros below stand in for
// the messages and logs areas until those land; they are replaced by includes then.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "records/task_records.hpp"
#include "records/worker_metrics.hpp"
#include "types/task_key.hpp"
#include "values/data_value.hpp"
#include "wire/wire.hpp"

namespace molvex {

namespace sched {
struct TaskFinished {
  TaskKey key;
  WorkerAddress worker;
  int64_t nbytes = 0;
  TraceContext trace_ctx;
  uint64_t thread_id = 0;
  std::vector<Startstop> startstops;
  std::vector<TaskKey> released_keys;
};
struct TaskErred {
  TaskKey key;
  WorkerAddress worker;
  wire::Bytes exception;
  std::string traceback;
};
struct DataReceived {
  std::vector<TaskKey> keys;
  WorkerAddress from_worker;
  WorkerAddress worker;
};
struct StateCleared {
  WorkerAddress worker;
  uint64_t data_count = 0;
  uint64_t spilled_count = 0;
};
}  // namespace sched
using SchedulerMessage = std::variant<sched::TaskFinished, sched::TaskErred, sched::DataReceived, sched::StateCleared>;

}  // namespace molvex

#ifndef MOLVEX_TRACE
#include <fmt/format.h>
#define MOLVEX_LOG_STANDIN_(...) \
  do {                           \
    if (false) (void)fmt::format(__VA_ARGS__); \
  } while (0)
#define MOLVEX_TRACE(target, ...) MOLVEX_LOG_STANDIN_(__VA_ARGS__)
#define MOLVEX_DEBUG(target, ...) MOLVEX_LOG_STANDIN_(__VA_ARGS__)
#define MOLVEX_INFO(target, ...) MOLVEX_LOG_STANDIN_(__VA_ARGS__)
#define MOLVEX_WARN(target, ...) MOLVEX_LOG_STANDIN_(__VA_ARGS__)
#define MOLVEX_ERROR(target, ...) MOLVEX_LOG_STANDIN_(__VA_ARGS__)
#endif
