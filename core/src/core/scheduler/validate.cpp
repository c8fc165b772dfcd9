// The invariant checks and their fixed messages. Each check returns the first violation
// with the values involved, so a failure can be read without a debugger.
#include "core/scheduler/validate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "core/types/debug_text.hpp"

namespace molvex::scheduler {

// Starts from the message, adds the task key in parentheses when there is one, then puts each
// detail on its own indented line. The message "Queued task not in queued set" for task x with no
// details gives "Queued task not in queued set (task: x)", with no trailing newline. The key is
// printed raw here, while the text helpers below quote theirs.
std::string ValidationError::to_string() const {
  std::string out = message;
  if (task) {
    out += " (task: ";
    out += *task;
    out += ")";
  }
  for (const auto& d : details) {
    out += "\n  - ";
    out += d;
  }
  return out;
}

namespace {

// A template because task keys, client ids and worker addresses all pass through it; an element
// only has to convert to std::string_view. Elements come out in the set's own iteration order, and
// an empty set prints as {}.
template <class Set>
std::string set_text(const Set& s) {
  std::string out = "{";
  bool first = true;
  for (const auto& k : s) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, std::string_view(k));
  }
  return out + "}";
}

// Square brackets mark this as a list whose order is kept, against the braces used for sets.
std::string list_text(const SharedKeys& keys) {
  std::string out = "[";
  bool first = true;
  for (const auto& k : keys) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, k.view());
  }
  return out + "]";
}

// Keeps "no worker" apart from a worker whose address is empty text: None against Some with quotes
// inside.
std::string optional_address(const std::optional<WorkerAddress>& w) {
  if (!w) return "None";
  std::string out = "Some(";
  append_debug_quoted(out, w->view());
  return out + ")";
}

std::string pending_requests_text(const LazyMap<ClientId, WorkerAddress>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [c, w] : m) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, c.view());
    out += ": ";
    append_debug_quoted(out, w.view());
  }
  return out + "}";
}

// For violations that belong to one task. The key's text goes into the error itself, so callers
// need not repeat it in the details.
ValidationError task_error(std::string message, const TaskKey& key, std::vector<std::string> details = {}) {
  return ValidationError{std::move(message), std::move(details), key.str()};
}
// For violations found from the side of a worker, client, prefix or total. No task is set, so the
// single detail has to name whatever is involved.
ValidationError state_error(std::string message, std::string detail) {
  return ValidationError{std::move(message), {std::move(detail)}, std::nullopt};
}

// Null means the key has no entry in the task map. Callers treat that differently: walks over
// dependencies and dependents skip such a key, while walks over waiting_on in the Processing check
// and over worker and client sets report it. The pointer refers into the map and is good only
// while the map is unchanged.
const TaskState* find(const SchedulerState& st, const TaskKey& key) {
  auto it = st.model().tasks.find(key);
  return it == st.model().tasks.end() ? nullptr : &it->second;
}

// A linear scan, since dependencies are held as a list and not a set; each call costs up to the
// full length of that list.
bool in_list(const SharedKeys& keys, const TaskKey& key) {
  for (const auto& k : keys)
    if (k == key) return true;
  return false;
}

// Shared by the Processing and Memory checks, which enforce the same rule about clients. Both
// collections are printed whole so the missing client can be seen against what is there.
std::vector<std::string> missing_request_details(const ClientId& c, const TaskState& ts) {
  return {fmt::format("client {} in desires_result but not in pending_data_requests", c),
          fmt::format("desires_result: {}", set_text(ts.desires_result)),
          fmt::format("pending_data_requests: {}", pending_requests_text(ts.pending_data_requests))};
}

using Result = std::optional<ValidationError>;

// A Released task takes no part in scheduling, so all four fields must be empty. It may still have
// dependencies and dependents, which check_links covers. The tests run in a fixed order and stop
// at the first hit: a task with both waiters and who_has is reported for its waiters.
Result check_released(const TaskKey& key, const TaskState& ts) {
  if (!ts.waiters.empty())
    return task_error("Released task has waiters", key, {fmt::format("waiters: {}", set_text(ts.waiters))});
  if (!ts.waiting_on.empty())
    return task_error("Released task has waiting_on", key, {fmt::format("waiting_on: {}", set_text(ts.waiting_on))});
  if (!ts.who_has.empty())
    return task_error("Released task has who_has", key, {fmt::format("who_has: {}", set_text(ts.who_has))});
  if (ts.processing_on)
    return task_error("Released task has processing_on", key,
                      {fmt::format("processing_on: {}", optional_address(ts.processing_on))});
  return std::nullopt;
}

// The central rule is that each known dependency is either held by some worker or listed in
// waiting_on, and not both. With dependencies a, held on a worker, and b, held nowhere, waiting_on
// must contain b and must not contain a.
Result check_waiting(const SchedulerState& st, const TaskKey& key, const TaskState& ts) {
  if (!ts.who_has.empty())
    return task_error("Waiting task has who_has", key, {fmt::format("who_has: {}", set_text(ts.who_has))});
  if (ts.processing_on)
    return task_error("Waiting task has processing_on", key,
                      {fmt::format("processing_on: {}", optional_address(ts.processing_on))});
  for (const auto& d : ts.dependencies) {
    const TaskState* dt = find(st, d);
    if (!dt) continue;
    // Being in memory is judged by who_has and not by the dependency's state; the state only
    // appears in the error text.
    const bool holds = !dt->who_has.empty();
    const bool waited = ts.waiting_on.contains(d);
    if (holds && waited)
      return task_error("Waiting task has dep both in memory and waiting_on", key,
                        {fmt::format("dep {} is in memory but also in waiting_on", d)});
    if (!holds && !waited)
      return task_error("Waiting task has dep neither in memory nor waiting_on", key,
                        {fmt::format("dep {} state={}, who_has={}", d, dt->state, set_text(dt->who_has))});
    // Required of dependencies already in memory too: the task leaves waiting_on's count of what
    // is missing, but stays among the dependency's waiters while it is Waiting.
    if (!dt->waiters.contains(key))
      return task_error("Waiting task not in dependency's waiters", key,
                        {fmt::format("dep {} waiters: {}", d, set_text(dt->waiters))});
  }
  return std::nullopt;
}

// Shared by the Queued and NoWorker checks. The caller supplies the message so that it names the
// right state, and a dependency without an entry in the task map passes.
Result check_deps_in_memory(const SchedulerState& st, const TaskKey& key, const TaskState& ts, const char* message) {
  for (const auto& d : ts.dependencies) {
    const TaskState* dt = find(st, d);
    if (dt && dt->who_has.empty()) return task_error(message, key, {fmt::format("dep {} state={}", d, dt->state)});
  }
  return std::nullopt;
}

// A Queued task is ready to run but has no worker: nothing left to wait for, every known
// dependency held somewhere, and no assignment. The task's own fields are tested before the
// lookups in shared structures.
Result check_queued(const SchedulerState& st, const TaskKey& key, const TaskState& ts) {
  if (!ts.waiting_on.empty())
    return task_error("Queued task has waiting_on", key, {fmt::format("waiting_on: {}", set_text(ts.waiting_on))});
  if (!ts.who_has.empty())
    return task_error("Queued task has who_has", key, {fmt::format("who_has: {}", set_text(ts.who_has))});
  if (ts.processing_on)
    return task_error("Queued task has processing_on", key,
                      {fmt::format("processing_on: {}", optional_address(ts.processing_on))});
  // This covers the direction from task to queue. The opposite one, that each known member of the
  // queued set is in state Queued, is covered near the end of try_validate_state.
  if (!st.model().queued.contains(key)) return task_error("Queued task not in queued set", key);
  return check_deps_in_memory(st, key, ts, "Queued task has dep not in memory");
}

// Same readiness rules as for Queued, without the membership in the queued set. The tests come in
// a different order, which decides the message when several are broken at once.
Result check_no_worker(const SchedulerState& st, const TaskKey& key, const TaskState& ts) {
  if (!ts.waiting_on.empty())
    return task_error("NoWorker task has waiting_on", key, {fmt::format("waiting_on: {}", set_text(ts.waiting_on))});
  if (ts.processing_on)
    return task_error("NoWorker task has processing_on", key,
                      {fmt::format("processing_on: {}", optional_address(ts.processing_on))});
  if (!ts.who_has.empty())
    return task_error("NoWorker task has who_has", key, {fmt::format("who_has: {}", set_text(ts.who_has))});
  return check_deps_in_memory(st, key, ts, "NoWorker task has dep not in memory");
}

// Unlike Queued, a Processing task may have a non-empty waiting_on: it can be assigned before its
// inputs exist, provided the inputs it waits for are being computed on the same worker. If b waits
// on a and b is on w1, then a must be Processing on w1 as well.
Result check_processing(const SchedulerState& st, const TaskKey& key, const TaskState& ts) {
  if (!ts.who_has.empty())
    return task_error("Processing task has who_has", key, {fmt::format("who_has: {}", set_text(ts.who_has))});
  // Has to come before the dereference below; everything after it relies on w.
  if (!ts.processing_on) return task_error("Processing task has no processing_on", key);
  const WorkerAddress& w = *ts.processing_on;
  const SchedWorkerState* ws = st.model().workers.find(w);
  if (!ws) return task_error("Processing task assigned to unknown worker", key, {fmt::format("worker_id: {}", w)});
  // The assignment is stored on both sides. This tests task to worker, and the worker scan in
  // try_validate_state tests worker to task.
  if (!ws->processing.contains(key))
    return task_error("Processing task not in worker's processing set", key,
                      {fmt::format("worker {} processing: {}", w, set_text(ws->processing))});
  // A key unknown to the task map is a violation here, though the dependency loop below skips one,
  // because a task cannot be waiting on a computation that does not exist.
  for (const auto& k : ts.waiting_on) {
    const TaskState* kt = find(st, k);
    if (!kt)
      return task_error("Processing task waiting on unknown task", key,
                        {fmt::format("waiting_on contains unknown key {}", k)});
    if (kt->state != S::Processing)
      return task_error("Processing task waiting on non-Processing dep", key,
                        {fmt::format("waiting on {} which is {}", k, kt->state)});
    if (!kt->processing_on || *kt->processing_on != w)
      return task_error("Processing task waiting on dep on different worker", key,
                        {fmt::format("waiting on {} which is on {}, but this task is on {}", k,
                                     optional_address(kt->processing_on), w)});
  }
  // Each known dependency must be able to reach worker w in one of three ways: already there, on
  // its way, or being computed there. With the task on w1 and its input only on w2, the check
  // passes only if a transfer of that input to w1 is pending or held.
  for (const auto& d : ts.dependencies) {
    const TaskState* dt = find(st, d);
    if (!dt) continue;
    const bool resident = dt->who_has.contains(w);
    // The transfer key is the dependency followed by the destination worker. Testing for an empty
    // map first skips the lookup when nothing is pending; transfer_held is asked only if the
    // pending map has no match.
    const bool moving = (!st.model().pending_transfers.empty() && st.model().pending_transfers.contains(TransferKey{d, w})) ||
                        st.transfer_held(TransferKey{d, w});
    // The case that allows a non-empty waiting_on: the input has no holder yet, but will appear on
    // this same worker.
    const bool computing_there = dt->state == S::Processing && dt->processing_on && *dt->processing_on == w;
    if (!resident && !moving && !computing_there)
      return task_error("Processing task has dep not deliverable to its worker", key,
                        {fmt::format("dep {} state={}, who_has={} — not resident on {}, no transfer to it, not "
                                     "Processing there",
                                     d, dt->state, set_text(dt->who_has), w)});
    if (!dt->waiters.contains(key))
      return task_error("Processing task not in dependency's waiters", key,
                        {fmt::format("dep {} waiters: {}", d, set_text(dt->waiters))});
  }
  // Tested in one direction only: each client wanting the result needs a pending request, while a
  // pending request from some other client is not reported.
  for (const auto& c : ts.desires_result)
    if (!ts.pending_data_requests.contains(c))
      return task_error("Processing task has client wanting result but no pending_data_request", key,
                        missing_request_details(c, ts));
  return std::nullopt;
}

// Memory is the one state here that demands a holder; its own check fails on an empty who_has,
// where the other states that look at the field fail on a filled one.
Result check_memory(const SchedulerState& st, const TaskKey& key, const TaskState& ts) {
  if (ts.who_has.empty()) return task_error("Memory task has empty who_has", key);
  if (ts.processing_on)
    return task_error("Memory task has processing_on", key,
                      {fmt::format("processing_on: {}", optional_address(ts.processing_on))});
  if (!ts.waiting_on.empty())
    return task_error("Memory task has waiting_on", key, {fmt::format("waiting_on: {}", set_text(ts.waiting_on))});
  // Each holder must be a registered worker that lists the key in has_what. The worker scan tests
  // the same link from the other end, so together they make the two sets mirror each other.
  for (const auto& w : ts.who_has) {
    const SchedWorkerState* ws = st.model().workers.find(w);
    if (!ws) return task_error("Memory task has unknown worker in who_has", key, {fmt::format("worker_id: {}", w)});
    if (!ws->has_what.contains(key))
      return task_error("Memory task not in worker's has_what", key,
                        {fmt::format("worker {} has_what: {}", w, set_text(ws->has_what))});
  }
  // Once a result is in memory no dependent may still wait for it. The dependent stays in
  // dependents, since that link outlives the wait; only its waiting_on entry must be gone.
  for (const auto& t : ts.dependents) {
    const TaskState* tt = find(st, t);
    if (tt && tt->waiting_on.contains(key))
      return task_error("Memory task still in dependent's waiting_on", key,
                        {fmt::format("dependent {} waiting_on: {}", t, set_text(tt->waiting_on))});
  }
  for (const auto& c : ts.desires_result)
    if (!ts.pending_data_requests.contains(c))
      return task_error("Memory task has client wanting result but no pending_data_request", key,
                        missing_request_details(c, ts));
  return std::nullopt;
}

// Holds in every state. waiting_on must be a subset of dependencies and waiters a subset of
// dependents, and each dependency link must be recorded at both ends. If b depends on a, then a's
// dependents must contain b, and the reverse.
Result check_links(const SchedulerState& st, const TaskKey& key, const TaskState& ts) {
  for (const auto& k : ts.waiting_on)
    if (!in_list(ts.dependencies, k))
      return task_error("waiting_on contains non-dependency", key,
                        {fmt::format("{} not in dependencies {}", k, list_text(ts.dependencies))});
  for (const auto& k : ts.waiters)
    if (!ts.dependents.contains(k))
      return task_error("waiters contains non-dependent", key,
                        {fmt::format("{} not in dependents {}", k, set_text(ts.dependents))});
  // A neighbour with no entry in the task map has no other end to compare, so both link loops pass
  // over it.
  for (const auto& d : ts.dependencies) {
    const TaskState* dt = find(st, d);
    if (dt && !dt->dependents.contains(key))
      return task_error("dependency link not bidirectional", key,
                        {fmt::format("depends on {} but not in its dependents", d)});
  }
  for (const auto& t : ts.dependents) {
    const TaskState* tt = find(st, t);
    if (tt && !in_list(tt->dependencies, key))
      return task_error("dependent link not bidirectional", key,
                        {fmt::format("{} is dependent but doesn't have {} in dependencies", t, key)});
  }
  return std::nullopt;
}

}  // namespace

// Runs the check for the task's state first, then the link rules common to all states. Only the
// first violation comes back, so a broken state rule hides a broken link until it is repaired.
Result validate_task(const SchedulerState& st, const TaskKey& key, const TaskState& ts) {
  Result r;
  switch (ts.state) {
    case S::Released:
      r = check_released(key, ts);
      break;
    case S::Waiting:
      r = check_waiting(st, key, ts);
      break;
    case S::Queued:
      r = check_queued(st, key, ts);
      break;
    case S::NoWorker:
      r = check_no_worker(st, key, ts);
      break;
    case S::Processing:
      r = check_processing(st, key, ts);
      break;
    case S::Memory:
      r = check_memory(st, key, ts);
      break;
    // An Erred task must have no holder; its other fields are left to check_links.
    case S::Erred:
      if (!ts.who_has.empty())
        r = task_error("Erred task has who_has", key, {fmt::format("who_has: {}", set_text(ts.who_has))});
      break;
    // No rule of its own, but the shared link rules below still apply to it.
    case S::Forgotten:
      break;
  }
  if (r) return r;
  return check_links(st, key, ts);
}

// Walks the whole state read-only and returns at the first violation, or nullopt when every rule
// holds. Tasks come first, then workers with their totals and slot index, clients, prefix counts,
// and finally the queues and their heads. Stored counters are compared with values recounted from
// scratch, so the cost grows with the entire state.
Result try_validate_state(const SchedulerState& st) {
  // Tasks.
  for (const auto& [key, ts] : st.model().tasks)
    if (auto r = validate_task(st, key, ts)) return r;

  // Workers, in registration order.
  size_t slot_indexed = 0, slot_limited = 0;
  // These are gathered over the worker loop and compared with the stored totals after it.
  uint64_t busy = 0;
  double occupancy_sum = 0.0;
  const SchedWorkerState* last_busy = nullptr;
  for (const auto& [w, ws] : st.model().workers) {
    // Adds idle workers as well. The sum is used only when two or more workers are busy.
    occupancy_sum += ws.occupancy;
    if (!ws.processing.empty()) {
      ++busy;
      // Read later only when busy is 1, where it is necessarily the sole busy worker.
      last_busy = &ws;
    }
    for (const auto& k : ws.has_what) {
      const TaskState* kt = find(st, k);
      if (!kt)
        return state_error("Worker has_what contains unknown task", fmt::format("worker {} has unknown task {}", w, k));
      if (!kt->who_has.contains(w))
        return state_error("Worker has_what not reflected in task who_has",
                           fmt::format("worker {} has {}, but task who_has: {}", w, k, set_text(kt->who_has)));
    }
    // Recounts the tasks assigned to this worker that still wait on something. With a and b
    // processing here and b waiting on a, the stored counter must be 1.
    uint64_t unrunnable = 0;
    for (const auto& k : ws.processing) {
      const TaskState* kt = find(st, k);
      if (!kt)
        return state_error("Worker processing contains unknown task",
                           fmt::format("worker {} processing unknown task {}", w, k));
      if (!kt->processing_on || *kt->processing_on != w)
        return state_error("Worker processing not reflected in task processing_on",
                           fmt::format("worker {} processing {}, but task processing_on: {}", w, k,
                                       optional_address(kt->processing_on)));
      if (!kt->waiting_on.empty()) ++unrunnable;
    }
    if (unrunnable != ws.processing_unrunnable)
      return state_error("Worker processing_unrunnable count drifted from task scan",
                         fmt::format("worker {} counter {} but {} processing tasks have non-empty waiting_on", w,
                                     ws.processing_unrunnable, unrunnable));
    // Workers outside the index are skipped and not counted. The entry's by_processing and
    // by_runnable positions are followed only after indexed is seen to be true.
    if (const RootishSlotEntry& e = ws.rootish_slots; e.indexed) {
      ++slot_indexed;
      if (e.has_limit) ++slot_limited;
      // Derived afresh from the worker's present figures. A difference from the filed thresholds
      // means a figure changed without the worker being filed again.
      const auto [by_processing, by_runnable] = st.rootish_slot_thresholds(ws);
      if (e.has_limit != ws.memory_limit.has_value() || e.by_processing->first != by_processing ||
          e.by_runnable->first != by_runnable)
        return state_error("Worker root-task slot thresholds drifted from its figures",
                           fmt::format("worker {} indexed at {} / {} (limit {}), figures give {} / {} (limit {})", w,
                                       e.by_processing->first, e.by_runnable->first, e.has_limit, by_processing,
                                       by_runnable,
                                       ws.memory_limit.has_value()));
    }
  }
  if (busy != st.model().busy_workers)
    return state_error("Busy worker count drifted from the workers",
                       fmt::format("counted {} busy workers, {} have tasks processing", st.model().busy_workers, busy));
  // With at most one worker busy the total is exact; with more it may carry the rounding of
  // its running additions and subtractions, and no more.
  const double expected_total = busy == 0 ? 0.0 : busy == 1 ? last_busy->occupancy : occupancy_sum;
  // The exact comparison demands 0.0 when nothing is busy. Otherwise the tolerance scales with the
  // larger of the two sums and never drops below 1e-6: with a sum of 500 it is about 0.0005, so a
  // total of 500.0004 passes and 500.001 fails.
  const bool total_ok = busy <= 1 ? st.model().total_occupancy == expected_total
                                  : std::abs(st.model().total_occupancy - occupancy_sum) <=
                                        1e-6 * std::max({1.0, occupancy_sum, st.model().total_occupancy});
  if (!total_ok)
    return state_error("Total occupancy drifted from the workers' occupancy",
                       fmt::format("total {} but the {} busy workers give {}", st.model().total_occupancy, busy,
                                   expected_total));
  {
    const RootishSlotIndex& ix = st.model().rootish_index;
    // Each rule's running total against its entries' counts, and no entry left at zero.
    auto counted = [](const CountedThresholds& t) {
      size_t sum = 0;
      // A zero entry adds total + 1, which pushes the sum past the total and forces a mismatch.
      // With a total of 3 and counts 2, 1 and 0, the sum is 2 + 1 + 4 = 7 instead of 3.
      for (const auto& [threshold, n] : t.counts()) sum += n == 0 ? t.total() + 1 : n;
      return sum;
    };
    const size_t processing_counted = counted(ix.by_processing), runnable_counted = counted(ix.by_runnable);
    // Each indexed worker contributes one threshold to each of the two rules, so both totals and
    // both recounts must equal the number of indexed workers. Workers with a limit are counted
    // separately.
    if (ix.indexed != slot_indexed || ix.with_limit != slot_limited || ix.by_processing.total() != slot_indexed ||
        ix.by_runnable.total() != slot_indexed || processing_counted != slot_indexed ||
        runnable_counted != slot_indexed)
      return state_error("Root-task slot index drifted from the workers",
                         fmt::format("index counts {} workers ({} limited, {} / {} thresholds, entries counting {} / "
                                     "{}), workers {} ({} limited)",
                                     ix.indexed, ix.with_limit, ix.by_processing.total(), ix.by_runnable.total(),
                                     processing_counted, runnable_counted, slot_indexed, slot_limited));
    // Its answer at every multiplier a check may ask for now against the scan.
    std::vector<double> multipliers{st.model().settings.rootish_multiplier, st.model().settings.rootish_min_multiplier,
                                    st.model().settings.rootish_unknown_multiplier};
    for (uint32_t p = 0; p < st.model().prefixes.size(); ++p) {
      const auto& counts = st.model().prefixes[p].state_counts;
      // Only prefixes with a Waiting or Queued task add their own multiplier; the three from the
      // settings are tried regardless.
      if (counts[static_cast<size_t>(S::Waiting)] + counts[static_cast<size_t>(S::Queued)] > 0)
        multipliers.push_back(st.effective_multiplier(p));
    }
    // std::unique removes only adjacent repeats, so the sort must come first. Duplicates are
    // dropped because each multiplier costs a scan of the workers: 1.1, 1.0, 1.1 becomes 1.0, 1.1.
    std::sort(multipliers.begin(), multipliers.end());
    multipliers.erase(std::unique(multipliers.begin(), multipliers.end()), multipliers.end());
    // An empty result from the index means it has no answer for that multiplier, and the
    // comparison is skipped. Otherwise only free or full is compared, since the index gives a yes
    // or no and the scan gives a count.
    for (double m : multipliers)
      if (auto indexed = st.indexed_free_rootish_slot(m); indexed && *indexed != (st.cluster_free_rootish_slots(m) != 0))
        return state_error("Root-task slot index disagrees with a scan of the workers",
                           fmt::format("multiplier {}: index says {}, scan counts {} free slots", m,
                                       *indexed ? "free" : "full", st.cluster_free_rootish_slots(m)));
  }

  // Clients.
  for (const auto& [c, cs] : st.model().clients)
    for (const auto& k : cs.wants_what) {
      const TaskState* kt = find(st, k);
      if (!kt)
        return state_error("Client wants_what contains unknown task", fmt::format("client {} wants unknown task {}", c, k));
      // The want is stored on both sides; this follows it from client to task.
      if (!kt->who_wants.contains(c))
        return state_error("Client wants_what not reflected in task who_wants",
                           fmt::format("client {} wants {}, but task who_wants: {}", c, k, set_text(kt->who_wants)));
    }

  // Prefix state counts (the Forgotten slot counts tasks no longer in the map).
  const size_t np = st.model().prefixes.size();
  // One row per prefix and one column per state, all starting at zero.
  std::vector<std::array<uint64_t, kSchedulerTaskStateCount>> live(np);
  // The bound on prefix_id keeps the write inside live; a task with an id beyond it is not
  // counted.
  for (const auto& [key, ts] : st.model().tasks)
    if (ts.prefix_id < np) ++live[ts.prefix_id][static_cast<size_t>(ts.state)];
  for (size_t p = 0; p < np; ++p)
    for (size_t s = 0; s + 1 < kSchedulerTaskStateCount; ++s)
      if (st.model().prefixes[p].state_counts[s] != live[p][s])
        return state_error("prefix state_counts drifted from live task scan",
                           fmt::format("prefix={} state_index={} counted={} actual={}",
                                       debug_quoted(st.model().prefixes[p].name.view()), s, st.model().prefixes[p].state_counts[s],
                                       live[p][s]));

  // The per-prefix counts have just been matched with the tasks, so comparing their sums is enough
  // to tie the overall totals to the tasks as well. The last slot is again left out.
  for (size_t s = 0; s + 1 < kSchedulerTaskStateCount; ++s) {
    uint64_t sum = 0;
    for (size_t p = 0; p < np; ++p) sum += st.model().prefixes[p].state_counts[s];
    if (st.model().state_totals[s] != sum)
      return state_error("state totals drifted from the prefixes' counts",
                         fmt::format("state_index={} total={} summed={}", s, st.model().state_totals[s], sum));
  }

  // Prefix dependents.
  std::vector<std::unordered_map<std::string_view, uint64_t>> links(np);
  // Counts one for each pair of task and dependent, not one for each distinct dependent. If two
  // tasks of prefix a both have the same dependent of prefix b, a's count for b is 2. Links within
  // a prefix are left out. The names are views that own no text, so they rely on the state staying
  // unchanged.
  for (const auto& [key, ts] : st.model().tasks) {
    if (ts.prefix_id >= np) continue;
    const std::string_view own = st.model().prefixes[ts.prefix_id].name.view();
    for (const auto& dep : ts.dependents) {
      const std::string_view name = key_split(dep.view());
      if (name != own) ++links[ts.prefix_id][name];
    }
  }
  for (size_t p = 0; p < np; ++p) {
    const PrefixState& ps = st.model().prefixes[p];
    for (const auto& [name, count] : links[p]) {
      // A name absent from the stored map reads as 0. Live counts are at least 1, so a missing
      // name is reported by the same comparison.
      auto it = ps.dependents.find(name);
      const uint64_t stored = it == ps.dependents.end() ? 0 : it->second;
      if (stored != count)
        return state_error("prefix dependents drifted from live task scan",
                           fmt::format("prefix={} dependent_prefix={} counted={} actual={}",
                                       debug_quoted(ps.name.view()), debug_quoted(name), stored, count));
    }
    // The loop above sees only names that have live links. This one finds stored names with none
    // left, even when their stored count is 0: an entry has to be removed with its last link.
    for (const auto& [name, count] : ps.dependents)
      if (!links[p].contains(name.view()))
        return state_error("prefix dependents drifted from live task scan",
                           fmt::format("prefix={} dependent_prefix={} counted={} actual=0",
                                       debug_quoted(ps.name.view()), debug_quoted(name.view()), count));
  }

  // The queued set.
  Result r;
  // The callback cannot end the walk, so once r is set the remaining calls return at once and the
  // first violation is kept.
  st.model().queued.for_each([&](const TaskKey& key, const Priority&) {
    if (r) return;
    const TaskState* kt = find(st, key);
    if (!kt) return;
    if (kt->state != S::Queued) {
      r = task_error("Queued set task is not in Queued state", key, {fmt::format("state={}", kt->state)});
      return;
    }
    // The queued set and the prefix queues must hold the same tasks. This looks from the set to
    // the queue of the task's prefix; the next loop looks back.
    auto q = st.model().prefix_queues.find(kt->prefix_id);
    if (q == st.model().prefix_queues.end() || q->second.empty() || !q->second.contains(key))
      r = task_error("Queued task missing from prefix queue", key, {fmt::format("prefix_id={}", kt->prefix_id)});
  });
  // Must return before r is used again below, as the next callback does nothing once r is set.
  if (r) return r;

  // The prefix queues.
  for (const auto& [pid, q] : st.model().prefix_queues) {
    q.for_each([&](const TaskKey& key, const Priority&) {
      if (r) return;
      if (!st.model().queued.contains(key)) {
        r = task_error("Prefix queue task missing from queued set", key, {fmt::format("prefix_id={}", pid)});
        return;
      }
      const TaskState* kt = find(st, key);
      // An unknown task and a task filed under another prefix share one message; the detail tells
      // them apart as None or Some with the actual id.
      if (!kt || kt->prefix_id != pid) {
        r = task_error("Prefix queue task has wrong prefix", key,
                       {fmt::format("indexed_prefix_id={} actual_prefix_id={}", pid,
                                    kt ? fmt::format("Some({})", kt->prefix_id) : std::string("None"))});
        return;
      }
      if (kt->state != S::Queued)
        r = task_error("Prefix queue task is not in Queued state", key,
                       {fmt::format("prefix_id={} state=Some({})", pid, kt->state)});
    });
    if (r) return r;
  }

  // The index of queue heads: one entry per non-empty prefix queue, at its head's priority.
  if (st.model().queue_heads.size() != st.model().queue_head_of.size())
    return state_error("Queue head index out of step",
                       fmt::format("ordered={} by_prefix={}", st.model().queue_heads.size(), st.model().queue_head_of.size()));
  // Counts the queues that really have a task, to compare with the size of the index after the
  // loop.
  size_t non_empty = 0;
  for (const auto& [pid, q] : st.model().prefix_queues) {
    std::optional<Priority> head;
    // Finds the head by walking the whole queue for the smallest priority, independently of the
    // order in which for_each visits it.
    q.for_each([&](const TaskKey&, const Priority& p) {
      if (!head || p < *head) head = p;
    });
    // An emptied queue may remain in prefix_queues; it must simply have no index entry.
    if (!head) continue;
    ++non_empty;
    auto it = st.model().queue_head_of.find(pid);
    // The head is recorded twice, by prefix and in priority order, and both must agree with the
    // value just found.
    if (it == st.model().queue_head_of.end() || it->second != *head || !st.model().queue_heads.contains({*head, pid}))
      return state_error("Prefix queue head not indexed", fmt::format("prefix_id={}", pid));
  }
  // Every non-empty queue was found in the index, so a larger index must hold an entry for an
  // empty or absent queue: two non-empty queues against three entries leaves one such entry. As
  // both structures have equal sizes, this rules out extra ordered entries too.
  if (non_empty != st.model().queue_head_of.size())
    return state_error("Queue head index names a missing or empty prefix queue",
                       fmt::format("indexed={} non_empty_queues={}", st.model().queue_head_of.size(), non_empty));

  // A head left out of the restless ones must be one a pull without room would leave alone:
  // a Queued rootish task, alone at its priority, queued at its own priority.
  for (const auto& entry : st.model().restless_heads)
    if (!st.model().queue_heads.contains(entry))
      return state_error("Restless queue head is not a queue head", fmt::format("prefix_id={}", entry.second));
  for (const auto& [priority, pid] : st.model().queue_heads) {
    // A head marked restless will be looked at anyway, so nothing further is required of it.
    if (st.model().restless_heads.contains({priority, pid})) continue;
    const TaskKey* head = nullptr;
    size_t at_head = 0;
    auto q = st.model().prefix_queues.find(pid);
    if (q == st.model().prefix_queues.end())
      return state_error("Queue head index names a missing or empty prefix queue", fmt::format("prefix_id={}", pid));
    q->second.for_each([&](const TaskKey& key, const Priority& p) {
      // Keeps the address of the first key at the head priority and counts the rest. The address
      // is used after the walk, so for_each has to hand out references to stored keys and not to
      // temporaries.
      if (p == priority && ++at_head == 1) head = &key;
    });
    const TaskState* ht = head ? find(st, *head) : nullptr;
    // The order matters: ht is tested for null before it is read. Two tasks sharing the head
    // priority give at_head 2 and fail even if both are rootish. A task with no priority of its
    // own is compared as a default Priority.
    if (at_head != 1 || !ht || ht->state != S::Queued || ht->priority().value_or(Priority{}) != priority ||
        !st.is_rootish(*ht))
      return state_error("Queue head needs a look but is not restless",
                         fmt::format("prefix_id={} tasks_at_head={}", pid, at_head));
  }
  return std::nullopt;
}

}  // namespace molvex::scheduler
