// How work enters the model: submitted task graphs and values scattered by clients.
#include <algorithm>

#include <fmt/format.h>

#include "core/collections/room.hpp"
#include "core/logs/log.hpp"
#include "core/metrics/metrics.hpp"
#include "core/scheduler/handlers.hpp"
#include "core/scheduler/queue_hooks.hpp"
#include "core/tracing/tracing.hpp"
#include "core/types/debug_text.hpp"

namespace molvex::scheduler {

namespace {

constexpr size_t kGrowAbove = 32767;
constexpr size_t kGrowTo = 2097152;
constexpr size_t kQuadraticDedupUpTo = 16;
constexpr size_t kManyDependents = 20;

// Later repeats removed, first occurrences kept in place.
std::vector<TaskKey> dedup(std::vector<TaskKey> keys) {
  if (keys.size() < 2) return keys;
  std::vector<TaskKey> out;
  out.reserve(keys.size());
  if (keys.size() <= kQuadraticDedupUpTo) {
    for (auto& k : keys)
      if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(std::move(k));
    return out;
  }
  KeySet seen;
  seen.reserve(keys.size());
  for (auto& k : keys)
    if (seen.insert(k).second) out.push_back(std::move(k));
  return out;
}

std::string debug_list(const std::vector<TaskKey>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    append_debug_quoted(out, keys[i].view());
  }
  return out + "]";
}

// One phase span after another, all inside the submission's own span.
class Phase {
 public:
  void start(std::string_view name) {
    span_.reset();
    span_ = SpanGuard::start(0, 0, name);
  }
  void end() { span_.reset(); }

 private:
  std::optional<SpanGuard> span_;
};

size_t message_count(const auto& box) {
  size_t n = 0;
  for (const auto& [peer, msgs] : box) n += msgs.size();
  return n;
}

// Drops a task's dependency list and the links that point back at it.
void unlink_dependencies(SchedulerModel& st, const TaskKey& key) {
  TaskState& ts = st.tasks.find(key)->second;
  const SharedKeys deps = std::move(ts.dependencies);
  ts.dependencies = SharedKeys();
  const uint32_t own = ts.prefix_id;
  for (const auto& d : deps) {
    auto it = st.tasks.find(d);
    if (it == st.tasks.end()) continue;
    TaskState& dt = it->second;
    if (!dt.dependents.remove(key)) continue;
    if (dt.state == SchedulerTaskState::Queued) mark_queue_head_restless(st, dt.prefix_id);
    if (dt.prefix_id == own) continue;
    if (dt.prefix_id >= st.prefixes.size() || own >= st.prefixes.size()) continue;
    auto& edges = st.prefixes[dt.prefix_id].dependents;
    auto e = edges.find(st.prefixes[own].name);
    if (e == edges.end()) continue;
    if (e->second <= 1)
      edges.erase(e);
    else
      --e->second;
  }
}

// The tasks created by this submission whose inputs can never all exist: a dependency that
// names no task, the task itself, or a cycle through tasks of this submission; then every
// task of the submission that depends on one of those. Each gets its failure text.
// `records` are the records of `created`, in the same order.
std::vector<std::pair<TaskKey, std::string>> unrunnable_tasks(SchedulerModel& st, const std::vector<TaskKey>& created,
                                                              const std::vector<TaskState*>& records) {
  std::vector<std::pair<TaskKey, std::string>> bad;
  KeyMap<uint32_t> index;  // created task -> position
  bool any_internal_edge = false;
  for (size_t i = 0; i < created.size(); ++i) {
    const TaskKey& k = created[i];
    const TaskState& ts = *records[i];
    // Cycles can only run through the tasks made here: older records never gain dependencies.
    any_internal_edge = any_internal_edge || !ts.dependencies.empty();
    for (const auto& d : ts.dependencies) {
      if (d == k) {
        bad.emplace_back(k, fmt::format("Task {} depends on itself", k));
        break;
      }
      if (!st.tasks.contains(d)) {
        bad.emplace_back(k, fmt::format("Task {} depends on {}, which was never submitted", k, d));
        break;
      }
    }
  }
  KeyMap<size_t> bad_at;
  for (size_t i = 0; i < bad.size(); ++i) bad_at.emplace(bad[i].first, i);
  if (any_internal_edge) {
    index.reserve(created.size());
    for (uint32_t i = 0; i < created.size(); ++i) index.emplace(created[i], i);
    // Iterative depth-first search over dependency edges between created tasks:
    // 0 unseen, 1 on the path, 2 done.
    std::vector<uint8_t> colour(created.size(), 0);
    struct Frame {
      uint32_t node;
      size_t next;
    };
    std::vector<Frame> path;
    for (uint32_t root = 0; root < created.size(); ++root) {
      if (colour[root] != 0) continue;
      colour[root] = 1;
      path.push_back({root, 0});
      while (!path.empty()) {
        Frame& f = path.back();
        const SharedKeys& deps = records[f.node]->dependencies;
        if (f.next == deps.size()) {
          colour[f.node] = 2;
          path.pop_back();
          continue;
        }
        const TaskKey& d = deps->at(f.next++);
        auto it = index.find(d);
        if (it == index.end() || it->second == f.node) continue;
        const uint32_t n = it->second;
        if (colour[n] == 0) {
          colour[n] = 1;
          path.push_back({n, 0});
        } else if (colour[n] == 1) {
          // Every task on the path from n to here closes the cycle.
          size_t from = path.size();
          while (from > 0 && path[from - 1].node != n) --from;
          for (size_t i = from - 1; i < path.size(); ++i) {
            const TaskKey& c = created[path[i].node];
            if (bad_at.contains(c)) continue;
            bad_at.emplace(c, bad.size());
            bad.emplace_back(c, fmt::format("Task {} is part of a dependency cycle", c));
          }
        }
      }
    }
  }
  if (bad.empty()) return bad;
  // These never run: their own links go, so nothing keeps them alive once released.
  for (const auto& [k, text] : bad) unlink_dependencies(st, k);
  if (!any_internal_edge) return bad;
  // Dependents made here inherit the failure of what they depend on.
  for (size_t i = 0; i < bad.size(); ++i) {
    const TaskKey cause = bad[i].first;
    const std::string text = bad[i].second;
    std::vector<TaskKey> dependents;
    for (const auto& t : st.tasks.find(cause)->second.dependents) dependents.push_back(t);
    for (const auto& t : dependents) {
      if (bad_at.contains(t) || !index.contains(t)) continue;
      bad_at.emplace(t, bad.size());
      bad.emplace_back(t, text);
    }
  }
  return bad;
}

}  // namespace

Outboxes handle_update_graph(SchedulerState& st, const ClientId& client, std::vector<TaskSpec> submitted,
                             const std::vector<TaskKey>& wanted) {
  auto outer = SpanGuard::start(0, 0, "scheduler.handle_update_graph");
  if (outer) outer->set_count(submitted.size());
  const uint64_t t0 = st.clock.monotonic_ns();
  st.metrics->tasks_submitted.add(submitted.size());
  ++st.graph_submissions;

  if (!st.clients.contains(client)) st.add_client(client);

  Phase phase;
  phase.start("scheduler.ingest.add_tasks");
  if (st.tasks.size() > kGrowAbove) st.tasks.reserve(kGrowTo);
  // A first graph of a million tasks would otherwise grow the index twenty times over.
  make_room(st.tasks, submitted.size());
  std::vector<TaskKey> created;
  std::vector<TaskState*> created_records;  // records never move while they live
  created.reserve(submitted.size());
  created_records.reserve(submitted.size());
  std::vector<std::pair<TaskKey, TaskKey>> links;  // (dependency, dependent)
  for (auto& task : submitted) {
    const uint32_t pid = st.get_or_create_prefix(task.key.view());
    // A key that exists keeps its graph fields: replacing its dependencies would leave the
    // links of the old ones behind, and its state was reached with the old ones.
    auto [record, inserted] = st.tasks.emplace_default(task.key);
    if (!inserted) continue;
    TaskState& ts = *record;
    ts.key = task.key;
    ts.prefix_id = pid;
    ts.set_run_spec(std::move(task.run_spec));
    ts.set_priority(task.priority);
    // A root task keeps the shared empty list: most tasks of a wide graph have no inputs.
    if (!task.dependencies.empty()) ts.dependencies = SharedKeys(dedup(std::move(task.dependencies)));
    if (task.worker_restrictions)
      ts.worker_restrictions = std::make_unique<std::vector<WorkerAddress>>(std::move(*task.worker_restrictions));
    ts.trace_ctx = task.trace_ctx;
    for (const auto& d : ts.dependencies) links.emplace_back(d, task.key);
    st.count_in_state(pid, S::Released);
    st.n_tasks->fetch_add(1, std::memory_order_relaxed);
    created.push_back(task.key);
    created_records.push_back(record);
  }

  phase.start("scheduler.ingest.reverse_deps");
  for (const auto& [d, t] : links) {
    auto dit = st.tasks.find(d);
    if (dit == st.tasks.end()) continue;
    TaskState& dt = dit->second;
    const bool inserted = dt.dependents.insert(t);
    if (dt.dependents.size() >= kManyDependents) dt.many_dependents = true;
    if (!inserted) continue;
    auto tit = st.tasks.find(t);
    if (tit == st.tasks.end()) continue;
    const uint32_t tp = tit->second.prefix_id;
    if (tp == dt.prefix_id || dt.prefix_id >= st.prefixes.size() || tp >= st.prefixes.size()) continue;
    ++st.prefixes[dt.prefix_id].dependents[st.prefixes[tp].name];
  }
  const auto unrunnable = unrunnable_tasks(st, created, created_records);

  phase.start("scheduler.ingest.mark_keys");
  Recommendations recs;
  std::vector<ClientMessage> replies;
  SchedClientState& cs = st.clients.find(client)->second;
  // A submission of a million wanted keys would otherwise rehash the set about twenty times.
  make_room(cs.wants_what, wanted.size());
  for (const auto& k : wanted) {
    auto it = st.tasks.find(k);
    if (it != st.tasks.end()) {
      TaskState& ts = it->second;
      ts.who_wants.insert(client);
      switch (ts.state) {
        case S::Released:
          recs.insert(k, S::Waiting);
          break;
        case S::Memory:
          replies.push_back(client_msg::KeyInMemory{k});
          break;
        case S::Erred:
          replies.push_back(client_msg::TaskErred{k, ts.exception() ? *ts.exception() : wire::SharedBytes()});
          break;
        default:
          break;
      }
      cs.wants_what.insert(k);
    } else {
      // Nothing will ever make this key: the client's future would wait for ever.
      replies.push_back(client_msg::TaskErred{
          k, wire::SharedBytes(std::string_view(fmt::format("Task {} is not known to the scheduler", k)))});
    }
  }
  // After the wants: a failure replaces the Waiting recommendation a want made.
  for (const auto& [k, text] : unrunnable) {
    TaskState& ts = st.tasks.find(k)->second;
    ts.set_exception(wire::SharedBytes(std::string_view(text)));
    ts.set_traceback(Shared<std::string>(text));
    MOLVEX_WARN("scheduling", "{}", text);
    recs.insert(k, S::Erred);
  }

  phase.start("scheduler.ingest.transitions");
  Outboxes out = st.transitions(std::move(recs));
  if (!unrunnable.empty()) {
    // A failed task that nothing refers to would never be released by anyone: cycle
    // members, once their links are gone, are such tasks unless wanted themselves.
    Recommendations drop;
    for (const auto& [k, text] : unrunnable) {
      auto it = st.tasks.find(k);
      if (it != st.tasks.end() && it->second.state == S::Erred && !it->second.still_wanted() &&
          it->second.dependents.empty())
        drop.insert(k, S::Released);
    }
    if (!drop.empty()) {
      Outboxes more = st.transitions(std::move(drop));
      out.clients.merge(std::move(more.clients));
      out.workers.merge(std::move(more.workers));
    }
  }
  if (!replies.empty()) {
    auto& mine = out.clients[client];
    for (auto& m : replies) mine.push_back(std::move(m));
  }

  phase.start("scheduler.ingest.release");
  Recommendations released;
  maybe_release_queued_hook(st, released);
  if (!released.empty()) {
    Outboxes more = st.transitions(std::move(released));
    out.clients.merge(std::move(more.clients));
    out.workers.merge(std::move(more.workers));
  }
  phase.end();

  st.metrics->messages_sent_to_workers.add(message_count(out.workers));
  st.metrics->messages_sent_to_clients.add(message_count(out.clients));
  const uint64_t t1 = st.clock.monotonic_ns();
  st.metrics->handle_update_graph.add(t1 > t0 ? t1 - t0 : 0);
  return out;
}

Outboxes handle_scatter_data(SchedulerState& st, const ClientId& client, std::vector<ScatterDataSpec> data,
                             const std::optional<std::vector<WorkerAddress>>& workers) {
  Outboxes out;
  if (data.empty()) return out;
  if (!st.clients.contains(client)) st.add_client(client);

  auto fail = [&](const std::string& text) {
    const wire::SharedBytes bytes{std::string_view(text)};
    auto& msgs = out.clients[client];
    for (const auto& item : data) msgs.push_back(client_msg::TaskErred{item.key, bytes});
    return std::move(out);
  };

  std::vector<TaskKey> repeated;
  {
    KeySet seen;
    for (const auto& item : data)
      if (!seen.insert(item.key).second) repeated.push_back(item.key);
  }
  if (!repeated.empty()) return fail("Cannot scatter duplicate keys: " + debug_list(repeated));
  std::vector<TaskKey> existing;
  for (const auto& item : data)
    if (st.tasks.contains(item.key)) existing.push_back(item.key);
  if (!existing.empty()) return fail("Cannot scatter to existing keys: " + debug_list(existing));
  std::vector<WorkerAddress> targets;
  if (workers) {
    std::vector<TaskKey> unknown;
    for (const auto& w : *workers)
      if (!st.workers.contains(w)) unknown.push_back(w);
    if (!unknown.empty()) return fail("Unknown scatter workers: " + debug_list(unknown));
    targets = *workers;
  } else {
    for (const auto& [address, ws] : st.workers) targets.push_back(address);
  }
  std::sort(targets.begin(), targets.end(),
            [](const WorkerAddress& a, const WorkerAddress& b) { return a.view() < b.view(); });
  if (targets.empty()) {
    MOLVEX_WARN("scheduling", "scatter from {} dropped because no target workers are registered", client);
    return fail("No workers available for scatter");
  }

  const std::string sender = "client:" + client.str();
  const uint64_t t = now_ns();
  SchedClientState& cs = st.clients.find(client)->second;
  for (size_t i = 0; i < data.size(); ++i) {
    ScatterDataSpec& item = data[i];
    const WorkerAddress& w = targets[i % targets.size()];
    const uint32_t pid = st.get_or_create_prefix(item.key.view());
    st.count_in_state(pid, S::Released);
    st.n_tasks->fetch_add(1, std::memory_order_relaxed);
    TaskState ts;
    ts.key = item.key;
    ts.worker_restrictions = std::make_unique<std::vector<WorkerAddress>>(1, w);
    ts.who_wants.insert(client);
    ts.processing_on = w;
    ts.nbytes = item.nbytes;
    ts.prefix_id = pid;
    st.tasks.emplace(item.key, std::move(ts));
    cs.wants_what.insert(item.key);
    st.set_task_state(item.key, S::Processing);
    SchedWorkerState& holder = *st.workers.find(w);
    st.add_processing(holder, item.key);
    st.update_rootish_slots(holder);
    st.refresh_idle(w);
    worker_msg::ReceiveData msg;
    msg.keys.emplace_back(item.key, std::move(item.value), item.nbytes);
    msg.from_worker = sender;
    msg.send_start_ns = t;
    msg.write_start_ns = t;
    out.workers.push(w, std::move(msg));
  }
  return out;
}

}  // namespace molvex::scheduler
