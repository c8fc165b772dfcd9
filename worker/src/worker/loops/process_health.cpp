// The process-health parts of a worker's run: the allocator's trim threshold, the cloud
// instance type, the one-second heartbeat and the SIGTERM death dump, wired to the record.

#include <boost/asio/this_coro.hpp>

#include "comm/cloud/cloud.hpp"
#include "core/config/config.hpp"
#include "worker/death_dump/sigterm_loop.hpp"
#include "worker/dispatch/dispatch.hpp"
#include "worker/heartbeat/heartbeat_loop.hpp"
#include "worker/loops/loops.hpp"
#include "worker/malloc_trim/bodies.hpp"

namespace molvex::worker {

namespace {

// Each counter is loaded on its own with relaxed order, so the reading is not one consistent
// snapshot: a send being recorded meanwhile may show in one field and not yet in another.
IoStatsReading read_io_stats(WorkerIoStats& s) {
  IoStatsReading r;
  auto load = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  r.serialize_ns = load(s.serialize_ns);
  r.bytes_sent = load(s.bytes_sent);
  r.send_count = load(s.send_count);
  r.send_ns = load(s.send_ns);
  r.keys_sent = load(s.keys_sent);
  r.wire_bytes_sent = load(s.wire_bytes_sent);
  r.send_queue_ns = load(s.send_queue_ns);
  r.send_write_queue_ns = load(s.send_write_queue_ns);
  r.compress_ns = load(s.compress_ns);
  for (size_t i = 0; i < kCurrentBytesKinds; ++i) r.gauges[i] = load(s.gauges[i]);
  // Only the prefix container needs the mutex; taking it after the atomic loads keeps the hold to
  // this one copy.
  std::lock_guard lock(s.transfer_prefixes_mutex);
  r.transfer_prefixes.assign(s.transfer_prefixes.begin(), s.transfer_prefixes.end());
  return r;
}

// Unlike read_io_stats this takes no mutex and leaves the prefixes out, so the dump cannot wait
// for a thread that holds transfer_prefixes_mutex.
TransferCountersCopy counters_copy(WorkerIoStats& s) {
  TransferCountersCopy c;
  auto load = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  c.send_serialize_ns = load(s.serialize_ns);
  c.send_bytes = load(s.bytes_sent);
  c.bytes_received = load(s.counter_bytes_received);
  c.send_count = load(s.send_count);
  c.send_ns = load(s.send_ns);
  for (size_t i = 0; i < kCurrentBytesKinds; ++i) c.gauges[i] = load(s.gauges[i]);
  return c;
}

boost::asio::awaitable<void> run_heartbeat(Worker& w) {
  size_t nthreads = 0;
  {
    // The inner scope gives the state lock back before the loop starts; held any longer, it would
    // shut out the other loops for the whole run.
    auto st = co_await w.state->lock();
    nthreads = st->inspect().nthreads;
  }
  HeartbeatDeps d;
  // Worker::run starts the loops after it has stored the bound address, so this copy carries the
  // port picked at bind time.
  d.address = w.address;
  d.with_state = locked_access(w.state);
  d.nthreads = nthreads;
  d.own_threads = w.own_threads;
  d.memory_is_managed_bytes = w.shares_process;
  d.trim = w.trim;
  d.connection_counters = w.connection_counters;
  d.send = [tx = w.outbound_tx](sched_msg::Heartbeat hb) {
    return tx.send(OutboundMessage(outbound::Scheduler{SchedulerMessage(std::move(hb))}));
  };
  // Nudges may pile up: io_check_loop drains what is queued, so three waiting nudges lead to one
  // IoCheck event.
  d.nudge_io_check = [tx = w.io_check_tx] { tx.send(std::monostate{}); };
  d.metrics = w.metrics;
  // The captures live in the closure, not in the coroutine frame, so the stored callable must
  // outlive every awaitable it returns.
  d.start_tasks = [exec = w.exec_tx, out = w.outbound_tx,
                   m = w.metrics](Instructions ins) -> boost::asio::awaitable<void> {
    auto& pool = async::blocking_pool_of(co_await boost::asio::this_coro::executor);
    for (auto& i : ins) execute_common_instruction(exec, out, pool, std::move(i), *m);
  };
  d.read_io_stats = [stats = w.io_stats] { return read_io_stats(*stats); };
  auto loop = heartbeat_loop(std::move(d));  // named: g++ 12 destroys co_await temporaries twice
  co_await std::move(loop);
}

boost::asio::awaitable<void> run_sigterm_dump(Worker& w) {
  SigtermLoopDeps d;
  d.address = w.address.str();
  d.try_with_state = try_locked_access(w.state);
  d.counters = [stats = w.io_stats] { return counters_copy(*stats); };
  d.connection_counters = w.connection_counters;
  d.enabled = w.sigterm_dump;
  auto loop = sigterm_dump_loop(std::move(d));
  co_await std::move(loop);
}

}  // namespace

void WorkerProcessHealth::configure_allocator() {
  configure_malloc_trim_threshold(config::malloc_trim_threshold_bytes());
}

// Worker::run awaits this before registering, and only for an address that is not loopback. The
// result is empty both when no placement is found and when the placement has no instance type.
boost::asio::awaitable<std::optional<std::string>> WorkerProcessHealth::probe_instance_type() {
  auto probe = comm::detect_cloud();
  auto placement = co_await std::move(probe);
  co_return placement ? placement->instance_type : std::nullopt;
}

// Inside this class the member name hides the free heartbeat_loop, so the call to that one sits in
// run_heartbeat. The returned awaitable refers to the worker, which must outlive it.
boost::asio::awaitable<void> WorkerProcessHealth::heartbeat_loop(Worker& w) { return run_heartbeat(w); }

boost::asio::awaitable<void> WorkerProcessHealth::sigterm_dump_loop(Worker& w) { return run_sigterm_dump(w); }

}  // namespace molvex::worker
