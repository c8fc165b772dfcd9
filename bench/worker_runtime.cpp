// No-op tasks through the whole worker runtime (scheduler loop -> state machine -> executor
// thread -> result loop -> sender) against the worker state machine alone fed the same
// events, in the same run. The runtime runs on a four-thread pool behind an in-process
// connection; a scripted scheduler keeps 1000 tasks ordered ahead and frees what finished.
// Compare items_per_second of the pair (per executor thread for the runtime rows); the
// runtime rows also report the state mutex's hold time (p50, p99, max, in ns).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "comm/channel/channel.hpp"
#include "worker/lib/worker.hpp"

namespace {

using namespace molvex;
using namespace molvex::worker;
namespace asio = boost::asio;

constexpr size_t kTasks = 200'000;
constexpr size_t kWindow = 1000;

std::vector<TaskKey> make_keys(size_t n) {
  std::vector<TaskKey> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) keys.emplace_back(fmt::format("noop-{}", i));
  return keys;
}

ComputeTaskSpec noop_order(const TaskKey& key) {
  ComputeTaskSpec s;
  s.key = key;
  s.run_spec = wire::SharedBytes(std::string_view("x"));
  return s;
}

TaskOutcome noop_task(std::span<const uint8_t>, const DependencyValues&, uint64_t, uint64_t, const TaskKey&) {
  TaskOutput out;
  out.value = wire::Bytes{};
  return out;
}

// The same events as the runtime sees, fed straight to the state machine: orders in
// windows of 1000, each Execute answered by its TaskFinished, finished keys freed.
void BM_Baseline_StateMachineAlone(benchmark::State& state) {
  auto keys = make_keys(kTasks);
  for (auto _ : state) {
    WorkerStateData st(TaskKey("bench"), static_cast<size_t>(state.range(0)));
    std::deque<std::pair<TaskKey, uint64_t>> running;
    for (size_t base = 0; base < kTasks; base += kWindow) {
      std::vector<TaskKey> done;
      for (size_t i = base; i < base + kWindow; ++i) {
        for (auto& in : st.handle_event(event::ComputeTask{noop_order(keys[i])}))
          if (auto* ex = std::get_if<instr::Execute>(&in)) running.emplace_back(ex->key, ex->dispatch_id);
      }
      while (!running.empty()) {
        auto [k, id] = running.front();
        running.pop_front();
        for (auto& in : st.handle_event(event::TaskFinished{k, 0, 0, {}, id, wire::Bytes{}}))
          if (auto* ex = std::get_if<instr::Execute>(&in)) running.emplace_back(ex->key, ex->dispatch_id);
        done.push_back(k);
      }
      benchmark::DoNotOptimize(st.handle_event(event::FreeKeys{std::move(done)}));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTasks));
}

struct Holds {
  std::mutex m;
  std::vector<uint64_t> ns;
};

void BM_WorkerRuntime_NoOpTasks(benchmark::State& state) {
  const size_t nthreads = static_cast<size_t>(state.range(0));
  auto keys = make_keys(kTasks);
  auto holds = std::make_shared<Holds>();
  for (auto _ : state) {
    asio::thread_pool pool(4);
    auto [w_end, s_end] = comm::ChannelComm::pair(std::nullopt);
    WorkerConfig cfg;
    cfg.scheduler_comm = w_end;
    cfg.transport = comm::ChannelTransport::create();
    cfg.address = "inproc://bench-worker";
    cfg.nthreads = nthreads;
    auto w = Worker::create(std::move(cfg));
    w->execute_callback = noop_task;
    w->state->set_hold_observer([holds](uint64_t ns) {
      std::lock_guard l(holds->m);
      holds->ns.push_back(ns);
    });
    auto running = asio::co_spawn(pool, w->run(), asio::use_future);
    auto scheduler = [&]() -> asio::awaitable<void> {
      (void)co_await s_end->recv();  // registration
      size_t sent = 0, finished = 0;
      auto send_window = [&]() -> asio::awaitable<void> {
        std::vector<ComputeTaskSpec> batch;
        for (size_t n = 0; n < kWindow && sent < kTasks; ++n) batch.push_back(noop_order(keys[sent++]));
        Message m = envelope::ToWorker{w->address, worker_msg::ComputeTasks{std::move(batch)}};
        (void)co_await s_end->send(std::move(m));
      };
      co_await send_window();
      co_await send_window();
      while (finished < kTasks) {
        auto r = co_await s_end->recv();
        if (!r) co_return;
        auto& sm = std::get<envelope::ToScheduler>(r.value()).msg;
        auto* tf = std::get_if<sched_msg::TasksFinished>(&sm);
        if (!tf) continue;
        std::vector<TaskKey> done;
        for (auto& t : tf->tasks) done.push_back(t.key);
        size_t before = finished / kWindow;
        finished += done.size();
        Message free = envelope::ToWorker{w->address, worker_msg::FreeKeys{std::move(done)}};
        (void)co_await s_end->send(std::move(free));
        if (finished / kWindow != before && sent < kTasks) co_await send_window();
      }
      Message close = envelope::ToWorker{w->address, worker_msg::Close{"done"}};
      (void)co_await s_end->send(std::move(close));
    };
    asio::co_spawn(pool, scheduler(), asio::use_future).get();
    running.get();
    w.reset();
    pool.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTasks));
  state.counters["tasks_per_s_per_thread"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kTasks) / static_cast<double>(nthreads), benchmark::Counter::kIsRate);
  std::vector<uint64_t>& ns = holds->ns;
  if (!ns.empty()) {
    std::sort(ns.begin(), ns.end());
    state.counters["hold_p50_ns"] = static_cast<double>(ns[ns.size() / 2]);
    state.counters["hold_p99_ns"] = static_cast<double>(ns[ns.size() * 99 / 100]);
    state.counters["hold_max_ns"] = static_cast<double>(ns.back());
  }
}

BENCHMARK(BM_Baseline_StateMachineAlone)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkerRuntime_NoOpTasks)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
