// The scheduler's outbound side: one sender task per peer, fed through a queue, that takes
// up to 100 queued messages at a time, coalesces them and writes them as one batch.
//
// Everything runs on the scheduler thread: queue_messages only puts messages on queues and
// never waits, the sender tasks are tasks of the scheduler's executor, and the registry is
// used without locks.
//
// A failed or timed-out send closes its connection before anything else can be written to
// it (a half-written batch leaves the peer's stream unusable). A worker's sender then ends
// and reports the failure to the send-failure handler; a client's connection closing ends
// the client's session through its reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "async/asyncutil/cancel.hpp"
#include "async/asyncutil/channel.hpp"
#include "core/scheduler/state.hpp"
#include "comm/server/connection_manager.hpp"
#include "scheduler/service/send_watchdog.hpp"

namespace molvex::service {

using comm::CommPtr;
using comm::ConnectionManagerPtr;
using comm::PeerId;
using scheduler::ClientOutbox;
using scheduler::WorkerOutbox;

inline constexpr size_t kMaxFlushItems = 100;
inline constexpr size_t kMaxComputeTasksPerMessage = 20;
// A client that stops reading must not grow the scheduler's memory without bound: past this
// many queued messages its connection is closed.
inline constexpr size_t kDefaultClientQueueLimit = 1'000'000;

using OutboundMsg = std::variant<WorkerMessage, ClientMessage>;

struct SendFailure {
  PeerId peer_id;
  CommPtr comm;
};

struct PeerSender {
  async::Sender<OutboundMsg> tx;
  async::TaskHandle task;
  CommPtr comm;
  // Items queued and not yet taken by the sender task.
  std::shared_ptr<size_t> queued;
  // Whether the sender task holds items it has taken and not yet sent.
  std::shared_ptr<bool> flushing;
};

struct SenderOptions {
  // None: worker sends have no time-out.
  std::optional<std::chrono::nanoseconds> worker_send_timeout;
  size_t client_queue_limit = kDefaultClientQueueLimit;
  // The scheduler's table the sends are counted in; none: they are not counted.
  std::shared_ptr<SchedulerMetrics> metrics;
};

struct PeerSenders {
  boost::asio::any_io_executor executor;
  async::Sender<SendFailure> failure_tx;
  boost::unordered_flat_map<PeerId, PeerSender, TaskKeyHash, TaskKeyEq> senders;
  SenderOptions options;

  // Removes the peer's entry and cancels its task; true when there was one.
  bool retire(const PeerId& peer);
  ~PeerSenders();
};
using PeerSendersPtr = std::shared_ptr<PeerSenders>;

// Routes every message to its peer's sender, starting, restarting or retiring senders as the
// peers' connections require. A client's KeyInMemory notices go last, as one KeysInMemory.
void queue_messages(const PeerSendersPtr& senders, const ConnectionManagerPtr& connections, ClientOutbox clients,
                    WorkerOutbox workers);

// What one flush writes: at most one client batch and one worker batch.
struct FlushPlan {
  std::vector<Message> client_batch;
  std::vector<Message> worker_batch;
  std::vector<TaskKey> compute_keys;  // for the failure warning
};

// The coalescing of one flush's items for `peer`: key notices into one KeysInMemory, task
// results into one TaskResults (both ahead of the other client messages), runs of
// ComputeTask into ComputeTasks of at most 20 in their place among the worker messages.
FlushPlan plan_flush(const PeerId& peer, std::vector<OutboundMsg> items);

// Moves the pending compute orders into `out` as ComputeTasks of at most 20 each.
void batch_worker_messages(const PeerId& peer, std::vector<Message>& out, std::vector<ComputeTaskSpec>& pending);

// The compute keys for a warning: the first 20 quoted, then " (+N more)".
std::string compute_key_list(const std::vector<TaskKey>& keys);

// One flush; false when the sender must stop (a failed or timed-out worker batch). The
// worker batch is sent under `watchdog` when there is one (the sender's time limit). The
// handles are borrowed from the sender task, which outlives the flush: copying them per flush
// cost atomic counts and, for the failure queue's sender, its lock twice.
boost::asio::awaitable<bool> flush_peer(std::vector<OutboundMsg> items, const CommPtr& comm, const PeerId& peer,
                                        const async::Sender<SendFailure>& failure_tx, const SenderOptions& options,
                                        SendWatchdog* watchdog);

// `flushing`, when given, is true while the loop holds items it has taken and not yet sent.
boost::asio::awaitable<void> peer_sender_loop(PeerId peer, async::Receiver<OutboundMsg> rx, CommPtr comm,
                                              async::Sender<SendFailure> failure_tx, SenderOptions options,
                                              std::shared_ptr<size_t> queued,
                                              std::shared_ptr<bool> flushing = nullptr);

// Marks a send in progress for the scheduler's sender busy time: overlapping sends to all
// its peers count as one busy period. Without a table nothing is counted.
class SenderFlushClock {
 public:
  static SenderFlushClock start(SchedulerMetrics* metrics);
  SenderFlushClock(SenderFlushClock&& o) noexcept : metrics_(std::exchange(o.metrics_, nullptr)) {}
  SenderFlushClock(const SenderFlushClock&) = delete;
  SenderFlushClock& operator=(const SenderFlushClock&) = delete;
  ~SenderFlushClock();

 private:
  explicit SenderFlushClock(SchedulerMetrics* metrics) : metrics_(metrics) {}
  SchedulerMetrics* metrics_;
};

}  // namespace molvex::service
