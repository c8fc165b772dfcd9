// Scheduler-thread cost of the query API's reports, and what a span merge does to the
// scheduler's tick.
//
// - Every inline report on a 1M-task state with 200,000 events in its log, against one bare
//   pass over the task table (reading each task's state and size): read each report's time
//   as a multiple of BM_BareTaskPass. BM_TaskDetailWorst is a task whose 61 rows all fall
//   back to the event log for their worker and find nothing (every walk goes to the oldest
//   event); BM_TaskDetailPerRowScans is the same answer found with one log walk per row;
//   BM_GraphSharedLayout is BM_Graph answered again for an unchanged task set.
// - A 1 ms tick on one thread while a 400,000-span merge runs on the blocking pool, against
//   the same tick with nothing else running: compare the mean and worst lateness counters.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "async/asyncutil/blocking.hpp"
#include "scheduler/observability/backlog.hpp"
#include "scheduler/observability/cluster.hpp"
#include "scheduler/observability/erred.hpp"
#include "scheduler/observability/events.hpp"
#include "scheduler/observability/graph.hpp"
#include "scheduler/observability/progress.hpp"
#include "scheduler/observability/prometheus.hpp"
#include "scheduler/observability/spans.hpp"
#include "scheduler/observability/task_detail.hpp"
#include "scheduler/observability/tasks.hpp"
#include "scheduler/observability/transfers.hpp"
#include "scheduler/observability/workers.hpp"
#include "core/scheduler/test_access.hpp"

namespace {

using namespace molvex;
namespace obs = molvex::observability;
namespace ev = molvex::scheduler::ev;
using S = SchedulerTaskState;

constexpr int kTasks = 1'000'000;
constexpr int kEvents = 200'000;
constexpr int kWorkers = 50;

std::string key_of(int i) { return "prefix" + std::to_string(i % 10) + "-" + std::to_string(i); }

// 1M tasks in ten prefixes, each depending on up to two earlier ones; every tenth task
// queued, Waiting tasks waiting on their inputs; 200k events about the first 100k tasks.
scheduler::SchedulerState& big_state() {
  static scheduler::SchedulerState* st = [] {
    auto* s = new scheduler::SchedulerState(scheduler::SchedulerClock::system(), kEvents);
    for (int w = 0; w < kWorkers; ++w) {
      scheduler::SchedWorkerState ws;
      ws.address = WorkerAddress("tcp://10.0.0." + std::to_string(w) + ":9000");
      writable_model(*s).workers.try_emplace(ws.address, std::move(ws));
    }
    for (int i = 0; i < kTasks; ++i) {
      scheduler::TaskState t;
      t.key = TaskKey(key_of(i));
      t.state = static_cast<S>(i % 7);
      t.nbytes = i % 1000;
      t.prefix_id = machine_steps(*s).get_or_create_prefix(t.key.view());
      t.set_priority(Priority{i % 97, i});
      std::vector<TaskKey> deps;
      if (i >= 1) deps.emplace_back(key_of(i - 1));
      if (i >= 1000) deps.emplace_back(key_of(i - 1000));
      if (t.state == S::Waiting)
        for (auto& d : deps) t.waiting_on.insert(d);
      t.dependencies = SharedKeys(std::move(deps));
      if (t.state == S::Memory) t.who_has.insert(WorkerAddress("tcp://10.0.0." + std::to_string(i % kWorkers) + ":9000"));
      ++writable_model(*s).prefixes[t.prefix_id].state_counts[static_cast<size_t>(t.state)];
      TaskKey k = t.key;
      writable_model(*s).tasks.emplace(k, std::move(t));
      if (i % 10 == 2) writable_model(*s).queued.push(k, Priority{i % 97, i});
    }
    for (int i = 1; i < kTasks; ++i) {
      auto& t = (*s->model().tasks.find(std::string_view(key_of(i)))).second;
      for (const auto& d : *t.dependencies) (*writable_model(*s).tasks.find(d.view())).second.dependents.insert(t.key);
    }
    for (int e = 0; e < kEvents; ++e) {
      TaskKey k(key_of(e % 100'000));
      WorkerAddress w("tcp://10.0.0." + std::to_string(e % kWorkers) + ":9000");
      switch (e % 4) {
        case 0: s->append_event(ev::Transition{k, S::Waiting, S::Processing}); break;
        case 1: s->append_event(ev::Placed{k, w, scheduler::NoDeps{}}); break;
        case 2: s->append_event(ev::TaskCompleted{k, w, 10, 100}); break;
        default: s->append_event(ev::TransferStart{k, w, w, 100, std::nullopt}); break;
      }
    }
    return s;
  }();
  return *st;
}

void BM_BareTaskPass(benchmark::State& state) {
  const auto& s = big_state();
  for (auto _ : state) {
    int64_t bytes = 0;
    uint64_t counts[8] = {};
    for (const auto& kv : s.model().tasks) {
      bytes += kv.second.nbytes;
      ++counts[static_cast<size_t>(kv.second.state)];
    }
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(counts);
  }
}

template <class F>
void report(benchmark::State& state, F compute) {
  const auto& s = big_state();
  for (auto _ : state) {
    auto r = compute(s);
    benchmark::DoNotOptimize(r);
  }
}

// A task far from the log's keys whose waiting-on set and both trees are full: every row
// (1 + 20 + 20 + 20) is held nowhere and has no event, so each fallback walks the whole log.
const std::string& worst_detail_key() {
  static const std::string key = [] {
    auto& s = big_state();
    const std::string root = "worst-root";
    scheduler::TaskState t;
    t.key = TaskKey(root);
    t.state = S::Waiting;
    std::vector<TaskKey> deps;
    for (int i = 0; i < 30; ++i) {
      std::string k = "worst-dep-" + std::to_string(i);
      scheduler::TaskState d;
      d.key = TaskKey(k);
      d.state = S::Released;
      d.dependencies = SharedKeys(std::vector<TaskKey>{});
      d.dependents.insert(TaskKey(root));
      writable_model(s).tasks.emplace(TaskKey(k), std::move(d));
      deps.emplace_back(k);
      t.waiting_on.insert(TaskKey(k));
      std::string up = "worst-up-" + std::to_string(i);
      scheduler::TaskState u;
      u.key = TaskKey(up);
      u.state = S::Released;
      u.dependencies = SharedKeys(std::vector<TaskKey>{TaskKey(root)});
      writable_model(s).tasks.emplace(TaskKey(up), std::move(u));
      t.dependents.insert(TaskKey(up));
    }
    t.dependencies = SharedKeys(std::move(deps));
    writable_model(s).tasks.emplace(TaskKey(root), std::move(t));
    return root;
  }();
  return key;
}

void BM_TaskDetailWorst(benchmark::State& state) {
  const auto& key = worst_detail_key();
  report(state, [&](const auto& s) { return obs::compute_task_detail(s, key); });
}

// The same rows with one newest-to-oldest walk of the log per row.
void BM_TaskDetailPerRowScans(benchmark::State& state) {
  const auto& key = worst_detail_key();
  report(state, [&](const auto& s) {
    auto r = obs::compute_task_detail(s, key);
    size_t found = 0;
    std::vector<const obs::TaskInfo*> rows{&r->task};
    for (auto& x : r->waiting_on) rows.push_back(&x);
    for (auto& x : r->dependents_tree) rows.push_back(&x.task);
    for (auto& x : r->dependency_tree) rows.push_back(&x.task);
    for (const auto* row : rows) {
      for (size_t i = s.model().event_log.size(); i-- > 0;) {
        const auto& kind = s.model().event_log[i].kind;
        if ((std::holds_alternative<ev::Placed>(kind) || std::holds_alternative<ev::TaskCompleted>(kind) ||
             std::holds_alternative<ev::TaskErred>(kind)) &&
            scheduler::involves_key(kind, row->key)) {
          ++found;
          break;
        }
      }
    }
    benchmark::DoNotOptimize(found);
    return r;
  });
}

void BM_Progress(benchmark::State& st) { report(st, [](const auto& s) { return obs::compute_progress(s); }); }
void BM_Tasks(benchmark::State& st) { report(st, [](const auto& s) { return obs::compute_tasks(s, {}); }); }
void BM_TasksFiltered(benchmark::State& st) {
  obs::TasksQuery q;
  q.state = "memory,erred";
  q.worker = "tcp://10.0.0.7:9000";
  report(st, [&](const auto& s) { return obs::compute_tasks(s, q); });
}
// The scheduler thread's part of a new task set's answer: the tasks copied out.
void BM_Graph(benchmark::State& st) { report(st, [](const auto& s) { return obs::compute_graph(s); }); }
// The whole answer, with the layout the dashboard's thread builds from that copy.
void BM_GraphWithLayout(benchmark::State& st) {
  report(st, [](const auto& s) {
    auto r = obs::compute_graph(s);
    benchmark::DoNotOptimize(&r->layout->get());
    return r;
  });
}
// The answer to a second Graph page of the same task set: the layout of the first is shared.
void BM_GraphSharedLayout(benchmark::State& st) {
  obs::GraphCache cache;
  benchmark::DoNotOptimize(obs::compute_graph(big_state(), cache));
  report(st, [&](const auto& s) { return obs::compute_graph(s, cache); });
}
void BM_GraphTransitions(benchmark::State& st) {
  report(st, [](const auto& s) { return obs::compute_graph_transitions(s, s.model().event_log_total - kEvents); });
}
void BM_Events(benchmark::State& st) { report(st, [](const auto& s) { return obs::compute_events(s, {}); }); }
void BM_EventsKeyFilter(benchmark::State& st) {
  obs::EventsQuery q;
  q.key = key_of(42);
  q.limit = 2000;
  report(st, [&](const auto& s) { return obs::compute_events(s, q); });
}
void BM_Story(benchmark::State& st) { report(st, [](const auto& s) { return obs::compute_story(s, key_of(42)); }); }
void BM_Queued(benchmark::State& st) { report(st, [](const auto& s) { return obs::compute_queued(s, 1000); }); }
void BM_Blocked(benchmark::State& st) { report(st, [](const auto& s) { return obs::compute_blocked(s, 1000); }); }
void BM_Erred(benchmark::State& st) { report(st, [](const auto& s) { return obs::compute_erred(s, 1000); }); }
void BM_Workers(benchmark::State& st) { report(st, [](const auto& s) { return obs::compute_workers(s); }); }
void BM_WorkerDetail(benchmark::State& st) {
  report(st, [](const auto& s) { return obs::compute_worker_detail(s, "tcp://10.0.0.7:9000", 1000); });
}
void BM_Transfers(benchmark::State& st) { report(st, [](const auto& s) { return obs::compute_transfers(s, 1000); }); }
void BM_Cluster(benchmark::State& st) { report(st, [](const auto& s) { return obs::compute_cluster(s); }); }
void BM_Prometheus(benchmark::State& st) {
  report(st, [](const auto& s) { return obs::compute_prometheus_metrics(s); });
}
void BM_TaskDependents(benchmark::State& st) {
  report(st, [](const auto& s) { return obs::compute_task_dependents(s, key_of(5), 1000); });
}

BENCHMARK(BM_BareTaskPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Progress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tasks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TasksFiltered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Graph)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphWithLayout)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphSharedLayout)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphTransitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Events)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventsKeyFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Story)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Queued)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blocked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Erred)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Workers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkerDetail)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transfers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cluster)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Prometheus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TaskDependents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TaskDetailWorst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TaskDetailPerRowScans)->Unit(benchmark::kMillisecond);

// ---- tick jitter

std::vector<obs::SpanRow> gathered_spans(size_t n) {
  std::vector<obs::SpanRow> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i)
    out.push_back(obs::SpanRow{SpanEventWire{1, i + 1, 0, "worker.execute", (i * 7919) % n, (i * 7919) % n + 10,
                                             std::nullopt, {"key-" + std::to_string(i)}, {}},
                               "tcp://10.0.0." + std::to_string(i % kWorkers) + ":9000"});
  return out;
}

// Ticks every 1 ms for `ticks` ticks; lateness in microseconds.
void tick(benchmark::State& state, int ticks, double& mean_us, double& worst_us) {
  using clock = std::chrono::steady_clock;
  auto next = clock::now();
  double sum = 0, worst = 0;
  for (int i = 0; i < ticks; ++i) {
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
    double late = std::chrono::duration<double, std::micro>(clock::now() - next).count();
    sum += late;
    worst = std::max(worst, late);
  }
  mean_us = sum / ticks;
  worst_us = worst;
  (void)state;
}

void BM_TickAlone(benchmark::State& state) {
  double mean = 0, worst = 0;
  for (auto _ : state) tick(state, 300, mean, worst);
  state.counters["late_mean_us"] = mean;
  state.counters["late_worst_us"] = worst;
}

void BM_TickDuringSpanMerge(benchmark::State& state) {
  double mean = 0, worst = 0;
  obs::SpansQuery q;
  q.worker = "tcp://10.0.0.1:9000";  // only the gathered spans: the merge's own work
  q.limit = 400'000;
  const obs::SpansPlan plan(q);
  const auto spans = gathered_spans(400'000);
  uint64_t merges = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    async::BlockingPool pool(4);
    std::thread merger([&] {
      // As the fan-out does: each merge is one job on the blocking pool.
      while (!stop.load()) {
        std::packaged_task<void()> job([&] {
          obs::SpansReport r;
          merge_spans(r, plan, spans, 0);
          benchmark::DoNotOptimize(r);
        });
        auto done = job.get_future();
        pool.post(std::move(job));
        done.wait();
        ++merges;
      }
    });
    tick(state, 300, mean, worst);
    stop = true;
    merger.join();
  }
  state.counters["late_mean_us"] = mean;
  state.counters["late_worst_us"] = worst;
  state.counters["merges"] = static_cast<double>(merges);
}

BENCHMARK(BM_TickAlone)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TickDuringSpanMerge)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
