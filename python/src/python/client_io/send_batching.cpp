#include "python/client_io/send_batching.hpp"

#include <algorithm>
#include <iterator>

namespace molvex::client_io {
namespace {

sched_msg::ClientReleasesKeys* as_release(Message& m) {
  auto* to = std::get_if<envelope::ToScheduler>(&m.variant());
  return to ? std::get_if<sched_msg::ClientReleasesKeys>(&to->msg.variant()) : nullptr;
}

bool is_update_graph(const Message& m) {
  const auto* to = std::get_if<envelope::ToScheduler>(&m.variant());
  return to && std::holds_alternative<sched_msg::UpdateGraph>(to->msg.variant());
}

}  // namespace

std::optional<Message> push_client_send_message(std::vector<Message>& batch, Message msg, size_t& released) {
  sched_msg::ClientReleasesKeys* rel = as_release(msg);
  if (!rel) {
    batch.push_back(std::move(msg));
    return std::nullopt;
  }
  std::vector<TaskKey>& keys = rel->keys;
  size_t placed = 0;
  while (placed < keys.size()) {
    if (released >= kMaxReleasedPerBatch) {
      keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(placed));
      return msg;
    }
    const size_t take = std::min(kMaxReleasedPerBatch - released, keys.size() - placed);
    auto first = keys.begin() + static_cast<std::ptrdiff_t>(placed);
    auto last = first + static_cast<std::ptrdiff_t>(take);
    sched_msg::ClientReleasesKeys* tail = batch.empty() ? nullptr : as_release(batch.back());
    if (tail && tail->client == rel->client) {
      tail->keys.insert(tail->keys.end(), std::make_move_iterator(first), std::make_move_iterator(last));
    } else {
      sched_msg::ClientReleasesKeys fresh{std::vector<TaskKey>(std::make_move_iterator(first), std::make_move_iterator(last)),
                                          rel->client};
      batch.push_back(Message{envelope::ToScheduler{SchedulerMessage{std::move(fresh)}}});
    }
    released += take;
    placed += take;
  }
  return std::nullopt;
}

boost::asio::awaitable<void> run_sender(async::Receiver<Message>& outbound, comm::CommPtr comm, SharedPtr shared) {
  std::optional<Message> leftover;
  for (;;) {
    std::optional<Message> first = std::move(leftover);
    leftover.reset();
    if (!first) first = co_await outbound.recv();
    if (!first) co_return;

    std::vector<Message> batch;
    size_t released = 0;
    const bool alone = is_update_graph(*first);
    leftover = push_client_send_message(batch, std::move(*first), released);
    if (!leftover && !alone) {
      while (batch.size() < kMaxBatchMessages) {
        std::optional<Message> next;
        if (outbound.try_recv(next) != async::TryRecv::Item) break;
        if (is_update_graph(*next)) {
          leftover = std::move(next);
          break;
        }
        leftover = push_client_send_message(batch, std::move(*next), released);
        if (leftover) break;
      }
    }
    if (batch.empty()) continue;  // a release without keys
    auto sent = co_await comm->send_batch(std::move(batch));
    if (!sent) {
      shared->record_disconnect_reason("scheduler send failed: " + sent.error().display());
      shared->mark_disconnected();
      co_return;
    }
  }
}

}  // namespace molvex::client_io
