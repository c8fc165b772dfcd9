/*
 * Builds the detail report of one task from the scheduler state and writes it as JSON. Both trees
 * come from one breadth-first walk, which is handed a function that lists a node's neighbours in
 * the wanted direction. Once all rows exist, a single backward pass over the event log fills in
 * workers that the task table could not supply. That pass holds pointers into the report's rows,
 * so it has to come after the lists are complete.
 */
#include "scheduler/observability/task_detail.hpp"

#include <algorithm>
#include <deque>
#include <functional>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "scheduler/observability/cluster.hpp"

namespace molvex::observability {

namespace {

using scheduler::TaskState;

int64_t nbytes_of(const SchedulerState& s, std::string_view key) {
  auto it = s.model().tasks.find(key);
  return it == s.model().tasks.end() ? 0 : (*it).second.nbytes;
}

// Up to `kTreeFanOut` of `keys`, largest first (unknown keys count 0), equal sizes in the
// given order.
std::vector<std::string_view> largest(const SchedulerState& s, std::vector<std::string_view> keys) {
  // Sizes are looked up once per key here, so the sort compares plain numbers. Sizes 5, 9, 5, 1
  // give 9, then both 5s in their given order; the 1 is dropped.
  std::vector<std::pair<int64_t, std::string_view>> sized;
  sized.reserve(keys.size());
  for (auto k : keys) sized.emplace_back(nbytes_of(s, k), k);
  std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string_view> out;
  for (size_t i = 0; i < sized.size() && i < kTreeFanOut; ++i) out.push_back(sized[i].second);
  return out;
}

using Children = std::function<std::vector<std::string_view>(const TaskState&)>;

// The walk holds views of keys owned by the state or the caller, so the state must not change
// while it runs. The rows copy what they keep.
std::vector<TaskTreeRow> build_task_tree(const SchedulerState& s, std::string_view own_key,
                                         std::vector<std::string_view> roots, const Children& children) {
  // Starting with the task's own key keeps it out of its own tree.
  boost::unordered_flat_set<std::string_view> visited{own_key};
  struct Entry {
    std::string_view key;
    uint64_t depth;
    std::optional<std::string_view> parent;
  };
  std::deque<Entry> queue;
  std::vector<TaskTreeRow> rows;
  // A key already visited still uses up one of the places.
  for (auto root : largest(s, std::move(roots)))
    if (visited.insert(root).second) queue.push_back({root, 0, std::nullopt});
  // The row cap also ends the walk in a wide graph: 3 roots and 9 children leave room for 8 rows
  // at depth 2, and whatever is still queued is dropped.
  while (!queue.empty() && rows.size() < kDetailRows) {
    Entry e = queue.front();
    queue.pop_front();
    TaskTreeRow row;
    row.task = make_task_info(s, e.key);
    row.depth = e.depth;
    // A node reachable through several parents appears once, under the parent that queued it
    // first.
    if (e.parent) row.parent_key = std::string(*e.parent);
    auto it = s.model().tasks.find(e.key);
    std::vector<std::string_view> kids;
    if (it != s.model().tasks.end()) kids = children((*it).second);
    // Counted before the next loop moves the list away, and before visited keys are skipped. 4
    // children set the flag; 3 do not, even if some of them already have a row elsewhere.
    row.has_more_deps = kids.size() > kTreeFanOut;
    rows.push_back(std::move(row));
    for (auto child : largest(s, std::move(kids)))
      if (visited.insert(child).second) queue.push_back({child, e.depth + 1, e.key});
  }
  return rows;
}

std::vector<std::string_view> dependents_of(const TaskState& t) {
  std::vector<std::string_view> out;
  out.reserve(t.dependents.size());
  for (const auto& k : t.dependents) out.push_back(k.view());
  return out;
}
std::vector<std::string_view> dependencies_of(const TaskState& t) {
  std::vector<std::string_view> out;
  out.reserve(t.dependencies->size());
  for (const auto& k : *t.dependencies) out.push_back(k.view());
  return out;
}

// Whether the row's worker comes from the event log: a known task that runs nowhere and
// is held nowhere.
bool needs_event_worker(const SchedulerState& s, const TaskInfo& row) {
  // A worker set by make_task_info comes from the task table and takes precedence over the log.
  if (row.worker) return false;
  return s.model().tasks.find(row.key) != s.model().tasks.end();
}

// Fills the worker of every row that needs one from the event log, walking it once from
// the newest event back and stopping when every such key has its answer.
void fill_event_workers(const SchedulerState& s, std::vector<TaskInfo*> rows) {
  // The map's keys are views into the rows' own strings, so the rows must stay in place while it
  // lives. A key present in several rows gets one entry and counts once in `open`.
  boost::unordered_flat_map<std::string_view, std::optional<std::string_view>> wanted;
  for (auto* row : rows)
    if (needs_event_worker(s, *row)) wanted.try_emplace(row->key, std::nullopt);
  size_t open = wanted.size();
  namespace ev = scheduler::ev;
  // The index is lowered inside the condition: a log of 3 events is visited as 2, 1, 0, and an
  // empty log is not entered. Testing `open` first skips the walk when no row needs a worker.
  for (size_t i = s.model().event_log.size(); open > 0 && i-- > 0;) {
    const auto& kind = s.model().event_log[i].kind;
    const TaskKey* key = nullptr;
    const WorkerAddress* worker = nullptr;
    if (const auto* p = std::get_if<ev::Placed>(&kind)) {
      key = &p->key;
      worker = &p->worker;
    } else if (const auto* c = std::get_if<ev::TaskCompleted>(&kind)) {
      key = &c->key;
      worker = &c->worker;
    } else if (const auto* e = std::get_if<ev::TaskErred>(&kind)) {
      key = &e->key;
      worker = &e->worker;
    } else {
      continue;
    }
    auto it = wanted.find(key->view());
    // The walk runs from new to old, so the first answer is the newest and older events must not
    // replace it.
    if (it == wanted.end() || it->second) continue;
    it->second = worker->view();
    --open;
  }
  for (auto* row : rows) {
    if (!needs_event_worker(s, *row)) continue;
    // A key without a matching event leaves its row's worker absent.
    if (auto found = wanted.find(row->key); found != wanted.end() && found->second)
      row->worker = std::string(*found->second);
  }
}

}  // namespace

std::unique_ptr<TaskDetailReport> compute_task_detail(const SchedulerState& s, std::string_view key) {
  auto it = s.model().tasks.find(key);
  if (it == s.model().tasks.end()) return nullptr;
  const auto& t = (*it).second;
  auto r = std::make_unique<TaskDetailReport>();
  r->task = make_task_info(s, key);
  for (const auto& k : t.waiting_on) {
    if (r->waiting_on.size() >= kDetailRows) break;
    r->waiting_on.push_back(make_task_info(s, k.view()));
  }
  r->dependents_tree = build_task_tree(s, key, dependents_of(t), dependents_of);
  r->dependency_tree = build_task_tree(s, key, dependencies_of(t), dependencies_of);

  // Pointers are taken only now because a later push_back could reallocate the vectors and leave
  // them dangling.
  std::vector<TaskInfo*> rows{&r->task};
  for (auto& row : r->waiting_on) rows.push_back(&row);
  for (auto& row : r->dependents_tree) rows.push_back(&row.task);
  for (auto& row : r->dependency_tree) rows.push_back(&row.task);
  fill_event_workers(s, std::move(rows));
  r->timestamp_ms = report_timestamp_ms();
  return r;
}

namespace {
// The tree is written as a flat array in breadth-first order, parents before children; a reader
// rebuilds the nesting from "parent_key" and "depth".
void write_tree(JsonWriter& w, std::string_view name, const std::vector<TaskTreeRow>& rows) {
  w.key(name).begin_array();
  for (const auto& row : rows) {
    w.begin_object().key("task");
    row.task.write_json(w);
    w.field_u64("depth", row.depth).field_opt("parent_key", row.parent_key).field_bool("has_more_deps", row.has_more_deps);
    w.end_object();
  }
  w.end_array();
}
}  // namespace

void TaskDetailReport::write_json(JsonWriter& w) const {
  w.begin_object().field_u64("timestamp_ms", timestamp_ms).key("task");
  task.write_json(w);
  w.key("waiting_on").begin_array();
  for (const auto& row : waiting_on) row.write_json(w);
  w.end_array();
  write_tree(w, "dependents_tree", dependents_tree);
  write_tree(w, "dependency_tree", dependency_tree);
  w.end_object();
}

}  // namespace molvex::observability
