// The scheduler's short-term records of what its state machine did: the event log, the
// task stream the dashboard drains, and the phases clients announced as open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/records/task_records.hpp"
#include "core/scheduler/bounded_ring.hpp"
#include "core/types/task_key.hpp"
#include "core/wire/wire.hpp"

namespace molvex::scheduler {

struct DataLocality {
  uint64_t deps_local = 0;
  uint64_t deps_total = 0;
  int64_t local_bytes = 0;
  friend bool operator==(const DataLocality&, const DataLocality&) = default;
};
struct NoDeps {
  friend bool operator==(const NoDeps&, const NoDeps&) = default;
};
using PlacementReason = std::variant<DataLocality, NoDeps>;

namespace ev {
struct Transition {
  TaskKey key;
  SchedulerTaskState from_state;
  SchedulerTaskState to_state;
  friend bool operator==(const Transition&, const Transition&) = default;
};
struct Placed {
  TaskKey key;
  WorkerAddress worker;
  PlacementReason reason;
  friend bool operator==(const Placed&, const Placed&) = default;
};
struct TransferStart {
  TaskKey key;
  WorkerAddress from_worker;
  WorkerAddress to_worker;
  int64_t nbytes = 0;
  std::optional<TaskKey> for_task;
  friend bool operator==(const TransferStart&, const TransferStart&) = default;
};
struct TransferComplete {
  TaskKey key;
  WorkerAddress worker;
  std::optional<TaskKey> for_task;
  friend bool operator==(const TransferComplete&, const TransferComplete&) = default;
};
struct TransferFailed {
  TaskKey key;
  WorkerAddress from_worker;
  WorkerAddress to_worker;
  std::string reason;
  friend bool operator==(const TransferFailed&, const TransferFailed&) = default;
};
struct TaskCompleted {
  TaskKey key;
  WorkerAddress worker;
  uint64_t duration_us = 0;
  int64_t nbytes = 0;
  friend bool operator==(const TaskCompleted&, const TaskCompleted&) = default;
};
struct TaskErred {
  TaskKey key;
  WorkerAddress worker;
  friend bool operator==(const TaskErred&, const TaskErred&) = default;
};
struct DepsErred {
  TaskKey key;        // the task that now fails
  TaskKey cause_key;  // the erred dependency
  friend bool operator==(const DepsErred&, const DepsErred&) = default;
};
struct WorkerAdded {
  WorkerAddress worker;
  friend bool operator==(const WorkerAdded&, const WorkerAdded&) = default;
};
struct WorkerRemoved {
  WorkerAddress worker;
  friend bool operator==(const WorkerRemoved&, const WorkerRemoved&) = default;
};
struct DataFreed {
  TaskKey key;
  WorkerAddress worker;  // whose copy was dropped
  friend bool operator==(const DataFreed&, const DataFreed&) = default;
};
struct ClientEvent {
  ClientId client;
  std::string client_event_kind;
  std::optional<TaskKey> key;
  std::vector<std::pair<std::string, std::string>> metadata;
  friend bool operator==(const ClientEvent&, const ClientEvent&) = default;
};
}  // namespace ev

// Variant order is the kind index the queries report.
using EventKind = std::variant<ev::Transition, ev::Placed, ev::TransferStart, ev::TransferComplete, ev::TransferFailed,
                               ev::TaskCompleted, ev::TaskErred, ev::DepsErred, ev::WorkerAdded, ev::WorkerRemoved,
                               ev::DataFreed, ev::ClientEvent>;

// "transition", "placed", ... "client_event".
std::string_view kind_text(const EventKind& kind) noexcept;
// Whether the event names the key (byte comparison).
bool involves_key(const EventKind& kind, std::string_view key) noexcept;

struct Event {
  EventKind kind;
  uint64_t timestamp_us = 0;  // since the state was created
  friend bool operator==(const Event&, const Event&) = default;
};

// One finished or failed task execution, for the dashboard.
struct TaskStreamEvent {
  TaskKey key;
  WorkerAddress worker;
  std::vector<Startstop> startstops;
  std::optional<std::string> exception_text;
  uint64_t thread_id = 0;
  bool erred = false;
  friend bool operator==(const TaskStreamEvent&, const TaskStreamEvent&) = default;
};

class TaskStreamBuffer {
 public:
  static constexpr size_t max_len = 10000;
  TaskStreamBuffer() : events_(max_len, max_len) {}
  // Drops the oldest record first when max_len are held.
  void record(TaskStreamEvent event) { events_.push(std::move(event)); }
  // Every record, oldest first; the buffer is left empty.
  std::vector<TaskStreamEvent> drain() { return events_.drain(); }
  size_t size() const noexcept { return events_.size(); }
  const BoundedRing<TaskStreamEvent>& events() const noexcept { return events_; }

 private:
  BoundedRing<TaskStreamEvent> events_;
};

// A phase a client announced as started and not yet as ended.
struct ActiveClientPhase {
  std::string name;
  std::optional<TaskKey> key;
  std::vector<std::pair<std::string, std::string>> metadata;
  uint64_t trace_id = 0;
  uint64_t start_ns = 0;
  friend bool operator==(const ActiveClientPhase&, const ActiveClientPhase&) = default;
};

}  // namespace molvex::scheduler
