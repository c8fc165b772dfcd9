// A worker assembled in one place: the runtime record with its callbacks, and the services
// of the other areas it runs with (spill storage, the peer server and sender, process
// health), owned here as typed members. Every host builds its worker through this: the
// Python host and the C++ cluster tests alike.
//
// Order of life: create (the record, then the services pointing at it), optionally
// `setup_spill_directory` once, `run` once on a multi-threaded async runtime, and drop. `run`
// returns only after every task the worker started has ended; dropping the runtime then
// drops the record first (closing the executor queue and joining the executor threads
// after their current task) and the services after it.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "worker/lib/worker.hpp"

namespace molvex::worker {

class SpillService;
class WorkerProcessHealth;
namespace transfer {
class PeerServer;
}

// The host's side of task execution and value movement; an empty callback keeps the
// record's placeholder.
struct WorkerCallbacks {
  ExecuteCallback execute;
  SerializeCallback serialize;
  DeserializeCallback deserialize;
  DeserializeManyCallback deserialize_many;  // empty: `deserialize` for each value
  ExecutorHooks executor_hooks;
};

struct WorkerRuntimeOptions {
  WorkerConfig config;
  WorkerCallbacks callbacks;
  // A peer listener the host has already bound on the worker's address (see Worker).
  std::unique_ptr<comm::Listener> peer_listener;
  // Heartbeats, the allocator's threshold, the cloud probe and the SIGTERM dump. Always on
  // for a real worker; off only where a test scripts the scheduler's side message by
  // message.
  bool process_health = true;
};

class WorkerRuntime {
 public:
  explicit WorkerRuntime(WorkerRuntimeOptions options);
  ~WorkerRuntime();
  WorkerRuntime(const WorkerRuntime&) = delete;
  WorkerRuntime& operator=(const WorkerRuntime&) = delete;

  Worker& worker() { return *worker_; }
  const Worker& worker() const { return *worker_; }

  // With a memory limit: the spill directory and its lock, and the state's limit. Awaited
  // once before `run` by a host that wants them before it reports the worker ready.
  boost::asio::awaitable<void> setup_spill_directory();
  // See Worker::run.
  boost::asio::awaitable<void> run();
  // Asks a running worker to shut down (any thread, idempotent).
  void stop();

 private:
  std::unique_ptr<SpillService> spill_;
  std::unique_ptr<transfer::PeerServer> peers_;
  std::unique_ptr<WorkerProcessHealth> health_;
  // Last: the record goes first, while the services it points at still exist.
  std::unique_ptr<Worker> worker_;
};

}  // namespace molvex::worker
