// The worker state itself: construction, the values it holds in memory and on disk,
// frees that wait for in-flight I/O, waking tasks whose inputs arrive, and the pause rule.
#include "core/worker/state.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "core/tracing/tracing.hpp"

namespace molvex::worker {

// The sum sticks at the largest uint64_t instead of wrapping, so an overflowing byte count reads
// as a very high figure and not as a tiny one.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// Stops at zero: 3 - 5 gives 0, where plain unsigned subtraction would wrap to a huge count and
// look like heavy memory use.
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Keys come out in the hash table's own order, so two equal sets may print differently. An empty
// set gives {}.
std::string key_set_text(const KeySet& keys) {
  std::string s = "{";
  bool first = true;
  for (const auto& k : keys) {
    if (!first) s += ", ";
    first = false;
    s += fmt::format("\"{}\"", k);
  }
  return s + "}";
}

// Negative and zero sizes count as nothing. Additions and subtractions both go through this clamp,
// so a value takes out of a total what it put in.
static uint64_t positive(int64_t size) { return size > 0 ? static_cast<uint64_t>(size) : 0; }

// Takes the higher of two ratios. With a memory limit of 1000, managed 600, process 700 and extra
// 100, the first is 800/1000 = 0.8; with a cgroup maximum of 2000 and 900 nonreclaimable, the
// second is 1000/2000 = 0.5, so the result is 0.8.
std::optional<double> memory_pressure(const MemoryFigures& m, uint64_t extra) {
  std::optional<double> cgroup;
  // A limit of zero is treated like an absent one, which also keeps the division below defined.
  if (m.cgroup_memory_max && *m.cgroup_memory_max > 0) {
    cgroup = static_cast<double>(saturating_add(m.cgroup_nonreclaimable_bytes, extra)) /
             static_cast<double>(*m.cgroup_memory_max);
  }
  if (m.memory_limit && *m.memory_limit > 0) {
    // The larger figure is used and not the sum, because values held in memory are part of the
    // process's memory too and would count twice.
    double used = static_cast<double>(saturating_add(std::max(m.managed_bytes, m.process_memory_bytes), extra));
    double ratio = used / static_cast<double>(*m.memory_limit);
    return cgroup ? std::max(ratio, *cgroup) : ratio;
  }
  return cgroup;
}

WorkerClock WorkerClock::system() {
  WorkerClock c;
  c.wall_ns = [] {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A system clock set before 1970 gives a negative count, which the cast would turn into a time
    // far in the future.
    return ns > 0 ? static_cast<uint64_t>(ns) : uint64_t{0};
  };
  c.span_ns = [] { return now_ns(); };
  c.record_span = [](const SpanRecord& r) {
    if (!tracing_enabled()) return;
    SpanEvent e;
    e.trace_id = r.trace_id;
    e.span_id = next_span_id();
    e.parent_span_id = r.parent_span_id;
    e.name = r.name;  // always a literal
    e.start_ns = r.start_ns;
    e.end_ns = r.end_ns;
    if (!r.key.empty()) e.keys.push_back(r.key);
    ::molvex::record_span(std::move(e));
  };
  c.discard_spans = [] { (void)take_spans(); };
  c.recording = [] { return tracing_enabled(); };
  return c;
}

WorkerStateFields::WorkerStateFields(WorkerAddress address_, size_t nthreads_, WorkerClock clock_,
                                     const WorkerSettings& settings)
    : address(std::move(address_)),
      nthreads(nthreads_),
      spill_fraction(settings.spill_fraction),
      spill_target_fraction(settings.spill_target_fraction),
      clock(std::move(clock_)) {}

WorkerStateData::WorkerStateData(WorkerAddress address_, size_t nthreads_, WorkerClock clock_,
                                 const WorkerSettings& settings)
    : WorkerStateFields(std::move(address_), nthreads_, std::move(clock_), settings) {}

// `extra` asks what the pressure would be with that many more bytes in use; nothing is stored.
std::optional<double> WorkerStateData::pressure(uint64_t extra) const {
  return memory_pressure(MemoryFigures{memory_limit, cgroup_memory_max, managed_bytes, process_memory_bytes,
                                       cgroup_nonreclaimable_bytes},
                         extra);
}

// A key whose free waits behind its own I/O counts as gone, although its bytes may still be in
// `data` or `spilled`.
bool WorkerStateData::holds_live(const TaskKey& key) const {
  if (contains(freed_while_spilling, key) || contains(freed_while_unspilling, key) || contains(freed_while_receiving, key))
    return false;
  return data.count(key) || contains(spilled, key);
}

bool WorkerStateData::value_coming(const TaskKey& key) const {
  if (auto it = tasks.find(key); it != tasks.end()) {
    switch (it->second.state) {
      case WorkerTaskState::Waiting:
      case WorkerTaskState::WaitingOnDisk:
      case WorkerTaskState::Ready:
      case WorkerTaskState::Executing:
        return true;
      case WorkerTaskState::Released:
        if (it->second.run_spec) return true;  // a compute order held back behind an old run
        break;
      default:
        break;
    }
  }
  // A received file parked behind the key's own spill or unspill lands when that ends.
  if (contains(landed_while_freed, key)) return true;
  // A receive that was freed meanwhile does not count, so clients are not kept waiting for a value
  // that is no longer wanted.
  return contains(receiving_to_disk, key) && !contains(freed_while_receiving, key);
}

// Does nothing until the key is held live, leaving the clients queued. The list is moved out and
// its entry erased before any instruction is made, so each client is answered once. A copy in
// memory is preferred to one on disk.
void WorkerStateData::serve_pending_checked(const TaskKey& key, Instructions& out) {
  auto it = pending_sends.find(key);
  if (it == pending_sends.end() || !holds_live(key)) return;
  std::vector<ClientId> clients = std::move(it->second);
  pending_sends.erase(it);
  if (data.count(key)) {
    for (auto& c : clients) out.push_back(instr::SendDataForClients{{key}, std::move(c)});
  } else {
    // The lookup cannot fail: holds_live was true and the key is not in `data`, so it must be in
    // `spilled`.
    const auto path = spilled.at(key).path;
    // Each client gets its own registered read: two clients mean two reads of the file, and its
    // deletion has to wait for both.
    for (auto& c : clients) stream_spilled(path, key, std::move(c), out);
  }
}

// The counterpart of serve_pending_checked. Clients stay queued while value_coming says a task or
// a landing may still produce the key.
void WorkerStateData::answer_missing_checked(const TaskKey& key, Instructions& out) {
  auto it = pending_sends.find(key);
  if (it == pending_sends.end() || value_coming(key)) return;
  // Whatever the runtime still finds for the key is sent; otherwise this is the
  // client's answer that the value is not here.
  std::vector<ClientId> clients = std::move(it->second);
  pending_sends.erase(it);
  for (auto& c : clients) out.push_back(instr::SendDataForClients{{key}, std::move(c)});
}

// ---------------------------------------------------------------------------------------
// Values

void WorkerStateData::store_data(const TaskKey& key, DataValue value, int64_t size) {
  // The new value cancels a free that was waiting for this I/O, so holds_live accepts the key
  // again. The restored mark records that a store came after the I/O began. The unspill case below
  // mirrors this.
  if (contains(spilling, key)) {
    restored_while_spilling.insert(key);
    freed_while_spilling.erase(key);
  }
  if (contains(unspilling, key)) {
    restored_while_unspilling.insert(key);
    freed_while_unspilling.erase(key);
  }
  erase_key(freed_while_receiving, key);
  erase_key(spill_failed, key);

  // One probe per table: try_emplace leaves the value alone when the key is there.
  auto [it, fresh_value] = data.try_emplace(key, std::move(value));
  // An existing size is left as it is here, because the old figure is still needed for the
  // subtraction below.
  auto [nb, fresh_size] = nbytes.try_emplace(key, size);
  // Only a value replaced in memory gives its old size back: with managed at 500, replacing 200
  // bytes by 300 goes through 300 to 600. A key that place_received_on_disk put on disk has a size
  // entry too, but those bytes were not added to managed_bytes.
  if (!fresh_value) {
    if (!fresh_size) managed_bytes = saturating_sub(managed_bytes, positive(nb->second));
    it->second = std::move(value);  // the replaced value is released here
  }
  nb->second = size;
  managed_bytes = saturating_add(managed_bytes, positive(size));
  if (memory_limit || cgroup_memory_max) update_pause_state();  // no limit: no pause rule
}

std::optional<std::filesystem::path> WorkerStateData::remove_data(const TaskKey& key) {
  std::optional<std::filesystem::path> path;
  bool had_memory = false;
  // Stays at end() unless a copy is found, so a size recorded without any copy is left untouched.
  auto nb = nbytes.end();
  if (auto it = data.empty() ? data.end() : data.find(key); it != data.end()) {
    data.erase(it);
    had_memory = true;
    nb = nbytes.find(key);
    if (nb != nbytes.end()) managed_bytes = saturating_sub(managed_bytes, positive(nb->second));
  }
  // A key held in memory and on disk loses both copies: a file left behind would
  // never be deleted.
  if (auto it = spilled.empty() ? spilled.end() : spilled.find(key); it != spilled.end()) {
    // Uses the size kept in the spill entry, which is the one place_received_on_disk added, and
    // not the one in `nbytes`, which a later store may have replaced.
    current_spilled_bytes = saturating_sub(current_spilled_bytes, positive(it->second.nbytes));
    path = std::move(it->second.path);
    spilled.erase(it);
    if (!had_memory) nb = nbytes.find(key);
  }
  if (nb != nbytes.end()) nbytes.erase(nb);
  erase_key(spill_failed, key);
  // Dropping only a file leaves managed_bytes unchanged, so the pause rule has nothing new to
  // weigh.
  if (had_memory && (memory_limit || cgroup_memory_max)) update_pause_state();  // no limit: no pause rule
  return path;
}

Instructions WorkerStateData::remove_data_honoring_io(const TaskKey& key) {
  Instructions out;
  remove_data_honoring_io(key, out);
  return out;
}

// Frees at once when no I/O of the key is running. Otherwise it only marks the free and returns,
// leaving value, sizes and totals in place, since the runtime may still be working on them.
void WorkerStateData::remove_data_honoring_io(const TaskKey& key, Instructions& out) {
  // A parked landing is a finished file that no table but this one refers to, so it can go even
  // when the free itself has to wait.
  if (auto it = landed_while_freed.empty() ? landed_while_freed.end() : landed_while_freed.find(key);
      it != landed_while_freed.end()) {
    out.push_back(instr::DeleteSpillFile{std::move(it->second.path)});
    landed_while_freed.erase(it);
  }
  if (contains(spilling, key)) {
    MOLVEX_DEBUG("spill", "Free {} deferred - spill in progress", key);
    // The freed and restored marks exclude each other and the later event wins: a store clears the
    // first, a free clears the second.
    freed_while_spilling.insert(key);
    erase_key(restored_while_spilling, key);
    return;
  }
  if (contains(unspilling, key)) {
    MOLVEX_DEBUG("spill", "Free {} deferred - unspill in progress", key);
    freed_while_unspilling.insert(key);
    erase_key(restored_while_unspilling, key);
    return;
  }
  if (contains(receiving_to_disk, key)) {
    MOLVEX_DEBUG("spill", "Free {} deferred - receive-to-disk in progress", key);
    freed_while_receiving.insert(key);
    return;
  }
  if (auto path = remove_data(key)) out.push_back(instr::DeleteSpillFile{std::move(*path)});
}

void WorkerStateData::prune_dependents(const TaskKey& key) {
  if (dependents.empty()) return;
  auto it = dependents.find(key);
  if (it == dependents.end()) return;
  // Every task that will still run here keeps its place: should the key come back, it
  // is how that task is found and woken.
  auto& set = it->second;
  // The iterator moves on before its old entry is erased; erasing from a flat set leaves the other
  // entries where they are.
  for (auto d = set.begin(); d != set.end();) {
    auto t = tasks.find(*d);
    if (t != tasks.end() && t->second.will_run())
      ++d;
    else
      set.erase(d++);
  }
  // Empty sets are removed so that the early exits on an empty `dependents` map keep working.
  if (set.empty()) dependents.erase(it);
}

Instructions WorkerStateData::free_key(const TaskKey& key) {
  Instructions out;
  free_key(key, out);
  return out;
}

// Removes the value first, then the task, and answers waiting clients last. By then neither the
// freed value nor the task's order makes value_coming true, so those clients are not left queued.
void WorkerStateData::free_key(const TaskKey& key, Instructions& out) {
  remove_data_honoring_io(key, out);
  // Timings of a key nobody will report any more.
  erase_key(transfer_startstops, key);
  erase_key(unspill_startstops, key);
  prune_dependents(key);
  if (auto t = tasks.find(key); t != tasks.end()) {
    WorkerTaskData& ts = t->second;
    // A queued task leaves its queue with its record: a queue entry without a record
    // would take a slot from a runnable task.
    Priority p = ts.queue_priority();
    // The priority was read beforehand because the queues need it to discard an entry, and the
    // record's own copy may be reset below. An executing task is in none of these containers and
    // is handled further down.
    switch (ts.state) {
      case WorkerTaskState::Waiting:
        waiting.erase(key);
        break;
      case WorkerTaskState::Ready:
        ready.discard(key, p);
        break;
      case WorkerTaskState::WaitingOnDisk:
        waiting_on_disk.discard(key, p);
        break;
      default:
        break;
    }
    // Must run while the dependency list is still filled; both branches below empty or destroy it.
    remove_dependent(key, ts.dependencies);
    // Without its run_spec, a Released record no longer counts in will_run or value_coming. The
    // key stays in `executing`, so its slot remains taken while the run goes on.
    if (contains(executing, key)) {
      // The run goes on; the record stays, emptied like a cancelled one, so that its
      // report is recognised and a new order for the key waits for it.
      ts.state = WorkerTaskState::Released;
      ts.dependencies.clear();
      ts.waiting_for_data.clear();
      ts.waiting_for_disk.clear();
      ts.release_on_complete.clear();
      ts.priority.reset();
      ts.run_spec.reset();
    } else {
      tasks.erase(t);
    }
  }
  answer_missing(key, out);
}

// Calls fn(dependent key, its record) for every task recorded as waiting on `key`,
// dropping entries whose task is gone. It walks a snapshot because fn may change the
// dependents map through the recommendations it makes later.
template <class F>
void WorkerStateData::for_each_dependent(const TaskKey& key, F&& fn) {
  if (dependents.empty()) return;
  auto it = dependents.find(key);
  if (it == dependents.end()) return;
  // `it` is used again inside the loop, so fn must not itself add to or erase from `dependents` or
  // `tasks`. Both callers only edit the record they are given and fill in recommendations.
  std::vector<TaskKey> snapshot(it->second.begin(), it->second.end());
  for (const auto& dep : snapshot) {
    auto t = tasks.find(dep);
    if (t == tasks.end()) {
      it->second.erase(dep);
      continue;
    }
    fn(dep, t->second);
  }
}

// Called once the key's value is in memory. A task missing `a` and needing `b` from disk is
// recommended WaitingOnDisk when `a` arrives, then Ready when `b` does. States change only when
// the recommendations are processed.
void WorkerStateData::wake_waiting_tasks(const TaskKey& key, WorkerRecommendations& recs) {
  for_each_dependent(key, [&](const TaskKey& dep, WorkerTaskData& ts) {
    if (ts.state == WorkerTaskState::Waiting) {
      ts.waiting_for_data.erase(key);
      ts.waiting_for_disk.erase(key);
      if (ts.waiting_for_data.empty())
        recs[dep] = ts.waiting_for_disk.empty() ? WorkerTaskState::Ready : WorkerTaskState::WaitingOnDisk;
    } else if (ts.state == WorkerTaskState::WaitingOnDisk) {
      ts.waiting_for_disk.erase(key);
      if (ts.waiting_for_disk.empty()) recs[dep] = WorkerTaskState::Ready;
    }
  });
}

// The key has arrived, but as a file, so it moves from the missing inputs to those that must be
// read back.
void WorkerStateData::wake_waiting_tasks_for_disk(const TaskKey& key, WorkerRecommendations& recs) {
  for_each_dependent(key, [&](const TaskKey& dep, WorkerTaskData& ts) {
    // The erase is part of the condition: only a task that was really missing the key gets it
    // added to its disk inputs.
    if ((ts.state == WorkerTaskState::Waiting || ts.state == WorkerTaskState::WaitingOnDisk) &&
        ts.waiting_for_data.erase(key)) {
      ts.waiting_for_disk.insert(key);
      // A task already in WaitingOnDisk needs no recommendation, as it is in the right state.
      if (ts.state == WorkerTaskState::Waiting && ts.waiting_for_data.empty()) recs[dep] = WorkerTaskState::WaitingOnDisk;
    }
  });
}

std::optional<std::filesystem::path> WorkerStateData::place_received_on_disk(const TaskKey& key,
                                                                             std::filesystem::path path,
                                                                             int64_t size) {
  // A copy already held wins. The path goes back to the caller, who still has the unused file to
  // deal with; an empty result means the state took the file over.
  if (data.count(key) || contains(spilled, key)) return path;
  nbytes[key] = size;
  spilled.emplace(key, SpilledEntry{std::move(path), size});
  // Only the spilled total grows. The value is not in memory, so managed_bytes and the pause rule
  // are left alone.
  current_spilled_bytes = saturating_add(current_spilled_bytes, positive(size));
  return std::nullopt;
}

// Undoes the task's entries in the reverse map from input to dependents. Inputs without an entry
// are skipped, and a set that becomes empty goes with its key.
void WorkerStateData::remove_dependent_checked(const TaskKey& task, const KeySet& deps) {
  for (const auto& d : deps) {
    auto it = dependents.find(d);
    if (it == dependents.end()) continue;
    it->second.erase(task);
    if (it->second.empty()) dependents.erase(it);
  }
}

// ---------------------------------------------------------------------------------------
// Pause rule

static std::string mb1(uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1e6); }
static std::string limit_text(const std::optional<uint64_t>& v, std::string_view absent) {
  if (!v) return std::string(absent);
  return fmt::format("{:.0f}MB", static_cast<double>(*v) / 1e6);
}

bool WorkerStateData::update_pause_state() {
  if (!memory_limit && !cgroup_memory_max) return false;  // no limit: nothing to decide
  std::optional<double> p = pressure();
  // Reached when the limits that are set are all zero: no ratio exists and the current pause state
  // stands.
  if (!p) return false;
  // Two thresholds keep the worker from flapping. With the defaults 0.8 and 0.78, a pressure of
  // 0.81 pauses, 0.79 changes nothing in either state, and 0.77 resumes. Exactly 0.8 does not yet
  // pause and exactly 0.78 does not yet resume.
  bool next = paused ? *p >= resume_fraction : *p > pause_fraction;
  if (next == paused) return false;
  paused = next;
  uint64_t now = now_wall();
  if (paused) {
    ++pause_count;
    paused_since = now;
    MOLVEX_WARN("memory",
                "Worker paused ({:.1f}%): managed={}MB process={}MB limit={} | cgroup nonreclaim={}MB current={}MB "
                "max={} | pause #{}, data={}, ready={}, exec={}",
                *p * 100.0, mb1(managed_bytes), mb1(process_memory_bytes), limit_text(memory_limit, "none"),
                mb1(cgroup_nonreclaimable_bytes), mb1(cgroup_current_bytes), limit_text(cgroup_memory_max, "max"),
                pause_count, data.size(), ready.size(), executing.size());
  } else {
    // Reads the start of the pause and clears it in one step, so the next pause begins with a
    // fresh time.
    std::optional<uint64_t> since = std::exchange(paused_since, std::nullopt);
    // Pauses of one millisecond or less leave no span. If the wall clock was set back meanwhile,
    // the difference is 0 and none is recorded either. A clock without a record_span function is
    // allowed, hence the last test.
    if (since && saturating_sub(now, *since) > 1'000'000 && clock.record_span)
      clock.record_span(SpanRecord{"worker.paused", 0, 0, *since, now, {}});
    MOLVEX_INFO("memory", "Worker resumed: memory {:.1f}% < {:.1f}% threshold", *p * 100.0, resume_fraction * 100.0);
  }
  return true;
}

}  // namespace molvex::worker
