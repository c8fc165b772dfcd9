/*
 * Turns decoded tasks into task specs in two stages. The first numbers every key, tasks by
 * position and then other dependencies in the order met, flattens the dependency lists into index
 * arrays and asks order_indexed for priorities. The second writes each task's argument pickle, run
 * spec, dependency keys, priority and trace ids, emptying the pending task as it goes. Views into
 * the pending strings tie the stages together, so nothing in `pending` may change until the key
 * lists are built. An error in either stage is returned in place of the whole list.
 */
#include "python/records_proto/finalize.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/order/order.hpp"
#include "python/pickle_emit/emit.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::records_proto {
namespace {

LoweringError runtime_error(const order::OrderError& e) {
  return LoweringError{LoweringError::Kind::Runtime, e.display()};
}

LoweringError overflow(std::string message) { return LoweringError{LoweringError::Kind::Overflow, std::move(message)}; }

std::optional<SpanGuard> phase_span(const PhaseCallback& phase, std::string_view name, std::string_view span_name) {
  // Without a callback there is no span either.
  if (!phase) return std::nullopt;
  phase(name);
  return SpanGuard::start(0, 0, span_name);
}

// The run spec: the function pickle's length as a little-endian u32, the
// function pickle, the argument pickle; one allocation of exactly that size.
wire::SharedBytes run_spec(std::span<const uint8_t> func, std::span<const uint8_t> args) {
  const size_t n = 4 + func.size() + args.size();
  std::shared_ptr<uint8_t[]> block = std::make_shared_for_overwrite<uint8_t[]>(n);
  uint8_t* p = block.get();
  const uint64_t len = func.size();
  // Only the low 32 bits are written, so the caller must have checked the length; 300 becomes 2C
  // 01 00 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(len >> (8 * i));
  // memcpy must not get a null pointer even for zero bytes, and an empty span may hold one.
  if (!func.empty()) std::memcpy(p + 4, func.data(), func.size());
  if (!args.empty()) std::memcpy(p + 4 + func.size(), args.data(), args.size());
  return wire::SharedBytes(std::shared_ptr<const void>(std::move(block)), p, n);
}

}  // namespace

std::optional<LoweringError> priority_out_of_range(uint64_t p) {
  // 2147483647 passes, 2147483648 is refused.
  if (p <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  return overflow("task priority " + std::to_string(p) + " is outside the supported i32 range");
}

LoweringResult finalize_task_specs(std::vector<Pending> pending, uint64_t trace_id, const PhaseCallback& phase) {
  const size_t n = pending.size();
  std::optional<SpanGuard> span = phase_span(phase, "dask_order", "scheduler.expand.dask_order");

  if (n >= std::numeric_limits<uint32_t>::max()) {
    return runtime_error(order::OrderError::invalid("more tasks than 32-bit ids can number"));
  }
  std::vector<std::string_view> keys;
  keys.reserve(n);
  std::unordered_map<std::string_view, uint32_t> position;
  position.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    keys.push_back(pending[i].key);
    if (!position.emplace(pending[i].key, static_cast<uint32_t>(i)).second) {
      return runtime_error(order::OrderError::duplicate_task_key(pending[i].key));
    }
  }

  // ends[i] is the end of task i's run in targets, which starts where the previous one ended. With
  // tasks a (no dependencies) and b (a and an outside key x), ends is {0, 2} and targets {0, 2}: a
  // is 0, and x gets the first id past the two tasks.
  std::vector<uint32_t> ends, targets;
  ends.reserve(n);
  std::vector<std::string_view> external;
  std::unordered_map<std::string_view, uint32_t> external_id;
  for (size_t i = 0; i < n; ++i) {
    for (const std::string& dep : pending[i].deps) {
      if (dep == pending[i].key) return runtime_error(order::OrderError::cycle({dep, dep}));
      if (auto it = position.find(dep); it != position.end()) {
        targets.push_back(it->second);
        continue;
      }
      // The 0 is overwritten below once the id is known to fit; a key met again reuses its id.
      auto [it, fresh] = external_id.try_emplace(dep, 0);
      if (fresh) {
        if (n + external.size() >= std::numeric_limits<uint32_t>::max()) {
          return runtime_error(order::OrderError::invalid("more keys than 32-bit ids can number"));
        }
        it->second = static_cast<uint32_t>(n + external.size());
        external.push_back(dep);
      }
      targets.push_back(it->second);
    }
    if (targets.size() > std::numeric_limits<uint32_t>::max()) {
      return runtime_error(order::OrderError::invalid("more dependencies than 32-bit ends can count"));
    }
    ends.push_back(static_cast<uint32_t>(targets.size()));
  }

  const std::vector<uint8_t> is_task(n, 1);
  order::OrderResult ordered = order::order_indexed(keys, ends, targets, is_task, external);
  if (!ordered.ok()) return runtime_error(ordered.error());
  const std::vector<uint64_t> priorities = std::move(ordered).value();
  position = {};
  external_id = {};
  // Ended by hand first: the assignment alone would start the new span before destroying the old
  // one.
  span.reset();
  span = phase_span(phase, "build_task_specs", "scheduler.expand.build_task_specs");

  // Dependencies that are tasks share the task's key text.
  std::vector<TaskKey> task_keys;
  task_keys.reserve(n);
  for (const Pending& p : pending) task_keys.emplace_back(p.key);
  // The loop below frees the strings that `external` and `keys` point into, so both key lists have
  // to exist before it starts.
  std::vector<TaskKey> external_keys;
  external_keys.reserve(external.size());
  for (std::string_view e : external) external_keys.emplace_back(e);

  std::vector<TaskSpec> specs;
  specs.reserve(n);
  pickle_emit::Buffer scratch;
  size_t next_target = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t p = priorities[i];
    if (auto refused = priority_out_of_range(p)) return std::move(*refused);
    Pending& task = pending[i];
    if (task.func.size() > std::numeric_limits<uint32_t>::max()) {
      return overflow("function pickle does not fit the run spec's 32-bit length");
    }
    std::span<const uint8_t> args;
    if (auto* tree = std::get_if<pickle_emit::PickleValue>(&task.args)) {
      // One buffer serves all tasks: run_spec copies the bytes out before the next round clears
      // it.
      scratch.clear();
      pickle_emit::append_pickle(scratch, *tree);
      args = scratch;
    } else {
      args = std::get<wire::Bytes>(task.args);
    }

    TaskSpec spec;
    spec.key = task_keys[i];
    spec.run_spec = run_spec(task.func.span(), args);
    spec.dependencies.reserve(ends[i] - next_target);
    // next_target is never reset; it runs through targets once, each task taking up where the one
    // before stopped.
    for (; next_target < ends[i]; ++next_target) {
      const uint32_t id = targets[next_target];
      spec.dependencies.push_back(id < n ? task_keys[id] : external_keys[id - n]);
    }
    spec.priority = Priority{0, static_cast<int32_t>(p)};
    spec.trace_ctx.trace_id = trace_id != 0 ? trace_id : next_trace_id();
    spec.trace_ctx.span_id = next_span_id();
    specs.push_back(std::move(spec));
    // The tree and its strings are done with; give the memory back as we go.
    task = Pending{};
  }
  return specs;
}

}  // namespace molvex::records_proto
