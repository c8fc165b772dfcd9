/*
 * Answers the task list query and the two relation queries from the scheduler's task table. The
 * list walks the whole table and applies its filters to each task, while the relation reports look
 * up one key and build a row for each neighbour through make_task_info. Counts of matches or
 * neighbours are taken apart from the row limit, so a reader can tell when a list was cut. The
 * compute functions copy keys and workers into the report, and the write_json methods work from
 * that report alone.
 */
#include "scheduler/observability/tasks.hpp"

#include <algorithm>
#include <cctype>

#include "scheduler/observability/cluster.hpp"
#include "scheduler/observability/task_rows.hpp"

namespace molvex::observability {

namespace {

// The task's worker: where it runs, else the first holder in the set's order.
std::optional<std::string> task_worker(const scheduler::TaskState& t) {
  if (t.processing_on) return std::string(t.processing_on->view());
  // Returns on the first pass, which also covers an empty set without a separate check.
  for (const auto& w : t.who_has) return std::string(w.view());
  return std::nullopt;
}

// A prefix id outside the table gives -1.0, the same value a row starts with.
double prefix_average(const SchedulerState& s, const scheduler::TaskState& t) {
  return t.prefix_id < s.model().prefixes.size() ? s.model().prefixes[t.prefix_id].duration_avg : -1.0;
}

// The casts are needed because std::isspace is undefined for negative char values, which non-ASCII
// bytes can have.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Every ","-separated piece, trimmed (empty pieces kept).
std::vector<std::string> pieces(std::string_view list, bool lower) {
  // "a, b,," gives "a", "b", "" and "". An empty list gives one empty piece, so the result is
  // never an empty vector.
  std::vector<std::string> out;
  for (;;) {
    auto comma = list.find(',');
    // Without a comma the position is npos, and substr then takes the whole remainder.
    std::string piece(trim(list.substr(0, comma)));
    if (lower)
      for (auto& c : piece) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(std::move(piece));
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

// The prefix is derived from the key's text, so even a key missing from the table gets one. The
// other fields then keep their defaults, including a duration average of -1.0 and no worker.
TaskInfo make_task_info(const SchedulerState& s, std::string_view key) {
  TaskInfo row;
  row.key = std::string(key);
  row.prefix = std::string(key_split(key));
  auto it = s.model().tasks.find(key);
  if (it == s.model().tasks.end()) {
    row.state = "Unknown";
    return row;
  }
  const auto& t = (*it).second;
  row.state = std::string(to_string(t.state));
  row.nbytes = t.nbytes;
  row.worker = task_worker(t);
  row.n_dependencies = t.dependencies->size();
  row.n_dependents = t.dependents.size();
  row.duration_avg = prefix_average(s, t);
  if (auto text = failure_text(t)) row.exception_text = std::string(*text);
  return row;
}

void TaskInfo::write_json(JsonWriter& w) const {
  w.begin_object()
      .field("key", key)
      .field("prefix", prefix)
      .field("state", state)
      .field_i64("nbytes", nbytes)
      .field_opt("worker", worker)
      .field_u64("n_dependencies", n_dependencies)
      .field_u64("n_dependents", n_dependents)
      .field_f64("duration_avg", duration_avg);
  if (exception_text) w.field("exception_text", *exception_text);
  w.end_object();
}

void TaskListRow::write_json(JsonWriter& w) const {
  w.begin_object()
      .field("key", key)
      .field("prefix", prefix)
      .field("state", state)
      .field_i64("nbytes", nbytes)
      .field_opt("worker", worker)
      .field_u64("n_dependencies", n_dependencies)
      .field_u64("n_dependents", n_dependents)
      .field_f64("duration_avg", duration_avg)
      .end_object();
}

// Different filters must all hold, while the comma-separated values inside one filter are
// alternatives.
std::unique_ptr<TasksReport> compute_tasks(const SchedulerState& s, const TasksQuery& q) {
  auto r = std::make_unique<TasksReport>();
  // No limit means 20, 500 is lowered to 100, and 0 returns no rows but still counts the matches.
  const uint64_t limit = q.limit ? std::min<uint64_t>(*q.limit, 100) : 20;
  r->tasks.reserve(limit);
  std::optional<std::vector<std::string>> states, prefixes;
  // States are matched without regard to case, prefixes exactly.
  if (q.state) states = pieces(*q.state, true);
  if (q.prefix) prefixes = pieces(*q.prefix, false);
  // Lower-cased state names, indexed by state.
  bool state_wanted[kSchedulerTaskStateCount] = {};
  if (states) {
    // Resolving the names once turns the check in the task loop into an array lookup. A requested
    // name that fits no state sets nothing, so a query with only such names matches no task.
    for (size_t i = 0; i < kSchedulerTaskStateCount; ++i) {
      std::string name(to_string(static_cast<SchedulerTaskState>(i)));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      state_wanted[i] = std::find(states->begin(), states->end(), name) != states->end();
    }
  }
  for (const auto& kv : s.model().tasks) {
    const auto& t = kv.second;
    if (states && !state_wanted[static_cast<size_t>(t.state)]) continue;
    auto prefix = key_split(kv.first.view());
    if (prefixes && std::find(prefixes->begin(), prefixes->end(), prefix) == prefixes->end()) continue;
    // A task matches if it runs on the worker or is held there. With several holders the row may
    // name a different one, since task_worker reports only the first.
    if (q.worker && !(t.processing_on && t.processing_on->view() == *q.worker) &&
        !t.who_has.contains(WorkerAddress(*q.worker)))
      continue;
    ++r->total_matching;
    // Continues instead of breaking so that the count covers the whole table: 150 matches with
    // limit 20 give 20 rows and a total of 150.
    if (r->tasks.size() >= limit) continue;
    TaskListRow row;
    row.key = std::string(kv.first.view());
    row.prefix = std::string(prefix);
    row.state = to_string(t.state);
    row.nbytes = t.nbytes;
    row.worker = task_worker(t);
    row.n_dependencies = t.dependencies->size();
    row.n_dependents = t.dependents.size();
    row.duration_avg = prefix_average(s, t);
    r->tasks.push_back(std::move(row));
  }
  r->timestamp_ms = report_timestamp_ms();
  return r;
}

void TasksReport::write_json(JsonWriter& w) const {
  w.begin_object().field_u64("timestamp_ms", timestamp_ms).key("tasks").begin_array();
  for (const auto& row : tasks) row.write_json(w);
  w.end_array().field_u64("total_matching", total_matching).end_object();
}

std::unique_ptr<TaskRelationReport> compute_task_dependencies(const SchedulerState& s, std::string_view key,
                                                              uint64_t limit) {
  auto it = s.model().tasks.find(key);
  if (it == s.model().tasks.end()) return nullptr;
  auto r = std::make_unique<TaskRelationReport>();
  r->timestamp_ms = report_timestamp_ms();
  r->key = std::string(key);
  const auto& deps = *(*it).second.dependencies;
  r->total = deps.size();
  // The limit takes dependencies in their stored order; the sort below only arranges the rows
  // already picked.
  for (size_t i = 0; i < deps.size() && i < limit; ++i) r->tasks.push_back(make_task_info(s, deps[i].view()));
  std::stable_sort(r->tasks.begin(), r->tasks.end(), [](const TaskInfo& a, const TaskInfo& b) {
    bool am = a.state == "Memory", bm = b.state == "Memory";
    // Rows not in "Memory" come first, and each group runs from large to small. Rows of 10 and 50
    // bytes outside memory and one of 900 in memory come out as 50, 10, 900.
    return am != bm ? bm : a.nbytes > b.nbytes;
  });
  return r;
}

// Works like compute_task_dependencies, but orders the picked rows by size alone, whatever their
// state.
std::unique_ptr<TaskRelationReport> compute_task_dependents(const SchedulerState& s, std::string_view key,
                                                            uint64_t limit) {
  auto it = s.model().tasks.find(key);
  if (it == s.model().tasks.end()) return nullptr;
  auto r = std::make_unique<TaskRelationReport>();
  r->timestamp_ms = report_timestamp_ms();
  r->key = std::string(key);
  const auto& dependents = (*it).second.dependents;
  r->total = dependents.size();
  for (const auto& d : dependents) {
    // Checked before each row is built, so a limit of 0 gives an empty list with the total still
    // set.
    if (r->tasks.size() >= limit) break;
    r->tasks.push_back(make_task_info(s, d.view()));
  }
  std::stable_sort(r->tasks.begin(), r->tasks.end(),
                   [](const TaskInfo& a, const TaskInfo& b) { return a.nbytes > b.nbytes; });
  return r;
}

// "total" counts all neighbours and "returned" the rows present, so the two differ when the limit
// cut the list.
void TaskRelationReport::write_json(JsonWriter& w) const {
  w.begin_object()
      .field_u64("timestamp_ms", timestamp_ms)
      .field("key", key)
      .field_u64("total", total)
      .field_u64("returned", tasks.size())
      .key("tasks")
      .begin_array();
  for (const auto& row : tasks) row.write_json(w);
  w.end_array().end_object();
}

}  // namespace molvex::observability
