// Scattered data: the request's size is checked here, the placement is the state machine's.
#include <fmt/format.h>

#include "scheduler/lib/message_arms.hpp"
#include "core/logs/log.hpp"
#include "core/scheduler/handlers.hpp"
#include "core/types/debug_text.hpp"

namespace molvex::service {

namespace {

using namespace molvex::scheduler;

// One TaskErred per value, so that a client waiting on any of the keys sees the refusal.
Outboxes refuse(const sched_msg::ScatterData& m, const std::string& text) {
  Outboxes out;
  auto& list = out.clients[m.client];
  list.reserve(m.data.size());
  wire::SharedBytes bytes{std::string_view(text)};
  for (const auto& item : m.data) list.push_back(client_msg::TaskErred{item.key, bytes});
  return out;
}

std::string key_list(const std::vector<TaskKey>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    append_debug_quoted(out, keys[i]);
  }
  return out + "]";
}

}  // namespace

Outboxes handle_scatter(SchedulerState& st, sched_msg::ScatterData m, size_t max_values) {
  if (m.data.size() > max_values) {
    MOLVEX_WARN("scheduling", "scatter of {} values from {} refused", m.data.size(), m.client);
    return refuse(m, fmt::format("Cannot scatter more than {} values in one request", max_values));
  }
  std::vector<TaskKey> bad;
  for (const auto& item : m.data)
    if (item.nbytes < 0 || item.nbytes > kMaxScatterValueBytes) bad.push_back(item.key);
  if (!bad.empty()) {
    if (bad.size() > 12) bad.resize(12);
    return refuse(m, fmt::format("Cannot scatter values with a size outside 0 to {} bytes: {}",
                                 kMaxScatterValueBytes, key_list(bad)));
  }
  return handle_scatter_data(st, m.client, std::move(m.data), m.workers);
}

}  // namespace molvex::service
