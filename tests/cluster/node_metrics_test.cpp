// Two clusters in one process, each a scheduler with one worker over loopback TCP. A graph
// runs on the first only: every figure of the second stays zero, and each scheduler's reports
// (Prometheus text, cluster summary) count only its own tasks.
#include <set>
#include <string>
#include <vector>

#include "cluster_harness.hpp"
#include "scheduler/observability/cluster.hpp"
#include "scheduler/observability/prometheus.hpp"
#include "core/scheduler/validate.hpp"

namespace molvex::cluster_testing {
namespace {

constexpr size_t kTasks = 40;

// Registers, submits `dag` wanting every key and waits until each is reported in memory.
// The number of keys seen in memory.
asio::awaitable<size_t> run_until_in_memory(comm::CommPtr c, const Dag& dag, ClientId id) {
  auto registering = c->send(Message(envelope::ToScheduler{sched_msg::RegisterClient{id}}));
  if (!co_await std::move(registering)) co_return 0;
  sched_msg::UpdateGraph graph;
  graph.tasks = dag.tasks;
  for (const auto& t : dag.tasks) graph.keys.push_back(t.key);
  graph.client = id;
  auto submitting = c->send(Message(envelope::ToScheduler{std::move(graph)}));
  if (!co_await std::move(submitting)) co_return 0;
  std::set<TaskKey> seen;
  while (seen.size() < dag.tasks.size()) {
    auto receiving = c->recv();
    auto r = co_await std::move(receiving);
    if (!r) break;
    auto* to = std::get_if<envelope::ToClient>(&r->variant());
    if (!to) continue;
    if (auto* one = std::get_if<client_msg::KeyInMemory>(&to->msg.variant())) seen.insert(one->key);
    if (auto* many = std::get_if<client_msg::KeysInMemory>(&to->msg.variant()))
      seen.insert(many->keys.begin(), many->keys.end());
  }
  co_return seen.size();
}

uint64_t counter(const SchedulerMetrics& m, std::string_view name) {
  uint64_t out = ~uint64_t{0};
  m.visit([&](const MetricReading& r) {
    if (r.name == name) out = r.kind == MetricKind::Timer ? r.count : r.value;
  });
  return out;
}

TEST(NodeMetrics, TwoSchedulersAndTwoWorkersInOneProcessEachReportTheirOwnFigures) {
  auto spill_base = std::filesystem::temp_directory_path() / fmt::format("molvex-node-metrics-{}", ::getpid());
  std::filesystem::create_directories(spill_base);
  {
    SchedulerHost busy_sched, idle_sched;
    ASSERT_TRUE(busy_sched.runtime && idle_sched.runtime);
    ClusterWorker busy_worker(busy_sched.address(), "127.0.0.1", std::nullopt, spill_base);
    ClusterWorker idle_worker(idle_sched.address(), "127.0.0.1", std::nullopt, spill_base);
    ASSERT_TRUE(busy_worker.w && idle_worker.w);
    for (auto* s : {&busy_sched, &idle_sched}) {
      auto n_workers = s->runtime->info().n_workers;
      ASSERT_TRUE(eventually([&] { return n_workers->load() == 1; }, std::chrono::seconds(10)));
    }

    Dag dag = random_dag(7, kTasks, 10, {});
    asio::thread_pool client_pool{1};
    auto tcp = std::make_shared<comm::TcpTransport>();
    auto conn = run_within(client_pool, tcp->connect(busy_sched.address()), std::chrono::seconds(10));
    ASSERT_TRUE(conn && *conn);
    comm::CommPtr client = conn->value();
    auto in_memory = run_within(client_pool, run_until_in_memory(client, dag, ClientId("busy-client")),
                                std::chrono::seconds(60));
    ASSERT_TRUE(in_memory.has_value()) << "the graph did not finish in time";
    EXPECT_EQ(*in_memory, kTasks);

    // Each scheduler's own table: the busy one counted the graph, the idle one nothing.
    const SchedulerMetrics& busy = *busy_sched.state->model().metrics;
    const SchedulerMetrics& idle = *idle_sched.state->model().metrics;
    EXPECT_NE(&busy, &idle);
    for (std::string_view name : {"tasks_submitted", "tasks_completed", "handle_update_graph"}) {
      EXPECT_EQ(counter(busy, name), name == "handle_update_graph" ? 1u : kTasks) << name;
      EXPECT_EQ(counter(idle, name), 0u) << name;
    }
    EXPECT_EQ(counter(idle, "transition_total"), 0u);
    EXPECT_GT(counter(busy, "transition_total"), 0u);
    EXPECT_NE(busy.first_progress_ns.load(), 0u);
    EXPECT_EQ(idle.first_progress_ns.load(), 0u);
    // The busy worker ran every task; the idle one none.
    EXPECT_EQ(busy_worker.w->metrics->tasks_executed.load(), kTasks);
    EXPECT_EQ(busy_worker.w->metrics->task_execute.count.load(), kTasks);
    EXPECT_EQ(idle_worker.w->metrics->tasks_executed.load(), 0u);
    EXPECT_EQ(idle_worker.w->metrics->task_execute.count.load(), 0u);
    EXPECT_NE(busy_worker.w->metrics.get(), idle_worker.w->metrics.get());

    // What each scheduler reports reads its own state and table.
    auto reports = [](SchedulerHost& s) {
      return s.on_loop([&] {
        return std::make_pair(observability::compute_prometheus_metrics(*s.state),
                              observability::compute_cluster(*s.state)->tasks_submitted);
      });
    };
    auto [busy_text, busy_submitted] = reports(busy_sched);
    auto [idle_text, idle_submitted] = reports(idle_sched);
    const std::string memory_line = "_scheduler_tasks{state=\"memory\"} ";
    EXPECT_NE(busy_text.find(memory_line + std::to_string(kTasks) + "\n"), std::string::npos) << busy_text;
    EXPECT_NE(idle_text.find(memory_line + "0\n"), std::string::npos) << idle_text;
    EXPECT_NE(busy_text.find("task_prefix_name=\"node\"} "), std::string::npos) << busy_text;
    EXPECT_EQ(idle_text.find("task_prefix_name="), std::string::npos) << idle_text;
    EXPECT_EQ(busy_submitted, kTasks);
    EXPECT_EQ(idle_submitted, 0u);

    // Both state machines of both clusters check out.
    for (auto* s : {&busy_sched, &idle_sched}) {
      auto bad = s->on_loop([&] { return scheduler::try_validate_state(*s->state); });
      EXPECT_FALSE(bad.has_value()) << bad->to_string();
    }
    for (auto* w : {&busy_worker, &idle_worker}) {
      auto checked = w->with_state([](WorkerStateData& st) { return worker::validate(st); });
      ASSERT_TRUE(checked.has_value());
      EXPECT_EQ(*checked, std::nullopt);
    }
    client->close();
  }
  std::error_code ec;
  std::filesystem::remove_all(spill_base, ec);
}

}  // namespace
}  // namespace molvex::cluster_testing
