// "/graph" and "/graph/transitions": the whole task graph as compressed-sparse-row lists
// with an event-log cursor, then the state changes after a cursor, so a client draws the
// graph once and follows it cheaply.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/observability/request.hpp"
#include "core/scheduler/state.hpp"

namespace molvex::observability {

using scheduler::SchedulerState;

// Key texts end to end in one buffer: copied once on the scheduler thread, then read on the
// dashboard thread without touching the scheduler's own key records (whose use counts that
// thread changes all the time), and freed in one piece.
class PackedKeys {
 public:
  void push_back(std::string_view key) {
    chars_.append(key);
    ends_.push_back(chars_.size());
  }
  size_t size() const noexcept { return ends_.size(); }
  std::string_view operator[](size_t i) const noexcept {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(chars_).substr(begin, ends_[i] - begin);
  }
  void reserve(size_t keys, size_t chars) {
    ends_.reserve(keys);
    chars_.reserve(chars);
  }
  size_t chars() const noexcept { return chars_.size(); }

 private:
  std::string chars_;
  std::vector<size_t> ends_;
};

// The tasks of one task set as the scheduler thread copies them out, in the table's order:
// each key, its place in the priority order and the keys it depends on. Only copied: the
// scheduler thread's share of a new task set's answer is one pass over its table.
struct GraphTasks {
  PackedKeys keys;
  std::vector<int64_t> order;
  std::vector<uint32_t> dep_ends;  // the end of each task's keys in `dep_keys`
  PackedKeys dep_keys;
};

// What a graph answer shares with every other answer for the same set of tasks: the tasks
// in drawing order, their prefixes and their dependencies.
struct GraphLayout {
  PackedKeys keys;
  std::vector<uint32_t> position;  // of each task, in drawing order: its place in the table's order
  std::vector<std::string> prefix_names;
  std::vector<uint32_t> prefix;
  std::vector<uint32_t> dep_indptr;
  std::vector<uint32_t> dep_indices;
};

// The layout of one task set, built from its copied tasks by whichever thread first needs it
// (the dashboard's, as it writes an answer out), once however many answers share it: sorting
// every task is most of a new task set's answer, and it must not hold up the scheduler.
class SharedLayout {
 public:
  explicit SharedLayout(GraphTasks tasks) : tasks_(std::move(tasks)) {}
  // Safe from any thread.
  const GraphLayout& get() const;

 private:
  mutable std::once_flag built_;
  mutable GraphTasks tasks_;  // given up once the layout is built
  mutable GraphLayout layout_;
};

struct GraphReport final : Report {
  uint64_t generation = 0;
  uint64_t cursor = 0;
  std::shared_ptr<const SharedLayout> layout;
  std::vector<uint8_t> state;  // per task, in the table's order the layout was copied in
  uint64_t timestamp_ms = 0;
  // The states in the layout's drawing order, as the answer gives them.
  std::vector<uint8_t> drawn_states() const;
  void write_json(JsonWriter& w) const override;
};

// The layout of the last answer, kept on the scheduler thread between requests, with the
// record of each of its tasks: while the table's key set is the one the layout was copied
// from, an answer reads the states through these instead of looking every key up.
struct GraphCache {
  uint64_t generation = 0;
  scheduler::TaskTable<scheduler::TaskState>::KeySetVersion version;
  std::shared_ptr<const SharedLayout> layout;
  std::vector<const scheduler::TaskState*> records;
};

// Transitions read from the event log, in event order: `event[i]` is the number of the
// event that set task `keys[i]` to `states[i]`. Immutable once built, shared by answers.
struct TransitionRun {
  std::vector<uint64_t> event;
  PackedKeys keys;
  std::vector<uint8_t> states;
};

struct GraphTransitionsReport final : Report {
  uint64_t cursor = 0;
  bool dropped = false;
  // The transitions answered: the given range of each run, in order.
  struct Piece {
    std::shared_ptr<const TransitionRun> run;
    size_t begin = 0, end = 0;
  };
  std::vector<Piece> pieces;
  template <class F>
  void for_each(F&& f) const {
    for (const auto& p : pieces)
      for (size_t i = p.begin; i < p.end; ++i) f(p.run->keys[i], p.run->states[i]);
  }
  void write_json(JsonWriter& w) const override;
};

// The transitions already read from the event log, kept on the scheduler thread: each event
// is read once however many Graph pages follow the log, and an answer hands out the runs it
// covers instead of copying them.
struct TransitionsCache {
  uint64_t table = 0;  // the task table the events were logged against (a restart makes a new one)
  uint64_t begin = 0, end = 0;  // event numbers held in `runs`
  std::deque<std::shared_ptr<const TransitionRun>> runs;
  std::deque<uint64_t> run_end;  // the event number after each run
};

std::unique_ptr<GraphReport> compute_graph(const SchedulerState& state);
// The same answer, copying the tasks out only when the task set has changed since the layout
// in `cache` was made (then `cache` takes the new one); otherwise only the states are read,
// through the records the cache kept. Open Graph pages ask once per submission each.
std::unique_ptr<GraphReport> compute_graph(const SchedulerState& state, GraphCache& cache);
// The changes recorded from event number `since` on (absent: 0).
std::unique_ptr<GraphTransitionsReport> compute_graph_transitions(const SchedulerState& state,
                                                                  std::optional<uint64_t> since);
// The same answer from the runs in `cache`, which first takes the events logged since its
// last answer.
std::unique_ptr<GraphTransitionsReport> compute_graph_transitions(const SchedulerState& state,
                                                                  std::optional<uint64_t> since,
                                                                  TransitionsCache& cache);

}  // namespace molvex::observability
