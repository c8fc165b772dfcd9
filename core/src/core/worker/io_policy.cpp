// The disk policy: which values to write to disk under memory pressure and which to
// read back for tasks that wait on them. It only decides; the pipelines do the I/O.
#include <algorithm>

#include <fmt/format.h>

#include "core/worker/state.hpp"

namespace molvex::worker {

// Membership with the empty case first: most of these sets are empty most of the time,
// and the scan below asks each of them about every value held.
template <class Set>
static bool in(const Set& set, const TaskKey& key) {
  // An empty set answers without hashing the key.
  return !set.empty() && set.count(key);
}

// Managed memory must be above a threshold in both cases, since only held values can be spilled.
// High process memory merely lowers that threshold from spill_fraction to spill_target_fraction.
// With fractions of 0.7 and 0.5, a gate of 0.8 and a limit of 100, managed 60 and process 85 give
// pressure, while managed 60 and process 75 do not. A missing or zero limit means no pressure and
// avoids the division.
bool WorkerStateData::spill_pressure() const {
  if (!memory_limit || *memory_limit == 0) return false;
  double limit = static_cast<double>(*memory_limit);
  double m = static_cast<double>(managed_bytes) / limit;
  double p = static_cast<double>(process_memory_bytes) / limit;
  return m > spill_fraction || (p > kProcessGate && m > spill_target_fraction);
}

std::optional<TaskKey> WorkerStateData::spill_candidate() {
  std::vector<TaskKey> best = spill_candidates(1);
  if (best.empty()) return std::nullopt;
  return std::move(best.front());
}

// Returns at most n keys, best first, and marks none of them: the caller must put them in
// spilling, or the next call would pick them again. It is not const because it pops from the ready
// queue and refills it.
std::vector<TaskKey> WorkerStateData::spill_candidates(size_t n) {
  std::vector<TaskKey> chosen;
  if (n == 0) return chosen;
  // Guards the unsigned subtraction: 10 running tasks on 8 threads give 0, not a huge count.
  size_t free_threads = executing.size() < nthreads ? nthreads - executing.size() : 0;

  // The tasks that would start next; their inputs stay in memory.
  std::vector<ReadyTask> next_ready;
  // Popping is how the queue yields its tasks in priority order; for_each promises no order.
  for (size_t i = 0; i < free_threads; ++i) {
    std::optional<ReadyTask> t = ready.pop();
    if (!t) break;
    next_ready.push_back(std::move(*t));
  }
  // Without this the popped tasks would never run.
  for (const auto& t : next_ready) ready.push(t);

  // Values in these sets are not offered for spilling: inputs of running tasks, inputs of the next
  // tasks to start, keys the running tasks list in release_on_complete, and in-memory inputs of
  // tasks already waiting on disk. Spilling one of the last kind would give such a task another
  // read to wait for.
  KeySet exec_deps, ready_deps, release, waiting_unspill;
  for (const auto& k : executing) {
    auto it = tasks.find(k);
    if (it == tasks.end()) continue;
    exec_deps.insert(it->second.dependencies.begin(), it->second.dependencies.end());
    release.insert(it->second.release_on_complete.begin(), it->second.release_on_complete.end());
  }
  for (const auto& t : next_ready) {
    auto it = tasks.find(t.key);
    if (it != tasks.end()) ready_deps.insert(it->second.dependencies.begin(), it->second.dependencies.end());
  }
  waiting_on_disk.for_each([&](const ReadyTask& t) {
    auto it = tasks.find(t.key);
    if (it == tasks.end()) return;
    for (const auto& d : it->second.dependencies)
      if (data.count(d)) waiting_unspill.insert(d);
  });

  // key points into data, which the scan leaves unchanged, so no key is copied until the final
  // choice. next_use is the smallest priority among the dependents, empty when none is known.
  struct Candidate {
    const TaskKey* key;
    std::optional<Priority> next_use;
    int64_t size;
  };
  // a goes to disk before b: no next use first, then the earliest next use, then the
  // larger value; on a full tie the one met first in the scan.
  auto before = [](const Candidate& a, const Candidate& b) {
    if (!a.next_use != !b.next_use) return !a.next_use;
    if (a.next_use && *a.next_use != *b.next_use) return *a.next_use < *b.next_use;
    return a.size > b.size;
  };
  // The n best in order, found in one pass: the choice does not change the protected
  // sets, so this is what n successive choices would pick.
  std::vector<Candidate> best;
  // One spare place, because a candidate is inserted before the worst one is dropped.
  best.reserve(n + 1);

  // The counters only feed the log below. A value is counted under the first check that rejects
  // it, so a tiny input of a running task counts as small, not exec.
  size_t small = 0, active = 0, exec = 0, readyc = 0, pending = 0, releasec = 0, wunspill = 0;
  for (const auto& [key, value] : data) {
    auto nb = nbytes.find(key);
    if (nb == nbytes.end() || nb->second < kMinSpillBytes) {
      ++small;
      continue;
    }
    // A value being spilled stays in data until its outcome arrives, so it must be skipped here. A
    // failed one is skipped until some spill succeeds or the key gets a new value.
    if (in(spilling, key) || in(unspilling, key) || in(freed_while_spilling, key) ||
        in(freed_while_unspilling, key) || in(freed_while_receiving, key) || in(spill_failed, key)) {
      ++active;
      continue;
    }
    if (in(exec_deps, key)) {
      ++exec;
      continue;
    }
    if (in(ready_deps, key)) {
      ++readyc;
      continue;
    }
    if (in(pending_sends, key)) {
      ++pending;
      continue;
    }
    if (in(release, key)) {
      ++releasec;
      continue;
    }
    if (in(waiting_unspill, key)) {
      ++wunspill;
      continue;
    }
    Candidate c{&key, std::nullopt, nb->second};
    // Dependents that are unknown or carry no priority are passed over; if no other is left, the
    // value ranks as having no next use.
    if (auto d = dependents.empty() ? dependents.end() : dependents.find(key); d != dependents.end()) {
      for (const auto& t : d->second) {
        auto it = tasks.find(t);
        if (it == tasks.end() || !it->second.priority) continue;
        if (!c.next_use || *it->second.priority < *c.next_use) c.next_use = *it->second.priority;
      }
    }
    // A tie with the last place loses, which keeps the one met first. n is at least 1 here, so a
    // full list has a back element.
    if (best.size() == n && !before(c, best.back())) continue;
    // upper_bound inserts behind equals. With n = 2, no next uses and sizes 5, 9, 7, the list goes
    // [5], [9, 5], [9, 7, 5] and is cut to [9, 7].
    auto pos = std::upper_bound(best.begin(), best.end(), c,
                                [&](const Candidate& x, const Candidate& y) { return before(x, y); });
    best.insert(pos, c);
    if (best.size() > n) best.pop_back();
  }
  for (const auto& c : best) chosen.push_back(*c.key);
  if (chosen.size() < n) {
    // What the search after the last choice would report.
    MOLVEX_INFO("spill",
                "spill_candidate rejections: small={}, exec={}, ready={}, pending={}, release={}, active={}, "
                "waiting_unspill={}",
                small, exec, readyc, pending, releasec, active + chosen.size(), wunspill);
  }
  return chosen;
}

Instructions WorkerStateData::maybe_do_io() {
  Instructions out;
  maybe_do_io(out);
  return out;
}

// Appends to `out`; what was there before is left alone and not looked at.
void WorkerStateData::maybe_do_io(Instructions& out) {
  // Without a directory nothing is spilled, so there is nothing to read back either.
  if (!spill_dir) {
    MOLVEX_DEBUG("spill", "No spill directory configured");
    return;
  }
  const size_t start = out.size();
  if (spill_pressure() && spilling.size() < kSpillSlots) {
    // Cannot wrap, as the condition above keeps spilling below kSpillSlots.
    size_t steps = kSpillSlots - spilling.size();
    std::vector<TaskKey> keys = spill_candidates(steps);
    for (auto& key : keys) {
      ++spill_file_counter;
      // The file name is ours (a counter and a hash), never the key's text.
      std::filesystem::path path =
          *spill_dir / fmt::format("{}_{:016x}.spill", spill_file_counter, static_cast<uint64_t>(key.hash()));
      // Must come before the key is moved into the instruction. Membership holds the slot and
      // hides the value from spill_candidates until the spill's outcome is handled.
      spilling.insert(key);
      MOLVEX_TRACE("spill", "Spilling {} (data={}, ready={}, waiting={}, exec={}, concurrent={})", key, data.size(),
                   ready.size(), waiting.size(), executing.size(), spilling.size());
      out.push_back(instr::SpillToDisk{std::move(path), std::move(key)});
    }
    if (keys.size() < steps)
      MOLVEX_INFO("spill",
                  "should_spill=true but no spill candidate found (data={}, ready={}, waiting={}, exec={}, "
                  "pending_sends={})",
                  data.size(), ready.size(), waiting.size(), executing.size(), pending_sends.size());
    // A round that ordered a spill orders no read-back, so memory is not refilled while it is
    // being emptied.
    if (out.size() != start) return;
  }
  unspill_part(out, start);
}

// deficit is the number of free threads the ready queue cannot fill. With 8 threads, 5 running and
// 1 ready, 3 are free and the deficit is 2; with 4 ready it is 0 and nothing is read back.
void WorkerStateData::unspill_part(Instructions& out, size_t start) {
  size_t free_threads = executing.size() < nthreads ? nthreads - executing.size() : 0;
  bool idle = executing.empty() && ready.empty();
  uint64_t deficit = free_threads > ready.size() ? free_threads - ready.size() : 0;
  bool want = deficit > 0 || idle;

  // managed_bytes drops only when a spill completes. The handlers for spill outcomes call
  // maybe_do_io again, so the read-back gets another chance then.
  if (want && !spilling.empty()) {
    MOLVEX_DEBUG("spill", "Skipping unspill while spills are in flight: spilling={} waiting_on_disk={}",
                 spilling.size(), waiting_on_disk.size());
    return;
  }
  if (want) {
    // An idle worker passes this check and the next: with nothing running or ready, a read-back
    // may be the only way to get a waiting task going.
    if (!idle && spill_pressure()) {
      MOLVEX_DEBUG("spill", "Skipping optional unspill while managed memory is above spill threshold");
      return;
    }
    if (!idle && paused) {
      MOLVEX_DEBUG("spill", "Skipping optional unspill while worker is paused: waiting_on_disk={}",
                   waiting_on_disk.size());
      return;
    }
    if (idle && unspilling.size() >= kUnspillSlots)
      MOLVEX_DEBUG("spill", "Idle but unspill slots full: unspilling={}", key_set_text(unspilling));
  }
  size_t slots = unspilling.size() < kUnspillSlots ? kUnspillSlots - unspilling.size() : 0;
  if (want && slots > 0) {
    // The slots bound the reads, not the deficit, so a deficit of 1 may still fill several slots.
    // Each step sees the keys earlier steps added to unspilling.
    for (size_t i = 0; i < slots; ++i) {
      bool stop = false;
      if (!unspill_step(out, idle, deficit, stop) || stop) break;
    }
  } else if (idle && !waiting_on_disk.empty()) {
    MOLVEX_DEBUG("spill", "Idle with waiting_on_disk={} but want_unspill={} unspill_slots={}", waiting_on_disk.size(),
                 want, slots);
  }
  if (out.size() != start) return;
  if (idle && !waiting.empty() && spilling.empty() && unspilling.empty())
    MOLVEX_DEBUG("spill", "No runnable work: ready=0, exec=0, waiting={}, waiting_on_disk={}, spilled={}",
                 waiting.size(), waiting_on_disk.size(), spilled.size());
}

// One read-back; false when nothing was issued.
bool WorkerStateData::unspill_step(Instructions& out, bool idle, uint64_t deficit, bool& stop) {
  // False means no live task waits on disk, so further steps would find nothing.
  if (!waiting_on_disk.drop_stale_head()) {
    stop = true;
    return false;
  }
  const TaskKey* found = nullptr;
  const SpilledEntry* entry = nullptr;
  // for_each cannot be left early, so once a key is found the remaining calls return at once. The
  // tasks come in no particular order.
  waiting_on_disk.for_each([&](const ReadyTask& t) {
    if (found) return;
    auto it = tasks.find(t.key);
    if (it == tasks.end()) return;
    for (const auto& k : it->second.waiting_for_disk) {
      // Keys already being read, or with a free deferred behind I/O, are not read again.
      if (unspilling.count(k) || freed_while_spilling.count(k) || freed_while_unspilling.count(k) ||
          freed_while_receiving.count(k))
        continue;
      if (auto s = spilled.find(k); s != spilled.end()) {
        found = &s->first;
        entry = &s->second;
        return;
      }
    }
  });
  if (!found) {
    if (idle)
      MOLVEX_DEBUG("spill", "Idle with waiting_on_disk={} but no unspill candidate (already unspilling={})",
                   waiting_on_disk.size(), key_set_text(unspilling));
    stop = true;
    return false;
  }
  // Values still being read are not in managed_bytes yet, so their sizes are added to this one's:
  // reads of 100 and 100 in flight plus 50 make 250. Sizes of zero or less are left out, since a
  // negative one would become huge when cast.
  uint64_t extra = 0;
  for (const auto& k : unspilling)
    if (auto s = spilled.find(k); s != spilled.end() && s->second.nbytes > 0)
      extra = saturating_add(extra, static_cast<uint64_t>(s->second.nbytes));
  if (entry->nbytes > 0) extra = saturating_add(extra, static_cast<uint64_t>(entry->nbytes));
  std::optional<double> projected = pressure(extra);
  // The first read of an idle worker goes ahead even past pause_fraction, as refusing it could
  // leave the worker stuck. Later reads must fit.
  if (projected && *projected > pause_fraction && (!unspilling.empty() || !idle)) {
    MOLVEX_DEBUG("spill", "Skipping unspill of {} - would exceed pause threshold", *found);
    stop = true;
    return false;
  }
  // found points at the key inside spilled, so a copy is made for the instruction to take over.
  TaskKey key = *found;
  unspilling.insert(key);
  uint64_t pct = 0;
  if (memory_limit && *memory_limit > 0)
    pct = static_cast<uint64_t>(static_cast<double>(std::max(managed_bytes, process_memory_bytes)) /
                                static_cast<double>(*memory_limit) * 100.0);
  MOLVEX_DEBUG("spill", "Unspilling {} (memory={}%, ready={}/{}, deficit={}, concurrent={})", key, pct, ready.size(),
               nthreads, deficit, unspilling.size());
  // The entry stays in spilled, and its file on disk, until the outcome of the read is handled.
  out.push_back(instr::Unspill{entry->path, std::move(key)});
  return true;
}

}  // namespace molvex::worker
