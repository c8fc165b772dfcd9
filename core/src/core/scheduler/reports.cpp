// Read-only reports over the model: the stall snapshot, task rows and transfer totals.
#include "core/scheduler/reports.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/scheduler/validate.hpp"
#include "core/tracing/tracing.hpp"
#include "core/types/debug_text.hpp"

namespace molvex::scheduler {

namespace {

// Turns the scheduler model into text and totals for diagnosis, reading the model without changing
// it. stall_snapshot leads: it validates the state, sums the transfers and queues, then passes one
// output string through the helpers, which append their lines in a fixed order. This limit caps
// the rows and samples shown, while the counters beside them go on counting past it. The remaining
// functions produce a task's row, the cluster's memory and the transfer totals per prefix.
constexpr size_t kLimit = 12;

// Joins any range whose items convert to a string view. The separator goes before each item but
// the first, so an empty range gives [].
template <class Texts>
std::string debug_list(const Texts& texts) {
  std::string out = "[";
  bool first = true;
  for (const auto& t : texts) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, std::string_view(t));
  }
  return out + "]";
}

// Nanoseconds as seconds with three decimals: 1500000000 becomes 1.500.
std::string seconds3(uint64_t ns) { return fmt::format("{:.3f}", static_cast<double>(ns) / 1e9); }

// Scans the queue of the destination. Key and source must both match, because the same key parked
// from a different worker is another order.
bool parked_in(const SchedWorkerState& d, const TaskKey& key, const WorkerAddress& source) {
  for (const auto& q : d.outbound)
    if (q.key == key && q.from_worker == source) return true;
  return false;
}

// Sorts pending transfers into started (a lease exists), queued (parked at the destination) and
// orphaned (neither). An entry that is both leased and parked adds to started and to queued, and
// started_and_queued tells how many did: with 5 started, 3 queued, 1 of them both, and 2 orphaned,
// there are 5 + 3 - 1 + 2 = 9 entries.
void pending_census(const SchedulerState& st, std::string& out) {
  const uint64_t now = st.model().clock.span_ns();
  uint64_t started = 0, queued = 0, started_and_queued = 0, orphaned = 0, dead_source = 0, dead_dest = 0,
           source_missing = 0, dest_has = 0, oldest = 0;
  std::vector<std::string> orphans, started_samples;
  for (const auto& [pair, entry] : st.model().pending_transfers) {
    const auto& [key, dest] = pair;
    const SchedWorkerState* d = st.model().workers.find(dest);
    // A destination that is not registered has no queue to look in, so its entry counts as
    // orphaned unless a lease exists, and as dead_dest as well.
    const bool parked = d && parked_in(*d, key, entry.from_worker);
    if (auto lease = st.model().transfer_leases.find(pair); lease != st.model().transfer_leases.end()) {
      ++started;
      // Unsigned subtraction would wrap to a huge age if the lease were stamped after the clock
      // was read, so such an age is 0.
      const uint64_t age = now > lease->second ? now - lease->second : 0;
      oldest = std::max(oldest, age);
      if (started_samples.size() < kLimit)
        started_samples.push_back(fmt::format("{} {}->{} age={}s", key, entry.from_worker, dest, seconds3(age)));
      if (parked) {
        ++queued;
        ++started_and_queued;
      }
    } else if (parked) {
      ++queued;
    } else {
      ++orphaned;
      if (orphans.size() < kLimit) orphans.push_back(fmt::format("{} {}->{}", key, entry.from_worker, dest));
    }
    // These checks are independent of the sorting above and of each other, so one entry can raise
    // several of the counters.
    if (!st.model().workers.contains(entry.from_worker)) ++dead_source;
    if (!d) ++dead_dest;
    auto t = st.model().tasks.find(key);
    // The source counts as missing the data when the task is gone, is not in memory, or does not
    // list that worker as a holder.
    if (t == st.model().tasks.end() || t->second.state != S::Memory || !t->second.who_has.contains(entry.from_worker))
      ++source_missing;
    if (t != st.model().tasks.end() && t->second.who_has.contains(dest)) ++dest_has;
  }
  out += fmt::format(
      "pending_transfer_invariants: started={} queued={} started_and_queued={} orphaned={} dead_source={} "
      "dead_dest={} source_missing_data={} dest_already_has_data={} oldest_started_age={}s\n",
      started, queued, started_and_queued, orphaned, dead_source, dead_dest, source_missing, dest_has,
      seconds3(oldest));
  if (!orphans.empty()) out += "pending_transfer_orphans: " + debug_list(orphans) + "\n";
  if (!started_samples.empty()) out += "pending_transfer_started_samples: " + debug_list(started_samples) + "\n";
}

// The pointers lead into the model's worker table and hold only as long as that table is not
// changed. Sorting by address gives the report the same order whatever order the table iterates
// in.
std::vector<const SchedWorkerState*> workers_by_address(const SchedulerState& st) {
  std::vector<const SchedWorkerState*> ws;
  ws.reserve(st.model().workers.size());
  for (const auto& [address, w] : st.model().workers) ws.push_back(&w);
  std::sort(ws.begin(), ws.end(), [](const SchedWorkerState* a, const SchedWorkerState* b) {
    return a->address.view() < b->address.view();
  });
  return ws;
}

void worker_table(const std::vector<const SchedWorkerState*>& ws, std::string& out) {
  out +=
      "workers: addr sched_proc worker_ready worker_exec worker_wait worker_disk pending_in pending_count "
      "outbound_q outbound_bytes paused active_io\n";
  for (size_t i = 0; i < ws.size() && i < kLimit; ++i) {
    const SchedWorkerState& w = *ws[i];
    out += fmt::format("  {} {} {} {} {} {} {} {} {} {} {} {}\n", w.address, w.processing.size(),
                       w.heartbeat.ready_count, w.heartbeat.executing_count, w.heartbeat.waiting_count,
                       w.heartbeat.waiting_on_disk_count, w.pending_in, w.pending_count, w.outbound.size(),
                       w.outbound_bytes, w.heartbeat.paused, w.heartbeat.active_io);
  }
  // With 15 workers the table shows 12 rows and then "... 3 more workers".
  if (ws.size() > kLimit) out += fmt::format("  ... {} more workers\n", ws.size() - kLimit);
}

// Finds workers to which the scheduler has assigned tasks although their last heartbeat counts
// none as ready, executing, waiting or waiting on disk. The search ends at the limit, so the line
// lists samples and not a total.
void suspects(const std::vector<const SchedWorkerState*>& ws, std::string& out) {
  std::vector<const SchedWorkerState*> found;
  for (const auto* w : ws) {
    const auto& hb = w->heartbeat;
    if (!w->processing.empty() &&
        hb.ready_count + hb.executing_count + hb.waiting_on_disk_count + hb.waiting_count == 0) {
      found.push_back(w);
      if (found.size() == kLimit) break;
    }
  }
  if (found.empty()) return;
  // Views, not copies: the text belongs to the worker records, which outlive this function.
  std::vector<std::string_view> addresses;
  for (const auto* w : found) addresses.push_back(w->address.view());
  out += "suspect_workers: scheduler_has_processing_but_worker_reports_idle=" + debug_list(addresses) + "\n";
  for (const auto* w : found) {
    std::vector<std::string_view> keys;
    for (const auto& k : w->processing) {
      if (keys.size() == kLimit) break;
      keys.push_back(k.view());
    }
    out += fmt::format("suspect_worker_processing_samples: worker={} total={} samples={}\n", w->address,
                       w->processing.size(), debug_list(keys));
  }
}

// Adds up pending transfers per source and destination and prints the pairs with the most bytes
// first. The sample is the key of the first entry met for the pair.
void transfer_groups(const SchedulerState& st, std::string& out) {
  struct Group {
    WorkerAddress source;
    WorkerAddress dest;
    uint64_t count = 0;
    int64_t bytes = 0;
    TaskKey sample;
  };
  std::vector<Group> groups;
  // Maps a pair to its index in groups; an index stays valid when the vector grows, where a
  // pointer would not. The source worker takes the place that a task key has in the pending
  // table's own keys.
  boost::unordered_flat_map<TransferKey, size_t, TransferKeyHash> at;
  for (const auto& [pair, entry] : st.model().pending_transfers) {
    // An entry with no sends recorded still stands for one transfer.
    const uint64_t sends = entry.sends == 0 ? 1 : entry.sends;
    auto [it, inserted] = at.try_emplace(TransferKey{entry.from_worker, pair.second}, groups.size());
    if (inserted) groups.push_back({entry.from_worker, pair.second, 0, 0, pair.first});
    Group& g = groups[it->second];
    g.count += sends;
    // Each send moves the whole value, so 100 bytes sent 3 times add 300. The cap keeps the cast
    // from turning negative, and the saturating steps hold the sum at the limit instead of
    // overflowing.
    g.bytes = sat_add_i64(g.bytes, sat_mul_i64(entry.nbytes, static_cast<int64_t>(std::min<uint64_t>(sends, INT64_MAX))));
  }
  // Pairs with equal bytes keep the order in which they were first met.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.bytes > b.bytes; });
  out += "pending_transfer_groups: src -> dest count bytes sample_key\n";
  for (size_t i = 0; i < groups.size() && i < kLimit; ++i)
    out += fmt::format("  {} -> {} count={} bytes={} sample={}\n", groups[i].source, groups[i].dest, groups[i].count,
                       groups[i].bytes, groups[i].sample);
}

// Appends how many were counted but not kept: 15 counted with 12 samples gives " (+3 more)".
std::string sample_text(const std::vector<std::string_view>& samples, uint64_t count) {
  std::string out = debug_list(samples);
  if (count > samples.size()) out += fmt::format(" (+{} more)", count - samples.size());
  return out;
}

// Lists tasks that are assigned to a worker which lacks some of their inputs, and separately those
// inputs for which no transfer to that worker is pending. The second kind is part of the first, so
// a task can show up in both lists.
void remote_dependencies(const SchedulerState& st, std::string& out) {
  std::vector<std::string> missing_rows, remote_rows;
  for (const auto& [key, ts] : st.model().tasks) {
    if (ts.state != S::Processing || !ts.processing_on) continue;
    // One full list is no reason to stop, as later tasks may still belong in the other.
    if (missing_rows.size() >= kLimit && remote_rows.size() >= kLimit) break;
    const WorkerAddress& w = *ts.processing_on;
    uint64_t remote = 0, missing = 0;
    std::vector<std::string_view> remote_samples, missing_samples;
    for (const auto& d : ts.dependencies) {
      auto dt = st.model().tasks.find(d);
      // Only an input that is in memory somewhere else counts as remote. One that is not yet
      // computed has nothing to transfer.
      if (dt == st.model().tasks.end() || dt->second.state != S::Memory || dt->second.who_has.contains(w)) continue;
      ++remote;
      if (remote_samples.size() < kLimit) remote_samples.push_back(d.view());
      if (!st.model().pending_transfers.contains(TransferKey{d, w})) {
        ++missing;
        if (missing_samples.size() < kLimit) missing_samples.push_back(d.view());
      }
    }
    if (missing > 0 && missing_rows.size() < kLimit)
      missing_rows.push_back(
          fmt::format("{} on {} missing_transfer_for={}", key, w, sample_text(missing_samples, missing)));
    if (remote > 0 && remote_rows.size() < kLimit)
      remote_rows.push_back(fmt::format("{} on {} remote_deps={}", key, w, sample_text(remote_samples, remote)));
  }
  if (!missing_rows.empty()) out += "processing_missing_transfers: " + debug_list(missing_rows) + "\n";
  if (!remote_rows.empty()) out += "processing_with_remote_deps: " + debug_list(remote_rows) + "\n";
}

}  // namespace

// Folds one worker's figures into a running total. The counters are named one by one, so a new one
// has to be added here to appear in the totals; the codec figures have their own merge.
void add_prefix_metrics(TransferPrefixMetrics& t, const TransferPrefixMetrics& m) {
  t.send_msgs += m.send_msgs;
  t.send_keys += m.send_keys;
  t.send_logical_bytes += m.send_logical_bytes;
  t.send_wire_bytes += m.send_wire_bytes;
  t.send_serialize_ns += m.send_serialize_ns;
  t.send_queue_ns += m.send_queue_ns;
  t.send_compress_ns += m.send_compress_ns;
  t.send_write_queue_ns += m.send_write_queue_ns;
  t.send_write_ns += m.send_write_ns;
  t.recv_msgs += m.recv_msgs;
  t.recv_keys += m.recv_keys;
  t.recv_logical_bytes += m.recv_logical_bytes;
  t.recv_wire_ns += m.recv_wire_ns;
  t.recv_queue_ns += m.recv_queue_ns;
  t.recv_decompress_ns += m.recv_decompress_ns;
  t.recv_deserialize_ns += m.recv_deserialize_ns;
  t.codecs.merge(m.codecs);
}

// The same fold for data written to disk and read back, under the same rule for new counters.
void add_prefix_metrics(SpillPrefixMetrics& t, const SpillPrefixMetrics& m) {
  t.spill_keys += m.spill_keys;
  t.spill_logical_bytes += m.spill_logical_bytes;
  t.spill_disk_bytes += m.spill_disk_bytes;
  t.spill_serialize_ns += m.spill_serialize_ns;
  t.spill_compress_ns += m.spill_compress_ns;
  t.spill_write_ns += m.spill_write_ns;
  t.unspill_keys += m.unspill_keys;
  t.unspill_logical_bytes += m.unspill_logical_bytes;
  t.unspill_read_ns += m.unspill_read_ns;
  t.unspill_decompress_ns += m.unspill_decompress_ns;
  t.unspill_deserialize_ns += m.unspill_deserialize_ns;
  t.codecs.merge(m.codecs);
}

std::string stall_snapshot(const SchedulerState& st) {
  std::string out;
  // A broken invariant becomes the first line and does not end the report, since the figures that
  // follow help to explain it.
  if (auto violation = try_validate_state(st)) out += "validation_error: " + violation->to_string() + "\n";

  const auto& m = st.model();
  int64_t pending_bytes = 0;
  for (const auto& [pair, entry] : m.pending_transfers) {
    const uint64_t sends = entry.sends == 0 ? 1 : entry.sends;
    // Weighs entries as transfer_groups does, so the two agree, and includes orders that are still
    // parked. The result is printed next to total_pending_bytes, the figure the model itself
    // keeps, so that they can be compared.
    pending_bytes =
        sat_add_i64(pending_bytes, sat_mul_i64(entry.nbytes, static_cast<int64_t>(std::min<uint64_t>(sends, INT64_MAX))));
  }
  uint64_t incoming = 0, outbound_q = 0;
  int64_t outbound_bytes = 0;
  for (const auto& [address, w] : m.workers) {
    incoming += w.pending_count;
    outbound_q += w.outbound.size();
    outbound_bytes = sat_add_i64(outbound_bytes, w.outbound_bytes);
  }
  out += fmt::format(
      "state: tasks={} workers={} clients={} queued={} pending_transfers={} pending_bytes={} total_pending_bytes={} "
      "pending_incoming_count={} outbound_queued={} outbound_bytes={}\n",
      m.tasks.size(), m.workers.size(), m.clients.size(), m.queued.size(), m.pending_transfers.size(), pending_bytes,
      m.total_pending_bytes, incoming, outbound_q, outbound_bytes);
  if (!m.pending_transfers.empty()) pending_census(st, out);
  const auto ws = workers_by_address(st);
  if (!ws.empty()) {
    worker_table(ws, out);
    suspects(ws, out);
  }
  if (!st.model().pending_transfers.empty()) transfer_groups(st, out);
  remote_dependencies(st, out);
  // Tasks that are Waiting with nothing left to wait for: their inputs do not hold them back, yet
  // they have not moved on.
  std::vector<std::string_view> ready;
  for (const auto& [key, ts] : st.model().tasks) {
    if (ready.size() == kLimit) break;
    if (ts.state == S::Waiting && ts.waiting_on.empty()) ready.push_back(key.view());
  }
  if (!ready.empty()) out += "ready_waiting_samples: " + debug_list(ready) + "\n";
  return out;
}

// Flattens a task's record into a row: the state becomes text and the sets become lists in their
// own iteration order.
TaskStateInfo task_to_info(const TaskState& task) {
  TaskStateInfo info;
  info.key = task.key;
  info.state = std::string(to_string(task.state));
  for (const auto& c : task.who_wants) info.who_wants.push_back(c);
  for (const auto& w : task.who_has) info.who_has.push_back(w);
  for (const auto& k : task.waiters) info.waiters.push_back(k);
  info.dependencies.assign(task.dependencies.begin(), task.dependencies.end());
  for (const auto& k : task.dependents) info.dependents.push_back(k);
  info.processing_on = task.processing_on;
  info.nbytes = task.nbytes;
  return info;
}

// Example: two unlimited in-process workers of 64 each, a limited one of 8 and a networked one of
// 32 give 64 + 32 = 96. If the in-process workers were two limited ones of 8, the result would be
// 8 + 8 + 32 = 48.
uint64_t cluster_memory_total(const SchedulerState& st) {
  uint64_t networked = 0, in_process_limits = 0, machine = 0;
  bool in_process_unlimited = false;
  for (const auto& [address, w] : st.model().workers) {
    if (!address.view().starts_with("inproc://")) {
      networked += w.memory_total;
    } else if (w.memory_limit) {
      in_process_limits += w.memory_total;
    } else {
      in_process_unlimited = true;
      machine = std::max(machine, w.memory_total);
    }
  }
  return networked + (in_process_unlimited ? machine : in_process_limits);
}

KeyMap<TransferPrefixMetrics> transfer_prefix_totals(const SchedulerState& st) {
  // Starts from a copy, so the model's totals for departed workers stay as they were. A prefix
  // seen only on present workers gets its entry on first access below.
  KeyMap<TransferPrefixMetrics> out = st.model().retired_transfer_prefixes;
  for (const auto& [address, w] : st.model().workers) {
    for (const auto& [prefix, m] : w.transfer_prefixes) add_prefix_metrics(out[TaskKey(prefix)], m);
  }
  return out;
}

}  // namespace molvex::scheduler
