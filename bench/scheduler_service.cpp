// The running scheduler service with scripted workers that finish every compute order at
// once, and one client that submits N independent wanted tasks and waits until it has heard
// every key is in memory; over in-process connections and over loopback TCP. Arguments:
// tasks, workers (on at most 8 threads, one each up to 8) and task prefixes. The cost per
// task should stay flat as the workers or the prefixes grow.
//
// Baseline, measured in the same run: the same workload fed straight into
// handle_message_batch on one thread (RegisterWorker, UpdateGraph, then each worker's
// finished tasks as one chunk per round), with the outbound messages dropped.
// BM_DirectFeed runs the baseline alone, for profiling the handling itself.
// Counters:
//  - "tasks_per_s" (wall clock, submission to the last KeysInMemory) and "us_per_task";
//  - "baseline_tasks_per_s" and "ratio" = service time / baseline time (lower is better);
//  - "busy_ns_per_msg": the scheduler's busy time per inbound message;
//  - "sched_cpu_share": the scheduler thread's CPU time over the run's wall time (near 1: the
//    scheduler thread is the bottleneck; well below: it waits for the peers);
//  - "batches_per_task": inbound batches the scheduler read per task (each costs a wake-up
//    and a pass through the handler, whatever its size);
//  - "sends_per_compute_task": worker send_batch calls per task;
//  - "client_sends_per_task": send_batch calls to the client per task.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "comm/channel/channel.hpp"
#include "core/logs/log.hpp"
#include "core/metrics/metrics.hpp"
#include "scheduler/service/batch_handler.hpp"
#include "comm/server/inbound_counters.hpp"
#include "scheduler/service/service.hpp"
#include "scripted_peers.hpp"
#include "comm/tcp/tcp.hpp"

namespace asio = boost::asio;
using namespace molvex;
using Clock = std::chrono::steady_clock;

namespace {

using namespace bench_peers;

// ---- baseline: handle_message_batch fed directly

struct Shape {
  size_t tasks;
  int workers;
  size_t prefixes;
};

double through_handler(const Shape& shape) {
  const size_t n = shape.tasks;
  asio::io_context io;
  auto transport = comm::ChannelTransport::create();
  comm::BatchHandler none = [](comm::PeerId, std::vector<Message>, comm::ConnectionManagerPtr) -> asio::awaitable<void> {
    co_return;
  };
  auto fut = asio::co_spawn(io, comm::ConnectionManager::bind(transport, "inproc://0", none), asio::use_future);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(10));
  comm::ConnectionManagerPtr connections = fut.get().value();
  service::BatchContext ctx{std::make_shared<scheduler::SchedulerState>(), nullptr, nullptr, nullptr, nullptr};
  auto& st = *ctx.state;
  for (int i = 0; i < shape.workers; ++i) {
    std::vector<Message> reg;
    reg.push_back(register_worker(worker_name(i)));
    service::handle_message_batch(ctx, TaskKey(worker_name(i)), std::move(reg), connections);
  }
  std::vector<Message> hello;
  hello.push_back(to_sched(sched_msg::RegisterClient{ClientId("bench-client")}));
  service::handle_message_batch(ctx, TaskKey("bench-client"), std::move(hello), connections);

  std::vector<Message> graph;
  graph.push_back(update_graph(n, shape.prefixes));
  Clock::duration spent{};
  auto t0 = Clock::now();
  service::handle_message_batch(ctx, TaskKey("bench-client"), std::move(graph), connections);
  spent += Clock::now() - t0;
  // Each round: every worker reports all it is running, as one chunk.
  while (*st.model().n_tasks != 0 && st.model().tasks.size() != 0) {
    bool any = false;
    for (auto& [address, w] : st.model().workers) {
      if (w.processing.empty()) continue;
      std::vector<Message> chunk;
      for (const auto& key : w.processing) chunk.push_back(finished(address, key));
      any = true;
      t0 = Clock::now();
      service::handle_message_batch(ctx, address, std::move(chunk), connections);
      spent += Clock::now() - t0;
    }
    if (!any) break;
  }
  connections->shutdown();
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  return std::chrono::duration<double>(spent).count();
}

struct ServiceRun {
  double seconds = -1;
  uint64_t busy_ns = 0;
  uint64_t messages = 0;
  uint64_t batches = 0;
  double sched_cpu_seconds = 0;
  uint64_t worker_sends = 0;
  uint64_t client_sends = 0;
};

double thread_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

ServiceRun through_service(comm::TransportPtr transport, const std::string& listen, const Shape& shape) {
  const size_t n = shape.tasks;
  asio::io_context sched_io;
  auto guard = asio::make_work_guard(sched_io);
  std::thread sched_thread([&] { sched_io.run(); });
  auto state = std::make_shared<scheduler::SchedulerState>();
  auto bound = asio::co_spawn(sched_io, service::Scheduler::bind_with_expander(state, transport, listen, nullptr),
                              asio::use_future)
                   .get();
  ServiceRun run;
  const uint64_t msgs_before = comm::SCHED_HANDLER_MESSAGES.load();
  const uint64_t batches_before = comm::SCHED_HANDLER_BATCHES.load();
  if (!bound) {
    guard.reset();
    sched_thread.join();
    return run;
  }
  std::shared_ptr<service::Scheduler> sched = std::move(*bound);
  const std::string address = sched->address();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::unique_ptr<asio::io_context>> worker_ios;
  std::vector<std::thread> worker_threads;
  const int n_threads = std::min(shape.workers, kWorkers);
  for (int t = 0; t < n_threads; ++t) worker_ios.push_back(std::make_unique<asio::io_context>());
  for (int i = 0; i < shape.workers; ++i)
    asio::co_spawn(*worker_ios[static_cast<size_t>(i % n_threads)],
                   scripted_worker(transport, address, worker_name(i), stop), asio::detached);
  for (auto& io : worker_ios) worker_threads.emplace_back([io = io.get()] { io->run(); });
  asio::io_context client_io;
  auto secs = asio::co_spawn(
      client_io,
      scripted_client(transport, address, n, sched->n_workers(), static_cast<uint64_t>(shape.workers), shape.prefixes),
      asio::use_future);
  clockid_t sched_clock;
  const bool have_clock = pthread_getcpuclockid(sched_thread.native_handle(), &sched_clock) == 0;
  const double cpu0 = have_clock ? thread_seconds(sched_clock) : 0.0;
  client_io.run();
  run.seconds = secs.get();
  if (have_clock) run.sched_cpu_seconds = thread_seconds(sched_clock) - cpu0;
  run.busy_ns = state->model().metrics->busy.total_ns.load();
  run.messages = comm::SCHED_HANDLER_MESSAGES.load() - msgs_before;
  run.batches = comm::SCHED_HANDLER_BATCHES.load() - batches_before;
  run.worker_sends = state->model().metrics->wire_sends_to_workers.load();
  run.client_sends = state->model().metrics->wire_sends_to_clients.load();

  stop->store(true);
  std::promise<void> done;
  asio::co_spawn(
      sched_io,
      [&]() -> asio::awaitable<void> {
        sched->shutdown();
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int i = 0; i < 2000 && !sched->connections()->all_tasks_ended(); ++i) {
          t.expires_after(std::chrono::milliseconds(1));
          co_await t.async_wait(asio::use_awaitable);
        }
        sched.reset();
        done.set_value();
      },
      asio::detached);
  done.get_future().wait();
  for (auto& t : worker_threads) t.join();
  guard.reset();
  sched_io.stop();
  sched_thread.join();
  return run;
}

void report(benchmark::State& state, const ServiceRun& run, double baseline, size_t n) {
  const double nd = static_cast<double>(n);
  state.counters["tasks_per_s"] = nd / run.seconds;
  state.counters["us_per_task"] = run.seconds / nd * 1e6;
  state.counters["baseline_tasks_per_s"] = nd / baseline;
  state.counters["ratio"] = run.seconds / baseline;
  state.counters["busy_ns_per_msg"] =
      run.messages ? static_cast<double>(run.busy_ns) / static_cast<double>(run.messages) : 0.0;
  state.counters["sched_cpu_share"] = run.sched_cpu_seconds / run.seconds;
  state.counters["batches_per_task"] = static_cast<double>(run.batches) / nd;
  state.counters["sends_per_compute_task"] = static_cast<double>(run.worker_sends) / nd;
  state.counters["client_sends_per_task"] = static_cast<double>(run.client_sends) / nd;
}

template <class MakeTransport>
void run_service_bench(benchmark::State& state, MakeTransport make, const std::string& listen) {
  const Shape shape{static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)),
                    static_cast<size_t>(state.range(2))};
  const size_t n = shape.tasks;
  double baseline = 0;
  ServiceRun run;
  for (auto _ : state) {
    baseline = through_handler(shape);
    run = through_service(make(), listen, shape);
    if (run.seconds <= 0) {
      state.SkipWithError("the service run failed");
      return;
    }
    state.SetIterationTime(run.seconds);
  }
  report(state, run, baseline, n);
}

// The baseline alone, to profile the state machine and message handling without the service.
void BM_DirectFeed(benchmark::State& state) {
  const Shape shape{static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)),
                    static_cast<size_t>(state.range(2))};
  double seconds = 0;
  for (auto _ : state) {
    seconds = through_handler(shape);
    state.SetIterationTime(seconds);
  }
  state.counters["us_per_task"] = seconds / static_cast<double>(shape.tasks) * 1e6;
}

void BM_Service_InProcess(benchmark::State& state) {
  run_service_bench(state, [] { return comm::ChannelTransport::create(); }, "inproc://0");
}
void BM_Service_Tcp(benchmark::State& state) {
  run_service_bench(state, [] { return std::make_shared<comm::TcpTransport>(); }, "127.0.0.1:0");
}

}  // namespace

// Sizes at 8 workers and one prefix, then 100k tasks over 16 / 256 / 1,024 workers and over
// 1 / 100 / 10,000 prefixes: compare us_per_task (and ratio) along each line.
void shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"tasks", "workers", "prefixes"});
  for (int64_t n : {10'000, 100'000, 1'000'000}) b->Args({n, kWorkers, 1});
  for (int64_t w : {16, 256, 1'024}) b->Args({100'000, w, 1});
  for (int64_t p : {100, 10'000}) b->Args({100'000, 16, p});
}

BENCHMARK(BM_DirectFeed)->Apply(shapes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Service_InProcess)->Apply(shapes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Service_Tcp)->Apply(shapes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
