/*
 * Builds the two backlog reports from the scheduler state and writes them as JSON. Both compute
 * functions follow the same path: collect pointers to task records, note the full count, cut the
 * list to the limit with first_n_stable, then copy the survivors into rows. The pointers refer
 * into the state, so it must not change until the rows are filled; the finished report holds its
 * own key strings and counts. Because the total is taken before the cut, a reader can tell when
 * rows were left out.
 */
#include "scheduler/observability/backlog.hpp"

#include <algorithm>

#include "scheduler/observability/cluster.hpp"

namespace molvex::observability {

namespace {

// The first `n` of `items` as a stable sort by `less` would place them, without ordering
// the rest: a tie on `less` falls back to the position the item was met at.
template <class T, class Less>
void first_n_stable(std::vector<T>& items, size_t n, Less less) {
  // std::partial_sort is not stable, so each item carries its starting position as the last
  // tie-break.
  std::vector<std::pair<T, size_t>> tagged;
  tagged.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) tagged.emplace_back(std::move(items[i]), i);
  // A limit above the item count means all of them; without the clamp the middle iterator would
  // run past the end.
  n = std::min(n, tagged.size());
  std::partial_sort(tagged.begin(), tagged.begin() + static_cast<ptrdiff_t>(n), tagged.end(),
                    [&](const auto& a, const auto& b) {
                      // Less is asked both ways, and only when neither item precedes the other
                      // does position decide. With values 5, 3, 3, 1 and n = 2 the result is 1 and
                      // then the first of the two 3s.
                      if (less(a.first, b.first)) return true;
                      if (less(b.first, a.first)) return false;
                      return a.second < b.second;
                    });
  items.clear();
  for (size_t i = 0; i < n; ++i) items.push_back(std::move(tagged[i].first));
}

}  // namespace

std::unique_ptr<QueuedReport> compute_queued(const scheduler::SchedulerState& s, uint64_t limit) {
  auto r = std::make_unique<QueuedReport>();
  r->timestamp_ms = report_timestamp_ms();
  r->total = s.model().queued.size();
  std::vector<const scheduler::TaskState*> kept;
  kept.reserve(s.model().queued.size());
  s.model().queued.for_each([&](const TaskKey& key, const Priority&) {
    // A member without a task record still counts in "total".
    if (auto it = s.model().tasks.find(key.view()); it != s.model().tasks.end()) kept.push_back(&(*it).second);
  });
  // Tasks without a priority first, then ascending priority.
  first_n_stable(kept, limit, [](const scheduler::TaskState* a, const scheduler::TaskState* b) {
    // Two tasks that both lack a priority compare as equal, so they keep the order in which the
    // queue visited them.
    if (a->has_priority != b->has_priority) return !a->has_priority;
    return a->has_priority && a->priority_value < b->priority_value;
  });
  r->tasks.reserve(kept.size());
  for (const auto* t : kept)
    r->tasks.push_back(QueuedTaskInfo{std::string(t->key.view()), t->dependencies->size(), t->dependents.size(),
                                      t->priority()});
  return r;
}

void QueuedReport::write_json(JsonWriter& w) const {
  begin_task_rows(w);
  for (const auto& t : tasks) {
    w.begin_object()
        .field("key", t.key)
        .field_u64("n_dependencies", t.n_dependencies)
        .field_u64("n_dependents", t.n_dependents);
    // Written as a two-number array; the key is absent, not null, when the task has no priority.
    if (t.priority) w.key("priority").begin_array().i64(t.priority->first).i64(t.priority->second).end_array();
    w.end_object();
  }
  // Closes the row array and the outer object that begin_task_rows left open.
  w.end_array().end_object();
}

std::unique_ptr<BlockedReport> compute_blocked(const scheduler::SchedulerState& s, uint64_t limit) {
  auto r = std::make_unique<BlockedReport>();
  r->timestamp_ms = report_timestamp_ms();
  std::vector<const scheduler::TaskState*> waiting = tasks_in_state(s, SchedulerTaskState::Waiting);
  r->total = waiting.size();
  // Most missing inputs first, then the longest dependency list.
  first_n_stable(waiting, limit, [](const scheduler::TaskState* a, const scheduler::TaskState* b) {
    // Tasks missing 3 of 4, 3 of 7 and 1 of 9 inputs come out as 3 of 7, 3 of 4, 1 of 9.
    if (a->waiting_on.size() != b->waiting_on.size()) return a->waiting_on.size() > b->waiting_on.size();
    return a->dependencies->size() > b->dependencies->size();
  });
  r->tasks.reserve(waiting.size());
  for (const auto* t : waiting) {
    BlockedTaskInfo row{std::string(t->key.view()), t->waiting_on.size(), t->dependencies->size(),
                        t->dependents.size(), std::nullopt, {}};
    // Runs at most once: it takes whichever key the set yields first, and an empty set leaves both
    // example fields unset.
    for (const auto& example : t->waiting_on) {
      row.blocking_example_key = std::string(example.view());
      auto it = s.model().tasks.find(example.view());
      row.blocking_example_state = it == s.model().tasks.end() ? std::string_view("Unknown") : to_string((*it).second.state);
      break;
    }
    r->tasks.push_back(std::move(row));
  }
  return r;
}

void BlockedReport::write_json(JsonWriter& w) const {
  begin_task_rows(w);
  for (const auto& t : tasks) {
    w.begin_object()
        .field("key", t.key)
        .field_u64("n_waiting_on", t.n_waiting_on)
        .field_u64("n_dependencies", t.n_dependencies)
        .field_u64("n_dependents", t.n_dependents);
    // The key decides for both fields, since the state is a plain view with no absent value of its
    // own.
    if (t.blocking_example_key)
      w.field("blocking_example_key", *t.blocking_example_key).field("blocking_example_state", t.blocking_example_state);
    w.end_object();
  }
  w.end_array().end_object();
}

}  // namespace molvex::observability
