// The per-message path and the answers to the state queries. The queries only read.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "scheduler/lib/message_arms.hpp"
#include "core/logs/log.hpp"
#include "core/scheduler/reports.hpp"
#include "core/scheduler/validate.hpp"

namespace molvex::service {

namespace {

using namespace molvex::scheduler;

std::string state_name(SchedulerTaskState s) { return std::string(to_string(s)); }

Message reply(SchedulerQueryResponse r) { return envelope::QueryResponse{std::move(r)}; }

// The caller passes the time in, so that all rows of one answer measure last_seen_secs from the
// same instant. The CPU, memory and spill figures are those stored from a heartbeat, not measured
// now.
WorkerStateInfo worker_row(const SchedWorkerState& ws, uint64_t now) {
  WorkerStateInfo row;
  row.address = ws.address;
  row.processing.assign(ws.processing.begin(), ws.processing.end());
  row.has_what.assign(ws.has_what.begin(), ws.has_what.end());
  row.nthreads = ws.nthreads;
  row.cpu_percent = ws.heartbeat.cpu_percent;
  row.memory_total = ws.memory_total;
  row.memory_used = ws.heartbeat.memory_bytes;
  row.data_count = ws.heartbeat.data_count;
  row.spilled_count = ws.heartbeat.spilled_count;
  row.spilled_bytes = ws.heartbeat.spilled_bytes;
  row.executing_count = ws.heartbeat.executing_count;
  row.last_seen_secs = seconds_since(ws.last_seen, now);
  return row;
}

// Writes one indented line, such as "    waiters: a, b", in the set's own iteration order. An
// empty set writes nothing, so a label missing from the dump means that the set is empty.
template <class Set>
void set_line(std::string& out, std::string_view label, const Set& set) {
  if (set.empty()) return;
  out += "    ";
  out += label;
  out += ": ";
  bool first = true;
  for (const auto& v : set) {
    if (!first) out += ", ";
    first = false;
    out += std::string_view(v);
  }
  out += '\n';
}

}  // namespace

// An unknown key is not an error: the answer still carries the query id and the key, with the
// state left at its default.
SchedulerQueryResponse answer_task_state(const SchedulerState& st, const sched_msg::QueryTaskState& q) {
  query_resp::TaskState r;
  r.query_id = q.query_id;
  r.key = q.key;
  if (auto it = st.model().tasks.find(q.key); it != st.model().tasks.end()) r.state = state_name(it->second.state);
  return r;
}

SchedulerQueryResponse answer_all_task_states(const SchedulerState& st, const sched_msg::QueryAllTaskStates& q) {
  query_resp::AllTaskStates r;
  r.query_id = q.query_id;
  r.states.reserve(st.model().tasks.size());
  for (const auto& [key, ts] : st.model().tasks) r.states.emplace_back(key, state_name(ts.state));
  return r;
}

// An empty key list with include_tasks means every task. With keys given, unknown ones are skipped
// without notice and a key listed twice gives two rows, so the rows need not line up with the
// request.
SchedulerQueryResponse answer_scheduler_state(const SchedulerState& st, const sched_msg::QuerySchedulerState& q) {
  query_resp::SchedulerState r;
  r.query_id = q.query_id;
  SchedulerStateInfo& info = r.state;
  if (q.include_tasks) {
    if (!q.keys.empty()) {
      for (const auto& k : q.keys)
        if (auto it = st.model().tasks.find(k); it != st.model().tasks.end()) info.tasks.push_back(task_to_info(it->second));
    } else {
      info.tasks.reserve(st.model().tasks.size());
      for (const auto& [key, ts] : st.model().tasks) info.tasks.push_back(task_to_info(ts));
    }
  }
  // Read once before the loop, so that the ages of different workers can be compared.
  const uint64_t now = st.model().clock.monotonic_ns();
  for (const auto& [address, ws] : st.model().workers) {
    if (q.include_workers) info.workers.push_back(worker_row(ws, now));
    // The totals are summed outside the include_workers test, so a query that wants no worker rows
    // still gets the thread and memory totals.
    info.total_threads += ws.nthreads;
    info.total_memory += ws.memory_total;
  }
  info.n_workers = st.model().workers.size();
  return r;
}

// Validation runs first but does not stop the dump: a state that fails it is printed in full below
// the error text.
std::string dump_state(const SchedulerState& st) {
  std::string out;
  if (auto err = try_validate_state(st)) {
    out += "!!! VALIDATION ERROR !!!\n";
    out += err->to_string();
    out += "\n\n";
  }
  out += "=== Scheduler State ===\n";
  const auto& m = st.model();
  out += fmt::format("Workers: {}  Clients: {}  Tasks: {}\n", m.workers.size(), m.clients.size(), m.tasks.size());

  if (!st.model().workers.empty()) {
    out += "\n--- Workers ---\n";
    // Pointers into the model avoid copying the worker records and stay valid because nothing here
    // changes the state. Sorting by address makes the text independent of the map's order.
    std::vector<const SchedWorkerState*> rows;
    for (const auto& [address, ws] : st.model().workers) rows.push_back(&ws);
    std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->address.view() < b->address.view(); });
    for (const auto* ws : rows)
      out += fmt::format("{}: processing={} has={}\n", ws->address, ws->processing.size(), ws->has_what.size());
  }

  // Fixed section order, with empty groups left out. Tasks in a state not listed here get no
  // section, though the Tasks count above includes them, so the section counts can add up to less
  // than that total.
  for (SchedulerTaskState s : {S::Processing, S::Waiting, S::Erred, S::Memory}) {
    std::vector<const TaskState*> group;
    for (const auto& [key, ts] : st.model().tasks)
      if (ts.state == s) group.push_back(&ts);
    if (group.empty()) continue;
    std::sort(group.begin(), group.end(), [](auto* a, auto* b) { return a->key.view() < b->key.view(); });
    out += fmt::format("\n--- {} ({}) ---\n", to_string(s), group.size());
    // Tasks in memory are listed as bare keys on one line; the continue skips the per-task details
    // that the other states get.
    if (s == S::Memory) {
      for (size_t i = 0; i < group.size(); ++i) {
        if (i) out += ", ";
        out += group[i]->key.view();
      }
      out += '\n';
      continue;
    }
    for (const TaskState* ts : group) {
      out += "\n  ";
      out += ts->key.view();
      out += '\n';
      if (ts->processing_on) out += fmt::format("    processing_on: {}\n", *ts->processing_on);
      set_line(out, "waiting_on", ts->waiting_on);
      set_line(out, "waiters", ts->waiters);
      set_line(out, "who_has", ts->who_has);
      set_line(out, "who_wants", ts->who_wants);
      set_line(out, "desires_result", ts->desires_result);
      if (!ts->pending_data_requests.empty()) {
        out += "    pending_data_requests: ";
        bool first = true;
        // Each entry is a client and worker pair joined by an arrow, for example "c1→w1, c2→w1".
        for (const auto& [client, worker] : ts->pending_data_requests) {
          if (!first) out += ", ";
          first = false;
          out += fmt::format("{}→{}", client, worker);
        }
        out += '\n';
      }
    }
  }
  return out;
}

// Query answers go into replies and the returned Outboxes is then empty; for other scheduler
// messages the Outboxes comes from handle_scheduler_message and replies is untouched. Queries are
// answered at once, from the state as it stands between two messages.
Outboxes handle_message_inner(SchedulerState& st, const TaskKey& peer, Message msg, std::vector<Message>& replies) {
  // A pointer into msg, which this function owns, so the message can be read here and moved on at
  // the end without a copy.
  auto* s = std::get_if<envelope::ToScheduler>(&msg.variant());
  if (!s) {
    MOLVEX_WARN("lifecycle", "Scheduler received non-scheduler message from {}", peer);
    return {};
  }
  // Refers to the same message that the last line moves away, so every look at inner has to come
  // before that move.
  auto& inner = s->msg.variant();
  if (auto* q = std::get_if<sched_msg::QueryTaskState>(&inner)) {
    replies.push_back(reply(answer_task_state(st, *q)));
    return {};
  }
  if (auto* q = std::get_if<sched_msg::QueryAllTaskStates>(&inner)) {
    replies.push_back(reply(answer_all_task_states(st, *q)));
    return {};
  }
  if (auto* q = std::get_if<sched_msg::QueryDumpState>(&inner)) {
    replies.push_back(reply(query_resp::DumpState{q->query_id, dump_state(st)}));
    return {};
  }
  if (auto* q = std::get_if<sched_msg::QuerySchedulerState>(&inner)) {
    replies.push_back(reply(answer_scheduler_state(st, *q)));
    return {};
  }
  // Registrations are logged before dispatch, while the address is still in the message. The log
  // names both the announced address or client and the connection's peer id, which ties the two
  // together.
  if (auto* r = std::get_if<sched_msg::RegisterWorker>(&inner))
    MOLVEX_INFO("lifecycle", "Worker {} registered (conn: {})", r->address, peer);
  else if (auto* c = std::get_if<sched_msg::RegisterClient>(&inner))
    MOLVEX_INFO("lifecycle", "Client {} registered (conn: {})", c->client, peer);
  return handle_scheduler_message(st, std::move(s->msg));
}

}  // namespace molvex::service
