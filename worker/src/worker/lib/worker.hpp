// The worker runtime record: the scheduler connection, the transport for peers, the task
// state behind its mutex, the channels that link the loops, the executor threads and the
// pipelines, and the callbacks into the host.
//
// The worker runtime (runtime/worker_runtime.hpp) builds it with `Worker::create`, gives it
// its callbacks and points it at the services it owns, awaits `run` once on a multi-threaded
// async runtime, and then drops the record, which closes the executor queue and joins the
// executor threads after their current task.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/asyncutil/blocking_channel.hpp"
#include "async/asyncutil/cancel.hpp"
#include "async/asyncutil/notify.hpp"
#include "async/asyncutil/task_set.hpp"
#include "async/asyncutil/channel.hpp"
#include "comm/comm/comm.hpp"
#include "worker/lib/io_stats.hpp"
#include "worker/lib/peer_send_settings.hpp"
#include "worker/lib/records.hpp"
#include "worker/lib/spill_settings.hpp"
#include "worker/lib/services.hpp"
#include "worker/lib/state_cell.hpp"
#include "worker/malloc_trim/trim_settings.hpp"
#include "core/metrics/metrics.hpp"
#include "core/sampler/node_threads.hpp"

namespace molvex::worker {

class Worker;

// What the executor threads do around the tasks they run, for a host whose callbacks need
// per-thread set-up (a Python thread state, log capture).
struct ExecutorHooks {
  // Runs first on every executor thread; the object it returns lives until the thread
  // ends and is destroyed on that thread. A host that keeps an interpreter thread state
  // there must not take the interpreter lock in the destructor once the interpreter is
  // finalising.
  std::function<std::shared_ptr<void>()> thread_scope;
};

struct WorkerConfig {
  comm::CommPtr scheduler_comm;
  comm::TransportPtr transport;
  std::string address;
  size_t nthreads = 1;
  std::optional<uint64_t> memory_limit;  // 0 means none
  std::optional<std::filesystem::path> spill_dir;
  // The open lock file of the spill directory (-1: none); closed at shutdown.
  int lock_file_fd = -1;
  bool sigterm_dump = false;  // true for a worker on a network transport
  // Where the prior-death pickup looks for dumps; the environment's choice when absent.
  std::optional<std::filesystem::path> death_dump_dir;
  // The threads this worker runs on, set by a host whose process may hold other nodes:
  // the heartbeat then reports their CPU time and task calls instead of the process's.
  std::shared_ptr<NodeThreads> own_threads;
  // Set for a worker on the in-process transport, whose process holds its scheduler and
  // every other node too: the process's resident size is theirs as much as its own, so the
  // heartbeat reports the worker's managed bytes as its memory instead. What the worker
  // decides about memory (spilling, pausing) still goes by the process's size.
  bool shares_process = false;
  // The table this worker counts in; none: the worker makes its own.
  std::shared_ptr<WorkerCounters> metrics;
  // The state machine's settings; the configuration's unless the host gives others.
  WorkerSettings settings = WorkerSettings::from_config();
  // How task data goes to peers, how values go to disk and when memory goes back to the
  // system; likewise.
  PeerSendSettings peer_sends = PeerSendSettings::from_config();
  spill::SpillSettings spill_settings = spill::SpillSettings::from_config();
  TrimSettings trim = TrimSettings::from_config();
};

class Worker {
 public:
  static std::unique_ptr<Worker> create(WorkerConfig config);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Brings the worker to life and returns once it has shut down (or at once when
  // registration or the peer listener fails). Awaited once per record: a second call
  // fails with "run() called twice" before it registers anything.
  boost::asio::awaitable<void> run();

  // Asks a running worker to shut down as a Close would: its loops end and the clean-up
  // runs before `run` returns. Any thread, idempotent; a later `run` ends at once.
  void stop();
  bool stop_requested() const { return stop_requested_.load(); }

  // ---- the record
  std::shared_ptr<StateCell> state;
  comm::CommPtr scheduler_comm;
  comm::TransportPtr transport;
  WorkerAddress address;
  std::optional<uint64_t> memory_limit;
  async::Sender<OutboundMessage> outbound_tx;
  async::Receiver<OutboundMessage> outbound_rx;
  ExecuteCallback execute_callback;
  SerializeCallback serialize_callback;
  DeserializeCallback deserialize_callback;
  DeserializeManyCallback deserialize_many_callback;  // empty: deserialize_callback for each
  async::BlockingSender<ExecuteTask> exec_tx;
  async::BlockingReceiver<ExecuteTask> exec_rx;
  async::Sender<std::monostate> io_check_tx;
  async::Receiver<std::monostate> io_check_rx;
  std::shared_ptr<WorkerIoStats> io_stats;
  std::optional<std::filesystem::path> spill_dir;
  // The open lock file of the spill directory (-1: none); closed at shutdown.
  int lock_file_fd = -1;
  bool sigterm_dump = false;
  std::optional<std::filesystem::path> death_dump_dir;
  std::shared_ptr<NodeThreads> own_threads;
  bool shares_process = false;
  // This worker's own counters: its heartbeat reports them, not the process's.
  std::shared_ptr<WorkerCounters> metrics;
  // The counters of the worker's transport: the bytes of its connections and the task data
  // they received that the worker has not processed yet.
  comm::ConnectionCountersPtr connection_counters;
  PeerSendSettings peer_sends;
  spill::SpillSettings spill_settings;
  TrimSettings trim;
  // A peer listener the host has already bound on `address`: `run` serves it instead of
  // binding again, so the port the host published is never let go in between.
  std::unique_ptr<comm::Listener> peer_listener;

  ExecutorHooks executor_hooks;
  // Reads the process's resident bytes where a decision cannot wait for the next heartbeat
  // (0: unknown, the last figure stands); unset, the landing of received data reads
  // /proc. Tests that fix the memory figures put their own here.
  std::function<uint64_t()> read_resident_bytes;
  // The services of other areas, owned by the worker runtime and outliving the record; a
  // record without one skips its steps and loops (a loop then never ends by itself).
  SpillStore* spill = nullptr;
  PeerService* peers = nullptr;
  ProcessHealth* health = nullptr;

  // Every task the worker starts beside its loops (peer connections, landings, sends and
  // the send pipelines' stages): they reference the record, so `run` cancels them and
  // waits for each to end before it takes anything down or returns.
  async::TaskSet tasks;

  // Executor threads started by `run`; joined when the record is dropped.
  std::vector<std::thread> executor_threads;
  // The log drain the host started for this worker; stopped when the record is dropped.
  async::TaskHandle log_drain;

 private:
  Worker() = default;
  bool started_ = false;
  std::atomic<bool> stop_requested_{false};
  async::Notify stop_notify_;
  friend boost::asio::awaitable<void> wait_for_stop(Worker&);
};

// Completes once `stop` has been called.
boost::asio::awaitable<void> wait_for_stop(Worker& worker);

// The placeholder callbacks a worker has until its host installs its own: the execute
// placeholder returns the run spec's bytes as the value, with size = their length.
TaskOutcome placeholder_execute(std::span<const uint8_t> run_spec, const DependencyValues& deps, uint64_t trace_id,
                                uint64_t parent_span_id, const TaskKey& key);
// Arrays rebuilt from their byte form, anything else handed back as the header's bytes.
std::variant<DataValue, std::string> placeholder_deserialize(SerializedValue value);
// The values of one message or landing, (key, value, size) each, decoded in order: with the
// host's batch decoder when it has one, else value by value. Each entry's value is taken
// (left empty); always one result per entry.
std::vector<std::variant<DataValue, std::string>> deserialize_all(
    const Worker& w, std::span<std::tuple<TaskKey, SerializedValue, int64_t>> entries);
// Arrays in their byte form, bytes as the header; a host object (which only the host can
// serialise) gives an empty value with a warning.
SerializedValue default_serializer(const DataValue& value);

}  // namespace molvex::worker
