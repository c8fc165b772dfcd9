// Log lines of the worker state machine that operators read: texts, levels and targets.
#include "fixture.hpp"
#include "core/logs/log.hpp"

namespace molvex::worker::testing {
namespace {

// Collects console lines at trace level, so that DEBUG texts can be checked as well as warnings.
class WorkerLogs : public WorkerTest {
 protected:
  std::vector<std::string> lines;
  void SetUp() override {
    // The worker is built before the sink is installed, so `lines` holds nothing logged during
    // that construction.
    WorkerTest::SetUp();
    logs::set_console(logs::ConsoleFilter::parse("trace"), false, [this](std::string_view l) { lines.emplace_back(l); });
  }
  // The sink captures `this`, so it has to be replaced before the fixture is destroyed.
  void TearDown() override { logs::set_console(std::nullopt, false); }
  // The one line holding `text`, checked for its level and target.
  void expect_line(std::string_view level, std::string_view target, std::string_view text) {
    // `lines` grows through the whole test, so a text must be unique across all its steps, and a
    // message logged twice fails.
    size_t hits = 0;
    for (const auto& l : lines) {
      if (l.find(text) == std::string::npos) continue;
      ++hits;
      EXPECT_NE(l.find(level), std::string::npos) << l;
      EXPECT_NE(l.find(target), std::string::npos) << l;
    }
    EXPECT_EQ(hits, 1u) << "\"" << text << "\" in:\n" << ::testing::PrintToString(lines);
  }
};

TEST_F(WorkerLogs, PauseAndResumePrintDecimalMegabytes) {
  // 7000 of 8000 decimal megabytes is 87.5%, above the 0.8 pause line; the later 800 MB is 10%,
  // below the 0.78 needed to resume.
  st->memory_limit = 8'000'000'000;
  st->process_memory_bytes = 7'000'000'000;
  st->update_pause_state();
  expect_line("WARN", "memory",
              "Worker paused (87.5%): managed=0.0MB process=7000.0MB limit=8000MB | cgroup nonreclaim=0.0MB "
              "current=0.0MB max=max | pause #1, data=0, ready=0, exec=0");
  st->process_memory_bytes = 800'000'000;
  st->update_pause_state();
  expect_line("INFO", "memory", "Worker resumed: memory 10.0% < 78.0% threshold");
}

TEST_F(WorkerLogs, DeferredFreesAndFailedSpillsAreExplained) {
  st->memory_limit = 10000;
  // 6000 of 10000 bytes passes the 0.5 spill fraction, but the write only starts with
  // `maybe_do_io`.
  feed(received({{"a", 6000}}));
  st->maybe_do_io();
  // The write of `a` is still in flight, so its value stays in memory until the outcome arrives.
  feed(event::FreeKeys{keys({"a"})});
  expect_line("DEBUG", "spill", "Free a deferred - spill in progress");
  // The failure completes the waiting free, hence DEBUG: nobody needs the value any more. For `b`,
  // which was not freed, the same failure is an ERROR.
  feed(event::SpillFailed{TaskKey("a"), "disk full"});
  expect_line("DEBUG", "spill", "Spill failed for a (freed=true, restored=false): disk full");
  feed(received({{"b", 6000}}));
  st->maybe_do_io();
  feed(event::SpillFailed{TaskKey("b"), "disk full"});
  expect_line("ERROR", "spill", "Spill failed: disk full");
}

TEST_F(WorkerLogs, UnhandledTransitionIsReported) {
  feed(compute("b", {}, {"a"}));
  Instructions out;
  // Called directly rather than through `feed`, as the invariants are not expected to hold
  // afterwards: `b` becomes Executing yet stays in the waiting set.
  st->transition(TaskKey("b"), WorkerTaskState::Executing, out);
  expect_line("WARN", "lifecycle",
              "unhandled worker transition Waiting -> Executing for b — setting state without queue update");
}

TEST_F(WorkerLogs, MissingSpillDirectoryIsSaid) {
  // Only the worker is replaced; the sink from `SetUp` stays installed and catches the line.
  make(1, /*with_spill_dir=*/false);
  st->maybe_do_io();
  expect_line("DEBUG", "spill", "No spill directory configured");
}

}  // namespace
}  // namespace molvex::worker::testing
