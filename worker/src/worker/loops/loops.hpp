// The worker's service loops and its executor threads. Each loop ends only for the reason
// its comment gives; the first loop to end shuts the worker down.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "worker/lib/worker.hpp"

namespace molvex::worker {

// ---- scheduler messages: ends on a receive error or a Close.
boost::asio::awaitable<void> scheduler_loop(Worker& worker);
// One message from the scheduler; false when it asks the worker to close.
boost::asio::awaitable<bool> handle_message(Worker& worker, Message message);

// ---- the scheduler-bound sender: ends when a batch cannot be sent (the connection is
// then closed) or the queue is closed and empty.
inline constexpr size_t kMaxOutboundBatch = 20;
boost::asio::awaitable<void> sender_loop(async::Receiver<OutboundMessage> rx, comm::CommPtr comm,
                                         WorkerAddress address, std::shared_ptr<WorkerCounters> metrics);
// The messages one batch becomes: runs of finished tasks and of client values merged,
// everything else in place.
std::vector<Message> merge_outbound(std::vector<OutboundMessage> batch, const WorkerAddress& address);
// Sends one batch; false after a failure (logged, connection closed).
boost::asio::awaitable<bool> send_batch(const comm::CommPtr& comm, const WorkerAddress& address,
                                        std::vector<OutboundMessage> batch, WorkerCounters& metrics);

// ---- executor results: ends when every sender of the result queue is gone. Results
// already waiting are taken together, at most this many under one lock hold.
inline constexpr size_t kMaxResultBatch = 32;
boost::asio::awaitable<void> result_loop(Worker& worker, async::Receiver<ExecuteResult> results);

// ---- executor threads
// The body of one executor thread: runs tasks until the queue has no sender left.
void executor_thread_main(async::BlockingReceiver<ExecuteTask> tasks, ExecuteCallback execute,
                          async::Sender<ExecuteResult> results, ExecutorHooks hooks,
                          std::shared_ptr<WorkerCounters> metrics);

// ---- the select: runs every loop until the first one ends, then stops the others and
// waits until each has unwound.
using LoopBody = std::function<boost::asio::awaitable<void>()>;
// The index of the loop that ended first.
boost::asio::awaitable<size_t> run_until_first_ends(std::vector<LoopBody> loops);

// True for "inproc://" addresses and hosts localhost (any case), 127.x.x.x and ::1.
bool address_is_loopback(std::string_view address);

// ---- process health: the allocator's trim threshold, the cloud instance type, the
// heartbeat loop and the SIGTERM dump loop.
class WorkerProcessHealth final : public ProcessHealth {
 public:
  void configure_allocator() override;
  boost::asio::awaitable<std::optional<std::string>> probe_instance_type() override;
  boost::asio::awaitable<void> heartbeat_loop(Worker& worker) override;
  boost::asio::awaitable<void> sigterm_dump_loop(Worker& worker) override;
};

// ---- prior death pickup
// The death-dump directory: MOLVEX_DEATH_DUMP_DIR, else the per-user directory under
// $TMPDIR (or /tmp).
std::filesystem::path default_death_dump_dir();
// The text of the dump to report at registration, deleting its file: this worker's
// newest recent dump, else the oldest recent dump of any worker. Recent: at most 300 s
// old and not in the future.
std::optional<std::string> pick_prior_death(const std::filesystem::path& dir, std::string_view address,
                                            uint64_t now_wall_ns);

}  // namespace molvex::worker
