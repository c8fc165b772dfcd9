// The scheduler service and three workers over loopback TCP run a seeded random graph whose
// tasks need values from other workers; a scripted client asks for every result as soon as
// it is in memory, checks it and releases it. Once with no memory limit, once with a limit
// so low that values are spilled and received straight to disk. Both state machines' invariant
// checks are run throughout.
#include <atomic>
#include <map>
#include <utility>

#include "cluster_harness.hpp"
#include "comm/comm/counters.hpp"
#include "core/scheduler/validate.hpp"

namespace molvex::cluster_testing {
namespace {

#ifdef MOLVEX_SANITIZED
constexpr size_t kTasks = 2'000;
#else
constexpr size_t kTasks = 10'000;
#endif
constexpr size_t kWindow = 400;
constexpr auto kRunLimit = std::chrono::seconds(120);

struct ClientOutcome {
  size_t checked = 0;
  std::vector<std::string> faults;
};

// The client: registers, submits the graph wanting every key, asks for each key once it is
// in memory, checks what arrives and releases it.
asio::awaitable<ClientOutcome> run_client(comm::CommPtr c, const Dag& dag, ClientId id) {
  ClientOutcome out;
  std::map<std::string, size_t, std::less<>> index;
  for (size_t i = 0; i < dag.tasks.size(); ++i) index.emplace(std::string(dag.tasks[i].key.view()), i);
  std::vector<uint8_t> done(dag.tasks.size(), 0);

  sched_msg::UpdateGraph graph;
  graph.tasks = dag.tasks;
  for (const auto& t : dag.tasks) graph.keys.push_back(t.key);
  graph.client = id;
  // The registration goes alone: the scheduler takes a connection's first message as its hello.
  Message hello = envelope::ToScheduler{sched_msg::RegisterClient{id}};
  auto registering = c->send(std::move(hello));
  if (auto sent = co_await std::move(registering); !sent) {
    out.faults.push_back("client registration failed: " + sent.error().display());
    co_return out;
  }
  std::vector<Message> outgoing;
  outgoing.push_back(envelope::ToScheduler{std::move(graph)});

  auto check = [&](const TaskKey& key, const SerializedValue& value) {
    auto it = index.find(key.view());
    if (it == index.end()) {
      out.faults.push_back(fmt::format("result for unknown key {}", key));
      return;
    }
    auto sum = check_value(value_bytes(value));
    if (!sum || *sum != dag.expected[it->second]) {
      out.faults.push_back(fmt::format("{}: wrong result", key));
    } else if (!done[it->second]) {
      done[it->second] = 1;
      ++out.checked;
    }
  };
  for (;;) {
    if (!outgoing.empty()) {
      // Named, not built inside the co_await: g++ 12 destroys such temporaries twice.
      auto sending = c->send_batch(std::exchange(outgoing, {}));
      auto sent = co_await std::move(sending);
      if (!sent) {
        out.faults.push_back("client send failed: " + sent.error().display());
        break;
      }
    }
    if (out.checked == dag.tasks.size() || out.faults.size() >= 20) break;
    auto receiving = c->recv();
    auto r = co_await std::move(receiving);
    if (!r) {
      out.faults.push_back("client connection ended: " + r.error().display());
      break;
    }
    auto* to = std::get_if<envelope::ToClient>(&r->variant());
    if (!to) continue;
    std::vector<TaskKey> want, release;
    if (auto* one = std::get_if<client_msg::KeyInMemory>(&to->msg.variant())) want.push_back(one->key);
    if (auto* many = std::get_if<client_msg::KeysInMemory>(&to->msg.variant())) want = many->keys;
    if (auto* res = std::get_if<client_msg::TaskResult>(&to->msg.variant())) {
      check(res->key, res->value);
      release.push_back(res->key);
    }
    if (auto* res = std::get_if<client_msg::TaskResults>(&to->msg.variant()))
      for (const auto& [key, value] : res->results) {
        check(key, value);
        release.push_back(key);
      }
    if (auto* err = std::get_if<client_msg::TaskErred>(&to->msg.variant())) {
      auto text = err->exception.span();
      out.faults.push_back(fmt::format("{} erred: {}", err->key, std::string(text.begin(), text.end())));
    }
    if (!want.empty()) outgoing.push_back(envelope::ToScheduler{sched_msg::ClientDesires{std::move(want), id}});
    if (!release.empty())
      outgoing.push_back(envelope::ToScheduler{sched_msg::ClientReleasesKeys{std::move(release), id}});
  }
  co_return out;
}

struct Held {
  size_t data = 0, spilled = 0, tasks = 0, files = 0;
  uint64_t spills = 0, received_on_disk = 0;
  bool empty() const { return data == 0 && spilled == 0 && tasks == 0 && files == 0; }
};

Held held_by(ClusterWorker& w) {
  auto h = w.with_state([](WorkerStateData& state) {
    const auto& st = state.inspect();
    Held h;
    h.data = st.data.size();
    h.spilled = st.spilled.size();
    h.tasks = st.tasks.size();
    h.spills = st.spill_count;
    h.received_on_disk = st.recv_to_disk_count;
    if (st.spill_dir) {
      std::error_code ec;
      for (auto it = std::filesystem::directory_iterator(*st.spill_dir, ec);
           !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++h.files;
    }
    return h;
  });
  return h.value_or(Held{~size_t{0}, 0, 0, 0});
}

struct ClusterRun {
  std::optional<uint64_t> memory_limit;
  uint64_t seed = 0;
};

void run_cluster(const ClusterRun& run) {
  auto spill_base = std::filesystem::temp_directory_path() / fmt::format("molvex-cluster-{}-{}", ::getpid(), run.seed);
  std::filesystem::create_directories(spill_base);
  {
    SchedulerHost sched;
    ASSERT_TRUE(sched.runtime);
    std::vector<std::unique_ptr<ClusterWorker>> workers;
    for (const char* host : {"127.0.0.1", "127.0.0.2", "127.0.0.3"})
      workers.push_back(std::make_unique<ClusterWorker>(sched.address(), host, run.memory_limit, spill_base));
    auto n_workers = sched.runtime->info().n_workers;
    ASSERT_TRUE(eventually([&] { return n_workers->load() == 3; }, std::chrono::seconds(10)));
    std::vector<WorkerAddress> addresses;
    for (auto& w : workers) addresses.push_back(w->w->address);

    Dag dag = random_dag(run.seed, kTasks, kWindow, addresses);
    asio::thread_pool client_pool{1};
    auto tcp = std::make_shared<comm::TcpTransport>();
    auto conn = run_within(client_pool, tcp->connect(sched.address()), std::chrono::seconds(10));
    ASSERT_TRUE(conn && *conn);
    comm::CommPtr client = conn->value();
    auto session = asio::co_spawn(client_pool, run_client(client, dag, ClientId("cluster-client")), asio::use_future);

    // Both state machines check out whenever they are looked at while the graph runs. (The
    // scheduler's check after every batch costs time in proportion to the whole graph each
    // time: on 10k tasks it would take minutes, so it is sampled here instead.)
    std::optional<std::string> violation;
    const auto until = Clock::now() + kRunLimit;
    while (session.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready && Clock::now() < until) {
      for (auto& w : workers)
        if (!violation) violation = w->with_state([](WorkerStateData& st) { return worker::validate(st); }).value_or(
                            std::string("worker state lock not had within 10 s"));
      if (!violation)
        if (auto bad = sched.on_loop([&] { return scheduler::try_validate_state(*sched.state); }))
          violation = "scheduler: " + bad->to_string();
    }
    if (session.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      client->close();
      session.wait();
      ADD_FAILURE() << "the graph did not finish in time";
    }
    ClientOutcome outcome = session.get();
    EXPECT_EQ(violation, std::nullopt);
    EXPECT_EQ(outcome.checked, kTasks);
    for (const auto& f : outcome.faults) ADD_FAILURE() << f;
    auto fatal = sched.on_loop([&] { return sched.state->fatal_error(); });
    EXPECT_EQ(fatal, std::nullopt);
    auto bad = sched.on_loop([&] { return scheduler::try_validate_state(*sched.state); });
    EXPECT_FALSE(bad.has_value()) << bad->to_string();

    // Released everywhere: no task left on the scheduler, no value in memory or on disk.
    EXPECT_TRUE(eventually([&] { return sched.state->model().n_tasks->load() == 0; }, std::chrono::seconds(20)))
        << sched.state->model().n_tasks->load() << " tasks left on the scheduler";
    std::vector<Held> held(workers.size());
    bool emptied = eventually(
        [&] {
          for (size_t i = 0; i < workers.size(); ++i) held[i] = held_by(*workers[i]);
          return std::all_of(held.begin(), held.end(), [](const Held& h) { return h.empty(); });
        },
        std::chrono::seconds(20));
    for (size_t i = 0; i < held.size(); ++i)
      EXPECT_TRUE(emptied) << "worker " << i << " still holds " << held[i].data << " values, " << held[i].spilled
                           << " spilled, " << held[i].tasks << " tasks, " << held[i].files << " files";
    for (auto& w : workers) {
      auto checked = w->with_state([](WorkerStateData& st) { return worker::validate(st); });
      ASSERT_TRUE(checked.has_value());
      EXPECT_EQ(*checked, std::nullopt);
    }
    // Every worker has processed all the task data its connections received.
    EXPECT_TRUE(eventually([&] {
                             for (auto& w : workers)
                               if (w->w->connection_counters->inbound_in_flight_bytes.load() != 0) return false;
                             return true;
                           },
                           std::chrono::seconds(10)));

    uint64_t spills = 0, received_on_disk = 0;
    for (const auto& h : held) spills += h.spills, received_on_disk += h.received_on_disk;
    if (run.memory_limit) {
      EXPECT_GT(spills, 0u);
      EXPECT_GT(received_on_disk, 0u);
    } else {
      EXPECT_EQ(spills + received_on_disk, 0u);
    }
    // Values did move between workers.
    uint64_t keys_sent = 0;
    for (auto& w : workers) keys_sent += w->w->io_stats->keys_sent.load();
    EXPECT_GT(keys_sent, kTasks / 10);
    client->close();
    workers.clear();
  }
  std::error_code ec;
  std::filesystem::remove_all(spill_base, ec);
}

TEST(Cluster, ARandomGraphRunsOnThreeWorkersAndEveryResultChecksOut) { run_cluster(ClusterRun{std::nullopt, 1}); }

TEST(Cluster, UnderALowMemoryLimitValuesSpillAndLandOnDiskAndStillCheckOut) {
  run_cluster(ClusterRun{uint64_t{16} << 10, 2});
}

}  // namespace
}  // namespace molvex::cluster_testing
