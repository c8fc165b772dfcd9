// The inspection requests that the query API sends to the scheduler thread.
//
// HTTP handlers never read scheduler state. Each query becomes one ObservabilityRequest
// carrying its parameters and the sending end of a one-shot reply; it is offered, without
// waiting, to a bounded channel of 16 places whose one consumer is the handler task on the
// scheduler thread (handler.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async/asyncutil/channel.hpp"
#include "scheduler/observability/json_writer.hpp"

namespace molvex::observability {

// In route-table order.
enum class RequestKind : uint8_t {
  Progress,
  AdaptiveTarget,
  Tasks,
  TaskDetail,
  Story,
  Logs,
  Spans,
  Cluster,
  Workers,
  WorkerDetail,
  Dependencies,
  Dependents,
  Events,
  Graph,
  GraphTransitions,
  Queued,
  Transfers,
  TransferPrefixes,
  CompressionPrefixes,
  Erred,
  Blocked,
  PrometheusMetrics,
};
inline constexpr size_t kRequestKinds = 22;
std::string_view to_string(RequestKind kind) noexcept;

// Query records, fields as parsed from the query string (defaults and caps are the
// scheduler side's business).
struct TasksQuery {
  std::optional<std::string> state, prefix, worker;
  std::optional<uint64_t> limit;
};
struct LogsQuery {
  std::optional<std::string> level, worker, target, message_contains;
  std::optional<uint64_t> limit, since_ns;
};
struct SpansQuery {
  std::optional<std::string> name;
  std::optional<uint64_t> min_duration_ms;
  std::optional<std::string> task;
  std::optional<uint64_t> start_ns, end_ns, limit, min_span_id;
  std::optional<std::string> worker;
};
struct EventsQuery {
  std::optional<std::string> key, worker, kind;
  std::optional<uint64_t> since_us, limit;
};
struct GraphTransitionsQuery {
  std::optional<uint64_t> since;
};
struct LimitQuery {
  std::optional<uint64_t> limit;
  // Absent: 50; else at most 1000.
  uint64_t effective() const noexcept { return limit ? (*limit < 1000 ? *limit : 1000) : 50; }
};

// A report computed on the scheduler thread and written on the dashboard's threads; it
// writes its own top-level keys in its documented order.
class Report {
 public:
  virtual ~Report() = default;
  virtual void write_json(JsonWriter& w) const = 0;
};

// The answer to one request: absent (an unknown key or worker address: 404), a report, a
// count (the adaptive target) or a text (the metrics page).
using Reply = std::variant<std::monostate, std::unique_ptr<Report>, uint64_t, std::string>;

struct ObservabilityRequest {
  RequestKind kind = RequestKind::Progress;
  // TaskDetail, Story, Dependencies, Dependents: the task key; WorkerDetail: the address.
  std::string key;
  // The effective limit of the LimitQuery kinds.
  uint64_t limit = 0;
  std::variant<std::monostate, TasksQuery, LogsQuery, SpansQuery, EventsQuery, GraphTransitionsQuery> query;
  async::OneShotSender<Reply> reply;  // no default: every request carries its reply slot
};

inline constexpr size_t kRequestChannelCapacity = 16;
using RequestSender = async::Sender<ObservabilityRequest>;
using RequestReceiver = async::Receiver<ObservabilityRequest>;
// The bounded request channel; the scheduler thread body creates it before its start-up.
inline std::pair<RequestSender, RequestReceiver> request_channel() {
  return async::channel<ObservabilityRequest>(kRequestChannelCapacity);
}

// Shared by all handlers of one router; immutable after construction.
struct ObservabilityState {
  RequestSender sender;
  // Name to version text, ordered by name ("python" and loaded top-level modules).
  std::shared_ptr<const std::map<std::string, std::string>> versions;
};

}  // namespace molvex::observability
