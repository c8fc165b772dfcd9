// What travels between the worker's loops, its executor threads and the scheduler-bound
// sender, and the three callbacks the host installs.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/messages/scheduler_message.hpp"
#include "core/records/task_records.hpp"
#include "core/types/task_key.hpp"
#include "core/values/data_value.hpp"
#include "core/values/serialized_value.hpp"
#include "core/wire/wire.hpp"
#include "core/worker/events.hpp"

namespace molvex::worker {

// A task handed to an executor thread.
struct ExecuteTask {
  TaskKey key;
  wire::SharedBytes run_spec;
  DependencyValues dependencies;
  TraceContext trace_ctx;
  uint64_t dispatch_id = 0;
};

// What the execute callback returns for a task that ran.
struct TaskOutput {
  DataValue value;
  std::vector<Startstop> startstops;
  int64_t nbytes = 0;
  uint64_t thread_id = 0;
};

// What the execute callback returns for a task that raised.
struct TaskError {
  wire::Bytes exception;
  std::string traceback;
};

using TaskOutcome = std::variant<TaskOutput, TaskError>;

// One executed task, from an executor thread to the result loop.
struct ExecuteResult {
  TaskKey key;
  TaskOutcome outcome;
  TraceContext trace_ctx;
  uint64_t dispatch_id = 0;
};

// Runs one task. Called on executor threads, several at once, with no worker lock held;
// taking the interpreter lock is the callback's own business.
using ExecuteCallback = std::function<TaskOutcome(std::span<const uint8_t> run_spec, const DependencyValues& deps,
                                                  uint64_t trace_id, uint64_t parent_span_id, const TaskKey& key)>;
// A stored value in its sendable form. Called without the state mutex (plain bytes aside,
// see ValueToSerialize), on the thread that sends or spills the value.
using SerializeCallback = std::function<SerializedValue(const DataValue& value)>;
// A received or read-back value in its stored form, or the text of what went wrong. The
// value is handed over: its owned buffers may become the stored value's memory.
using DeserializeCallback = std::function<std::variant<DataValue, std::string>(SerializedValue value)>;
// As DeserializeCallback for the values of one landing, in order: a host whose values need a
// lock (the interpreter's) takes it once for many instead of once for each.
using DeserializeManyCallback =
    std::function<std::vector<std::variant<DataValue, std::string>>(std::vector<SerializedValue> values)>;

// The item of the scheduler-bound queue. Runs of finished tasks and of client values are
// merged into one message each by the sender.
namespace outbound {
struct TaskFinished {
  TaskFinishedSpec spec;
};
struct DataForClient {
  DataForClientSpec spec;
};
struct Scheduler {
  SchedulerMessage msg;
};
}  // namespace outbound

using OutboundMessage = std::variant<outbound::TaskFinished, outbound::DataForClient, outbound::Scheduler>;

}  // namespace molvex::worker
