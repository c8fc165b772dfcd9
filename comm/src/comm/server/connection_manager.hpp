// The scheduler's inbound side: binds its listeners, accepts every worker and client
// connection, learns each connection's peer id from its first message, keeps the registry
// from peer id to the connection currently serving that peer, and runs one reader task per
// connection that hands the received batches, in chunks, to the batch handler.
//
// Everything runs on the scheduler thread (one io_context run by one thread): the accept
// loops and readers are tasks of that context and the registry is used without locks. There
// is no queue between a reader and the handler: the reader awaits the handler for each chunk
// before it takes the next, so a slow handler holds back only that peer's reads.
//
// The connection that registered last under a peer id wins: an older reader under the same
// id finds itself stale at its next chunk and ends quietly, without a PeerDisconnected.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "async/asyncutil/cancel.hpp"
#include "async/asyncutil/time.hpp"
#include "comm/comm/accept_retry.hpp"
#include "comm/comm/comm.hpp"
#include "comm/server/admission.hpp"
#include "core/types/task_key.hpp"

namespace molvex::comm {

// A worker's address or a client's id: a shared immutable string.
using PeerId = TaskKey;

class ConnectionManager;
using ConnectionManagerPtr = std::shared_ptr<ConnectionManager>;

// Called once per chunk with the peer id, the chunk and the manager; awaited to completion
// before the reader goes on. It reports nothing back.
using BatchHandler =
    std::function<boost::asio::awaitable<void>(PeerId, std::vector<Message>, ConnectionManagerPtr)>;

using Registry = boost::unordered_flat_map<PeerId, CommPtr, TaskKeyHash, TaskKeyEq>;

class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
 public:
  // Listens on `address` and starts its accept loop on the calling coroutine's executor.
  // The CommError of `listen` comes back unchanged; nothing is started then. The accept
  // loops wait out their back-off on `clock` (none: the steady clock).
  static boost::asio::awaitable<CommResult<ConnectionManagerPtr>> bind(TransportPtr transport, std::string address,
                                                                      BatchHandler handler,
                                                                      AcceptBackoff backoff = {},
                                                                      std::shared_ptr<async::Clock> clock = nullptr);

  // One more listener feeding the same registry and handler; its bound address, or the
  // CommError of `listen`.
  boost::asio::awaitable<CommResult<std::string>> add_listener(TransportPtr transport, std::string address);

  // The body of one accept task. A transient accept failure (out of descriptors or memory, an
  // aborted handshake) is logged and retried after a back-off; any other failure ends the loop.
  static boost::asio::awaitable<void> accept_loop(ConnectionManagerPtr self, std::unique_ptr<Listener> listener);
  // The body of one reader task; `admission` counts the connection against its listener's
  // caps, and `waiting` is its place on that listener's waiting list.
  static boost::asio::awaitable<void> handle_connection(ConnectionManagerPtr self, CommPtr conn,
                                                        std::shared_ptr<ListenerAdmission> admission = nullptr,
                                                        ListenerAdmission::Waiting waiting = {});

  // The connection registered for `peer`, or null.
  CommPtr connection(std::string_view peer) const;
  // The same, probed with the key's own hash rather than by hashing its text again.
  CommPtr connection(const PeerId& peer) const;
  // Sends on the peer's current connection; Io "no connection to peer {peer}" when it has none.
  boost::asio::awaitable<CommResult<void>> send(std::string_view peer, Message msg);

  // Removes `peer`'s entry only while it is still `conn` (compared by identity); true when
  // removed. For the send-failure handler, which then closes the connection.
  bool remove_if_current(std::string_view peer, const CommPtr& conn);
  // True while `peer`'s entry is `conn` itself.
  bool is_current(std::string_view peer, const Comm* conn) const;

  // Stops every accept loop and reader task this manager started; each ends at its current
  // wait (counters stay balanced, no PeerDisconnected is delivered). The registry is kept.
  void shutdown();
  // True once every task of this manager has ended (after shutdown, or on its own).
  bool all_tasks_ended() const;

  const std::string& address() const noexcept { return address_; }
  const TransportPtr& transport() const noexcept { return transport_; }
  const Registry& registry() const noexcept { return registry_; }

  // Use bind().
  ConnectionManager(std::string address, TransportPtr transport, BatchHandler handler, AcceptBackoff backoff,
                    std::shared_ptr<async::Clock> clock = nullptr);

 private:
  std::string address_;
  TransportPtr transport_;
  BatchHandler handler_;
  AcceptBackoff backoff_;
  std::shared_ptr<async::Clock> clock_;  // null: the steady clock of the loop's executor
  Registry registry_;
  std::vector<async::TaskHandle> tasks_;
  size_t prune_at_ = 64;
  std::chrono::nanoseconds registration_timeout_;

  boost::asio::awaitable<CommResult<std::vector<Message>>> first_batch(const CommPtr& conn) const;

  void start(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task);
};

}  // namespace molvex::comm
