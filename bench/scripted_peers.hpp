// Scripted peers of a running scheduler service, shared by the service benchmarks: workers
// that finish every compute order at once, and a client that submits N independent wanted
// tasks and waits until it has heard every key is in memory.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/messages/message.hpp"
#include "comm/comm/comm.hpp"

namespace bench_peers {

namespace asio = boost::asio;
using namespace molvex;
using Clock = std::chrono::steady_clock;

// Default for the `n_workers` that scripted_client waits for. A run that brings up fewer workers
// has to pass its own count, or the client gives up with -1.0.
inline constexpr int kWorkers = 8;

inline Message to_sched(SchedulerMessage m) { return envelope::ToScheduler{std::move(m)}; }

// The name doubles as the worker's address in register_worker and in its finish reports, so two
// peers of one run need different `i`.
inline std::string worker_name(int i) { return fmt::format("bench-worker-{}", i); }

inline Message register_worker(const std::string& name) {
  sched_msg::RegisterWorker r;
  r.address = WorkerAddress(name);
  r.nthreads = 4;
  r.memory_bytes = 1ull << 34;
  return to_sched(std::move(r));
}

// Stands in for running the task: the report claims an 8-byte result and carries no value.
// `worker` has to be the address the peer registered with.
inline Message finished(const WorkerAddress& worker, TaskKey key) {
  sched_msg::TaskFinished f;
  f.key = std::move(key);
  f.worker = worker;
  f.nbytes = 8;
  return to_sched(std::move(f));
}

// N tasks spread over `prefixes` task prefixes in turn ("inc" alone for one).
inline Message update_graph(size_t n, size_t prefixes = 1) {
  sched_msg::UpdateGraph g;
  g.client = ClientId("bench-client");
  g.tasks.reserve(n);
  const wire::SharedBytes run(std::string_view("run-spec"));
  for (size_t i = 0; i < n; ++i) {
    TaskSpec s;
    // The index keeps keys unique across prefixes: with `prefixes` 3, i = 10 gives
    // "inc1-0000000a"; with 1 it gives "inc-0000000a". A `prefixes` of 0 takes the first branch
    // too, so the modulo never divides by zero.
    s.key = TaskKey(prefixes <= 1 ? fmt::format("inc-{:08x}", i) : fmt::format("inc{}-{:08x}", i % prefixes, i));
    s.run_spec = run;
    // Priorities follow submission order. The cast to int32_t limits `n` to 2^31 tasks.
    s.priority = Priority{0, static_cast<int32_t>(i)};
    // Each key is listed as wanted, so the client can expect one report per task. It has to be
    // copied before the next line moves the spec away.
    g.keys.push_back(s.key);
    g.tasks.push_back(std::move(s));
  }
  return to_sched(std::move(g));
}

// Arguments are taken by value because the coroutine frame outlives the call that creates it.
// `stop` is read only between batches, so a worker suspended in recv_batch notices it once that
// call returns.
inline asio::awaitable<void> scripted_worker(comm::TransportPtr transport, std::string address, std::string name,
                                      std::shared_ptr<std::atomic<bool>> stop) {
  auto c = co_await transport->connect(address);
  if (!c) co_return;
  comm::CommPtr conn = *c;
  std::vector<Message> hello;
  hello.push_back(register_worker(name));
  if (!co_await conn->send_batch(std::move(hello))) co_return;
  const WorkerAddress me(name);
  while (!stop->load()) {
    auto batch = co_await conn->recv_batch(1000);
    if (!batch) break;
    std::vector<Message> out;
    for (auto& m : *batch) {
      auto* w = std::get_if<envelope::ToWorker>(&m.variant());
      if (!w) continue;
      // Orders come as a group or singly, and both forms have to be answered: a key left
      // unreported would keep the client waiting for its count.
      if (auto* cts = std::get_if<worker_msg::ComputeTasks>(&w->msg.variant())) {
        for (auto& t : cts->tasks) out.push_back(finished(me, std::move(t.key)));
      } else if (auto* ct = std::get_if<worker_msg::ComputeTask>(&w->msg.variant())) {
        out.push_back(finished(me, std::move(ct->key)));
      }
    }
    // A batch without compute orders yields no reports, so nothing is sent and `stop` is checked
    // again.
    if (out.empty()) continue;
    if (!co_await conn->send_batch(std::move(out))) break;
  }
  conn->close();
}

// Returns the seconds from submitting the graph to the last key reported, or -1.0 when connecting,
// sending, receiving or the wait for workers fails. `workers` is only read here; the caller has to
// see that it rises to `n_workers`.
inline asio::awaitable<double> scripted_client(comm::TransportPtr transport, std::string address, size_t n,
                                               std::shared_ptr<std::atomic<uint64_t>> workers,
                                               uint64_t n_workers = kWorkers, size_t prefixes = 1) {
  auto c = co_await transport->connect(address);
  if (!c) co_return -1.0;
  comm::CommPtr conn = *c;
  std::vector<Message> hello;
  hello.push_back(to_sched(sched_msg::RegisterClient{ClientId("bench-client")}));
  if (!co_await conn->send_batch(std::move(hello))) co_return -1.0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A worker that could not connect leaves the run short: fail it rather than wait for ever.
  for (int waited_ms = 0; workers->load() < n_workers; ++waited_ms) {
    if (waited_ms >= 30'000) co_return -1.0;
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::vector<Message> graph;
  graph.push_back(update_graph(n, prefixes));
  // The clock starts with the graph already built and the workers present, so neither is part of
  // the result.
  const auto t0 = Clock::now();
  if (!co_await conn->send_batch(std::move(graph))) co_return -1.0;
  size_t seen = 0;
  while (seen < n) {
    auto batch = co_await conn->recv_batch(1000);
    if (!batch) co_return -1.0;
    for (auto& m : *batch) {
      auto* cm = std::get_if<envelope::ToClient>(&m.variant());
      if (!cm) continue;
      // Adds up reported keys without checking which they are: a message with three keys moves
      // `seen` by 3, and a key reported twice would count twice.
      if (auto* k = std::get_if<client_msg::KeysInMemory>(&cm->msg.variant())) seen += k->keys.size();
      else if (std::holds_alternative<client_msg::KeyInMemory>(cm->msg.variant())) ++seen;
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  conn->close();
  co_return secs;
}

}  // namespace bench_peers
