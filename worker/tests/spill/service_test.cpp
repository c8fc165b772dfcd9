// Spill storage inside a running worker: values spill under a small memory limit, come
// back for clients and for tasks, and nothing is left on disk after the worker ends.
#include <map>

#include "loops/harness.hpp"
#include "worker/spill/service.hpp"
#include "worker/spill/spill_dir.hpp"

namespace molvex::worker::testing {
namespace {

// Drives the spill service through a test harness that plays the scheduler: orders and data
// requests go in by message, and finished tasks and values come back the same way. The main test
// runs in a fixed order, since each stage needs the one before: produce values past the limit,
// wait for the spills to settle, fetch them for a client, use them as task inputs, then close and
// look at the disk. Worker state is read under its lock in a coroutine on the worker's pool. The
// other tests check the bandwidth estimate by itself and two workers that claim the same address.
constexpr size_t kValue = 4096;

// Like sum_task, with a value of kValue bytes whose first 8 hold the number.
TaskOutcome big_sum_task(std::span<const uint8_t> run_spec, const DependencyValues& deps, uint64_t, uint64_t,
                         const TaskKey&) {
  uint64_t v = u64_of(run_spec);
  // std::get throws if a dependency arrives as anything but plain bytes, so a spilled input has to
  // be back in memory before the task runs.
  for (const auto& [k, d] : deps) v += u64_of(std::get<wire::Bytes>(d));
  TaskOutput out;
  wire::Bytes b = u64_bytes(v);
  // The padding gives each result its full 4096 bytes; the bare 8-byte number would never reach
  // the memory limit.
  b.resize(kValue, 0x5a);
  out.value = std::move(b);
  out.nbytes = kValue;
  return out;
}

TEST(SpillDisk, BandwidthEstimateTakesOnlyPlausibleLargeSpills) {
  struct Case {
    double old;
    uint64_t bytes, ns;
    double want;
  } cases[] = {
      {0.0, 4194303, 1, 0.0},                  // below 4 MiB
      {0.0, 4194304, 0, 0.0},                  // no time
      {0.0, 4194304, 4'000'000, 1.048576e9},   // first sample taken as it is
      {1e8, 8'000'000, 20'000'000, 1.75e8},    // 100 MB/s, then a 400 MB/s sample
      {5.0, 400'000'000'000, 1'000'000, 5.0},  // implausible
  };
  for (auto& c : cases) EXPECT_DOUBLE_EQ(next_disk_bandwidth(c.old, c.bytes, c.ns), c.want);
  // 100 MB/s then 200 MB/s: 125 MB/s.
  double bw = next_disk_bandwidth(0.0, 10'000'000, 100'000'000);
  EXPECT_DOUBLE_EQ(next_disk_bandwidth(bw, 10'000'000, 50'000'000), 1.25e8);
}

// Counts the direct entries of a directory. A missing or unreadable one counts as 0 because the
// error code ends the loop instead of throwing.
size_t files_in(const std::filesystem::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

TEST(SpillService, ValuesSpillComeBackForClientsAndTasksAndNothingIsLeft) {
  TempDir base;
  Harness h(1, "inproc://spill-service");
  h.worker->execute_callback = big_sum_task;
  // The limit is 24576 bytes and half of it is 12288, room for three values. Ten results take
  // 40960 bytes, so about seven must go to disk; the checks below ask for six.
  h.worker->memory_limit = 6 * kValue;  // spilling starts above half of it
  h.worker->spill_dir = base.path;
  h.worker->spill = &h.add_service<SpillService>(*h.worker);
  h.start();
  ASSERT_TRUE(std::holds_alternative<sched_msg::RegisterWorker>(h.recv_sched()));

  const std::filesystem::path dir = spill::spill_root(base.path) / spill::spill_dir_name("inproc://spill-service");
  constexpr int kRoots = 10;
  std::vector<ComputeTaskSpec> roots;
  for (int i = 0; i < kRoots; ++i) roots.push_back(order("r-" + std::to_string(i), 100 + i));
  h.send(worker_msg::ComputeTasks{std::move(roots)});
  int finished = 0;
  while (finished < kRoots) {
    auto msg = h.recv_sched();
    // One message may report several tasks, so the tasks are counted, not the messages.
    if (auto* many = std::get_if<sched_msg::TasksFinished>(&msg)) finished += static_cast<int>(many->tasks.size());
  }
  // Let the spills settle: the policy keeps memory at or below the spill fraction.
  size_t spilled = 0;
  for (int spins = 0; spins < 5000; ++spins) {
    spilled = h.on_pool([&]() -> asio::awaitable<size_t> {
      auto st = co_await h.worker->state->lock();
      // Reports 0 while any spill is still in progress; otherwise a half-written file could make
      // the file count differ from the spilled count.
      co_return st->inspect().spilling.empty() ? st->inspect().spilled.size() : 0;
    }());
    if (spilled >= 6) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(spilled, 6u);
  EXPECT_EQ(files_in(dir), spilled);

  // Every value for a client, from memory or streamed from its file.
  std::vector<TaskKey> all;
  for (int i = 0; i < kRoots; ++i) all.emplace_back("r-" + std::to_string(i));
  h.send(worker_msg::GetData{all, ClientId("cl")});
  std::map<std::string, uint64_t> got;
  // Values may come spread over several messages. Counting distinct keys keeps a repeated key from
  // ending the wait early.
  while (got.size() < all.size()) {
    auto msg = h.recv_sched();
    if (auto* dv = std::get_if<sched_msg::DataForClients>(&msg)) {
      for (auto& spec : dv->data) {
        ASSERT_EQ(spec.value.header.size(), kValue);
        got[spec.key.str()] = u64_of(spec.value.header);
      }
    }
  }
  for (int i = 0; i < kRoots; ++i) EXPECT_EQ(got["r-" + std::to_string(i)], 100u + i);

  // A task over all of them: the spilled inputs are read back (one by one under the limit).
  std::vector<std::string> deps;
  for (int i = 0; i < kRoots; ++i) deps.push_back("r-" + std::to_string(i));
  h.send(worker_msg::ComputeTasks{{order("total", 1, deps)}});
  for (;;) {
    auto msg = h.recv_sched();
    if (auto* many = std::get_if<sched_msg::TasksFinished>(&msg)) {
      ASSERT_EQ(many->tasks.size(), 1u);
      EXPECT_EQ(many->tasks[0].key, "total");
      break;
    }
  }
  h.send(worker_msg::GetData{{TaskKey("total")}, ClientId("cl")});
  uint64_t total = 0;
  for (;;) {
    auto msg = h.recv_sched();
    if (auto* dv = std::get_if<sched_msg::DataForClients>(&msg)) {
      total = u64_of(dv->data.at(0).value.header);
      break;
    }
  }
  // The task's own 1, plus 10 * 100, plus 0 + 1 + ... + 9 = 45, gives 1046.
  EXPECT_EQ(total, 1u + 100 * kRoots + (kRoots - 1) * kRoots / 2);

  auto counts = h.on_pool([&]() -> asio::awaitable<std::pair<uint64_t, uint64_t>> {
    auto st = co_await h.worker->state->lock();
    co_return std::pair{st->inspect().spill_count, st->inspect().unspill_count};
  }());
  EXPECT_GE(counts.first, 6u);
  EXPECT_GE(counts.second, 1u);

  h.send(worker_msg::Close{"test done"});
  // The worker must have ended before the disk and the gauges are checked, as clean-up is part of
  // its shutdown.
  h.join_run();
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(std::filesystem::exists(dir.string() + ".lock"));
  for (size_t k = 2; k < kCurrentBytesKinds; ++k) EXPECT_EQ(h.worker->io_stats->gauges[k].load(), 0u) << k;
}

TEST(SpillService, AFailedSetUpKeepsTheMemoryLimitButDisablesSpilling) {
  TempDir base;
  Harness first(1, "inproc://same");
  first.worker->memory_limit = 1 << 20;
  first.worker->spill_dir = base.path;
  first.worker->spill = &first.add_service<SpillService>(*first.worker);
  // Set-up is called directly, without starting the worker. The first harness stays alive to the
  // end of the test, so its lock is still held when the second one tries.
  first.on_pool(first.worker->spill->setup_directory(*first.worker));

  Harness second(1, "inproc://same");
  second.worker->memory_limit = 1 << 20;
  second.worker->spill_dir = base.path;
  second.worker->spill = &second.add_service<SpillService>(*second.worker);
  second.on_pool(second.worker->spill->setup_directory(*second.worker));
  auto view = [](Harness& h) {
    return h.on_pool([&]() -> asio::awaitable<std::pair<std::optional<uint64_t>, bool>> {
      auto st = co_await h.worker->state->lock();
      co_return std::pair{st->inspect().memory_limit, st->inspect().spill_dir.has_value()};
    }());
  };
  EXPECT_EQ(view(first), std::pair(std::optional<uint64_t>(1 << 20), true));
  // The limit survives the failed set-up, while the empty directory is what marks spilling as off.
  EXPECT_EQ(view(second), std::pair(std::optional<uint64_t>(1 << 20), false));
  EXPECT_GE(first.worker->lock_file_fd, 0);
  EXPECT_LT(second.worker->lock_file_fd, 0);
}

}  // namespace
}  // namespace molvex::worker::testing
