/*
 * Checks how pending tasks become task specs, by handing small graphs to finalize_task_specs and
 * comparing what comes back. Tests build their input with task() and take the result apart with
 * ok() or err(), according to the outcome they expect. Accepted graphs are compared with the
 * priorities order_indexed gives and with run-spec bytes put together by hand, refused ones with
 * the error's kind and message. The priority bound is tested directly, without a graph.
 */
#include "python/records_proto/finalize.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/order/order.hpp"
#include "python/pickle_emit/emit.hpp"

namespace molvex::records_proto {
namespace {

using pickle_emit::make_tuple;

Pending task(std::string key, std::vector<std::string> deps, PickleValue args = make_tuple({}),
             std::string func = "F") {
  Pending p;
  p.key = std::move(key);
  p.deps = std::move(deps);
  p.args = std::move(args);
  p.func = wire::SharedBytes(std::string_view(func));
  return p;
}

// Reports the error's own message first, because std::get then throws on an error without telling
// its cause.
std::vector<TaskSpec> ok(LoweringResult r) {
  if (auto* e = std::get_if<LoweringError>(&r)) ADD_FAILURE() << e->message;
  return std::get<std::vector<TaskSpec>>(std::move(r));
}

LoweringError err(LoweringResult r) {
  EXPECT_TRUE(std::holds_alternative<LoweringError>(r));
  return std::get<LoweringError>(std::move(r));
}

std::vector<std::string> keys_of(const std::vector<TaskKey>& ks) {
  std::vector<std::string> out;
  for (const auto& k : ks) out.push_back(k.str());
  return out;
}

TEST(TaskSpecs, EmptyStillReportsBothPhases) {
  std::vector<std::string> phases;
  auto specs = ok(finalize_task_specs({}, 0, [&](std::string_view p) { phases.emplace_back(p); }));
  EXPECT_TRUE(specs.empty());
  EXPECT_EQ(phases, (std::vector<std::string>{"dask_order", "build_task_specs"}));
}

TEST(TaskSpecs, PrioritiesRunSpecsAndDependencies) {
  // c depends on a, b and on two keys no task produces (one listed twice).
  std::vector<Pending> in;
  in.push_back(task("c", {"a", "ext1", "b", "ext2", "ext1"}, make_tuple({pickle_emit::FutureKey{"a"}, int64_t{1}}), "FC"));
  in.push_back(task("a", {}, make_tuple({int64_t{2}})));
  Pending b = task("b", {"a"});
  b.args = wire::Bytes{'r', 'a', 'w'};  // an argument pickle made elsewhere goes in unchanged
  in.push_back(std::move(b));

  const std::string_view keys[] = {"c", "a", "b"};
  // Each entry is where that key's run in targets stops: c owns entries 0 to 3, a none, b entry 4.
  // Targets 3 and 4 count on past the three keys into ext, so 1, 3, 2, 4 reads a, ext1, b, ext2,
  // with the repeated ext1 given once.
  const uint32_t ends[] = {4, 4, 5};
  const uint32_t targets[] = {1, 3, 2, 4, 1};
  const uint8_t is_task[] = {1, 1, 1};
  const std::string_view ext[] = {"ext1", "ext2"};
  auto expected = order::order_indexed(keys, ends, targets, is_task, ext);
  ASSERT_TRUE(expected.ok());

  auto specs = ok(finalize_task_specs(std::move(in), 7));
  ASSERT_EQ(specs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(specs[i].key.view(), keys[i]);
    EXPECT_EQ(specs[i].priority, (Priority{0, static_cast<int32_t>(expected.value()[i])}));
    EXPECT_EQ(specs[i].trace_ctx.trace_id, 7u);
    EXPECT_FALSE(specs[i].worker_restrictions.has_value());
  }
  // The spec keeps the given order and the repeated ext1, although the ordering input above holds
  // it once.
  EXPECT_EQ(keys_of(specs[0].dependencies), (std::vector<std::string>{"a", "ext1", "b", "ext2", "ext1"}));
  EXPECT_EQ(keys_of(specs[2].dependencies), (std::vector<std::string>{"a"}));

  auto run_spec = [](std::string_view func, const std::vector<uint8_t>& args) {
    // Little-endian u32 length, name, then arguments: "FC" starts 2, 0, 0, 0, 'F', 'C'. Only the
    // low length byte is filled, so names here must stay under 256 bytes.
    wire::Bytes out = {static_cast<uint8_t>(func.size()), 0, 0, 0};
    out.insert(out.end(), func.begin(), func.end());
    out.insert(out.end(), args.begin(), args.end());
    return out;
  };
  EXPECT_EQ(specs[0].run_spec.to_vector(),
            run_spec("FC", pickle_emit::emit_pickle(make_tuple({pickle_emit::FutureKey{"a"}, int64_t{1}}))));
  EXPECT_EQ(specs[2].run_spec.to_vector(), run_spec("F", {'r', 'a', 'w'}));
}

TEST(TaskSpecs, TraceAndSpanIds) {
  auto three = [] {
    std::vector<Pending> in;
    for (const char* k : {"a", "b", "c"}) in.push_back(task(k, {}));
    return in;
  };
  // With 0 the tasks get distinct, nonzero trace ids; with 7, as in the test above, they share
  // that one.
  auto own = ok(finalize_task_specs(three(), 0));
  std::set<uint64_t> traces, spans;
  for (const auto& s : own) {
    traces.insert(s.trace_ctx.trace_id);
    spans.insert(s.trace_ctx.span_id);
  }
  EXPECT_EQ(traces.size(), 3u);
  EXPECT_EQ(traces.count(0), 0u);
  // The set still holds the first call's three span ids, so a size of six shows that none repeats
  // within a call or across both.
  for (const auto& s : ok(finalize_task_specs(three(), 7))) spans.insert(s.trace_ctx.span_id);
  EXPECT_EQ(spans.size(), 6u);
}

TEST(TaskSpecs, RefusedGraphs) {
  struct Case {
    const char* name;
    std::vector<Pending> tasks;
    std::string message;
  };
  auto make = [](std::initializer_list<std::pair<const char*, std::vector<std::string>>> ts) {
    std::vector<Pending> out;
    for (const auto& [k, deps] : ts) out.push_back(task(k, deps));
    return out;
  };
  const std::string cycle = "Cycle detected between the following keys:\n  -> ";
  std::vector<Case> cases;
  cases.push_back({"self-dependency", make({{"a", {}}, {"x", {"a", "x"}}}), cycle + "x\n  -> x"});
  // An empty message asks only for the common prefix, leaving open which of the two keys the
  // report starts from.
  cases.push_back({"two-task cycle", make({{"a", {"b"}}, {"b", {"a"}}}), ""});
  cases.push_back({"repeated key", make({{"a", {}}, {"a", {}}}), "duplicate task key: a"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoweringError e = err(finalize_task_specs(std::move(c.tasks), 0));
    EXPECT_EQ(e.kind, LoweringError::Kind::Runtime) << c.name;
    if (c.message.empty()) {
      EXPECT_EQ(e.message.rfind(cycle, 0), 0u) << c.name << ": " << e.message;
    } else {
      EXPECT_EQ(e.message, c.message) << c.name;
    }
  }
}

TEST(TaskSpecs, PriorityBound) {
  // 2147483647 is the largest int32_t and still passes; one more is refused.
  EXPECT_FALSE(priority_out_of_range(2147483647).has_value());
  auto e = priority_out_of_range(2147483648ull);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, LoweringError::Kind::Overflow);
  EXPECT_EQ(e->message, "task priority 2147483648 is outside the supported i32 range");
}

}  // namespace
}  // namespace molvex::records_proto
