// "/graph" and "/graph/transitions": the whole task graph as compressed-sparse-row lists
// with an event-log cursor, then the state changes after a cursor, so a client draws the
// graph once and follows it cheaply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "observability/request.hpp"
#include "scheduler/state.hpp"

namespace molvex::observability {

using scheduler::SchedulerState;

// What a graph answer shares with every other answer for the same set of tasks: the tasks
// in drawing order, their prefixes and their dependencies. Immutable once built.
struct GraphLayout {
  std::vector<std::string> keys;
  std::vector<std::string> prefix_names;
  std::vector<uint32_t> prefix;
  std::vector<uint32_t> dep_indptr;
  std::vector<uint32_t> dep_indices;
};

struct GraphReport final : Report {
  uint64_t generation = 0;
  uint64_t cursor = 0;
  std::shared_ptr<const GraphLayout> layout;
  std::vector<uint8_t> state;  // per task of the layout
  uint64_t timestamp_ms = 0;
  void write_json(JsonWriter& w) const override;
};

// The layout of the last answer, kept on the scheduler thread between requests.
struct GraphCache {
  uint64_t generation = 0;
  std::shared_ptr<const GraphLayout> layout;
};

struct GraphTransitionsReport final : Report {
  uint64_t cursor = 0;
  bool dropped = false;
  std::vector<std::string> keys;
  std::vector<uint8_t> states;
  void write_json(JsonWriter& w) const override;
};

std::unique_ptr<GraphReport> compute_graph(const SchedulerState& state);
// The same answer, sorting and linking the tasks only when the task set has changed since
// the layout in `cache` was built (then `cache` takes the new one); otherwise only the
// states are read. Open Graph pages ask once per submission each, and the sort of every
// task is most of an answer's cost.
std::unique_ptr<GraphReport> compute_graph(const SchedulerState& state, GraphCache& cache);
// The changes recorded from event number `since` on (absent: 0).
std::unique_ptr<GraphTransitionsReport> compute_graph_transitions(const SchedulerState& state,
                                                                  std::optional<uint64_t> since);

}  // namespace molvex::observability
