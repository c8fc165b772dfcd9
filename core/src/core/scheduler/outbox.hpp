// What the scheduler's state machine hands back to be sent: messages per worker and per
// client.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "core/messages/peer_messages.hpp"
#include "core/scheduler/ordered_map.hpp"
#include "core/types/task_key.hpp"

namespace molvex::scheduler {

// Messages per peer, in production order; peers in the order they first got a message.
template <class Msg>
class Outbox {
 public:
  std::vector<Msg>& operator[](const TaskKey& peer) { return map_[peer]; }
  void push(const TaskKey& peer, Msg m) {
    auto& msgs = map_[peer];
    // A handler mostly sends a peer one message or two (an order and its fetch): room for
    // two saves the reallocation of the second.
    if (msgs.capacity() == 0) msgs.reserve(kFirstRoom);
    msgs.push_back(std::move(m));
  }
  const std::vector<Msg>* find(std::string_view peer) const { return map_.find(peer); }
  std::vector<Msg>* find(std::string_view peer) { return map_.find(peer); }
  size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  auto begin() const { return map_.begin(); }
  auto end() const { return map_.end(); }
  auto begin() { return map_.begin(); }
  auto end() { return map_.end(); }
  // Appends the other outbox's messages peer by peer, after this one's.
  void merge(Outbox&& other) {
    // The first handler of a chunk merges into an empty outbox: its map moves over whole.
    if (map_.empty()) {
      map_ = std::move(other.map_);
      other.map_.clear();
      return;
    }
    for (auto& [peer, msgs] : other.map_) {
      auto& mine = map_[peer];
      if (mine.empty())
        mine = std::move(msgs);
      else
        for (auto& m : msgs) mine.push_back(std::move(m));
    }
    other.map_.clear();
  }

 private:
  static constexpr size_t kFirstRoom = 2;
  OrderedMap<TaskKey, std::vector<Msg>> map_;
};
using WorkerOutbox = Outbox<WorkerMessage>;
using ClientOutbox = Outbox<ClientMessage>;

struct Outboxes {
  ClientOutbox clients;
  WorkerOutbox workers;
};

}  // namespace molvex::scheduler
