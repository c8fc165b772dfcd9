// The queues of held-back root tasks: the queued set and one queue per task prefix, the
// slot rules that decide when a root task may run, and pulling queued tasks towards a
// worker that has room.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/scheduler/placement_objective.hpp"
#include "core/scheduler/state.hpp"

namespace molvex::scheduler {

namespace {
// Stale entries (discarded members) stay in a heap until they surface at its root, and the
// queued set's heap is never popped: rebuild a heap once they are twice its live members,
// and drop them all when it has none left.
constexpr size_t kCompactFloor = 64;

void compact_if_stale(HeapSet<TaskKey>& h) {
  if (h.empty()) {
    if (h.heap_len() > 0) h.clear();
    return;
  }
  const size_t stale = h.heap_len() - h.size();
  if (stale < kCompactFloor || stale < 2 * h.size()) return;
  h.compact();
}

// Real slots to a count: up to the next integer, below 0 is 0, past the range is the most.
uint64_t slot_count(double x) {
  const double c = std::ceil(x);
  if (!(c > 0.0)) return 0;
  if (c >= 1.8446744073709552e19) return UINT64_MAX;
  return static_cast<uint64_t>(c);
}

// `gate_fraction` is `settings.rootish_gate_fraction`, read once by the caller.
double memory_factor(const SchedWorkerState& w, double gate_fraction) {
  const double limit = static_cast<double>(*w.memory_limit);
  const double room = std::fmax(limit * gate_fraction, 1.0);
  return std::fmax(0.0, 1.0 - static_cast<double>(projected_memory(w)) / room);
}

bool memory_rule(const SchedWorkerState& w) { return w.memory_limit.value_or(0) > 0; }

// Slots of one worker before subtracting what it runs, its memory factor given (read only
// under the memory rule).
double rootish_slots(double threads, bool by_memory, double factor, double m) {
  if (by_memory) return threads * m * factor;
  return threads * std::fmin(m, 2.0);
}

double rootish_slots(const SchedWorkerState& w, double m, double gate_fraction) {
  const bool by_memory = memory_rule(w);
  return rootish_slots(static_cast<double>(w.nthreads), by_memory, by_memory ? memory_factor(w, gate_fraction) : 1.0,
                       m);
}

// Finite doubles to unsigned integers in the same order, and back.
uint64_t ordered_bits(double d) {
  const uint64_t b = std::bit_cast<uint64_t>(d);
  return b >> 63 ? ~b : b | (uint64_t{1} << 63);
}
double from_ordered_bits(uint64_t u) { return std::bit_cast<double>(u >> 63 ? u & ~(uint64_t{1} << 63) : ~u); }

// The least finite multiplier at which a worker with these figures has a free slot while it
// runs `running` tasks; +inf when it has none at any. Slots never shrink as the multiplier
// grows, so the answer is a search over the ordered doubles, started at the quotient that
// is its value up to rounding: a few tries of the rule itself, which the check then trusts.
double free_slot_threshold(double threads, bool by_memory, double factor, uint64_t running) {
  auto free_at = [&](uint64_t u) {
    return slot_count(rootish_slots(threads, by_memory, factor, from_ordered_bits(u))) > running;
  };
  const uint64_t lowest = ordered_bits(-std::numeric_limits<double>::max());
  const uint64_t highest = ordered_bits(std::numeric_limits<double>::max());
  if (!free_at(highest)) return std::numeric_limits<double>::infinity();
  if (free_at(lowest)) return from_ordered_bits(lowest);
  const double guess = static_cast<double>(running) / (threads * (by_memory ? factor : 1.0));
  uint64_t g = std::isfinite(guess) ? ordered_bits(guess) : highest;
  g = std::clamp(g, lowest, highest);
  // Bracket: free_at(hi), not free_at(lo), galloping away from the guess.
  uint64_t lo, hi;
  if (free_at(g)) {
    hi = g;
    for (uint64_t step = 1;; step *= 2) {
      lo = hi - lowest > step ? hi - step : lowest;
      if (!free_at(lo)) break;
      hi = lo;
    }
  } else {
    lo = g;
    for (uint64_t step = 1;; step *= 2) {
      hi = highest - lo > step ? lo + step : highest;
      if (free_at(hi)) break;
      lo = hi;
    }
  }
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    (free_at(mid) ? hi : lo) = mid;
  }
  return from_ordered_bits(hi);
}

// free_slot_threshold under the thread rule, remembered in `ix`.
double thread_rule_threshold(RootishSlotIndex& ix, uint64_t nthreads, uint64_t counted) {
  const double threads = static_cast<double>(nthreads);
  if (counted >= RootishSlotIndex::kThreadRuleMemo) return free_slot_threshold(threads, false, 1.0, counted);
  auto found = ix.thread_rule_thresholds.find(nthreads);
  if (found == ix.thread_rule_thresholds.end()) {
    if (ix.thread_rule_thresholds.size() >= RootishSlotIndex::kThreadCountsMemo) ix.thread_rule_thresholds.clear();
    found = ix.thread_rule_thresholds.try_emplace(nthreads).first;
  }
  std::vector<double>& memo = found->second;
  if (counted >= memo.size()) memo.resize(counted + 1, std::numeric_limits<double>::quiet_NaN());
  double& t = memo[counted];
  if (std::isnan(t)) t = free_slot_threshold(threads, false, 1.0, counted);
  return t;
}
}  // namespace

void SchedulerState::push_queued(const TaskKey& key, Priority priority) {
  if (const TaskState* ts = find_task(key))
    push_queued(*ts, priority);
  else if (queued.push(key, priority))
    compact_if_stale(queued);
}

void SchedulerState::push_queued(const TaskState& ts, Priority priority) {
  if (!queued.push(ts.key, priority)) return;  // already queued: nothing changes
  compact_if_stale(queued);
  prefix_queues[ts.prefix_id].push(ts.key, priority);
  auto head = queue_head_of.find(ts.prefix_id);
  if (head == queue_head_of.end() || priority < head->second)
    refresh_queue_head(ts.prefix_id);
  else if (priority == head->second)
    reassess_queue_head(ts.prefix_id);  // the head is no longer alone at its priority
}

void SchedulerState::refresh_queue_head(uint32_t pid) {
  HeapSet<TaskKey>* q = nullptr;
  std::optional<std::pair<const TaskKey*, const Priority*>> top;
  if (auto found = prefix_queues.find(pid); found != prefix_queues.end()) {
    q = &found->second;
    top = q->peek_in_place();
  }
  auto it = queue_head_of.find(pid);
  if (it != queue_head_of.end()) {
    if (!top || *top->second != it->second) {
      // The head moves with nearly every pull: its node is taken out and put back with the
      // new priority rather than freed and allocated again.
      auto node = queue_heads.extract({it->second, pid});
      restless_heads.erase({it->second, pid});
      if (!top) {
        queue_head_of.erase(it);
        return;
      }
      it->second = *top->second;
      if (node) {
        node.value() = {*top->second, pid};
        queue_heads.insert(std::move(node));
      } else {
        queue_heads.emplace(*top->second, pid);
      }
    }
  } else {
    if (!top) return;
    queue_head_of.emplace(pid, *top->second);
    queue_heads.emplace(*top->second, pid);
  }
  // The head may be another task at the same priority: look at it again either way.
  settle_queue_head(pid, *top->second, *q, *top->first);
}

void SchedulerState::reassess_queue_head(uint32_t pid) {
  auto head = queue_head_of.find(pid);
  if (head == queue_head_of.end()) return;
  auto q = prefix_queues.find(pid);
  const auto top = q != prefix_queues.end() ? q->second.peek_in_place() : std::nullopt;
  if (!top) {
    restless_heads.emplace(head->second, pid);
    return;
  }
  settle_queue_head(pid, head->second, q->second, *top->first);
}

void SchedulerState::settle_queue_head(uint32_t pid, const Priority& at, const HeapSet<TaskKey>& q,
                                       const TaskKey& top) {
  const TaskState* ts = find_task(top);
  if (ts && ts->state == S::Queued && at == ts->priority().value_or(Priority{}) && q.least_is_alone() &&
      is_rootish(*ts)) {
    if (!restless_heads.empty()) restless_heads.erase({at, pid});
  } else {
    restless_heads.emplace(at, pid);
  }
}

void mark_queue_head_restless(SchedulerModel& st, uint32_t pid) {
  if (auto head = st.queue_head_of.find(pid); head != st.queue_head_of.end())
    st.restless_heads.emplace(head->second, pid);
}

void SchedulerState::discard_queued(const TaskKey& key) {
  // Every member of a prefix queue is a member of `queued`: a key that is not queued is in
  // no prefix queue either.
  if (!queued.discard(key)) return;
  compact_if_stale(queued);
  uint32_t pid;
  if (const TaskState* ts = find_task(key)) {
    pid = ts->prefix_id;
  } else {
    auto it = prefix_ids.find(key_split(key.view()));
    if (it == prefix_ids.end()) return;
    pid = it->second;
  }
  auto q = prefix_queues.find(pid);
  if (q == prefix_queues.end()) return;
  q->second.discard(key);
  if (q->second.empty())
    prefix_queues.erase(q);
  else
    compact_if_stale(q->second);
  refresh_queue_head(pid);
}

bool SchedulerState::is_rootish(const TaskState& ts) const {
  const size_t deps = ts.dependencies.size();
  if (deps == 0) return true;
  if (deps == 1) {
    auto it = tasks.find(ts.dependencies->front());
    return (it != tasks.end() && it->second.many_dependents) || ts.dependents.size() >= 5;
  }
  return ts.dependents.size() >= 5 * deps;
}

double SchedulerState::effective_multiplier(uint32_t prefix_id) const {
  const double m = settings.rootish_multiplier;
  const double d = prefix_id < prefixes.size() ? prefixes[prefix_id].duration_avg : -1.0;
  if (d == 0.0) return m;
  if (d > 0.0) {
    const double lo = std::fmin(m, settings.rootish_min_multiplier);
    return std::fmin(m, std::fmax(lo, settings.rootish_target_backlog_secs / d));
  }
  return std::fmin(m, settings.rootish_unknown_multiplier);  // not measured yet
}

uint64_t SchedulerState::cluster_free_rootish_slots(double m) const {
  // One pass sums both rules; which applies is known only once every worker is seen.
  bool any_limit = false;
  uint64_t by_processing = 0, by_runnable = 0;
  auto add = [](uint64_t& total, uint64_t free) { total = total + free < total ? UINT64_MAX : total + free; };
  const double gate_fraction = settings.rootish_gate_fraction;
  for (const auto& [a, w] : workers) {
    any_limit = any_limit || w.memory_limit.has_value();
    const uint64_t slots = slot_count(rootish_slots(w, m, gate_fraction));
    const uint64_t running = w.processing.size();
    add(by_processing, sat_sub(slots, running));
    add(by_runnable, sat_sub(slots, sat_sub(running, std::max(w.processing_unrunnable, w.heartbeat.waiting_count))));
  }
  return any_limit ? by_processing : by_runnable;
}

bool SchedulerState::any_free_rootish_slot(double m) {
  const double gate_fraction = settings.rootish_gate_fraction;
  // Workers put straight into the table are not indexed, and the thresholds only answer
  // for finite multipliers: scan then.
  if (rootish_index.indexed != workers.size() || !std::isfinite(m)) {
    workers_visited += workers.size();
    return cluster_free_rootish_slots(m) != 0;
  }
  if (gate_fraction != rootish_index.gate_fraction && !workers.empty()) {
    rootish_index.gate_fraction = gate_fraction;
    for (auto& [a, w] : workers) {
      w.rootish_slots.threads = UINT64_MAX;  // forces the work-out
      index_rootish_slots(w);
    }
    workers_visited += workers.size();
  }
  ++workers_visited;
  return *indexed_free_rootish_slot(m);
}

std::optional<bool> SchedulerState::indexed_free_rootish_slot(double m) const {
  const RootishSlotIndex& ix = rootish_index;
  if (ix.indexed != workers.size() || !std::isfinite(m) || ix.gate_fraction != settings.rootish_gate_fraction)
    return std::nullopt;
  // Any worker with a memory limit switches the whole cluster to the processing rule.
  const CountedThresholds& thresholds = ix.with_limit > 0 ? ix.by_processing : ix.by_runnable;
  return !thresholds.empty() && thresholds.least() <= m;
}

std::pair<double, double> SchedulerState::rootish_slot_thresholds(const SchedWorkerState& w) const {
  const double gate_fraction = rootish_index.indexed > 0 ? rootish_index.gate_fraction : settings.rootish_gate_fraction;
  const bool by_memory = memory_rule(w);
  const double factor = by_memory ? memory_factor(w, gate_fraction) : 1.0;
  const double threads = static_cast<double>(w.nthreads);
  const uint64_t running = w.processing.size();
  const uint64_t runnable = sat_sub(running, std::max(w.processing_unrunnable, w.heartbeat.waiting_count));
  return {free_slot_threshold(threads, by_memory, factor, running),
          free_slot_threshold(threads, by_memory, factor, runnable)};
}

void SchedulerState::index_rootish_slots(SchedWorkerState& w) {
  RootishSlotIndex& ix = rootish_index;
  RootishSlotEntry& e = w.rootish_slots;
  if (ix.indexed == 0) ix.gate_fraction = settings.rootish_gate_fraction;
  const bool by_memory = memory_rule(w);
  const double factor = by_memory ? memory_factor(w, ix.gate_fraction) : 1.0;
  const uint64_t running = w.processing.size();
  const uint64_t runnable = sat_sub(running, std::max(w.processing_unrunnable, w.heartbeat.waiting_count));
  const bool has_limit = w.memory_limit.has_value();
  if (e.indexed && e.threads == w.nthreads && e.memory_rule == by_memory && e.has_limit == has_limit &&
      std::bit_cast<uint64_t>(e.factor) == std::bit_cast<uint64_t>(factor) && e.running == running &&
      e.runnable == runnable)
    return;
  const double threads = static_cast<double>(w.nthreads);
  const auto threshold = [&](uint64_t counted) {
    if (by_memory) return free_slot_threshold(threads, by_memory, factor, counted);
    return thread_rule_threshold(ix, w.nthreads, counted);
  };
  const double t_processing = threshold(running);
  const double t_runnable = threshold(runnable);
  // Counted in before counted out: a threshold that stays keeps its entry.
  const CountedThresholds::Handle processing_at = ix.by_processing.add(t_processing);
  const CountedThresholds::Handle runnable_at = ix.by_runnable.add(t_runnable);
  if (e.indexed) {
    ix.by_processing.remove(e.by_processing);
    ix.by_runnable.remove(e.by_runnable);
    if (e.has_limit) --ix.with_limit;
  } else {
    ++ix.indexed;
  }
  e.by_processing = processing_at;
  e.by_runnable = runnable_at;
  if (has_limit) ++ix.with_limit;
  e.factor = factor;
  e.threads = w.nthreads;
  e.running = running;
  e.runnable = runnable;
  e.indexed = true;
  e.has_limit = has_limit;
  e.memory_rule = by_memory;
}

void SchedulerState::unindex_rootish_slots(SchedWorkerState& w) {
  RootishSlotEntry& e = w.rootish_slots;
  if (!e.indexed) return;
  rootish_index.by_processing.remove(e.by_processing);
  rootish_index.by_runnable.remove(e.by_runnable);
  if (e.has_limit) --rootish_index.with_limit;
  --rootish_index.indexed;
  e = RootishSlotEntry{};
}

uint64_t SchedulerState::worker_free_rootish_slots(const SchedWorkerState& w, double m, bool all_paused) const {
  uint64_t slots = slot_count(rootish_slots(w, m, settings.rootish_gate_fraction));
  const uint64_t running = w.processing.size();
  if (running <= w.processing_unrunnable && (all_paused || !w.heartbeat.paused)) slots = std::max<uint64_t>(slots, 1);
  return sat_sub(slots, sat_sub(running, w.processing_unrunnable));
}

bool SchedulerState::all_paused_for(const WorkerAddress& worker) const {
  const SchedWorkerState* me = workers.find(worker);
  if (!me || !me->heartbeat.paused || !me->processing.empty()) return false;
  for (const auto& [a, w] : workers)
    if (!w.processing.empty() || !w.heartbeat.paused) return false;
  return true;
}

namespace {
// Scratch of one pull, kept between pulls so that a pull allocates nothing once warm. Per
// thread: each scheduler runs on one thread, and pulls never nest.
struct PullScratch {
  boost::unordered_flat_set<uint32_t> saturated;       // prefixes whose tasks no longer fit
  boost::unordered_flat_map<uint32_t, uint64_t> pulled;  // prefix -> tasks pulled in this call

  void begin() {
    saturated.clear();
    pulled.clear();
  }
};
thread_local PullScratch pull_scratch;
}  // namespace

bool SchedulerState::no_rootish_room(const SchedWorkerState& ws, bool all_paused) const {
  // Slots never shrink as the multiplier grows, and no prefix's multiplier exceeds the
  // configured one: no room there is no room at any. A configured one that is not a number
  // bounds nothing (the prefixes' own multipliers then stand alone).
  const double most = settings.rootish_multiplier;
  return !std::isnan(most) && worker_free_rootish_slots(ws, most, all_paused) == 0;
}

SchedulerState::PullOutcome SchedulerState::pull_towards(const WorkerAddress& worker, bool all_paused,
                                                         Recommendations& recs, uint64_t refill) {
  const SchedWorkerState* ws = workers.find(worker);
  // A worker without threads cannot run what it would pull.
  if (!ws || ws->nthreads == 0) return PullOutcome::Untouched;
  const uint64_t limit = std::max<uint64_t>({ws->nthreads, 1, refill});
  uint64_t count = 0;
  PullScratch& sc = pull_scratch;
  sc.begin();
  // Cleared by anything that moves a task in or out of the queues or recommends one.
  bool untouched = true;

  // Where the previous pass found its best head. Every head before it belongs to a saturated
  // prefix, and a pass moves only the head of the prefix it takes from, never before that
  // point: the next pass starts there instead of walking past every saturated prefix again,
  // which made a worker without free slots cost prefixes squared.
  std::optional<std::pair<Priority, uint32_t>> resume;
  // Free slots never shrink as the multiplier grows, and no prefix's multiplier is above the
  // configured one: a worker without room at that one saturates every rootish head on first
  // sight. Such a pass changes nothing at a settled head, so it walks the restless ones only,
  // in the same order, to the same effect.
  const bool no_room = no_rootish_room(*ws, all_paused);
  std::set<std::pair<Priority, uint32_t>>& heads = no_room ? restless_heads : queue_heads;
  // The head at `resume` was skipped without any change: the next pass starts after it.
  bool resume_after = false;
  while (count < limit) {
    struct Best {
      TaskKey key;
      Priority priority;
      const TaskState* ts;
    };
    std::optional<Best> best;
    // The heads in priority order: the first queue that is not saturated holds the best task.
    auto it = !resume ? heads.begin() : resume_after ? heads.upper_bound(*resume) : heads.lower_bound(*resume);
    resume_after = false;
    while (it != heads.end()) {
      const auto [head_priority, pid] = *it;
      ++queue_heads_visited;
      if (!sc.saturated.empty() && sc.saturated.contains(pid)) {
        ++it;
        continue;
      }
      auto q = prefix_queues.find(pid);
      std::optional<std::pair<TaskKey, Priority>> top;
      if (q != prefix_queues.end()) top = q->second.peek();
      if (!top) {
        untouched = false;
        if (q != prefix_queues.end()) prefix_queues.erase(q);
        refresh_queue_head(pid);
        it = heads.lower_bound({head_priority, pid});
        continue;
      }
      const TaskState* ts = find_task(top->first);
      if (ts && ts->state == S::Queued) {
        best = Best{std::move(top->first), top->second, ts};
        resume.emplace(head_priority, pid);
        break;
      }
      // The top left Queued (or its record went) without leaving the queues.
      untouched = false;
      queued.discard(top->first);
      q->second.discard(top->first);
      if (q->second.empty()) prefix_queues.erase(q);
      refresh_queue_head(pid);
      it = heads.lower_bound({head_priority, pid});
    }
    compact_if_stale(queued);
    if (!best) return untouched ? PullOutcome::NoRoomAnywhere : PullOutcome::Changed;

    const TaskKey& k = best->key;
    // The record stays where it is: nothing below adds tasks.
    const TaskState* ts = best->ts;
    const bool recommended = recs.get(k.view()).has_value();
    const bool rootish = is_rootish(*ts);
    uint64_t free = 0;
    if (!recommended && rootish) {
      free = worker_free_rootish_slots(*ws, effective_multiplier(ts->prefix_id), all_paused);
      // A task that does not fit goes back behind its equals of its prefix. With no other
      // entry at its priority there, taking it out and pushing it again would leave both
      // queues as they are: skip the prefix at once. A worker without room then costs one
      // look per prefix instead of two heap updates.
      if (sc.pulled[ts->prefix_id] >= free && best->priority == ts->priority().value_or(Priority{})) {
        auto q = prefix_queues.find(ts->prefix_id);
        if (q != prefix_queues.end() && q->second.least_is_alone()) {
          sc.saturated.insert(ts->prefix_id);
          resume_after = true;
          continue;
        }
      }
    }
    untouched = false;
    discard_queued(k);
    if (recommended) continue;
    if (!rootish) {
      recs.insert(k, S::Processing);
      ++count;
      continue;
    }
    uint64_t& n = sc.pulled[ts->prefix_id];
    if (n < free) {
      ++n;
      pulled_for.insert_or_assign(k, worker);
      recs.insert(k, S::Processing);
      ++count;
    } else {
      sc.saturated.insert(ts->prefix_id);
      push_queued(*ts, ts->priority().value_or(Priority{}));
    }
  }
  return PullOutcome::Changed;
}

void SchedulerState::maybe_release_queued(Recommendations& recs) {
  if (queued.empty()) return;
  bool all_paused = true;
  for (const auto& [a, w] : workers)
    if (!w.processing.empty() || !w.heartbeat.paused) {
      all_paused = false;
      break;
    }
  std::vector<WorkerAddress> addresses;
  addresses.reserve(workers.size());
  for (const auto& [a, w] : workers) addresses.push_back(a);
  // A pull that looked at every prefix head, found no room for any of their tasks and
  // changed nothing leaves the queues as they were: for a later worker with no room at any
  // multiplier, its pull would look at the same heads and come to the same end. Skipping it
  // keeps a cluster of full workers from costing workers times prefixes.
  bool nothing_fits = false;
  for (const auto& a : addresses) {
    if (queued.empty()) return;
    if (nothing_fits) {
      const SchedWorkerState* ws = workers.find(a);
      ++workers_visited;
      if (!ws || ws->nthreads == 0 || no_rootish_room(*ws, all_paused)) continue;
    }
    switch (pull_towards(a, all_paused, recs)) {
      case PullOutcome::Changed:
        nothing_fits = false;
        break;
      case PullOutcome::NoRoomAnywhere:
        nothing_fits = true;
        break;
      case PullOutcome::Untouched:
        break;
    }
  }
}

}  // namespace molvex::scheduler
