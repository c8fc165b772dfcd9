/*
 * Builds the worker record, then the services, and links them through raw pointers stored in the
 * record. Running and stopping are passed straight to the record.
 */
#include "worker/runtime/worker_runtime.hpp"

#include "worker/loops/loops.hpp"
#include "worker/spill/service.hpp"
#include "worker/transfer/peer_server.hpp"

namespace molvex::worker {

WorkerRuntime::WorkerRuntime(WorkerRuntimeOptions o) {
  worker_ = Worker::create(std::move(o.config));
  Worker& w = *worker_;
  if (o.callbacks.execute) w.execute_callback = std::move(o.callbacks.execute);
  if (o.callbacks.serialize) w.serialize_callback = std::move(o.callbacks.serialize);
  if (o.callbacks.deserialize) w.deserialize_callback = std::move(o.callbacks.deserialize);
  // Assigned even when empty, unlike the three callbacks above, whose placeholders survive an
  // empty value.
  w.deserialize_many_callback = std::move(o.callbacks.deserialize_many);
  w.executor_hooks = std::move(o.callbacks.executor_hooks);
  w.peer_listener = std::move(o.peer_listener);
  spill_ = std::make_unique<SpillService>(w);
  peers_ = std::make_unique<transfer::PeerServer>();
  w.spill = spill_.get();
  w.peers = peers_.get();
  if (o.process_health) {
    health_ = std::make_unique<WorkerProcessHealth>();
    w.health = health_.get();
  }
}

WorkerRuntime::~WorkerRuntime() {
  // The record holds plain pointers to the services, so it must be gone before they are destroyed.
  worker_.reset();
  health_.reset();
  peers_.reset();
  spill_.reset();
}

boost::asio::awaitable<void> WorkerRuntime::setup_spill_directory() {
  // Without a memory limit this completes without setting up a directory.
  if (worker_->memory_limit) co_await spill_->setup_directory(*worker_);
}

boost::asio::awaitable<void> WorkerRuntime::run() { return worker_->run(); }

void WorkerRuntime::stop() { worker_->stop(); }

}  // namespace molvex::worker
