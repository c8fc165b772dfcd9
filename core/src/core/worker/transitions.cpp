// The transition engine: every task state change goes through `transition`, keyed by
// (current state, target state); `process_recs` drains recommendations through it.
#include <string>

#include <fmt/format.h>

#include "core/worker/state.hpp"

namespace molvex::worker {

using S = WorkerTaskState;

Instructions WorkerStateData::process_recs(WorkerRecommendations recs) {
  Instructions out;
  process_recs(std::move(recs), out);
  return out;
}

void WorkerStateData::process_recs(WorkerRecommendations recs, Instructions& out) {
  while (!recs.empty()) {
    auto it = recs.begin();
    TaskKey key = it->first;
    WorkerTaskState target = it->second;
    recs.erase(it);
    transition(key, target, out);
  }
}

static constexpr int pair_of(S a, S b) { return static_cast<int>(a) * 8 + static_cast<int>(b); }

void WorkerStateData::transition(const TaskKey& key, WorkerTaskState target, Instructions& out) {
  auto it = tasks.find(key);
  if (it == tasks.end()) return;
  transition_record(it, target, out);
}

void WorkerStateData::transition_record(TaskIter it, WorkerTaskState target, Instructions& out) {
  WorkerTaskData& ts = it->second;
  if (ts.state == target) return;
  const TaskKey& key = ts.key;  // valid until the record is erased; the one case that erases copies it
  const S current = ts.state;
  switch (pair_of(current, target)) {
    case pair_of(S::Released, S::Waiting):
      ts.state = S::Waiting;
      waiting.insert(key);
      return;
    case pair_of(S::Released, S::WaitingOnDisk):
      ts.state = S::WaitingOnDisk;
      waiting_on_disk.add(key, ts.queue_priority());
      return;
    case pair_of(S::Released, S::Ready):
      make_ready(ts, out);
      return;
    case pair_of(S::Waiting, S::WaitingOnDisk):
      ts.state = S::WaitingOnDisk;
      waiting.erase(key);
      waiting_on_disk.add(key, ts.queue_priority());
      return;
    case pair_of(S::Waiting, S::Ready):
      waiting.erase(key);
      make_ready(ts, out);
      return;
    case pair_of(S::WaitingOnDisk, S::Ready):
      waiting_on_disk.discard(key, ts.queue_priority());
      make_ready(ts, out);
      return;
    case pair_of(S::Ready, S::WaitingOnDisk):
      ts.state = S::WaitingOnDisk;
      ready.discard(key, ts.queue_priority());
      waiting_on_disk.add(key, ts.queue_priority());
      return;
    case pair_of(S::Ready, S::Executing):
      dispatch(ts, out);
      return;
    case pair_of(S::Executing, S::Memory):
      complete(ts, out);
      return;
    case pair_of(S::Executing, S::Error):
      remove_dependent(key, ts.dependencies);
      ts.state = S::Error;
      executing.erase(key);
      answer_missing(key, out);
      fill_slots(out);
      return;
    case pair_of(S::Memory, S::Released): {
      // Like every other free, this one waits for a spill or unspill of the key in flight.
      const TaskKey released = key;
      Instructions freed = remove_data_honoring_io(released);
      out.insert(out.end(), std::make_move_iterator(freed.begin()), std::make_move_iterator(freed.end()));
      tasks.erase(it);
      answer_missing(released, out);
      fill_slots(out);
      return;
    }
    default:
      MOLVEX_WARN("lifecycle", "unhandled worker transition {} -> {} for {} — setting state without queue update",
                  current, target, key);
      ts.state = target;
      return;
  }
}

static std::string quoted_list(const std::vector<TaskKey>& keys) {
  std::string s = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) s += ", ";
    s += '"';
    for (char c : keys[i].view()) {
      switch (c) {
        case '"': s += "\\\""; break;
        case '\\': s += "\\\\"; break;
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) s += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
          else s += c;
      }
    }
    s += '"';
  }
  return s + "]";
}

bool WorkerStateData::gather_inputs(WorkerTaskData& ts, DependencyValues& values, Instructions& out) {
  const TaskKey& key = ts.key;  // nothing below adds or removes task records
  std::vector<TaskKey> on_disk, missing;
  values.reserve(ts.dependencies.size());
  for (const auto& dep : ts.dependencies) {
    if (auto d = data.find(dep); d != data.end()) {
      values.emplace(dep, d->second);
    } else if (contains(spilled, dep)) {
      on_disk.push_back(dep);
    } else {
      missing.push_back(dep);
    }
  }
  if (!missing.empty()) {
    // A Ready task must have every input here; report it rather than run it short.
    std::string text =
        fmt::format("Worker invariant violation: task {} was Ready but missing dependencies {}", key, quoted_list(missing));
    ts.state = S::Error;
    ts.waiting_for_data = KeySet(missing.begin(), missing.end());
    ts.waiting_for_disk = KeySet(on_disk.begin(), on_disk.end());
    ready.discard(key, ts.queue_priority());
    remove_dependent(key, ts.dependencies);
    out.push_back(instr::SendToScheduler{
        sched_msg::TaskErred{key, address, wire::SharedBytes(std::string_view(text)), text}});
    answer_missing(key, out);
    return false;
  }
  if (!on_disk.empty()) {
    ts.state = S::WaitingOnDisk;
    ts.waiting_for_disk = KeySet(on_disk.begin(), on_disk.end());
    ts.waiting_for_data.clear();
    ready.discard(key, ts.queue_priority());
    waiting_on_disk.add(key, ts.queue_priority());
    return false;
  }
  return true;
}

void WorkerStateData::dispatch(WorkerTaskData& ts, Instructions& out) {
  const TaskKey& key = ts.key;
  DependencyValues values;
  if (!ts.dependencies.empty() && !gather_inputs(ts, values, out)) return;
  uint64_t id = next_dispatch_id++;
  ts.state = S::Executing;
  ts.dispatch_id = id;
  ready.discard(key, ts.queue_priority());
  executing.insert(key);
  // Built in the vector's own slot where the compiler can initialise an aggregate from
  // parentheses: the instruction variant is large.
#if defined(__cpp_aggregate_paren_init)
  out.emplace_back(std::in_place_type<instr::Execute>, key, ts.run_spec ? *ts.run_spec : wire::SharedBytes(),
                   std::move(values), ts.trace_ctx, id);
#else
  out.push_back(instr::Execute{key, ts.run_spec ? *ts.run_spec : wire::SharedBytes(), std::move(values), ts.trace_ctx, id});
#endif
}

void WorkerStateData::make_ready(WorkerTaskData& ts, Instructions& out) {
  ts.state = S::Ready;
  // With nothing queued and a slot free, the queue would hand this very task straight
  // back to the slot fill below: start it without the round trip through the queue.
  if (ready.empty() && !paused && executing.size() < nthreads)
    dispatch(ts, out);
  else
    ready.add(ts.key, ts.queue_priority());
  fill_slots(out);
}

void WorkerStateData::complete(WorkerTaskData& ts, Instructions& out) {
  const TaskKey& key = ts.key;  // nothing below adds or removes task records
  remove_dependent(key, ts.dependencies);
  ts.state = S::Memory;
  executing.erase(key);
  serve_pending(key, out);
  if (!dependents.empty()) {  // otherwise nothing waits on this result
    WorkerRecommendations woken;
    wake_waiting_tasks(key, woken);
    process_recs(std::move(woken), out);
  }
  fill_slots(out);
}

Instructions WorkerStateData::maybe_start_executing() {
  Instructions out;
  fill_slots(out);
  return out;
}

void WorkerStateData::fill_slots_checked(Instructions& out) {
  if (paused && (!executing.empty() || !spilling.empty() || !unspilling.empty() || ready.empty())) return;
  // Slots are counted by what actually started: a popped task whose inputs turn out to
  // be on disk, or missing, leaves its slot to the next ready task instead of idling it.
  for (;;) {
    size_t free_slots = paused ? (executing.empty() ? 1 : 0) : (executing.size() < nthreads ? nthreads - executing.size() : 0);
    if (free_slots == 0 || ready.empty()) break;
    std::optional<ReadyTask> next = ready.pop();
    if (!next) break;
    transition(next->key, S::Executing, out);
  }

  // The clock is read only when the idle state changes.
  if (executing.empty() && ready.empty()) {
    if (!idle_since) idle_since = now_wall();
  } else if (idle_since) {
    uint64_t now = now_wall();
    uint64_t since = *idle_since;
    idle_since.reset();
    uint64_t idle = now > since ? now - since : 0;
    if (idle > 1'000'000 && clock.record_span) {
      uint64_t end = clock.span_ns ? clock.span_ns() : now;
      clock.record_span(SpanRecord{"worker.idle", 0, 0, end > idle ? end - idle : 0, end, {}});
    }
  }
}

std::optional<WorkerTaskState> WorkerStateData::compute_task_target(const TaskKey& key) {
  auto it = tasks.find(key);
  if (it == tasks.end()) return std::nullopt;
  return compute_task_target(it->second);
}

WorkerTaskState WorkerStateData::compute_task_target(WorkerTaskData& ts) {
  if (!ts.waiting_for_data.empty()) ts.waiting_for_data.clear();
  if (!ts.waiting_for_disk.empty()) ts.waiting_for_disk.clear();
  if (ts.dependencies.empty()) return S::Ready;
  for (const auto& dep : ts.dependencies) {
    if (contains(freed_while_spilling, dep) || contains(freed_while_unspilling, dep) || contains(freed_while_receiving, dep)) {
      ts.waiting_for_data.insert(dep);
    } else if (data.count(dep)) {
      // available
    } else if (contains(spilled, dep)) {
      ts.waiting_for_disk.insert(dep);
    } else {
      ts.waiting_for_data.insert(dep);
    }
  }
  if (!ts.waiting_for_data.empty()) return S::Waiting;
  if (!ts.waiting_for_disk.empty()) return S::WaitingOnDisk;
  return S::Ready;
}

Instructions WorkerStateData::resume_deferred_compute(const TaskKey& key) {
  std::optional<WorkerTaskState> target = compute_task_target(key);
  if (!target) return maybe_do_io();
  Instructions out;
  transition(key, *target, out);  // a single recommendation
  fill_slots(out);
  Instructions io = maybe_do_io();
  out.insert(out.end(), std::make_move_iterator(io.begin()), std::make_move_iterator(io.end()));
  return out;
}

}  // namespace molvex::worker
