// No-op task throughput of the running scheduler service with its dashboard, with 0 against
// 4 browser sessions open.
//
// The service is brought up as its host does (start_scheduler: the observability handler
// with the worker fan-outs and the 100 ms dashboard update loop on the scheduler thread; the
// dashboard server on its own thread), with 8 scripted workers that finish every compute
// order at once and one client that submits N independent wanted tasks and waits until it
// has heard every key is in memory (bench/scripted_peers.hpp).
//
// A session does what an open page does to the server. Every page reads the "/ws" feed to
// the end of every update; the Overview (the page a dashboard opens on) asks for nothing
// else. The Graph page, the most demanding, also asks for "/api/graph/transitions?since=
// cursor" every 150 ms (one at a time) and "/api/graph" again when the feed's graph
// generation moved on (at most every 3 s), on one keep-alive connection. The second
// argument picks the page: 0 Overview, 1 Graph.
//
// Baseline, measured in the same run: the same service and workload with no session open
// (then the update loop builds nothing). Runs alternate 0 and 4 sessions, in pairs whose
// order alternates too; the figures are the medians. Counters: "tasks_per_s_0",
// "tasks_per_s_4", "ratio" = the second over the first (1.0 = sessions cost nothing),
// "pair_ratio_median", "_min" and "_max" (the ratio within each pair: how far apart the
// runs are), "updates_per_session_s", "queries_per_s", "graph_loads_per_s" (whole-graph
// reports asked for), "update_build_share" (the share of the run's wall time the scheduler
// thread spent building dashboard updates), and for each arm "sched_busy" (the scheduler
// thread's CPU time over the wall time: below 1 it waited or was preempted),
// "sched_us_per_task" (its CPU time per task: what the sessions cost it) and
// "process_cores" (the whole process, sessions included) and "sched_run_queue_wait" (the
// share of the wall time the scheduler thread was ready to run but had no CPU: machine load);
// "session_cores" is what the sessions' own threads (the browsers' part) took.

#include <pthread.h>
#include <unistd.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "comm/channel/channel.hpp"
#include "scheduler/dashboard/host.hpp"
#include "scheduler/dashboard/update_loop.hpp"
#include "core/metrics/metrics.hpp"
#include "scheduler/observability/request.hpp"
#include "scripted_peers.hpp"
#include "scheduler/service/startup.hpp"

namespace {

using namespace bench_peers;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

double thread_cpu_seconds(std::thread& t) {
  clockid_t id;
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
// Time thread `tid` of this process spent runnable but waiting for a CPU (the kernel's run queue).
double run_queue_wait_seconds(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  unsigned long long on_cpu = 0, waiting = 0;
  const int got = std::fscanf(f, "%llu %llu", &on_cpu, &waiting);
  std::fclose(f);
  return got == 2 ? static_cast<double>(waiting) / 1e9 : 0;
}
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One browser session; runs on threads of its own until `stop`.
struct Session {
  std::atomic<uint64_t> updates{0}, queries{0}, graph_loads{0};
  std::atomic<uint64_t> generation{0};
  std::thread feed, polls;

  Session(const tcp::endpoint& at, const std::atomic<bool>& stop, bool graph_page) {
    feed = std::thread([this, at] {
      asio::io_context io;
      beast::websocket::stream<tcp::socket> ws(io);
      beast::error_code ec;
      ws.next_layer().connect(at, ec);
      if (ec) return;
      ws.handshake("127.0.0.1", "/ws", ec);
      beast::flat_buffer buf;
      // Ends when the dashboard shuts down and drops the session.
      while (!ec) {
        ws.read(buf, ec);
        if (ec) break;
        auto text = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        // The page parses every update; so does the session (the generation drives reloads).
        auto u = boost::json::parse(text).as_object();
        generation.store(u.at("graph_generation").to_number<uint64_t>());
        ++updates;
      }
    });
    if (!graph_page) return;
    polls = std::thread([this, at, &stop] {
      asio::io_context io;
      tcp::socket sock(io);
      beast::error_code ec;
      sock.connect(at, ec);
      beast::flat_buffer buf;
      auto get = [&](const std::string& target) -> std::string {
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, "127.0.0.1");
        http::write(sock, req, ec);
        http::response<http::string_body> res;
        if (!ec) http::read(sock, buf, res, ec);
        ++queries;
        return ec ? std::string() : std::move(res.body());
      };
      uint64_t cursor = 0, loaded_generation = 0;
      auto load_graph = [&] {
        auto body = get("/api/graph");
        if (body.empty()) return;
        ++graph_loads;
        auto g = boost::json::parse(body).as_object();
        cursor = g.at("cursor").to_number<uint64_t>();
        loaded_generation = g.at("generation").to_number<uint64_t>();
      };
      load_graph();
      auto last_graph = Clock::now();
      // The page's timer fires every 150 ms and skips while a poll is still out.
      auto next_poll = Clock::now();
      while (!stop.load() && !ec) {
        next_poll += std::chrono::milliseconds(150);
        auto body = get("/api/graph/transitions?since=" + std::to_string(cursor));
        if (!body.empty()) {
          auto t = boost::json::parse(body).as_object();
          if (t.at("dropped").as_bool()) load_graph();
          else cursor = t.at("cursor").to_number<uint64_t>();
        }
        const auto now = Clock::now();
        if (generation.load() != loaded_generation && now - last_graph >= std::chrono::seconds(3)) {
          load_graph();
          last_graph = now;
        }
        if (next_poll < now) next_poll = now;
        std::this_thread::sleep_until(next_poll);
      }
    });
  }
  void join() {
    if (polls.joinable()) polls.join();
    feed.join();
  }
  // CPU seconds the page's own threads took (a browser's work, in this process).
  double cpu_seconds() {
    double sum = 0;
    for (auto* t : {&feed, &polls})
      if (t->joinable()) sum += thread_cpu_seconds(*t);
    return sum;
  }
};

struct Run {
  double seconds = -1;
  uint64_t updates = 0;
  uint64_t queries = 0;
  uint64_t graph_loads = 0;
  uint64_t update_ns = 0;  // scheduler-thread time spent building dashboard updates
  double sched_cpu = 0;     // CPU seconds of the scheduler thread
  double process_cpu = 0;   // CPU seconds of the whole process
  double sessions_cpu = 0;  // CPU seconds of the sessions' threads
  double sched_wait = 0;    // seconds the scheduler thread was runnable but not running
};

Run run_once(size_t n, int sessions, bool graph_page) {
  auto transport = comm::ChannelTransport::create();
  asio::io_context sched_io;
  auto guard = asio::make_work_guard(sched_io);
  std::atomic<pid_t> sched_tid{0};
  std::thread sched_thread([&] {
    sched_tid = gettid();
    sched_io.run();
  });
  auto state = std::make_shared<scheduler::SchedulerState>();

  auto [tx, rx] = observability::request_channel();
  auto dash = dashboard::start_dashboard(dashboard::parse_dashboard_address("127.0.0.1:0"), tx, nullptr,
                                         state->model().last_active);
  Run run;
  if (!dash.server) return run;
  service::StartupPlan plan;
  plan.transport = transport;
  plan.address = "inproc://0";
  plan.requests = std::move(rx);
  plan.dashboard_updates = [updates = dash.updates](const asio::any_io_executor& ex, const service::StatePtr& st) {
    dashboard::start_dashboard_updates(ex, "inproc://0", updates, [st]() -> scheduler::SchedulerState& { return *st; });
  };
  auto started = asio::co_spawn(sched_io, service::start_scheduler(state, std::move(plan)), asio::use_future).get();
  auto* up = std::get_if<service::StartedScheduler>(&started);
  if (!up) {
    guard.reset();
    sched_thread.join();
    return run;
  }
  std::shared_ptr<service::Scheduler> sched = std::move(up->service);
  const std::string address = sched->address();

  std::atomic<bool> stop_sessions{false};
  std::vector<std::unique_ptr<Session>> open;
  for (int i = 0; i < sessions; ++i) open.push_back(std::make_unique<Session>(dash.server->address(), stop_sessions, graph_page));
  // Every session subscribed (its first update came) before the work starts.
  for (auto& s : open)
    for (int i = 0; i < 5000 && s->updates.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto stop_workers = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::unique_ptr<asio::io_context>> worker_ios;
  std::vector<std::thread> worker_threads;
  for (int i = 0; i < kWorkers; ++i) {
    worker_ios.push_back(std::make_unique<asio::io_context>());
    asio::co_spawn(*worker_ios.back(), scripted_worker(transport, address, worker_name(i), stop_workers), asio::detached);
    worker_threads.emplace_back([io = worker_ios.back().get()] { io->run(); });
  }
  uint64_t updates_before = 0, queries_before = 0, loads_before = 0;
  for (auto& s : open) updates_before += s->updates, queries_before += s->queries, loads_before += s->graph_loads;
  const uint64_t update_ns_before = state->model().metrics->dashboard_update.total_ns.load();
  const double sched_cpu_before = thread_cpu_seconds(sched_thread), process_cpu_before = process_cpu_seconds();
  double sessions_cpu_before = 0;
  for (auto& s : open) sessions_cpu_before += s->cpu_seconds();
  auto sched_wait = [&] { return run_queue_wait_seconds(sched_tid.load()); };
  const double sched_wait_before = sched_wait();
  asio::io_context client_io;
  auto secs = asio::co_spawn(client_io, scripted_client(transport, address, n, sched->n_workers()), asio::use_future);
  client_io.run();
  run.seconds = secs.get();
  run.sched_cpu = thread_cpu_seconds(sched_thread) - sched_cpu_before;
  run.process_cpu = process_cpu_seconds() - process_cpu_before;
  run.sched_wait = sched_wait() - sched_wait_before;
  for (auto& s : open) run.sessions_cpu += s->cpu_seconds();
  run.sessions_cpu -= sessions_cpu_before;
  for (auto& s : open) run.updates += s->updates, run.queries += s->queries, run.graph_loads += s->graph_loads;
  run.updates -= updates_before;
  run.queries -= queries_before;
  run.graph_loads -= loads_before;
  run.update_ns = state->model().metrics->dashboard_update.total_ns.load() - update_ns_before;

  stop_sessions.store(true);
  stop_workers->store(true);
  dash.server.reset();  // ends every session
  for (auto& s : open) s->join();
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
  tx = observability::RequestSender();
  guard.reset();
  sched_io.stop();
  sched_thread.join();
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_NoopThroughput_DashboardSessions(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const bool graph_page = state.range(1) != 0;
  constexpr int kRounds = 9, kSessions = 4;
  std::vector<double> without, with, updates_rate, query_rate, loads_rate, update_share, pair_ratio;
  std::vector<double> busy[2], us_per_task[2], process_cores[2], wait_share[2], session_cores;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      // Every other round opens with the sessions' run: whatever one run leaves to the next
      // (the allocator's free lists, the process-wide span and log stores) falls on both arms alike.
      Run a, b;
      if (r % 2 == 0) {
        a = run_once(n, 0, graph_page);
        b = run_once(n, kSessions, graph_page);
      } else {
        b = run_once(n, kSessions, graph_page);
        a = run_once(n, 0, graph_page);
      }
      if (a.seconds <= 0 || b.seconds <= 0) {
        state.SkipWithError("a service run failed");
        return;
      }
      without.push_back(static_cast<double>(n) / a.seconds);
      with.push_back(static_cast<double>(n) / b.seconds);
      updates_rate.push_back(static_cast<double>(b.updates) / kSessions / b.seconds);
      query_rate.push_back(static_cast<double>(b.queries) / b.seconds);
      loads_rate.push_back(static_cast<double>(b.graph_loads) / b.seconds);
      update_share.push_back(static_cast<double>(b.update_ns) / 1e9 / b.seconds);
      pair_ratio.push_back(a.seconds / b.seconds);
      session_cores.push_back(b.sessions_cpu / b.seconds);
      const Run* arms[2] = {&a, &b};
      for (int k = 0; k < 2; ++k) {
        busy[k].push_back(arms[k]->sched_cpu / arms[k]->seconds);
        us_per_task[k].push_back(arms[k]->sched_cpu * 1e6 / static_cast<double>(n));
        process_cores[k].push_back(arms[k]->process_cpu / arms[k]->seconds);
        wait_share[k].push_back(arms[k]->sched_wait / arms[k]->seconds);
      }
      state.SetIterationTime(a.seconds + b.seconds);
    }
  }
  state.counters["tasks_per_s_0"] = median(without);
  state.counters["tasks_per_s_4"] = median(with);
  state.counters["ratio"] = median(with) / median(without);
  state.counters["updates_per_session_s"] = median(updates_rate);
  state.counters["queries_per_s"] = median(query_rate);
  state.counters["graph_loads_per_s"] = median(loads_rate);
  state.counters["update_build_share"] = median(update_share);
  state.counters["session_cores"] = median(session_cores);
  state.counters["pair_ratio_median"] = median(pair_ratio);
  state.counters["pair_ratio_min"] = *std::min_element(pair_ratio.begin(), pair_ratio.end());
  state.counters["pair_ratio_max"] = *std::max_element(pair_ratio.begin(), pair_ratio.end());
  for (int k = 0; k < 2; ++k) {
    const std::string arm = k == 0 ? "_0" : "_4";
    state.counters["sched_busy" + arm] = median(busy[k]);
    state.counters["sched_us_per_task" + arm] = median(us_per_task[k]);
    state.counters["process_cores" + arm] = median(process_cores[k]);
    state.counters["sched_run_queue_wait" + arm] = median(wait_share[k]);
  }
}

}  // namespace

BENCHMARK(BM_NoopThroughput_DashboardSessions)->Args({200'000, 0})->Args({200'000, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
