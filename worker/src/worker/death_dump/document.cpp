/*
 * Builds the JSON document that describes a worker at SIGTERM, in a full form from the worker
 * state and a minimal form that does without it. Both take the same snapshot and transfer
 * counters, and share the helpers for allocator, gauge and transfer figures. The full form first
 * runs its scans of large collections under one time budget, marking those cut short, then adds
 * counts, samples and memory figures. Sums and differences of byte counts saturate instead of
 * wrapping, so inconsistent inputs can't produce absurdly large numbers.
 */
#include "worker/death_dump/document.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace molvex::worker {

namespace json = boost::json;

namespace {

// Indexed by the numeric value of WorkerTaskState, so the order must follow that enum; a swapped
// pair would silently label counts and samples with the wrong state.
constexpr std::array<const char*, kWorkerTaskStateCount> kStateKeys = {
    "released", "waiting", "waiting_on_disk", "ready", "executing", "memory", "disk", "error"};

// Paired by position with `TransferCountersCopy::gauges` in add_gauges, so both must keep the same
// order.
constexpr std::array<const char*, 6> kGaugeKeys = {
    "transfer_send_serialized_bytes", "transfer_send_compressed_bytes", "spill_serialized_bytes",
    "spill_compressed_bytes",         "unspill_current_compressed_bytes", "unspill_decompressed_bytes"};

// Clamps at 0 because the operands may be measured at different moments: managed bytes of 500
// against a resident size of 400 give 0, not a number near 2^64.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t non_negative(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

json::value fraction(uint64_t num, std::optional<uint64_t> den) {
  // Without a limit, or with a limit of 0, there is no meaningful ratio, so the result is null.
  // The value isn't capped and exceeds 1 when usage is above the limit.
  if (!den || *den == 0) return nullptr;
  double q = static_cast<double>(num) / static_cast<double>(*den);
  if (!std::isfinite(q)) return nullptr;
  return q;
}

json::value opt_u64(std::optional<uint64_t> v) { return v ? json::value(*v) : json::value(nullptr); }

// Bytes in motion: inbound data plus the six transfer and spill gauges. A negative inbound count
// is taken as 0.
uint64_t known_transient(const SigtermSnapshot& snap, const TransferCountersCopy& c) {
  return sat_add(non_negative(snap.inbound_in_flight_bytes), c.transient_sum());
}

// The 20 largest (key, size) pairs, largest first, equal sizes by key.
class TopList {
 public:
  // `entries_` stays sorted with the best first, so once the list is full a newcomer need only
  // beat the last entry. With sizes 9, 7 and 4 in a full list, an offer of 5 pushes out the 4,
  // while an offer of 3 returns at once. This keeps memory constant however many values are
  // scanned.
  void offer(std::string_view key, int64_t size) {
    Entry e{key, size};
    if (entries_.size() >= kDumpTopLen) {
      if (!before(e, entries_.back())) return;
      entries_.pop_back();
    }
    entries_.insert(std::upper_bound(entries_.begin(), entries_.end(), e, before), e);
  }
  json::array to_json() const {
    json::array a;
    for (const auto& e : entries_) a.push_back(json::object{{"key", e.key}, {"nbytes", e.size}});
    return a;
  }

 private:
  struct Entry {
    // A view, not a copy: the key offered must stay alive and unchanged until to_json has run.
    std::string_view key;
    int64_t size;
  };
  // The tie-break by key makes the order of equal sizes independent of the order in which they
  // were offered.
  static bool before(const Entry& a, const Entry& b) { return a.size != b.size ? a.size > b.size : a.key < b.key; }
  std::vector<Entry> entries_;
};

// The first 50 keys of a collection that pass `keep`, as sorted texts.
template <class Range, class Key, class Keep>
json::array sample_of(const Range& range, Key&& key_of, Keep&& keep) {
  std::vector<std::string> keys;
  for (const auto& item : range) {
    if (keys.size() >= kDumpSampleLen) break;
    if (keep(item)) keys.emplace_back(key_of(item).view());
  }
  // Sorting comes after the cut, so these are the first matches in iteration order, not the
  // alphabetically smallest ones. The sort just makes the text easier to read and compare.
  std::sort(keys.begin(), keys.end());
  json::array a;
  for (auto& k : keys) a.emplace_back(k);
  return a;
}

json::array set_sample(const KeySet& s) {
  return sample_of(s, [](const TaskKey& k) -> const TaskKey& { return k; }, [](const TaskKey&) { return true; });
}

json::array queue_sample(const ReadyQueue& q) {
  std::vector<TaskKey> keys;
  // The callback can't stop the walk, so entries past the sample length are visited but not
  // copied. The sample is sorted afterwards, and so doesn't show queue order.
  q.for_each([&](const ReadyTask& t) {
    if (keys.size() < kDumpSampleLen) keys.push_back(t.key);
  });
  return sample_of(keys, [](const TaskKey& k) -> const TaskKey& { return k; }, [](const TaskKey&) { return true; });
}

// The part of the transfer section that needs no worker state; build_locked_dump adds the receive
// figures to it.
json::object transfer_minimal(const TransferCountersCopy& c) {
  return json::object{{"counter_bytes_received", c.bytes_received},
                      {"send_count", c.send_count},
                      {"send_bytes", c.send_bytes},
                      {"send_ns", c.send_ns},
                      {"send_serialize_ns", c.send_serialize_ns}};
}

void add_gauges(json::object& o, const TransferCountersCopy& c) {
  for (size_t i = 0; i < kGaugeKeys.size(); ++i) o[kGaugeKeys[i]] = c.gauges[i];
}

}  // namespace

uint64_t TransferCountersCopy::transient_sum() const {
  uint64_t s = 0;
  for (uint64_t g : gauges) s = sat_add(s, g);
  return s;
}

json::value allocator_json(const SigtermSnapshot& snap) {
  // Null, rather than an object of zeros, tells the reader that no allocator snapshot was taken.
  if (!snap.allocator) return nullptr;
  const auto& a = *snap.allocator;
  return json::object{{"kind", "glibc_mallinfo2_limited"},
                      {"scope", "glibc allocator snapshot; may under-report non-main thread arenas"},
                      {"arena_bytes", a.arena},
                      {"mmap_regions", a.hblks},
                      {"mmap_bytes", a.hblkhd},
                      {"allocated_bytes", a.uordblks},
                      {"free_bytes", a.fordblks},
                      {"releasable_top_bytes", a.keepcost}};
}

// Stops at the sample length, but a state with few tasks costs a walk over the whole map.
// build_locked_dump calls this once per state, outside its time budget.
std::vector<std::string> sorted_sample(const KeyMap<WorkerTaskData>& tasks, WorkerTaskState state) {
  std::vector<std::string> keys;
  for (const auto& [key, ts] : tasks) {
    if (keys.size() >= kDumpSampleLen) break;
    if (ts.state == state) keys.emplace_back(key.view());
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

json::value build_locked_dump(const WorkerStateData& worker_state, const SigtermSnapshot& snap,
                              const TransferCountersCopy& counters, uint64_t state_lock_wait_ns,
                              const std::function<uint64_t()>& mono_ns) {
  // A reference into the live state, not a copy. The caller must keep the state from changing
  // until this function returns, since the scans iterate its maps and the top lists hold views of
  // its keys.
  const WorkerStateFields& st = worker_state.inspect();
  // One deadline serves the three scans below, so a slow first scan leaves less time for the later
  // ones. The saturating add keeps a huge clock value from wrapping into a deadline already past.
  const uint64_t deadline = sat_add(mono_ns(), kDumpScanBudgetNs);
  auto expired = [&] { return mono_ns() >= deadline; };

  // The largest values in memory.
  TopList top_mem;
  uint64_t mem_scanned = 0;
  bool mem_truncated = false;
  for (const auto& [key, _] : st.data) {
    auto size = st.nbytes.find(key);
    // A key with no recorded size can't be ranked; it is skipped and not counted as scanned.
    if (size == st.nbytes.end()) continue;
    // Reading the clock is spread over 64 counted entries, at 0, 64, 128 and so on. The check at 0
    // means that a budget already spent yields an empty, truncated list.
    if (mem_scanned % 64 == 0 && expired()) {
      mem_truncated = true;
      break;
    }
    top_mem.offer(key.view(), size->second);
    ++mem_scanned;
  }

  // The largest spilled values.
  TopList top_spilled;
  uint64_t spilled_scanned = 0;
  bool spilled_truncated = false;
  for (const auto& [key, entry] : st.spilled) {
    if (spilled_scanned % 64 == 0 && expired()) {
      spilled_truncated = true;
      break;
    }
    // Spilled entries carry their own size, so `nbytes` isn't consulted here.
    top_spilled.offer(key.view(), entry.nbytes);
    ++spilled_scanned;
  }

  // What a spill could take now: values of at least 1 KiB that no running, ready or
  // disk-waiting task needs and that are neither being spilled nor waited for by a client.
  uint64_t spillable_count = 0, spillable_bytes = 0, spillable_scanned = 0;
  bool spillable_truncated = false;
  {
    // The keys that must stay in memory have to be known before `data` is scanned: dependencies of
    // executing, ready and disk-waiting tasks, plus what executing tasks release on completion.
    KeySet protected_keys;
    auto protect = [&](const TaskKey& task, bool executing) {
      // The clock is read for every task here, as one task may bring in many dependencies. False
      // means out of time; a task missing from `tasks` protects nothing and counts as success.
      if (expired()) return false;
      auto it = st.tasks.find(task);
      if (it == st.tasks.end()) return true;
      for (const auto& d : it->second.dependencies) protected_keys.insert(d);
      if (executing)
        for (const auto& r : it->second.release_on_complete) protected_keys.insert(r);
      return true;
    };
    bool ok = true;
    // The first false result ends this loop and, through `ok`, skips the stages after it.
    for (const auto& k : st.executing)
      if (!(ok = protect(k, true))) break;
    if (ok) {
      // Copied out of the queue first because the walk by callback can't be broken off, whereas
      // the loop over the copy can.
      std::vector<TaskKey> queued;
      st.ready.for_each([&](const ReadyTask& t) { queued.push_back(t.key); });
      for (const auto& k : queued)
        if (!(ok = protect(k, false))) break;
    }
    if (ok) {
      std::vector<TaskKey> queued;
      st.waiting_on_disk.for_each([&](const ReadyTask& t) { queued.push_back(t.key); });
      for (const auto& k : queued)
        if (!(ok = protect(k, false))) break;
    }
    // With an incomplete set of protected keys the estimate would count values that tasks still
    // need. No estimate is made then: count, bytes and scanned stay 0 and the truncated flag is
    // set.
    if (!ok) {
      spillable_truncated = true;
    } else {
      for (const auto& [key, _] : st.data) {
        if (spillable_scanned % 64 == 0 && expired()) {
          spillable_truncated = true;
          break;
        }
        // Counted before the filters, so this is the number of keys looked at, including those
        // without a size, unlike `mem_scanned`.
        ++spillable_scanned;
        auto size = st.nbytes.find(key);
        if (size == st.nbytes.end() || size->second < kMinSpillBytes) continue;
        if (contains(st.spilling, key) || contains(st.pending_sends, key) || contains(protected_keys, key)) continue;
        ++spillable_count;
        spillable_bytes = sat_add(spillable_bytes, static_cast<uint64_t>(size->second));
      }
    }
  }

  // Counts and samples per task state.
  std::array<uint64_t, kWorkerTaskStateCount> counts{};
  // The state is used as an index without a check, so its value must be below
  // kWorkerTaskStateCount. Every task is counted, whereas the samples below are capped.
  for (const auto& [_, ts] : st.tasks) ++counts[static_cast<size_t>(ts.state)];
  json::object state_counts, state_samples;
  for (size_t i = 0; i < kWorkerTaskStateCount; ++i) {
    state_counts[kStateKeys[i]] = counts[i];
    json::array a;
    for (auto& k : sorted_sample(st.tasks, static_cast<WorkerTaskState>(i))) a.emplace_back(k);
    state_samples[kStateKeys[i]] = std::move(a);
  }

  // Memory.
  const uint64_t managed = st.managed_bytes;
  // The largest of three views of memory use, so that a stale or low figure can't hide pressure.
  // Managed 6 GB, recorded resident size 5 GB and fresh resident size 7 GB give 7 GB, which is
  // then set against the memory limit.
  const uint64_t effective = std::max({managed, st.process_memory_bytes, snap.fresh_rss_bytes});
  // Resident memory that stored values don't account for. Taking `transient` off as well, further
  // down, leaves the part still unexplained: 7 GB resident, 6 GB managed and 0.25 GB transient
  // leave 0.75 GB.
  const uint64_t rss_minus_managed = sat_sub(snap.fresh_rss_bytes, managed);
  const uint64_t transient = known_transient(snap, counters);
  // The fresh reading comes first. The limit falls back to the recorded one also when that reading
  // has no limit, while the two usage figures fall back just when there is no reading at all.
  std::optional<uint64_t> cg_max = snap.cgroup && snap.cgroup->max_bytes ? snap.cgroup->max_bytes : st.cgroup_memory_max;
  uint64_t cg_current = snap.cgroup ? snap.cgroup->current_bytes : st.cgroup_current_bytes;
  uint64_t cg_nonreclaim = snap.cgroup ? snap.cgroup->nonreclaimable_bytes : st.cgroup_nonreclaimable_bytes;
  json::object memory{{"limit_bytes", opt_u64(st.memory_limit)},
                      {"managed_bytes", managed},
                      {"worker_process_rss_bytes", st.process_memory_bytes},
                      {"fresh_rss_bytes", snap.fresh_rss_bytes},
                      {"fresh_effective_memory_bytes", effective},
                      {"rss_minus_managed_bytes", rss_minus_managed},
                      {"known_transient_bytes", transient},
                      {"rss_minus_managed_minus_transient_bytes", sat_sub(rss_minus_managed, transient)},
                      {"inbound_in_flight_bytes", snap.inbound_in_flight_bytes},
                      {"cgroup_memory_max_bytes", opt_u64(cg_max)},
                      {"cgroup_current_bytes", cg_current},
                      {"cgroup_nonreclaimable_bytes", cg_nonreclaim},
                      {"cgroup_nonreclaimable_minus_managed_bytes", sat_sub(cg_nonreclaim, managed)},
                      {"pressure_fraction", fraction(effective, st.memory_limit)},
                      {"cgroup_nonreclaimable_fraction", fraction(cg_nonreclaim, cg_max)},
                      {"allocator", allocator_json(snap)}};
  add_gauges(memory, counters);

  json::object state{{"paused", st.paused},
                     {"pause_count", st.pause_count},
                     {"paused_since", opt_u64(st.paused_since)},
                     {"nthreads", static_cast<uint64_t>(st.nthreads)},
                     {"tasks", st.tasks.size()},
                     {"data", st.data.size()},
                     {"data_sizes", st.nbytes.size()},
                     {"spilled", st.spilled.size()},
                     {"dependents", st.dependents.size()},
                     {"ready", st.ready.size()},
                     {"executing", st.executing.size()},
                     {"waiting", st.waiting.size()},
                     {"waiting_on_disk", st.waiting_on_disk.size()},
                     {"pending_sends", st.pending_sends.size()},
                     {"transfer_startstops", st.transfer_startstops.size()},
                     {"unspill_startstops", st.unspill_startstops.size()}};

  // Values being spilled are sized from `nbytes`, those being read back from their `spilled`
  // entry. A key without such an entry adds nothing, so the byte sums can cover fewer keys than
  // the counts beside them.
  uint64_t spilling_bytes = 0, unspilling_bytes = 0;
  for (const auto& k : st.spilling)
    if (auto it = st.nbytes.find(k); it != st.nbytes.end()) spilling_bytes = sat_add(spilling_bytes, non_negative(it->second));
  for (const auto& k : st.unspilling)
    if (auto it = st.spilled.find(k); it != st.spilled.end())
      unspilling_bytes = sat_add(unspilling_bytes, non_negative(it->second.nbytes));
  json::object active_io{{"spilling", st.spilling.size()},
                         {"spilling_bytes", spilling_bytes},
                         {"unspilling", st.unspilling.size()},
                         {"unspilling_bytes", unspilling_bytes},
                         {"freed_while_spilling", st.freed_while_spilling.size()},
                         {"freed_while_unspilling", st.freed_while_unspilling.size()},
                         {"restored_while_spilling", st.restored_while_spilling.size()},
                         {"restored_while_unspilling", st.restored_while_unspilling.size()},
                         {"receiving_to_disk", st.receiving_to_disk.size()},
                         {"freed_while_receiving", st.freed_while_receiving.size()},
                         {"landed_while_freed", st.landed_while_freed.size()}};

  json::object spill{{"data_in_memory_bytes", managed},
                     {"spillable_estimate_count", spillable_count},
                     {"spillable_estimate_bytes", spillable_bytes},
                     {"spillable_estimate_scanned", spillable_scanned},
                     {"spillable_estimate_truncated", spillable_truncated},
                     {"current_spilled_bytes", st.current_spilled_bytes},
                     {"spill_count", st.spill_count},
                     {"spill_bytes", st.spill_bytes},
                     {"spill_compressed_bytes", st.spill_compressed_bytes},
                     {"serialize_ns", st.serialize_ns},
                     {"compress_ns", st.compress_ns},
                     {"write_ns", st.write_ns},
                     {"fsync_ns", st.fsync_ns},
                     {"unspill_count", st.unspill_count},
                     {"unspill_bytes", st.unspill_bytes},
                     {"unspill_compressed_bytes", st.unspill_compressed_bytes},
                     {"read_ns", st.read_ns},
                     {"decompress_ns", st.decompress_ns},
                     {"deserialize_ns", st.deserialize_ns}};

  // Send figures come from the counters copy, receive figures from the worker state, which is why
  // the minimal dump has just the former.
  json::object transfer = transfer_minimal(counters);
  transfer["recv_count"] = st.recv_count;
  transfer["recv_bytes"] = st.recv_bytes;
  transfer["recv_ns"] = st.recv_ns;
  transfer["deserialize_ns"] = st.recv_deserialize_ns;

  // Each list is capped at the sample length; the full sizes are in `state` and `active_io`.
  json::object samples{{"executing", set_sample(st.executing)},
                       {"waiting", set_sample(st.waiting)},
                       {"ready", queue_sample(st.ready)},
                       {"waiting_on_disk", queue_sample(st.waiting_on_disk)},
                       {"spilling", set_sample(st.spilling)},
                       {"unspilling", set_sample(st.unspilling)},
                       {"receiving_to_disk", set_sample(st.receiving_to_disk)}};

  // `kind` is the same as in the minimal dump, so `state_lock_acquired` is what tells the two
  // forms apart. The sections are moved in and must not be used after this point.
  return json::object{{"active_io", std::move(active_io)},
                      {"kind", "molvex_worker_sigterm_dump"},
                      {"memory", std::move(memory)},
                      {"pid", snap.pid},
                      {"samples", std::move(samples)},
                      {"signal", "SIGTERM"},
                      {"spill", std::move(spill)},
                      {"state", std::move(state)},
                      {"state_lock_acquired", true},
                      {"state_lock_timeout_ms", kStateLockTimeoutMs},
                      {"state_lock_wait_ns", state_lock_wait_ns},
                      {"task_state_counts", std::move(state_counts)},
                      {"task_state_samples", std::move(state_samples)},
                      {"timestamp_ns", snap.timestamp_ns},
                      {"top_in_memory", top_mem.to_json()},
                      {"top_in_memory_scanned", mem_scanned},
                      {"top_in_memory_truncated", mem_truncated},
                      {"top_spilled", top_spilled.to_json()},
                      {"top_spilled_scanned", spilled_scanned},
                      {"top_spilled_truncated", spilled_truncated},
                      {"transfer", std::move(transfer)},
                      {"worker", st.address.view()}};
}

// The fallback for when the state lock wasn't obtained. It touches no worker state, which is why
// the address is passed in and why tasks, spill figures and samples are absent.
json::value build_minimal_dump(std::string_view address, const SigtermSnapshot& snap,
                               const TransferCountersCopy& counters, uint64_t state_lock_wait_ns) {
  // With no recorded values to fall back on, a missing cgroup reading gives a null limit, usage of
  // 0 and a null fraction. The null limit alone doesn't prove the reading failed, since a cgroup
  // may have none.
  std::optional<uint64_t> cg_max = snap.cgroup ? snap.cgroup->max_bytes : std::nullopt;
  uint64_t cg_nonreclaim = snap.cgroup ? snap.cgroup->nonreclaimable_bytes : 0;
  json::object memory{{"fresh_rss_bytes", snap.fresh_rss_bytes},
                      {"known_transient_bytes", known_transient(snap, counters)},
                      {"inbound_in_flight_bytes", snap.inbound_in_flight_bytes},
                      {"allocator", allocator_json(snap)},
                      {"cgroup_memory_max_bytes", opt_u64(cg_max)},
                      {"cgroup_current_bytes", snap.cgroup ? snap.cgroup->current_bytes : 0},
                      {"cgroup_nonreclaimable_bytes", cg_nonreclaim},
                      {"cgroup_nonreclaimable_fraction", fraction(cg_nonreclaim, cg_max)}};
  add_gauges(memory, counters);
  return json::object{{"kind", "molvex_worker_sigterm_dump"},
                      {"signal", "SIGTERM"},
                      {"timestamp_ns", snap.timestamp_ns},
                      {"pid", snap.pid},
                      {"worker", address},
                      {"state_lock_acquired", false},
                      {"state_lock_wait_ns", state_lock_wait_ns},
                      {"state_lock_timeout_ms", kStateLockTimeoutMs},
                      {"memory", std::move(memory)},
                      {"transfer", transfer_minimal(counters)}};
}

}  // namespace molvex::worker
