/*
 * Drives the trim policy through scripted heartbeats and compares the moments at which it asks for
 * a trim or a collection. The helper feeds one set of inputs per made-up second to a fresh policy
 * and lists the decisions as strings. Most table cases start from the same quiet inputs and change
 * one or two fields, so the expected list shows the effect of that change. The expected times rest
 * on the default settings, with a quiet period and an interval of 10 seconds each, so changing a
 * default moves them.
 */
#include "worker/malloc_trim/trim_policy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace molvex::worker {
namespace {

using std::chrono::seconds;
constexpr uint64_t MiB = 1ull << 20;

// The seconds (of heartbeats one second apart, starting at 0) at which a trim or a
// collection was started, as "t:reason" and "t:gc".
std::vector<std::string> run(TrimSettings s, int ticks, const std::function<TrimInputs(int)>& at) {
  // One policy lives through all ticks of a run, since the quiet period and the interval depend on
  // what it remembers. Nothing carries over to the next case.
  TrimPolicy p(s);
  std::vector<std::string> out;
  // Time is counted from the clock's epoch and handed in, so 31 heartbeats cost no waiting.
  TrimPolicy::Clock::time_point t0{};
  for (int t = 0; t < ticks; ++t) {
    auto d = p.decide(at(t), t0 + seconds(t));
    // When both happen in one heartbeat the collection is listed first, and expected lists must
    // follow that order.
    if (d.collect_garbage) out.push_back(std::to_string(t) + ":gc");
    if (d.trim) out.push_back(std::to_string(t) + ":" + std::string(to_string(*d.trim)));
  }
  return out;
}

// Quiet, with 300 MiB of resident excess and 600 MiB free in the arenas.
TrimInputs quiet_with_slack() {
  // Resident excess is 1000 - (600 + 100) = 300 MiB, which is enough for the automatic rule under
  // the default settings.
  TrimInputs in;
  in.idle = true;
  in.rss_bytes = 1000 * MiB;
  in.allocated_bytes = 600 * MiB;
  in.mmap_bytes = 100 * MiB;
  in.free_bytes = 600 * MiB;
  return in;
}

struct Case {
  const char* name;
  TrimSettings settings;
  int ticks;
  std::function<TrimInputs(int)> at;
  std::vector<std::string> expected;
};

TEST(TrimPolicy, Table) {
  TrimSettings defaults;
  TrimSettings no_auto = defaults;
  no_auto.trim_auto = false;
  TrimSettings every_second = defaults;
  // Shortens only the gap between trims. The first idle trim still waits out the 10 quiet seconds,
  // hence 10, 11, 12.
  every_second.interval = seconds(1);
  TrimSettings on_spill = defaults;
  on_spill.trim_on_spill = true;
  TrimSettings gc = defaults;
  gc.gc_on_pressure = true;
  TrimSettings no_free_floor = defaults;
  no_free_floor.min_free_bytes = 0;

  auto paused_tight = [](int) {
    TrimInputs in;  // little excess, nothing free: only the on-spill rule trims
    in.pressure_or_paused = true;
    in.rss_bytes = 100 * MiB;
    in.allocated_bytes = 100 * MiB;
    return in;
  };

  const std::vector<Case> cases = {
      {"quiet for 10 s: one idle trim, then one per interval", defaults, 31, [](int) { return quiet_with_slack(); },
       {"10:idle", "20:idle", "30:idle"}},
      {"automatic trimming off", no_auto, 31, [](int) { return quiet_with_slack(); }, {}},
      {"interval of one second", every_second, 13, [](int) { return quiet_with_slack(); },
       {"10:idle", "11:idle", "12:idle"}},
      {"on-spill trims under pressure whatever the figures", on_spill, 21, paused_tight,
       {"0:pressure", "10:pressure", "20:pressure"}},
      {"pressure with 100 MiB of excess: no trim; collections once per interval", gc, 21,
       [](int) {
         TrimInputs in = quiet_with_slack();
         in.idle = false;
         in.pressure_or_paused = true;
         // 800 - (600 + 100) leaves 100 MiB, which is under the default excess floor, so only
         // collections appear.
         in.rss_bytes = 800 * MiB;  // 100 MiB beyond allocated + mmap
         return in;
       },
       {"0:gc", "10:gc", "20:gc"}},
      {"pressure with enough excess trims at once, and shares the interval", defaults, 12,
       [](int) {
         TrimInputs in = quiet_with_slack();
         // Idle stays true as well, yet the reason given is pressure. No quiet period is needed,
         // so the first trim comes at 0. At 10 the idle rule would be due too, but only one trim
         // is started.
         in.pressure_or_paused = true;
         return in;
       },
       {"0:pressure", "10:pressure"}},
      {"a task running at 5 s restarts the quiet period", defaults, 17,
       [](int t) {
         TrimInputs in = quiet_with_slack();
         // The busy heartbeat at 5 makes 6 the start of the new quiet period, and 6 + 10 = 16. The
         // run ends after tick 16, so there is just one trim.
         in.idle = t != 5;
         return in;
       },
       {"16:idle"}},
      {"busy I/O and inbound bytes also break the quiet", defaults, 20,
       [](int t) {
         TrimInputs in = quiet_with_slack();
         // Two different interruptions, at 3 and at 7. The later one decides: quiet again from 8,
         // so the trim comes at 18. Had only the first counted, it would have come at 14.
         in.busy_io = t == 3;
         if (t == 7) in.inbound_in_flight_bytes = 1;
         return in;
       },
       {"18:idle"}},
      {"a failed sample (no free bytes) stops the automatic rule", defaults, 21,
       [](int) {
         TrimInputs in = quiet_with_slack();
         // The 300 MiB of excess is still there, so it is the free-bytes floor alone that holds
         // the trim back.
         in.free_bytes = 0;
         return in;
       },
       {}},
      {"... unless the free-bytes floor is 0", no_free_floor, 11,
       [](int) {
         TrimInputs in = quiet_with_slack();
         in.free_bytes = 0;
         return in;
       },
       {"10:idle"}},
      {"collections need the setting", defaults, 11,
       [](int) {
         TrimInputs in;
         in.pressure_or_paused = true;
         return in;
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole lists are compared, so a trim too many fails a case just as a missing one does.
    EXPECT_EQ(run(c.settings, c.ticks, c.at), c.expected);
  }
}

TEST(TrimPolicy, AllocatedAndMappedBytesSaturate) {
  TrimSettings s;
  s.min_free_bytes = 0;
  // With a floor of one byte almost any excess would trim. If the sum below wrapped, UINT64_MAX +
  // 10 would become 9, the excess would look enormous and a trim would follow.
  s.min_rss_excess_bytes = 1;
  TrimPolicy p(s);
  TrimInputs in;
  in.pressure_or_paused = true;
  in.rss_bytes = UINT64_MAX;
  in.allocated_bytes = UINT64_MAX;
  in.mmap_bytes = 10;  // the sum stays at the maximum: no excess, no trim
  EXPECT_FALSE(p.decide(in, {}).trim);
}

}  // namespace
}  // namespace molvex::worker
