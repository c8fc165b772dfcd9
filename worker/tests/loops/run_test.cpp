// The worker end to end on the in-process transport, against a scripted scheduler.
#include <dirent.h>
#include <fcntl.h>

#include <map>
#include <set>
#include <chrono>
#include <thread>

#include "common/fake_services.hpp"
#include "harness.hpp"
#include "core/metrics/metrics.hpp"
#include "core/sampler/node_threads.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::worker::testing {
namespace {

// Skips "." and "..", and returns 0 when the directory cannot be opened. For /proc/self/fd the
// count includes the descriptor opendir itself holds, which cancels out when two counts are
// compared.
size_t count_entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

std::string text(const TaskKey& k) { return k.str(); }

// The test plays the scheduler: it sends a task once its dependencies are reported finished and
// computes the same sums on its own side. A lost dependency, a wrong value or a double completion
// therefore shows up as a mismatch.
TEST(WorkerRun, RunsAThousandTaskGraphAndAnswersClientsWithCheckableValues) {
  Harness h(2);
  h.worker->execute_callback = sum_task;
  h.start();

  auto reg = h.recv_sched();
  ASSERT_TRUE(std::holds_alternative<sched_msg::RegisterWorker>(reg));
  EXPECT_EQ(std::get<sched_msg::RegisterWorker>(reg).nthreads, 2u);

  constexpr int kTasks = 1000;
  std::vector<std::vector<int>> deps(kTasks), dependents(kTasks);
  for (int i = 1; i < kTasks; ++i) {
    // The set merges equal dependencies: tasks 1 and 2 have one each (0 and 1), while task 3 has
    // two, 2 and 1. Without the merge the expected sum would count the same value twice.
    std::set<int> d{i - 1, i / 2};
    deps[i].assign(d.begin(), d.end());
    for (int x : d) dependents[x].push_back(i);
  }
  std::vector<uint64_t> expected(kTasks);
  // Dependencies have smaller indexes, so one ascending pass suffices. The first values are 1, 8 +
  // 1 = 9, 15 + 9 = 24 and 22 + 24 + 9 = 55.
  for (int i = 0; i < kTasks; ++i) {
    expected[i] = static_cast<uint64_t>(i) * 7 + 1;
    for (int d : deps[i]) expected[i] += expected[d];
  }
  auto key = [](int i) { return "t-" + std::to_string(i); };
  auto order_of = [&](int i) {
    std::vector<std::string> d;
    for (int x : deps[i]) d.push_back(key(x));
    return order(key(i), static_cast<uint64_t>(i) * 7 + 1, d);
  };

  // Counts the unfinished dependencies of each task. Only task 0 starts at zero, so it is the sole
  // order sent up front.
  std::vector<int> waiting(kTasks);
  for (int i = 0; i < kTasks; ++i) waiting[i] = static_cast<int>(deps[i].size());
  h.send(worker_msg::ComputeTasks{{order_of(0)}});
  std::set<std::string> finished;
  while (finished.size() < static_cast<size_t>(kTasks)) {
    auto msg = h.recv_sched();
    // One message may report several finished tasks, so they are gathered first and the orders
    // they release go out as one batch.
    std::vector<TaskKey> done;
    if (auto* many = std::get_if<sched_msg::TasksFinished>(&msg)) {
      EXPECT_EQ(many->worker, h.worker->address);
      for (auto& t : many->tasks) done.push_back(t.key);
    } else {
      ADD_FAILURE() << "unexpected message index " << msg.index();
      continue;
    }
    std::vector<ComputeTaskSpec> next;
    for (auto& k : done) {
      // insert() reports false for a key already seen, which catches a task finished twice.
      // Without this check the counts in waiting would drop below zero and orders would be missed.
      ASSERT_TRUE(finished.insert(text(k)).second) << text(k) << " finished twice";
      int i = std::stoi(text(k).substr(2));
      for (int d : dependents[i])
        if (--waiting[d] == 0) next.push_back(order_of(d));
    }
    if (!next.empty()) h.send(worker_msg::ComputeTasks{std::move(next)});
  }

  h.send(worker_msg::GetData{{TaskKey(key(999)), TaskKey(key(500)), TaskKey("never-computed")}, ClientId("client-1")});
  std::map<std::string, uint64_t> values;
  bool reported_missing = false;
  // The values and the failure for the unknown key may come in separate messages and in either
  // order, so the loop goes on until both values and the failure have arrived.
  while (values.size() < 2 || !reported_missing) {
    auto msg = h.recv_sched();
    if (auto* dv = std::get_if<sched_msg::DataForClients>(&msg)) {
      for (auto& spec : dv->data) {
        EXPECT_EQ(spec.client, "client-1");
        values[text(spec.key)] = u64_of(spec.value.header);
      }
    } else if (auto* tf = std::get_if<sched_msg::TransferFailed>(&msg)) {
      ASSERT_EQ(tf->keys.size(), 1u);
      EXPECT_EQ(tf->keys[0], "never-computed");
      EXPECT_NE(tf->reason.find("data not found"), std::string::npos) << tf->reason;
      EXPECT_EQ(tf->from_worker, h.worker->address);
      reported_missing = true;
    } else {
      ADD_FAILURE() << "unexpected message index " << msg.index();
    }
  }
  EXPECT_EQ(values["t-999"], expected[999]);
  EXPECT_EQ(values["t-500"], expected[500]);

  h.send(worker_msg::Close{"test done"});
  h.join_run();
}

// The ways a running worker ends; each runs the whole shutdown.
enum class Ending { Close, LostConnection, HostStop };

class WorkerShutdown : public ::testing::TestWithParam<Ending> {};

// A worker with a spill directory, a lock file and three executor threads is brought up fully,
// then ended in one of three ways. The expected result is the same for each: run() returns,
// directory and lock file are gone, and the threads end with the worker.
TEST_P(WorkerShutdown, EndsEveryLoopRemovesTheSpillDirectoryAndLetsTheThreadsGo) {
  TempDir root;
  auto dir = root.path / "spill-w";
  auto lock = root.path / "spill-w.lock";
  Harness h(3);
  h.worker->memory_limit = 1ull << 30;
  auto& spill = h.add_service<ScriptedSpill>();
  h.worker->spill = &spill;
  // Stands in for the spill service's set-up. It hands the worker what shutdown has to clean up:
  // the open lock descriptor and, through the state, the directory path.
  spill.setup = [dir, lock](Worker& w) -> asio::awaitable<void> {
    std::filesystem::create_directories(dir);
    w.lock_file_fd = ::open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    // The state is shared with coroutines on several pool threads, so it is changed under its
    // lock.
    auto st = co_await w.state->lock();
    st->set_spill_dir(dir);
  };
  auto live = std::make_shared<std::atomic<int>>(0);
  // Counts live executor threads through a token whose lifetime spans the thread. A shared_ptr
  // built with a deleter runs it even for a null pointer, so dropping the token lowers the count.
  // The wait for a count of 3 below makes sure that shutdown meets running threads.
  h.worker->executor_hooks.thread_scope = [live]() -> std::shared_ptr<void> {
    live->fetch_add(1);
    return std::shared_ptr<void>(nullptr, [live](void*) { live->fetch_sub(1); });
  };
  h.start();
  ASSERT_TRUE(std::holds_alternative<sched_msg::RegisterWorker>(h.recv_sched()));
  EXPECT_TRUE(std::filesystem::exists(dir));
  while (live->load() < 3) std::this_thread::yield();

  switch (GetParam()) {
    case Ending::Close:
      h.send(worker_msg::Close{"bye"});
      break;
    case Ending::LostConnection:
      // Closing the scheduler's end makes the worker see a lost connection, with no Close message
      // before it.
      h.scheduler_end->close();
      break;
    case Ending::HostStop:
      h.worker->stop();
      break;
  }
  h.join_run();
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_EQ(h.worker->lock_file_fd, -1);
  h.worker.reset();  // joins the executor threads: returns only once all three have ended
  EXPECT_EQ(live->load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Endings, WorkerShutdown,
                         ::testing::Values(Ending::Close, Ending::LostConnection, Ending::HostStop));

// The spill directory is set up before registration is tried, so it exists when registration
// fails. It is expected to stay, unlike after a normal shutdown, and neither executor threads nor
// the heartbeat loop may have started.
TEST(WorkerRun, FailedRegistrationStartsNothingAndLeavesTheSpillDirectory) {
  TempDir root;
  auto dir = root.path / "spill-r";
  Harness h(2);
  h.worker->memory_limit = 1ull << 30;
  auto& spill = h.add_service<ScriptedSpill>();
  h.worker->spill = &spill;
  spill.setup = [dir](Worker& w) -> asio::awaitable<void> {
    std::filesystem::create_directories(dir);
    auto st = co_await w.state->lock();
    st->set_spill_dir(dir);
  };
  bool loop_started = false;
  auto& health = h.add_service<ScriptedHealth>();
  h.worker->health = &health;
  health.heartbeat = [&](Worker&) -> asio::awaitable<void> {
    loop_started = true;
    co_return;
  };
  // Must come before start(): with the far end already closed, the registration cannot be
  // delivered.
  h.scheduler_end->close();
  h.start();
  // running.get() would rethrow, so passing here means that run() treats the failed registration
  // as an ordinary return.
  h.join_run();
  EXPECT_TRUE(h.worker->executor_threads.empty());
  EXPECT_FALSE(loop_started);
  EXPECT_TRUE(std::filesystem::exists(dir));
}

TEST(WorkerRun, ASecondRunFailsBeforeRegisteringAgain) {
  Harness h(1);
  h.start();
  ASSERT_TRUE(std::holds_alternative<sched_msg::RegisterWorker>(h.recv_sched()));
  h.worker->stop();
  h.join_run();
  // on_pool() waits on a future, which carries the exception from the coroutine to this thread.
  EXPECT_THROW(h.on_pool(h.worker->run()), std::logic_error);
  // Nothing more reached the scheduler: the connection holds no second registration.
  h.worker.reset();
  // With the worker gone there is no sender left, so recv() ends with an error instead of waiting.
  // A second registration, had one been queued, would have come out first.
  auto r = h.on_pool(h.scheduler_end->recv());
  EXPECT_FALSE(r.ok());
}

// A peer may connect as soon as it learns the address from the registration, so binding later
// would leave a gap in which connections are refused.
TEST(WorkerRun, BindsThePeerListenerBeforeRegistering) {
  Harness h(1);
  h.start();
  ASSERT_TRUE(std::holds_alternative<sched_msg::RegisterWorker>(h.recv_sched()));
  // The registration is out, so the listener must already take peers.
  auto peer = h.on_pool(h.transport->connect(h.worker->address.str()));
  EXPECT_TRUE(peer.ok());
  h.worker->stop();
  h.join_run();
}

// A transport that counts the listeners asked of it.
class CountingListens final : public comm::Transport {
 public:
  explicit CountingListens(comm::TransportPtr inner) : inner_(std::move(inner)) {}
  // Counts the request before passing it on, so an attempt that fails is counted too. connect() is
  // forwarded uncounted.
  comm::Task<std::unique_ptr<comm::Listener>> listen(std::string address) override {
    ++listens;
    return inner_->listen(std::move(address));
  }
  comm::Task<comm::CommPtr> connect(std::string address) override { return inner_->connect(std::move(address)); }
  int listens = 0;

 private:
  comm::TransportPtr inner_;
};

TEST(WorkerRun, ServesAListenerTheHostBoundWithoutBindingAgain) {
  Harness h(1, "inproc://handed-over");
  auto counting = std::make_shared<CountingListens>(h.transport);
  h.worker->transport = counting;
  // Binds through the inner transport, not the counting one, so the counter stays at 0 unless the
  // worker itself asks for a listener.
  auto bound = h.on_pool(h.transport->listen("inproc://handed-over"));
  ASSERT_TRUE(bound.ok());
  // Ownership passes to the worker, and this must happen before start() so that run() finds the
  // listener.
  h.worker->peer_listener = std::move(*bound);
  h.start();
  ASSERT_TRUE(std::holds_alternative<sched_msg::RegisterWorker>(h.recv_sched()));
  EXPECT_EQ(counting->listens, 0);
  auto peer = h.on_pool(h.transport->connect("inproc://handed-over"));
  EXPECT_TRUE(peer.ok());
  h.worker->stop();
  h.join_run();
}

TEST(WorkerRun, NonWorkerMessagesAreSkippedAndQueriesAnswered) {
  Harness h(1);
  h.start();
  ASSERT_TRUE(std::holds_alternative<sched_msg::RegisterWorker>(h.recv_sched()));
  // Taken after the registration and before the first send, so the differences below cover exactly
  // the three messages that follow.
  uint64_t received = h.worker->metrics->messages_received.load();
  uint64_t wire = h.worker->metrics->wire_recv_from_scheduler.load();
  uint64_t batches = h.worker->metrics->wire_batches_recv_from_scheduler.load();
  // An envelope addressed to a client, which a worker has no use for. The two queries behind it
  // show that the connection survives it.
  Message stray = envelope::ToClient{ClientId("c"), client_msg::KeyInMemory{TaskKey("k")}};
  ASSERT_TRUE(h.on_pool(h.scheduler_end->send(std::move(stray))).ok());
  h.send(worker_msg::QueryLogs{41, std::nullopt, std::nullopt, std::nullopt, 10});
  h.send(worker_msg::QuerySpans{42, SpanFilter{}});
  // std::get throws if another kind of message arrives first, so this also checks that the replies
  // come in the order of the queries.
  auto logs = std::get<sched_msg::LogsResponse>(h.recv_sched());
  EXPECT_EQ(logs.query_id, 41u);
  EXPECT_EQ(logs.worker, h.worker->address);
  auto spans = std::get<sched_msg::SpansResponse>(h.recv_sched());
  EXPECT_EQ(spans.query_id, 42u);
  EXPECT_EQ(h.worker->metrics->messages_received.load() - received, 3u) << "the stray message counts too";
  EXPECT_EQ(h.worker->metrics->wire_recv_from_scheduler.load() - wire, 3u);
  // Each message was sent on its own, so batches and messages both rise by 3.
  EXPECT_EQ(h.worker->metrics->wire_batches_recv_from_scheduler.load() - batches, 3u);
  h.worker->stop();
  h.join_run();
}

// In a process of several nodes the collector holds all their spans: a worker that knows its
// threads answers with theirs and counts only those; one that does not answers with all.
TEST(WorkerRun, AWorkerThatKnowsItsThreadsAnswersSpanQueriesWithTheirSpans) {
  enable_tracing(10000);
  auto mine = std::make_shared<NodeThreads>(), other = std::make_shared<NodeThreads>();
  // Records one span on a new thread bound to the given node. reset() ends the span and join()
  // waits for the thread, so the span is complete before any query is sent.
  auto record_on = [](const std::shared_ptr<NodeThreads>& node, std::string_view name) {
    std::thread([&] {
      NodeThreads::join_for_life(node);
      span_with_key(0, 0, name, TaskKey("k")).reset();
    }).join();
  };
  record_on(mine, "test.query.mine");
  record_on(other, "test.query.other");
  // Recorded on the test's own thread, which joined neither node, so it belongs in the unfiltered
  // answer alone.
  span_with_key(0, 0, "test.query.nobody", TaskKey("k")).reset();
  SpanFilter filter;
  // Keeps spans that the workers record themselves out of the compared names.
  filter.name_prefix = "test.query.";

  auto answer = [&](std::shared_ptr<NodeThreads> own) {
    Harness h(1);
    h.worker->own_threads = std::move(own);
    h.start();
    EXPECT_TRUE(std::holds_alternative<sched_msg::RegisterWorker>(h.recv_sched()));
    h.send(worker_msg::QuerySpans{7, filter});
    auto r = std::get<sched_msg::SpansResponse>(h.recv_sched());
    h.worker->stop();
    h.join_run();
    std::set<std::string> names;
    for (const auto& s : r.spans) names.insert(s.name);
    return std::pair(names, r.total_in_buffer);
  };
  auto [own_names, own_total] = answer(mine);
  EXPECT_EQ(own_names, (std::set<std::string>{"test.query.mine"}));
  EXPECT_EQ(own_total, 1u);
  auto [all_names, all_total] = answer(nullptr);
  EXPECT_EQ(all_names, (std::set<std::string>{"test.query.mine", "test.query.other", "test.query.nobody"}));
  // A lower bound, because this total covers the whole buffer and not just names matching the
  // filter. The count for known threads above is exact, as one span was recorded there.
  EXPECT_GE(all_total, 3u);
  disable_tracing();
}

// A cycle registers, runs one task and stops. Leaving the lambda destroys the harness, which drops
// the worker and joins the pool, so threads and descriptors should be back at the baseline.
TEST(WorkerRun, HundredStartStopCyclesLeaveNoThreadOrDescriptor) {
  auto cycle = [] {
    Harness h(2);
    h.worker->execute_callback = sum_task;
    h.start();
    (void)h.recv_sched();
    h.send(worker_msg::ComputeTask::from_record(order("a", 1)));
    (void)h.recv_sched();
    h.worker->stop();
    h.join_run();
  };
  cycle();  // process-wide pools and caches come up once
  size_t threads = count_entries("/proc/self/task");
  size_t fds = count_entries("/proc/self/fd");
  for (int i = 0; i < 100; ++i) cycle();
  // A joined thread can stay listed for a moment (the kernel wakes its joiner before it
  // leaves the group): wait, bounded, so only a thread that really stays is counted.
  size_t now = count_entries("/proc/self/task");
  // Waits at most 2000 times 5 ms, about 10 s, and ends early once the count matches.
  for (int i = 0; i < 2000 && now != threads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = count_entries("/proc/self/task");
  }
  EXPECT_EQ(now, threads);
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace molvex::worker::testing
