#include "comm/server/chunks.hpp"

#include <algorithm>

namespace molvex::comm {

namespace {

bool is_update_graph(const Message& m) {
  const auto* s = std::get_if<envelope::ToScheduler>(&m.variant());
  return s && std::holds_alternative<sched_msg::UpdateGraph>(s->msg.variant());
}

}  // namespace

std::vector<std::vector<Message>> handler_message_chunks(std::vector<Message> batch) {
  std::vector<std::vector<Message>> out;
  if (batch.empty()) return out;
  // Most batches are one chunk: it goes on as it came, not moved message by message into a
  // vector grown one push at a time.
  if (batch.size() <= kHandlerChunkMessages && std::count_if(batch.begin(), batch.end(), is_update_graph) <= 1) {
    out.push_back(std::move(batch));
    return out;
  }
  std::vector<Message> current;
  bool has_graph = false;
  auto close = [&] {
    out.push_back(std::move(current));
    current = {};
    has_graph = false;
  };
  for (auto& m : batch) {
    bool graph = is_update_graph(m);
    if (!current.empty() && (current.size() >= kHandlerChunkMessages || (graph && has_graph))) close();
    current.push_back(std::move(m));
    has_graph = has_graph || graph;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace molvex::comm
