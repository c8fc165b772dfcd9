// In-process connections: a scheduler, its workers and its clients in one process pass
// Message values to each other in memory, with no encoding, framing or compression.
//
// ChannelTransport hands out "inproc://N" addresses; listen and connect compare address
// texts byte for byte. A connection is a pair of ChannelComm ends over two unbounded
// queues, one per direction. Listeners and connections are reachable only through the
// transport object they were made on.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/asyncutil/channel.hpp"
#include "async/asyncutil/mutex.hpp"
#include "comm/comm/comm.hpp"

namespace molvex::comm {

class ChannelComm final : public Comm {
 public:
  using Latency = std::optional<std::chrono::nanoseconds>;
  // Two crossed ends; both wait `latency` before each send (once per non-empty batch).
  static std::pair<std::shared_ptr<ChannelComm>, std::shared_ptr<ChannelComm>> pair(Latency latency);

  ChannelComm(async::Receiver<Message> rx, async::Sender<Message> tx, Latency latency);
  ~ChannelComm() override;

  Task<void> send(Message msg) override;
  Task<Message> recv() override;
  Task<void> send_batch(std::vector<Message> msgs) override;
  Task<std::vector<Message>> recv_batch(size_t max) override;
  // Ends the connection both ways: the peer receives what is already queued, then
  // ChannelClosed, and its sends fail; this end's operations fail with ChannelClosed.
  void close() override;
  bool carries_values() const override { return true; }
  // Without a configured latency a batch is queued for the other end at once.
  bool sends_without_waiting() const override { return !latency_; }
  CommResult<void> send_batch_now(std::vector<Message> msgs) override;

 private:
  CommResult<void> hand_over(std::vector<Message>& msgs);

  async::AsyncLocked<async::Receiver<Message>> rx_;
  async::Receiver<Message>* rx_raw_;  // for close(), which only touches the shared queue state
  async::Sender<Message> tx_;
  Latency latency_;
  std::atomic<bool> closed_{false};
};

class ChannelTransport final : public Transport, public std::enable_shared_from_this<ChannelTransport> {
 public:
  // `settings`: those of the node the transport belongs to (only the write latency applies
  // in-process); none, the process's.
  static std::shared_ptr<ChannelTransport> create(ConnectionSettingsPtr settings = {});

  // Registers `address` (replacing an earlier listener of the same text). Never fails.
  Task<std::unique_ptr<Listener>> listen(std::string address) override;
  // "no listener at {address}" (Io) when nothing was ever registered under the address;
  // ChannelClosed when its listener is gone. Waits while 100 connections are unaccepted.
  Task<CommPtr> connect(std::string address) override;
  // "inproc://0", "inproc://1", ...
  std::string new_address() override;

  static constexpr size_t kPendingConnections = 100;

  struct State;

 private:
  explicit ChannelTransport(ConnectionSettingsPtr settings);
  std::shared_ptr<State> state_;
};

}  // namespace molvex::comm
