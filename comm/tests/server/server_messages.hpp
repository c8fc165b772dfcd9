// Messages and a recording batch handler for the connection manager's tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/messages/message.hpp"
#include "comm/server/connection_manager.hpp"

namespace molvex::testing {

// Wraps twice: the scheduler message goes into a ToScheduler envelope, which becomes a Message.
// The helpers below all return through here, and saw_disconnect_of() peels the same two layers off
// again.
inline Message to_sched(SchedulerMessage m) { return envelope::ToScheduler{std::move(m)}; }

inline Message reg_worker(std::string address) {
  sched_msg::RegisterWorker r;
  r.address = WorkerAddress(address);
  r.nthreads = 1;
  return to_sched(std::move(r));
}
inline Message reg_client(std::string id) { return to_sched(sched_msg::RegisterClient{ClientId(id)}); }
inline Message heartbeat(std::string worker) {
  sched_msg::Heartbeat h;
  h.worker = WorkerAddress(worker);
  return to_sched(std::move(h));
}
inline Message update_graph(std::string client) {
  sched_msg::UpdateGraph g;
  g.client = ClientId(client);
  return to_sched(std::move(g));
}
inline Message query(uint64_t id) { return to_sched(sched_msg::QueryAllTaskStates{id}); }

// What the handler saw, call by call.
struct HandlerLog {
  struct Call {
    std::string peer;
    std::vector<Message> chunk;
  };
  std::vector<Call> calls;

  // The returned handler captures this, so the log must stay where it is and outlive every call.
  // Nothing locks `calls`, so handler runs must not overlap.
  comm::BatchHandler handler() {
    return [this](comm::PeerId peer, std::vector<Message> chunk,
                  comm::ConnectionManagerPtr) -> boost::asio::awaitable<void> {
      calls.push_back({peer.str(), std::move(chunk)});
      co_return;
    };
  }
  // Counts messages, not calls: two calls with chunks of 3 and 1 give 4.
  size_t messages() const {
    size_t n = 0;
    for (auto& c : calls) n += c.chunk.size();
    return n;
  }
  // Compares the id inside the PeerDisconnected message, not the peer the call was made for. Other
  // kinds of message are passed over.
  bool saw_disconnect_of(const std::string& peer) const {
    for (auto& c : calls)
      for (auto& m : c.chunk)
        if (auto* s = std::get_if<envelope::ToScheduler>(&m.variant()))
          if (auto* d = std::get_if<sched_msg::PeerDisconnected>(&s->msg.variant()))
            if (d->peer_id == peer) return true;
    return false;
  }
};

}  // namespace molvex::testing
