// The scheduler's settings as the configuration table gives them (the event log capacity, the
// speculation depth and the transfer credit, with the warnings for values that do not parse),
// and a scheduler built with settings of its own.
#include <cstdlib>

#include "core/config/config.hpp"
#include "fixture.hpp"

namespace molvex::scheduler::testing {
namespace {

// Each test sets the variables through env(), and teardown removes them, so no value leaks into
// the next test.
class Settings : public SchedulerTest {
 public:
  // The variables go first and the configuration is reset after, so whatever reads it next finds
  // them unset. The base fixture is torn down last.
  void TearDown() override {
    for (auto v : {"MOLVEX_EVENT_LOG_CAPACITY", "MOLVEX_SPECULATE_DEPTH", "MOLVEX_TRANSFER_CREDIT_COUNT"})
      ::unsetenv(v);
    config::reset_for_tests();
    SchedulerTest::TearDown();
  }
  // A null value unsets the variable, which is how the tables below express "not configured". The
  // reset must follow the change, or a later from_config() could still answer from the previous
  // case.
  void env(const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
    config::reset_for_tests();
  }
};

TEST_F(Settings, EventLogCapacity) {
  struct Case {
    const char* value;
    uint64_t capacity;
  };
  // Underscores and surrounding spaces are accepted here, so "1_000" gives 1000. Zero, a negative
  // number, plain text and an unset variable all end at 200000.
  for (const Case c : {Case{"1_000", 1000}, Case{"  42 ", 42}, Case{"0", 200000}, Case{"-3", 200000},
                       Case{"lots", 200000}, Case{nullptr, 200000}}) {
    env("MOLVEX_EVENT_LOG_CAPACITY", c.value);
    EXPECT_EQ(SchedulerSettings::from_config().event_log_capacity, c.capacity) << (c.value ? c.value : "unset");
  }
}

TEST_F(Settings, SpeculationDepthAndTransferCredit) {
  struct Case {
    const char* depth;
    const char* credit;
    uint64_t expected_depth;
    std::optional<uint64_t> expected_credit;
    size_t warnings;
  };
  // A depth of 0 is kept as 0, while a credit of 0 becomes nullopt. Unlike the event log capacity,
  // the depth does not tolerate a leading space: " 3" falls back to 8 and counts as one of the two
  // warnings.
  const Case cases[] = {
      {nullptr, nullptr, 8, std::nullopt, 0},
      {"0", "0", 0, std::nullopt, 0},
      {"+3", "2", 3, 2, 0},
      {" 3", "x", 8, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    env("MOLVEX_SPECULATE_DEPTH", c.depth);
    env("MOLVEX_TRANSFER_CREDIT_COUNT", c.credit);
    LogCapture log;
    EXPECT_EQ(SchedulerSettings::from_config().speculate_depth, c.expected_depth);
    EXPECT_EQ(log.count("is not a valid usize"), 0u) << "only the host's reading warns";
    SchedulerSettings s = SchedulerSettings::from_config();
    // Reading the settings logs nothing; this call does. Two reads came before it, yet the last
    // case still expects one warning per variable.
    SchedulerSettings::warn_rejected();
    EXPECT_EQ(s.speculate_depth, c.expected_depth);
    EXPECT_EQ(s.transfer_credit_count, c.expected_credit);
    EXPECT_EQ(log.count("is not a valid usize"), c.warnings);
    if (c.warnings) {
      EXPECT_EQ(log.count("MOLVEX_SPECULATE_DEPTH=\" 3\" is not a valid usize; using default 8"), 1u);
      EXPECT_EQ(log.count("MOLVEX_TRANSFER_CREDIT_COUNT=\"x\" is not a valid usize; using default 0"), 1u);
      EXPECT_EQ(log.count("molvex_core::scheduler::state"), 2u);
    }
  }
}

TEST_F(Settings, TwoSchedulersKeepTheirOwnLogsAndPrefixes) {
  SchedulerState other(SchedulerClock::system(), 10);
  add_task("a-1");
  st->append_event(ev::WorkerAdded{TaskKey("w1")});
  EXPECT_TRUE(other.model().prefixes.empty());
  EXPECT_EQ(other.model().event_log.size(), 0u);
  EXPECT_EQ(other.model().event_log_capacity, 10u);
  // n_tasks is a pointer to an atomic counter, so this checks that the counters are separate
  // objects, not that their values differ.
  EXPECT_NE(other.model().n_tasks, st->model().n_tasks);
}

TEST_F(Settings, ASchedulerTakesTheSettingsItIsBuiltWith) {
  SchedulerContext context;
  context.settings.speculate_depth = 0;
  context.settings.transfer_credit_count = 3;
  context.settings.event_log_capacity = 7;
  context.settings.detailed_timers = true;
  SchedulerState own(std::move(context));
  EXPECT_EQ(own.model().speculate_depth, 0u);
  EXPECT_EQ(own.model().transfer_credit_count, std::optional<uint64_t>(3));
  EXPECT_EQ(own.model().event_log_capacity, 7u);
  EXPECT_TRUE(own.model().detailed_timers);
  EXPECT_EQ(own.model().settings.speculate_depth, 0u);
  // The other scheduler of the process keeps the configuration's.
  EXPECT_EQ(st->model().speculate_depth, SchedulerSettings::from_config().speculate_depth);
  EXPECT_NE(own.model().metrics, st->model().metrics);
}

}  // namespace
}  // namespace molvex::scheduler::testing
