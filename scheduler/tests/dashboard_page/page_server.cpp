// A dashboard over a small simulated cluster, for the browser tests: the real server, routes,
// query handler and update loop, with a scheduler thread whose state changes as a running
// cluster's would (workers with heartbeats, tasks moving through their states, task-stream
// events, scheduler spans). Prints the bound port on its first line; runs until its
// standard input closes.
//
//   page_server [port]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "dashboard/host.hpp"
#include "dashboard/update_loop.hpp"
#include "observability/handler.hpp"
#include "metrics/metrics.hpp"
#include "observability/state_fixture.hpp"
#include "tracing/tracing.hpp"

namespace asio = boost::asio;
using namespace molvex;
using molvex::observability::testing::add_task;
using molvex::observability::testing::add_worker;
using scheduler::SchedulerState;

namespace {

void move_task(SchedulerState& st, const std::string& key, SchedulerTaskState to) {
  auto it = st.tasks.find(std::string_view(key));
  if (it == st.tasks.end()) return;
  auto& t = (*it).second;
  auto& counts = st.prefixes[t.prefix_id].state_counts;
  --counts[static_cast<size_t>(t.state)];
  ++counts[static_cast<size_t>(to)];
  t.state = to;
}

struct Simulation {
  SchedulerState& st;
  uint64_t tick = 0;
  uint64_t next_task = 0;
  std::vector<std::string> running;
  const std::vector<std::string> workers = {"tcp://127.0.0.1:40001", "tcp://127.0.0.1:40002", "tcp://127.0.0.1:40003"};

  explicit Simulation(SchedulerState& s) : st(s) {
    for (const auto& a : workers) {
      auto& w = add_worker(st, a);
      w.nthreads = 4;
      w.memory_total = uint64_t{8} << 30;
      w.instance_type = "sim.large";
    }
    // A key whose text would be markup if a page ever inserted it as HTML.
    add_task(st, "<img src=x onerror=window.__pwned=1>-1", SchedulerTaskState::Erred);
  }

  void step() {
    ++tick;
    uint64_t now = now_ns();
    // New tasks arrive, running ones finish.
    for (int i = 0; i < 6; ++i) {
      uint64_t n = next_task++;
      std::string key = (n % 3 == 0 ? "load-" : n % 3 == 1 ? "inc-" : "sum-") + std::to_string(n);
      std::vector<std::string> deps;  // load -> inc -> sum chains
      if (n % 3 == 1) deps = {"load-" + std::to_string(n - 1)};
      if (n % 3 == 2) deps = {"inc-" + std::to_string(n - 1), "load-" + std::to_string(n - 2)};
      add_task(st, key, SchedulerTaskState::Waiting, 0, deps);
      running.push_back(key);
    }
    size_t n = 0;
    for (auto& key : running) {
      if (n++ % 2 == 0) {
        move_task(st, key, SchedulerTaskState::Processing);
        continue;
      }
      move_task(st, key, SchedulerTaskState::Memory);
      const std::string& worker = workers[n % workers.size()];
      st.task_stream.record(scheduler::TaskStreamEvent{
          TaskKey(key), WorkerAddress(worker),
          {{StartstopAction::Transfer, now - 90'000'000, now - 70'000'000}, {StartstopAction::Compute, now - 70'000'000, now - 5'000'000}},
          std::nullopt, n % 4, false});
      key.clear();
    }
    std::erase_if(running, [](const std::string& k) { return k.empty(); });
    for (auto& p : st.prefixes) {
      p.duration_avg = 0.065;
      p.cumulative_duration = 0.065 * p.state_counts[static_cast<size_t>(SchedulerTaskState::Memory)];
      p.bytes_in_memory = 4096 * p.state_counts[static_cast<size_t>(SchedulerTaskState::Memory)];
    }
    size_t i = 0;
    for (auto& [address, w] : st.workers) {
      auto& hb = w.heartbeat;
      hb.cpu_percent = 150.0 + 100.0 * ((tick + i * 7) % 10) / 10.0;
      hb.memory_bytes = (uint64_t{1} << 30) + ((tick * 13 + i) % 100) * (uint64_t{10} << 20);
      hb.send_bandwidth = 20e6 + 1e6 * static_cast<double>((tick + i) % 10);
      hb.recv_bandwidth = 18e6;
      hb.exec_call_ns += 300'000'000;
      hb.bytes_sent += 2'000'000;
      hb.wire_bytes_sent += 1'500'000;
      hb.send_count += 10;
      w.occupancy = 0.5 + 0.1 * static_cast<double>(i);
      ++i;
    }
    SpanEvent span;
    span.span_id = next_span_id();
    span.name = "scheduler.decide_worker";
    span.start_ns = now - 2'000'000;
    span.end_ns = now - 1'000'000;
    span.count = 6;
    record_span(std::move(span));
    SCHEDULER_METRICS.tasks_completed.add(3);
    SCHEDULER_METRICS.busy.add(20'000'000);
  }
};

asio::awaitable<void> simulate(Simulation& sim) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    sim.step();
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1:" + std::string(argc > 1 ? argv[1] : "0");
  enable_tracing(100'000);
  SchedulerState state;
  Simulation sim(state);
  auto [tx, rx] = observability::request_channel();
  auto dash = dashboard::start_dashboard(dashboard::parse_dashboard_address(address), tx, nullptr, state.last_active);
  if (!dash.server) return 1;
  asio::io_context sched;
  observability::start_observability_handler(sched.get_executor(), std::move(rx),
                                             [&]() -> const SchedulerState& { return state; },
                                             std::make_shared<const observability::ReportBook>(
                                                 observability::default_report_book()));
  dashboard::start_dashboard_updates(sched.get_executor(), "127.0.0.1:8786", dash.updates,
                                     [&]() -> SchedulerState& { return state; });
  asio::co_spawn(sched, simulate(sim), asio::detached);
  std::thread scheduler_thread([&] { sched.run(); });
  std::cout << dash.server->address().port() << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  dash.server.reset();
  sched.stop();
  scheduler_thread.join();
  return 0;
}
