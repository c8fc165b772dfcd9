#include "scheduler/observability/graph.hpp"

#include <algorithm>
#include <limits>

#include <boost/unordered/unordered_flat_map.hpp>

#include "scheduler/observability/cluster.hpp"

namespace molvex::observability {

namespace {
template <class T>
void write_numbers(JsonWriter& w, std::string_view key, const std::vector<T>& v) {
  w.key(key).begin_array();
  for (auto x : v) w.u64(x);
  w.end_array();
}
void write_strings(JsonWriter& w, std::string_view key, const std::vector<std::string>& v) {
  w.key(key).begin_array();
  for (const auto& s : v) w.string(s);
  w.end_array();
}
void write_strings(JsonWriter& w, std::string_view key, const PackedKeys& v) {
  w.key(key).begin_array();
  for (size_t i = 0; i < v.size(); ++i) w.string(v[i]);
  w.end_array();
}
// A fresh answer; `records` (when given) receives the record of each task in the table's
// order. Copies the tasks out and reads their states; the layout is built where it is used.
std::unique_ptr<GraphReport> build_graph(const SchedulerState& s, std::vector<const scheduler::TaskState*>* records) {
  auto r = std::make_unique<GraphReport>();
  r->timestamp_ms = report_timestamp_ms();
  r->generation = s.model().graph_submissions;
  r->cursor = s.model().event_log_total;

  GraphTasks tasks;
  const size_t n = s.model().tasks.size();
  tasks.keys.reserve(n, 0);
  tasks.order.reserve(n);
  tasks.dep_ends.reserve(n);
  r->state.reserve(n);
  if (records) {
    records->clear();
    records->reserve(n);
  }
  // One pass: each task's record is read once (reading the table is most of this answer's
  // cost on the scheduler thread).
  for (const auto& kv : s.model().tasks) {
    const auto& t = kv.second;
    tasks.keys.push_back(kv.first.view());
    tasks.order.push_back(t.has_priority ? t.priority_value.second : std::numeric_limits<int32_t>::max());
    r->state.push_back(static_cast<uint8_t>(t.state));
    if (records) records->push_back(&t);
    for (const auto& dep : *t.dependencies) tasks.dep_keys.push_back(dep.view());
    tasks.dep_ends.push_back(static_cast<uint32_t>(tasks.dep_keys.size()));
  }
  // A graph of independent tasks (a map) links nothing.
  if (tasks.dep_keys.size() == 0) tasks.dep_ends = {};
  r->layout = std::make_shared<const SharedLayout>(std::move(tasks));
  return r;
}

GraphLayout build_layout(GraphTasks& tasks) {
  GraphLayout layout;
  const size_t n = tasks.keys.size();
  auto& position = layout.position;
  position.resize(n);
  for (uint32_t i = 0; i < n; ++i) position[i] = i;
  std::sort(position.begin(), position.end(), [&](uint32_t a, uint32_t b) {
    return tasks.order[a] != tasks.order[b] ? tasks.order[a] < tasks.order[b] : tasks.keys[a] < tasks.keys[b];
  });

  // Only edges need the index.
  boost::unordered_flat_map<std::string_view, uint32_t> index;
  if (!tasks.dep_ends.empty()) {
    index.reserve(n);
    for (uint32_t i = 0; i < n; ++i) index.emplace(tasks.keys[position[i]], i);
  }

  boost::unordered_flat_map<std::string_view, uint32_t> prefix_index;
  layout.keys.reserve(n, tasks.keys.chars());
  layout.prefix.reserve(n);
  layout.dep_indptr.reserve(n + 1);
  layout.dep_indptr.push_back(0);
  for (const uint32_t at : position) {
    const auto key = tasks.keys[at];
    layout.keys.push_back(key);
    auto name = key_split(key);
    auto [pos, fresh] = prefix_index.try_emplace(name, static_cast<uint32_t>(layout.prefix_names.size()));
    if (fresh) layout.prefix_names.emplace_back(name);
    layout.prefix.push_back(pos->second);
    if (!tasks.dep_ends.empty()) {
      for (uint32_t d = at == 0 ? 0 : tasks.dep_ends[at - 1]; d < tasks.dep_ends[at]; ++d)
        if (auto found = index.find(tasks.dep_keys[d]); found != index.end()) layout.dep_indices.push_back(found->second);
    }
    layout.dep_indptr.push_back(static_cast<uint32_t>(layout.dep_indices.size()));
  }
  return layout;
}

}  // namespace

const GraphLayout& SharedLayout::get() const {
  std::call_once(built_, [this] {
    layout_ = build_layout(tasks_);
    tasks_ = GraphTasks();
  });
  return layout_;
}

std::unique_ptr<GraphReport> compute_graph(const SchedulerState& s) { return build_graph(s, nullptr); }

std::unique_ptr<GraphReport> compute_graph(const SchedulerState& s, GraphCache& cache) {
  // A record never moves while its task is in the table, and the table's version changes
  // with every task added or forgotten: while it is the layout's, the task set is the same
  // and every kept record is its task's. A task's priority and dependencies are fixed once
  // it is in the table, so its place and edges are too; a new submission is copied anew.
  if (cache.layout && cache.generation == s.model().graph_submissions && cache.version == s.model().tasks.key_set_version()) {
    auto r = std::make_unique<GraphReport>();
    r->state.reserve(cache.records.size());
    for (const auto* t : cache.records) r->state.push_back(static_cast<uint8_t>(t->state));
    r->timestamp_ms = report_timestamp_ms();
    r->generation = s.model().graph_submissions;
    r->cursor = s.model().event_log_total;
    r->layout = cache.layout;
    return r;
  }
  auto r = build_graph(s, &cache.records);
  cache.generation = r->generation;
  cache.version = s.model().tasks.key_set_version();
  cache.layout = r->layout;
  return r;
}

std::vector<uint8_t> GraphReport::drawn_states() const {
  std::vector<uint8_t> drawn;
  if (!layout) return drawn;
  const auto& position = layout->get().position;
  drawn.reserve(position.size());
  for (const uint32_t at : position) drawn.push_back(state[at]);
  return drawn;
}

void GraphReport::write_json(JsonWriter& w) const {
  static const GraphLayout kEmpty{{}, {}, {}, {}, {0}, {}};
  const GraphLayout& l = layout ? layout->get() : kEmpty;
  w.begin_object().field_u64("generation", generation).field_u64("cursor", cursor);
  write_strings(w, "keys", l.keys);
  write_strings(w, "prefix_names", l.prefix_names);
  write_numbers(w, "prefix", l.prefix);
  w.key("state").begin_array();
  for (const uint32_t at : l.position) w.u64(state[at]);
  w.end_array();
  write_numbers(w, "dep_indptr", l.dep_indptr);
  write_numbers(w, "dep_indices", l.dep_indices);
  w.field_u64("timestamp_ms", timestamp_ms).end_object();
}

namespace {

// The transitions logged in events [from, to), which the log holds.
std::shared_ptr<const TransitionRun> read_transitions(const SchedulerState& s, uint64_t from, uint64_t to) {
  auto run = std::make_shared<TransitionRun>();
  const uint64_t first = s.model().event_log_total - s.model().event_log.size();
  for (uint64_t n = from; n < to; ++n) {
    const auto& e = s.model().event_log[n - first];
    if (const auto* t = std::get_if<scheduler::ev::Transition>(&e.kind)) {
      run->event.push_back(n);
      run->keys.push_back(t->key.view());
      run->states.push_back(static_cast<uint8_t>(t->to_state));
    } else if (const auto* te = std::get_if<scheduler::ev::TaskErred>(&e.kind)) {
      run->event.push_back(n);
      run->keys.push_back(te->key.view());
      run->states.push_back(static_cast<uint8_t>(SchedulerTaskState::Erred));
    }
  }
  return run;
}

// An empty answer at the current cursor, marked dropped when `since` cannot be followed: a
// cursor older than the log cannot be, and one beyond its end was never handed out by this
// scheduler (a restarted scheduler, or a client's own number); answering it with an empty
// success would leave the client waiting for numbers already given to other events, so both
// make the client fetch the graph anew.
std::unique_ptr<GraphTransitionsReport> answer_for(const SchedulerState& s, uint64_t since) {
  auto r = std::make_unique<GraphTransitionsReport>();
  r->cursor = s.model().event_log_total;
  const uint64_t first = r->cursor - std::min<uint64_t>(s.model().event_log.size(), r->cursor);
  r->dropped = since < first || since > r->cursor;
  return r;
}

}  // namespace

std::unique_ptr<GraphTransitionsReport> compute_graph_transitions(const SchedulerState& s,
                                                                  std::optional<uint64_t> since_opt) {
  const uint64_t since = since_opt.value_or(0);
  auto r = answer_for(s, since);
  if (r->dropped) return r;
  auto run = read_transitions(s, since, r->cursor);
  const size_t n = run->keys.size();
  r->pieces.push_back({std::move(run), 0, n});
  return r;
}

std::unique_ptr<GraphTransitionsReport> compute_graph_transitions(const SchedulerState& s,
                                                                  std::optional<uint64_t> since_opt,
                                                                  TransitionsCache& c) {
  const uint64_t since = since_opt.value_or(0);
  auto r = answer_for(s, since);
  if (r->dropped) return r;
  const uint64_t cursor = r->cursor, first = cursor - std::min<uint64_t>(s.model().event_log.size(), cursor);
  // The runs name events of this table's log, all still held and reaching back to `since`;
  // anything else starts them again from `since`.
  const uint64_t table = s.model().tasks.key_set_version().table;
  if (c.table != table || c.end > cursor || c.end < first || c.begin > since) {
    c.runs.clear();
    c.run_end.clear();
    c.table = table;
    c.begin = c.end = since;
  }
  // Runs the log no longer holds can be asked for by no one.
  while (!c.run_end.empty() && c.run_end.front() <= first) {
    c.begin = c.run_end.front();
    c.runs.pop_front();
    c.run_end.pop_front();
  }
  if (c.end < cursor) {
    c.runs.push_back(read_transitions(s, c.end, cursor));
    c.run_end.push_back(cursor);
    c.end = cursor;
  }
  // The first run ending after `since`, then every later one.
  size_t i = static_cast<size_t>(std::upper_bound(c.run_end.begin(), c.run_end.end(), since) - c.run_end.begin());
  for (; i < c.runs.size(); ++i) {
    const auto& run = c.runs[i];
    const size_t from = static_cast<size_t>(std::lower_bound(run->event.begin(), run->event.end(), since) - run->event.begin());
    if (from < run->keys.size()) r->pieces.push_back({run, from, run->keys.size()});
  }
  return r;
}

void GraphTransitionsReport::write_json(JsonWriter& w) const {
  w.begin_object().field_u64("cursor", cursor).field_bool("dropped", dropped);
  w.key("keys").begin_array();
  for_each([&](std::string_view key, uint8_t) { w.string(key); });
  w.end_array().key("states").begin_array();
  for_each([&](std::string_view, uint8_t state) { w.u64(state); });
  w.end_array().end_object();
}

}  // namespace molvex::observability
