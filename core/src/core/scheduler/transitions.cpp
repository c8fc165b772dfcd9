// The transition engine: `transitions` drains recommendations in task-priority order,
// `transition_into` picks the handler by (current state, target state), and
// `set_task_state` is the only writer of a task's state.
#include <algorithm>

#include "core/logs/log.hpp"
#include "core/metrics/metrics.hpp"
#include "core/scheduler/state.hpp"
#include "core/scheduler/validate.hpp"

namespace molvex::scheduler {

namespace {
struct BatchOrder {
  Priority priority;
  uint32_t seq;   // position in the pass: equal priorities run in recommendation order
  TaskState* ts;  // the record as found when the pass started
};

// Recommendations mostly arrive in priority order already (a graph's tasks are submitted in
// it, and a finished batch recommends its dependents in the order it met them), so a pass is
// usually one sorted run, or a sorted run and a short tail. Sorting only the tail and merging
// it in keeps such passes linear where a full sort of a 100k-task submission is not.
void sort_pass(std::vector<BatchOrder>& order) {
  const auto before = [](const BatchOrder& a, const BatchOrder& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.seq < b.seq;
  };
  const auto sorted_end = std::is_sorted_until(order.begin(), order.end(), before);
  if (sorted_end == order.end()) return;
  std::sort(sorted_end, order.end(), before);
  std::inplace_merge(order.begin(), sorted_end, order.end(), before);
}
}  // namespace

Outboxes SchedulerState::transitions(Recommendations recs) {
  if (stopped()) return {};
  const uint64_t t0 = clock.monotonic_ns();
  if (!recs.empty()) last_active->store(t0);
  uint64_t processed = 0;
  Outboxes out;
  std::vector<Recommendations::Entry> pass;
  std::vector<BatchOrder> order;
  while (!recs.empty()) {
    recs.drain_into(pass);
    order.clear();
    order.reserve(std::max<size_t>(4, pass.size()));
    if (++pass_id_ == 0) {
      // Wrapped: forget the marks of 2^32 passes ago.
      for (auto& [k, ts] : tasks) ts.rec_pass = 0;
      pass_id_ = 1;
    }
    for (size_t i = 0; i < pass.size(); ++i) {
      auto it = tasks.find(pass[i].first);
      if (it == tasks.end()) {
        order.push_back({kLastPriority, static_cast<uint32_t>(i), nullptr});
        continue;
      }
      TaskState& ts = it->second;
      if (ts.rec_pass == pass_id_) {
        // Recommended again in the same pass: the later target replaces the earlier one.
        pass[ts.rec_slot].second = pass[i].second;
        continue;
      }
      ts.rec_pass = pass_id_;
      ts.rec_slot = static_cast<uint32_t>(i);
      order.push_back({ts.sort_priority(), static_cast<uint32_t>(i), &ts});
    }
    sort_pass(order);
    const uint64_t epoch = erase_epoch_;
    for (const BatchOrder& o : order) {
      const auto& [key, target] = pass[o.seq];
      ++processed;
      // Until something is forgotten, the records found above are still where they were.
      TaskState* ts = erase_epoch_ == epoch ? o.ts : find_task(key);
      if (!ts || ts->state == target) continue;
      MOLVEX_DEBUG("scheduling", "{}: {} → {}", key, ts->state, target);
      transition_pair(*ts, key, target, recs, out.clients, out.workers);
    }
  }
  if (processed > 0) {
    const uint64_t t1 = clock.monotonic_ns();
    metrics->transition_total.add(t1 > t0 ? t1 - t0 : 0, processed);
  }
  if (made_progress) mark_progress();
  if (VALIDATE_ENABLED.load(std::memory_order_relaxed)) {
    if (auto violation = try_validate_state(*this)) {
      fatal_error_ = "Scheduler state validation failed: " + violation->to_string();
      MOLVEX_ERROR("molvex_core::scheduler::transitions", "{}", *fatal_error_);
      return {};
    }
  }
  merge_send_data(out.workers);
  return out;
}

void SchedulerState::mark_progress() {
  made_progress = false;
  metrics->mark_progress(clock.wall_ns());
}

void SchedulerState::transition_into(const TaskKey& key, SchedulerTaskState target, Recommendations& recs,
                                     ClientOutbox& clients, WorkerOutbox& workers) {
  auto it = tasks.find(key);
  if (it == tasks.end() || it->second.state == target) return;
  MOLVEX_DEBUG("scheduling", "{}: {} → {}", key, it->second.state, target);
  transition_pair(it->second, key, target, recs, clients, workers);
}

namespace {
constexpr int pair_of(S a, S b) { return static_cast<int>(a) * 8 + static_cast<int>(b); }

// Times one handler call into `timer` when detailed timers are on.
template <class F>
void timed(bool on, const SchedulerClock& clock, MetricTimer& timer, F&& fn) {
  if (!on) {
    fn();
    return;
  }
  const uint64_t t0 = clock.monotonic_ns();
  fn();
  const uint64_t t1 = clock.monotonic_ns();
  timer.add(t1 > t0 ? t1 - t0 : 0);
}
}  // namespace

void SchedulerState::transition_pair(TaskState& ts, const TaskKey& key, SchedulerTaskState target,
                                     Recommendations& recs, ClientOutbox& clients, WorkerOutbox& workers) {
  switch (pair_of(ts.state, target)) {
    case pair_of(S::Released, S::Waiting):
      timed(detailed_timers, clock, metrics->transition_released_waiting,
            [&] { released_to_waiting(ts, recs); });
      return;
    case pair_of(S::Released, S::Processing):
      released_to_waiting(ts, recs);
      return;
    case pair_of(S::Released, S::Erred):
      released_to_erred(key, recs, clients);
      return;
    case pair_of(S::Released, S::Queued):
    case pair_of(S::Released, S::NoWorker):
    case pair_of(S::Released, S::Memory):
    case pair_of(S::Released, S::Forgotten):
      MOLVEX_ERROR("molvex_core::scheduler::transitions", "no transition path Released → {} for {}", target, key);
      return;
    case pair_of(S::Waiting, S::Released):
      detach_from_dependencies(key, recs);
      set_task_state(key, S::Released);
      break;
    case pair_of(S::Waiting, S::Processing):
      timed(detailed_timers, clock, metrics->transition_waiting_processing,
            [&] { waiting_to_processing(ts, workers); });
      // No worker could take it: a registration tries it again.
      if (ts.state == S::Waiting && ts.waiting_on.empty()) ready_waiting.insert(key);
      made_progress = true;
      return;
    case pair_of(S::Waiting, S::Memory):
      waiting_to_memory(key, recs, clients, workers);
      return;
    case pair_of(S::Waiting, S::Erred):
      waiting_to_erred(key, recs, clients);
      return;
    case pair_of(S::Queued, S::Released):
      queued_to_released(key, recs);
      break;
    case pair_of(S::Queued, S::Processing):
      discard_queued(key);
      waiting_to_processing(ts, workers);
      made_progress = true;
      return;
    case pair_of(S::Queued, S::Erred):
      queued_to_erred(key, recs, clients);
      return;
    case pair_of(S::Processing, S::Released):
      processing_to_released(key, recs, workers);
      break;
    case pair_of(S::Processing, S::Memory):
      timed(detailed_timers, clock, metrics->transition_processing_memory,
            [&] { processing_to_memory(ts, recs, clients, workers); });
      made_progress = true;
      return;
    case pair_of(S::Processing, S::Erred):
      processing_to_erred(key, recs, clients, workers);
      return;
    case pair_of(S::Memory, S::Released):
      memory_to_released(key, recs, workers);
      break;
    case pair_of(S::Memory, S::Erred):
      memory_to_erred(key, recs, clients, workers);
      return;
    case pair_of(S::Erred, S::Released):
      erred_to_released(key, recs, workers);
      break;
    case pair_of(S::NoWorker, S::Released):
    case pair_of(S::Forgotten, S::Released):
      set_task_state(key, S::Released);
      break;
    default:
      // Any other pair goes through Released. The key may belong to the record the first
      // half forgets, so it is copied first.
      {
        const TaskKey own = key;
        transition_into(own, S::Released, recs, clients, workers);
        transition_into(own, target, recs, clients, workers);
      }
      return;
  }
  // Every row that ends in Released.
  forget_if_unreferenced(key, recs, workers);
}

void SchedulerState::set_task_state(const TaskKey& key, SchedulerTaskState next) {
  if (TaskState* ts = find_task(key)) set_state(*ts, next);
}

void SchedulerState::count_in_state(uint32_t pid, SchedulerTaskState s) {
  if (pid >= prefixes.size()) return;
  ++prefixes[pid].state_counts[static_cast<size_t>(s)];
  ++state_totals[static_cast<size_t>(s)];
}

void SchedulerState::uncount_in_state(uint32_t pid, SchedulerTaskState s) {
  if (pid >= prefixes.size()) return;
  auto& count = prefixes[pid].state_counts[static_cast<size_t>(s)];
  if (count == 0) return;
  --count;
  --state_totals[static_cast<size_t>(s)];
}

void SchedulerState::set_state(TaskState& ts, SchedulerTaskState next) {
  const S prev = ts.state;
  if (prev == next) return;
  if (ts.prefix_id < prefixes.size()) {
    uncount_in_state(ts.prefix_id, prev);
    count_in_state(ts.prefix_id, next);
    PrefixState& p = prefixes[ts.prefix_id];
    if (prev == S::Memory) p.bytes_in_memory = sat_sub_i64(p.bytes_in_memory, ts.nbytes);
    if (next == S::Memory) p.bytes_in_memory = sat_add_i64(p.bytes_in_memory, ts.nbytes);
  }
  ts.state = next;
  append_event(ev::Transition{ts.key, prev, next});
}

void SchedulerState::merge_send_data(WorkerOutbox& outbox) const {
  const uint64_t max_keys = settings.senddata_max_keys;
  const uint64_t max_bytes = settings.senddata_max_bytes;
  for (auto& [worker, msgs] : outbox) {
    size_t sends = 0;
    for (const auto& m : msgs) sends += std::holds_alternative<worker_msg::SendData>(m.variant()) ? 1 : 0;
    if (sends < 2) continue;

    std::vector<WorkerMessage> merged;
    merged.reserve(msgs.size());
    std::optional<WorkerAddress> dest;
    std::vector<TaskKey> keys;
    uint64_t bytes = 0;
    auto flush = [&] {
      if (!keys.empty()) merged.push_back(worker_msg::SendData{std::move(keys), *dest});
      keys.clear();
      bytes = 0;
    };
    for (auto& m : msgs) {
      auto* sd = std::get_if<worker_msg::SendData>(&m.variant());
      if (!sd) {
        flush();
        dest.reset();
        merged.push_back(std::move(m));
        continue;
      }
      if (!dest || *dest != sd->to_worker) {
        flush();
        dest = sd->to_worker;
      }
      for (auto& k : sd->keys) {
        int64_t size = 0;
        if (auto pt = pending_transfers.find(TransferKey{k, *dest}); pt != pending_transfers.end())
          size = pt->second.nbytes;
        else if (auto t = tasks.find(k); t != tasks.end())
          size = t->second.nbytes;
        const uint64_t n = size > 0 ? static_cast<uint64_t>(size) : 0;
        if (!keys.empty() && (keys.size() >= max_keys || (bytes + n < bytes || bytes + n > max_bytes))) flush();
        keys.push_back(std::move(k));
        bytes = bytes + n < bytes ? UINT64_MAX : bytes + n;
      }
    }
    flush();
    msgs = std::move(merged);
  }
}

}  // namespace molvex::scheduler
