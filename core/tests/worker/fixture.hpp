// Helpers for driving a worker state with events and reading its instructions.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/worker/state_probe.hpp"

namespace molvex::worker::testing {

// Eight bytes by default, the same as the default size in `finished`, so payload and reported size
// agree unless a test asks otherwise.
inline DataValue bytes_value(size_t n = 8, uint8_t fill = 1) { return DataValue(wire::Bytes(n, fill)); }

// Time stands still until a test writes to `wall` or `span`, so gaps are exact: adding 1'000'001
// to `wall` makes a pause just over one millisecond long.
struct FakeClock {
  uint64_t wall = 1'000'000'000;
  uint64_t span = 5'000'000'000;
  std::vector<std::string> spans;
};

// Each callback that touches the clock holds its own shared pointer, so the worker sees later
// changes a test makes through `fc`, and the clock outlives whichever side goes first.
inline WorkerClock fake_clock(std::shared_ptr<FakeClock> fc) {
  WorkerClock c;
  c.wall_ns = [fc] { return fc->wall; };
  c.span_ns = [fc] { return fc->span; };
  c.record_span = [fc](const SpanRecord& s) { fc->spans.push_back(std::string(s.name)); };
  c.discard_spans = [fc] { fc->spans.clear(); };
  c.recording = [] { return true; };
  return c;
}

inline std::vector<TaskKey> keys(std::initializer_list<const char*> ks) {
  std::vector<TaskKey> out;
  for (const char* k : ks) out.emplace_back(k);
  return out;
}

inline event::ComputeTask compute(const char* key, Priority prio = {}, std::initializer_list<const char*> deps = {},
                                  std::initializer_list<const char*> release = {}) {
  ComputeTaskSpec order;
  order.key = TaskKey(key);
  order.priority = prio;
  order.run_spec = wire::SharedBytes(std::string_view("order"));
  order.dependencies = SharedKeys(keys(deps));
  order.trace_ctx = TraceContext{7, 9};
  order.release_on_complete = keys(release);
  return event::ComputeTask{std::move(order)};
}

// `dispatch_id` has to match the id in the Execute instruction; the first dispatch of a fresh
// worker has id 0, the next id 1. A zero or negative `nbytes` is reported as given but carries an
// empty value.
inline event::TaskFinished finished(const char* key, uint64_t dispatch_id, int64_t nbytes = 8) {
  return event::TaskFinished{TaskKey(key), nbytes, 1, {}, dispatch_id, bytes_value(static_cast<size_t>(nbytes > 0 ? nbytes : 0))};
}

inline event::DataReceived received(std::initializer_list<std::pair<const char*, int64_t>> values,
                                    const char* from = "peer") {
  event::DataReceived ev;
  // Sizes must not be negative here: unlike in `finished`, the cast has no clamp, and -1 would ask
  // for an enormous buffer.
  for (auto& [k, n] : values) ev.values.push_back({TaskKey(k), bytes_value(static_cast<size_t>(n)), n});
  ev.from_worker = TaskKey(from);
  return ev;
}

inline std::vector<std::string> describe_all(const Instructions& ins) {
  std::vector<std::string> out;
  for (const auto& i : ins) out.push_back(describe(i));
  return out;
}

// Spill file path of the worker's n-th spill of a key, as the policy names it.
inline std::string spill_path(uint64_t n, const char* key) {
  return fmt::format("/spill/{}_{:016x}.spill", n, static_cast<uint64_t>(TaskKey(key).hash()));
}

class WorkerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> fc = std::make_shared<FakeClock>();
  std::unique_ptr<WorkerStateProbe> st;

  // Replaces the whole worker, so limits and data set earlier are gone, while `fc` keeps its time
  // and recorded spans.
  void make(size_t nthreads = 1, bool with_spill_dir = true) {
    st = std::make_unique<WorkerStateProbe>(TaskKey("w1"), nthreads, fake_clock(fc));
    // Fixed here because a new state takes both fractions from the configuration. With a limit of
    // 1000, spilling starts above 500 managed bytes.
    st->spill_fraction = 0.5;
    st->spill_target_fraction = 0.4;
    if (with_spill_dir) st->spill_dir = std::filesystem::path("/spill");
  }
  void SetUp() override { make(); }

  // Feeds one event, checks every invariant afterwards, returns the instructions.
  std::vector<std::string> feed(WorkerEvent ev) {
    Instructions ins = st->handle_event(std::move(ev));
    check();
    return describe_all(ins);
  }
  // Kept as a void function because ASSERT macros return without a value. A failure leaves only
  // this function, so `feed` still returns its instructions.
  void check() {
    auto violation = validate(*st);
    ASSERT_FALSE(violation.has_value()) << *violation;
  }
  using V = std::vector<std::string>;
};

}  // namespace molvex::worker::testing
