/*
 * Runs a table of environment settings through console_plan_from_env and checks the interval, the
 * time-out and the exact warnings. The environment and the config are shared by the whole process,
 * so each case sets or clears both variables and resets the config before building its plan.
 */
#include "summary/start.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.hpp"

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
  // Matching is exact: "0" turns the summary off, while "0s" is an interval of zero. A bad summary
  // value falls back to 5s, a bad stall value to no time-out, and an empty stall value warns
  // although an unset one does not.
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

}  // namespace
}  // namespace molvex::summary
