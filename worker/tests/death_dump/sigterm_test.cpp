/*
 * Tests what a worker leaves behind when SIGTERM kills it, at two levels. The in-process tests run
 * build_best_effort_dump on a ManualClock, so the time it waits for the state lock comes out in
 * exact milliseconds without real sleeping. The child tests start a helper process, signal it and
 * check its wait status and the dump line on its stderr. Both levels cover a free lock, which
 * gives the full form, and a held one, which gives the minimal form. The free child run also
 * follows the dump file until take_prior_death consumes it.
 */
#include "worker/death_dump/sigterm_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "async/asyncutil/manual_clock.hpp"
#include "common/temp_tree.hpp"
#include "worker/death_dump/dump_files.hpp"
#include "worker/death_dump/dump_json.hpp"

namespace molvex::worker {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct LockWait {
  bool acquired;
  uint64_t wait_ns;
};

// Builds the dump with the lock held for `hold` (or not at all), moving the clock 1 ms at
// a time while the builder sleeps.
LockWait best_effort(std::optional<std::chrono::milliseconds> hold) {
  asio::io_context io;
  auto clock = std::make_shared<async::ManualClock>();
  auto state = std::make_shared<async::AsyncLocked<WorkerStateData>>(TaskKey("tcp://h:1"), 1);
  std::optional<async::AsyncLocked<WorkerStateData>::Access> held;
  if (hold) held = state->try_lock();
  auto start = clock->now();
  std::optional<boost::json::value> dump;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Named, not temporaries inside the co_await (g++ 12 destroys those twice).
        auto building = build_best_effort_dump(try_locked_access(state), "tcp://h:1", SigtermSnapshot{},
                                               TransferCountersCopy{}, clock);
        dump = co_await std::move(building);
      },
      asio::detached);
  // Each pass lets the builder run until it sleeps, then moves time on by 1 ms. With a 20 ms hold
  // the lock is released after the 20th advance, the next poll gets it, and the wait reads
  // 20'000'000 ns. The cap of 1000 passes ends the loop if the builder never finishes.
  for (int i = 0; i < 1000 && !dump; ++i) {
    // A poll that runs out of ready work leaves the context stopped, and a stopped context runs
    // nothing until it is restarted.
    io.restart();
    io.poll();
    if (dump) break;
    // One waiter means the builder is asleep on this clock, so the advance below is what wakes it.
    EXPECT_EQ(clock->waiting(), 1u);
    clock->advance(1ms);
    if (hold && clock->now() - start >= *hold) held.reset();
  }
  EXPECT_TRUE(dump.has_value());
  return {dump->at("state_lock_acquired").as_bool(), dump->at("state_lock_wait_ns").to_number<uint64_t>()};
}

TEST(BestEffortDump, FreeLockGivesTheFullFormAtOnce) {
  auto r = best_effort(std::nullopt);
  EXPECT_TRUE(r.acquired);
  EXPECT_EQ(r.wait_ns, 0u);
}

TEST(BestEffortDump, LockHeldForTwentyMillisecondsIsWaitedFor) {
  auto r = best_effort(20ms);
  EXPECT_TRUE(r.acquired);
  EXPECT_EQ(r.wait_ns, 20'000'000u);
}

TEST(BestEffortDump, LockHeldPastFiftyMillisecondsGivesTheMinimalForm) {
  // Both holds outlast the limit and must give the same 50 ms wait: the builder gives up by its
  // own limit, however long the holder stays.
  for (auto hold : {60ms, 200ms}) {
    auto r = best_effort(hold);
    EXPECT_FALSE(r.acquired);
    EXPECT_EQ(r.wait_ns, 50'000'000u);
  }
}

struct ChildRun {
  int status = 0;
  std::string stdout_text, stderr_text;
};

// Starts the helper, waits for "ready", sends SIGTERM and collects what it printed.
ChildRun run_child(const std::string& dump_dir, const std::string& address, const char* mode) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  // The environment variable is set in the child alone, so the test process keeps its own. If the
  // exec fails, _exit ends the child at once, before it can go on running the tests as a second
  // copy.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ::setenv("MOLVEX_DEATH_DUMP_DIR", dump_dir.c_str(), 1);
    ::execl(MOLVEX_SIGTERM_CHILD, MOLVEX_SIGTERM_CHILD, address.c_str(), mode, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ChildRun r;
  char c;
  // Blocks until the helper has written its line, so the signal cannot arrive before it is ready.
  // A helper that never started gives end of file instead, because the parent has closed its own
  // write ends.
  while (::read(out[0], &c, 1) == 1) {
    r.stdout_text += c;
    if (c == '\n') break;
  }
  EXPECT_EQ(r.stdout_text, "ready\n");
  ::kill(pid, SIGTERM);
  // Reading to end of file returns once the child's end is closed, normally by its death. It comes
  // before waitpid so that a long dump cannot fill the pipe and leave both processes waiting.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) r.stderr_text.append(buf, static_cast<size_t>(n));
  ::waitpid(pid, &r.status, 0);
  ::close(out[0]);
  ::close(err[0]);
  return r;
}

TEST(SigtermChild, DumpsDiesBySignalAndIsReportedToItsSuccessor) {
  testing::TempTree t;
  std::string dir = t.str("dumps");
  const std::string address = "tcp://10.1.2.3:4567";
  ChildRun r = run_child(dir, address, "free");

  // The helper must die of the signal itself; a normal exit, even with a non-zero code, fails
  // here.
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
  EXPECT_EQ(WTERMSIG(r.status), SIGTERM);

  const std::string prefix = "MOLVEX_WORKER_SIGTERM_DUMP ";
  ASSERT_TRUE(r.stderr_text.starts_with(prefix)) << r.stderr_text;
  ASSERT_TRUE(r.stderr_text.ends_with("\n"));
  std::string line = r.stderr_text.substr(prefix.size(), r.stderr_text.size() - prefix.size() - 1);
  auto doc = boost::json::parse(line);
  std::string path(doc.at("dump_path").as_string());
  std::ifstream in(path, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), {});
  // The file holds the same bytes as the stderr line, without the prefix and the final newline cut
  // off above.
  EXPECT_EQ(file, line);
  EXPECT_TRUE(doc.at("state_lock_acquired").as_bool());
  EXPECT_EQ(doc.at("worker").as_string(), address);
  EXPECT_EQ(doc.at("top_in_memory").as_array().size(), 3u);
  EXPECT_EQ(doc.at("transfer").at("send_count").to_number<uint64_t>(), 4u);

  // A successor at the same address reports it, and the file is gone.
  auto prior = take_prior_death(dir, address, wall_clock_ns());
  EXPECT_EQ(prior, file);
  EXPECT_FALSE(fs::exists(path));
}

TEST(SigtermChild, HeldStateLockStillDumpsTheMinimalForm) {
  testing::TempTree t;
  ChildRun r = run_child(t.str("dumps"), "tcp://10.1.2.3:1", "held");
  ASSERT_TRUE(WIFSIGNALED(r.status));
  EXPECT_EQ(WTERMSIG(r.status), SIGTERM);
  const std::string prefix = "MOLVEX_WORKER_SIGTERM_DUMP ";
  ASSERT_TRUE(r.stderr_text.starts_with(prefix)) << r.stderr_text;
  // The final newline stays in this time; the parser accepts whitespace after the value.
  auto doc = boost::json::parse(r.stderr_text.substr(prefix.size()));
  EXPECT_FALSE(doc.at("state_lock_acquired").as_bool());
  EXPECT_GE(doc.at("state_lock_wait_ns").to_number<uint64_t>(), 50'000'000u);
  EXPECT_FALSE(doc.as_object().contains("top_in_memory"));
}

}  // namespace
}  // namespace molvex::worker
