#include "observability/graph.hpp"

#include <algorithm>
#include <limits>

#include <boost/unordered/unordered_flat_map.hpp>

#include "observability/cluster.hpp"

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
}  // namespace

std::unique_ptr<GraphReport> compute_graph(const SchedulerState& s) {
  auto r = std::make_unique<GraphReport>();
  r->timestamp_ms = report_timestamp_ms();
  r->generation = s.graph_submissions;
  r->cursor = s.event_log_total;

  struct Item {
    int64_t order;
    std::string_view key;
    const scheduler::TaskState* task;
  };
  std::vector<Item> items;
  items.reserve(s.tasks.size());
  for (const auto& kv : s.tasks) {
    const auto& t = kv.second;
    int64_t order = t.has_priority ? t.priority_value.second : std::numeric_limits<int32_t>::max();
    items.push_back({order, kv.first.view(), &t});
  }
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.order != b.order ? a.order < b.order : a.key < b.key; });

  boost::unordered_flat_map<std::string_view, uint32_t> index;
  index.reserve(items.size());
  for (uint32_t i = 0; i < items.size(); ++i) index.emplace(items[i].key, i);

  auto layout = std::make_shared<GraphLayout>();
  boost::unordered_flat_map<std::string_view, uint32_t> prefix_index;
  layout->keys.reserve(items.size());
  layout->prefix.reserve(items.size());
  r->state.reserve(items.size());
  layout->dep_indptr.reserve(items.size() + 1);
  layout->dep_indptr.push_back(0);
  for (const auto& it : items) {
    layout->keys.emplace_back(it.key);
    auto name = key_split(it.key);
    auto [pos, fresh] = prefix_index.try_emplace(name, static_cast<uint32_t>(layout->prefix_names.size()));
    if (fresh) layout->prefix_names.emplace_back(name);
    layout->prefix.push_back(pos->second);
    r->state.push_back(static_cast<uint8_t>(it.task->state));
    for (const auto& dep : *it.task->dependencies)
      if (auto d = index.find(dep.view()); d != index.end()) layout->dep_indices.push_back(d->second);
    layout->dep_indptr.push_back(static_cast<uint32_t>(layout->dep_indices.size()));
  }
  r->layout = std::move(layout);
  return r;
}

std::unique_ptr<GraphReport> compute_graph(const SchedulerState& s, GraphCache& cache) {
  // The layout still holds when the table has as many tasks as it and every one of its keys:
  // then the task set is the same. A task's priority and dependencies are fixed once it is
  // in the table, so its place and edges are too; a changed set (a submission, a scattered
  // value, a task forgotten) is built anew.
  if (cache.layout && cache.generation == s.graph_submissions && cache.layout->keys.size() == s.tasks.size()) {
    auto r = std::make_unique<GraphReport>();
    r->state.reserve(cache.layout->keys.size());
    bool same = true;
    for (const auto& key : cache.layout->keys) {
      auto it = s.tasks.find(std::string_view(key));
      if (it == s.tasks.end()) {
        same = false;
        break;
      }
      r->state.push_back(static_cast<uint8_t>((*it).second.state));
    }
    if (same) {
      r->timestamp_ms = report_timestamp_ms();
      r->generation = s.graph_submissions;
      r->cursor = s.event_log_total;
      r->layout = cache.layout;
      return r;
    }
  }
  auto r = compute_graph(s);
  cache.generation = r->generation;
  cache.layout = r->layout;
  return r;
}

void GraphReport::write_json(JsonWriter& w) const {
  static const GraphLayout kEmpty{{}, {}, {}, {0}, {}};
  const GraphLayout& l = layout ? *layout : kEmpty;
  w.begin_object().field_u64("generation", generation).field_u64("cursor", cursor);
  write_strings(w, "keys", l.keys);
  write_strings(w, "prefix_names", l.prefix_names);
  write_numbers(w, "prefix", l.prefix);
  write_numbers(w, "state", state);
  write_numbers(w, "dep_indptr", l.dep_indptr);
  write_numbers(w, "dep_indices", l.dep_indices);
  w.field_u64("timestamp_ms", timestamp_ms).end_object();
}

std::unique_ptr<GraphTransitionsReport> compute_graph_transitions(const SchedulerState& s,
                                                                  std::optional<uint64_t> since_opt) {
  auto r = std::make_unique<GraphTransitionsReport>();
  const uint64_t cursor = s.event_log_total;
  const uint64_t held = s.event_log.size();
  const uint64_t first = cursor - std::min(held, cursor);
  const uint64_t since = since_opt.value_or(0);
  r->cursor = cursor;
  // A cursor older than the log cannot be followed; one beyond its end was never handed out
  // by this scheduler (a restarted scheduler, or a client's own number): answering it with an
  // empty success would leave the client waiting for numbers already given to other events,
  // so both make the client fetch the graph anew.
  if (since < first || since > cursor) {
    r->dropped = true;
    return r;
  }
  for (uint64_t i = since - first; i < held; ++i) {
    const auto& e = s.event_log[i];
    if (const auto* t = std::get_if<scheduler::ev::Transition>(&e.kind)) {
      r->keys.emplace_back(t->key.view());
      r->states.push_back(static_cast<uint8_t>(t->to_state));
    } else if (const auto* te = std::get_if<scheduler::ev::TaskErred>(&e.kind)) {
      r->keys.emplace_back(te->key.view());
      r->states.push_back(static_cast<uint8_t>(SchedulerTaskState::Erred));
    }
  }
  return r;
}

void GraphTransitionsReport::write_json(JsonWriter& w) const {
  w.begin_object().field_u64("cursor", cursor).field_bool("dropped", dropped);
  write_strings(w, "keys", keys);
  write_numbers(w, "states", states);
  w.end_object();
}

}  // namespace molvex::observability
