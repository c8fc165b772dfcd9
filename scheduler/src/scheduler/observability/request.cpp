/*
 * Gives a request kind its fixed name by using the enum value as a table index, with "?" for a
 * value past the end.
 */
#include "scheduler/observability/request.hpp"

namespace molvex::observability {

std::string_view to_string(RequestKind kind) noexcept {
  // The names must stand in the order of RequestKind; a kind inserted there needs its name at the
  // same place here.
  static constexpr std::string_view names[kRequestKinds] = {
      "Progress", "AdaptiveTarget", "Tasks", "TaskDetail", "Story", "Logs", "Spans", "Cluster",
      "Workers", "WorkerDetail", "Dependencies", "Dependents", "Events", "Graph", "GraphTransitions",
      "Queued", "Transfers", "TransferPrefixes", "CompressionPrefixes", "Erred", "Blocked", "PrometheusMetrics",
  };
  auto i = static_cast<size_t>(kind);
  return i < kRequestKinds ? names[i] : std::string_view("?");
}

}  // namespace molvex::observability
