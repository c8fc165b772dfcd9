#include "comm/server/chunks.hpp"

namespace molvex::comm {

namespace {

bool is_update_graph(const Message& m) {
  const auto* s = std::get_if<envelope::ToScheduler>(&m.variant());
  return s && std::holds_alternative<sched_msg::UpdateGraph>(s->msg.variant());
}

}  // namespace

std::vector<std::vector<Message>> handler_message_chunks(std::vector<Message> batch) {
  std::vector<std::vector<Message>> out;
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
