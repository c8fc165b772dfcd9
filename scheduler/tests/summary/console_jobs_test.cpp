#include "scheduler/summary/console_jobs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/config/config.hpp"
#include "scheduler/summary/console.hpp"

namespace molvex::summary {
namespace {

using namespace std::chrono_literals;
using D = std::optional<std::chrono::nanoseconds>;

TEST(ConsolePlan, FromTheEnvironment) {
  struct Case {
    const char* summary;  // nullptr: unset
    const char* stall;
    D interval;
    D timeout;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {nullptr, nullptr, 5s, D(), {}},
      {"off", nullptr, D(), D(), {}},
      {"false", nullptr, D(), D(), {}},
      {"0", nullptr, D(), D(), {}},
      {"OFF", nullptr, 5s, D(), {"Warning: Invalid MOLVEX_SUMMARY value 'OFF', using default 5s\n"}},
      {"2s", "30s", 2s, 30s, {}},
      {"500ms", nullptr, 500ms, D(), {}},
      {"0s", nullptr, 0s, D(), {}},
      {"abc", "x", 5s, D(),
       {"Warning: Invalid MOLVEX_SUMMARY value 'abc', using default 5s\n",
        "Warning: Invalid MOLVEX_STALL_TIMEOUT value 'x', expected e.g. '30s'\n"}},
      {nullptr, "", 5s, D(), {"Warning: Invalid MOLVEX_STALL_TIMEOUT value '', expected e.g. '30s'\n"}},
  };
  for (const auto& c : cases) {
    if (c.summary) setenv("MOLVEX_SUMMARY", c.summary, 1); else unsetenv("MOLVEX_SUMMARY");
    if (c.stall) setenv("MOLVEX_STALL_TIMEOUT", c.stall, 1); else unsetenv("MOLVEX_STALL_TIMEOUT");
    config::reset_for_tests();
    ConsolePlan plan = console_plan_from_env();
    std::string label = std::string(c.summary ? c.summary : "<unset>") + " / " + (c.stall ? c.stall : "<unset>");
    EXPECT_EQ(plan.summary_interval, c.interval) << label;
    EXPECT_EQ(plan.stall_timeout, c.timeout) << label;
    EXPECT_EQ(plan.warnings, c.warnings) << label;
  }
  unsetenv("MOLVEX_SUMMARY");
  unsetenv("MOLVEX_STALL_TIMEOUT");
  config::reset_for_tests();
}

// One console thread runs while any hold is kept; the last hold let go joins it, and a
// later hold starts a new one that goes on printing.
TEST(ConsoleHold, TheLastHoldJoinsTheThreadAndALaterHoldStartsAnother) {
  ConsolePlan plan;
  plan.summary_interval = std::chrono::seconds(0);  // as often as the jobs allow
  set_scheduler_address("tcp://console-test:1");
  // A block is printed only when a task completed since the last one; a block written
  // between two captures is missed, so each round completes another task.
  auto first_table = std::make_shared<SchedulerMetrics>();
  auto second_table = std::make_shared<SchedulerMetrics>();
  auto summary_printed = [](SchedulerMetrics& table) {
    for (int round = 0; round < 1500; ++round) {
      table.tasks_completed.add(1);
      testing::internal::CaptureStderr();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (testing::internal::GetCapturedStderr().find("=== Molvex Summary [tcp://console-test:1]") !=
          std::string::npos)
        return true;
    }
    return false;
  };

  EXPECT_FALSE(console_thread_running());
  {
    ConsoleHold first = ConsoleHold::take(first_table, plan);
    ConsoleHold second = ConsoleHold::take(second_table, plan);
    EXPECT_TRUE(console_thread_running());
    EXPECT_TRUE(summary_printed(*first_table));  // the oldest hold's scheduler is reported
    first.release();
    first.release();  // idempotent: the second hold still counts
    EXPECT_TRUE(console_thread_running());
    EXPECT_TRUE(summary_printed(*second_table));  // now the second scheduler's
    ConsoleHold moved = std::move(second);
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(console_thread_running());
  }
  EXPECT_FALSE(console_thread_running());

  ConsoleHold again = ConsoleHold::take(first_table, plan);
  EXPECT_TRUE(console_thread_running());
  EXPECT_TRUE(summary_printed(*first_table));
  again.release();
  EXPECT_FALSE(console_thread_running());
}

}  // namespace
}  // namespace molvex::summary
