// Pending tasks to the task specs a scheduler ingests: static priorities
// from the task ordering, argument pickles written from their trees, run
// specs, trace context. Needs no interpreter, so a caller can run it with
// the interpreter lock released.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records/task_records.hpp"
#include "python/records_proto/blob.hpp"

namespace molvex::records_proto {

// Told the name of each stage as it starts ("dask_order", then
// "build_task_specs"); empty for none.
using PhaseCallback = std::function<void(std::string_view)>;

struct LoweringError {
  enum class Kind : uint8_t {
    Runtime,   // the ordering refused the graph: a cycle, a repeated key, bad input
    Overflow,  // a priority or a function pickle too large for its field
  };
  Kind kind;
  std::string message;
};

using LoweringResult = std::variant<std::vector<TaskSpec>, LoweringError>;

// One task spec per pending task, in order. A trace id of 0 gives every task
// a trace of its own. A task that lists itself as a dependency could never
// start, so it is refused as a cycle of that one key.
// The refusal of a priority that does not fit the i32 half of a task's
// priority pair, if `p` is such a priority.
std::optional<LoweringError> priority_out_of_range(uint64_t p);

LoweringResult finalize_task_specs(std::vector<Pending> pending, uint64_t trace_id,
                                   const PhaseCallback& phase = {});

}  // namespace molvex::records_proto
