/*
 * Computes one heartbeat's figures, most rates being the growth of a counter divided by the
 * seconds since the previous tick. After `start` sets the baseline, each tick calls `host_rates`,
 * which stores the elapsed time, then `unlocked_fields`, which puts the sent bytes into the
 * record, and last `apply_state`, which needs both. Calling them in another order yields rates
 * from stale or empty values.
 */
#include "worker/heartbeat/meter.hpp"

#include "core/logs/log.hpp"

namespace molvex::worker {

namespace {

// Difference that stops at 0: a counter that went back from 5 to 3 gives 0, not a wrapped value
// near 2^64.
uint64_t sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// Both comparisons are strict. With limit 100, spill fraction 0.7 and target 0.5, managed 55 and
// process 65 raise the flag through the second test, while managed 55 and process 60 do not. A
// large process with little managed memory never raises it.
bool memory_pressure_flag(std::optional<uint64_t> limit, uint64_t managed, uint64_t process, double spill_fraction,
                          double spill_target_fraction) {
  if (!limit || *limit == 0) return false;
  double l = static_cast<double>(*limit);
  double managed_frac = static_cast<double>(managed) / l;
  double process_frac = static_cast<double>(process) / l;
  return managed_frac > spill_fraction || (process_frac > 0.6 && managed_frac > spill_target_fraction);
}

void HeartbeatMeter::start(const HostTotals& totals, uint64_t now_mono_ns) {
  prev_ = totals;
  prev_ns_ = now_mono_ns;
}

void HeartbeatMeter::host_rates(WorkerMetrics& m, const HostTotals& now, uint64_t now_mono_ns) {
  uint64_t elapsed_ns = sub(now_mono_ns, prev_ns_);
  elapsed_secs_ = static_cast<double>(elapsed_ns) / 1e9;
  // If the clock has not advanced, the rate is 0 rather than a division by 0.
  auto rate = [&](uint64_t delta) { return elapsed_secs_ > 0 ? static_cast<double>(delta) / elapsed_secs_ : 0.0; };
  uint64_t dtx = sub(now.net_tx, prev_.net_tx), drx = sub(now.net_rx, prev_.net_rx);
  m.send_bandwidth = rate(dtx);
  m.recv_bandwidth = rate(drx);
  // Host traffic less what the worker's own connections moved: 900 bytes sent by the host and 600
  // by the sockets over 2 s give 450 in total and 150 external. When the sockets count more than
  // the host, the result is 0.
  m.external_send_bandwidth = rate(sub(dtx, sub(now.socket_tx, prev_.socket_tx)));
  m.external_recv_bandwidth = rate(sub(drx, sub(now.socket_rx, prev_.socket_rx)));
  m.device_write_bandwidth = rate(sub(now.disk_written, prev_.disk_written));
  m.device_read_bandwidth = rate(sub(now.disk_read, prev_.disk_read));
  // Share of all threads' time, not of wall time: 4 threads over 1 s have 4e9 ns, so 1e9 ns of
  // waiting is 25%. Zero threads give 0.
  double denom = static_cast<double>(elapsed_ns) * static_cast<double>(nthreads_);
  m.gil_wait_pct = denom > 0 ? 100.0 * static_cast<double>(sub(now.gil_wait_ns, prev_.gil_wait_ns)) / denom : 0.0;
  // Replaced only after every difference is taken. The time moves on even when the host figures
  // are repeats from a failed sample.
  prev_ = now;
  prev_ns_ = now_mono_ns;
}

void HeartbeatMeter::unlocked_fields(WorkerMetrics& m, double cpu_percent, uint64_t memory_bytes,
                                     uint64_t exec_call_ns, const IoStatsReading& io, int64_t inbound_in_flight,
                                     const std::optional<AllocatorFigures>& allocator) {
  m.cpu_percent = cpu_percent;
  m.memory_bytes = memory_bytes;
  m.exec_call_ns = exec_call_ns;
  m.serialize_ns = io.serialize_ns;
  m.bytes_sent = io.bytes_sent;
  m.send_count = io.send_count;
  m.send_ns = io.send_ns;
  m.keys_sent = io.keys_sent;
  m.wire_bytes_sent = io.wire_bytes_sent;
  m.send_queue_ns = io.send_queue_ns;
  m.send_write_queue_ns = io.send_write_queue_ns;
  m.compress_ns = io.compress_ns;
  m.transfer_prefixes = io.transfer_prefixes;
  m.inbound_in_flight_bytes = inbound_in_flight > 0 ? static_cast<uint64_t>(inbound_in_flight) : 0;
  // The indexes follow the order listed at `IoStatsReading::gauges`; reordering one side alone
  // would mislabel the figures without an error.
  m.transfer_send_serialized_bytes = io.gauges[0];
  m.transfer_send_compressed_bytes = io.gauges[1];
  m.spill_serialized_bytes = io.gauges[2];
  m.spill_compressed_bytes = io.gauges[3];
  m.unspill_current_compressed_bytes = io.gauges[4];
  m.unspill_decompressed_bytes = io.gauges[5];
  // Sum of the inbound bytes and all six gauges: inbound 10 with gauges 1 to 6 gives 31.
  uint64_t transient = m.inbound_in_flight_bytes;
  for (uint64_t g : io.gauges) transient = saturating_add(transient, g);
  m.transient_memory_bytes = transient;
  AllocatorFigures a = allocator.value_or(AllocatorFigures{});
  m.allocator_arena_bytes = a.arena;
  m.allocator_allocated_bytes = a.uordblks;
  m.allocator_free_bytes = a.fordblks;
  m.allocator_mmap_bytes = a.hblkhd;
  m.allocator_releasable_top_bytes = a.keepcost;
}

StateOutcome HeartbeatMeter::apply_state(WorkerStateData& state, WorkerMetrics& m, uint64_t memory_bytes,
                                         const std::optional<CgroupMemory>& cgroup) {
  StateOutcome out;
  // The I/O check this heartbeat nudges under pressure makes the spill decisions.
  event::MemorySample sample{memory_bytes, std::nullopt, /*decide_io=*/false};
  if (cgroup) sample.cgroup = event::CgroupReading{cgroup->max_bytes, cgroup->current_bytes, cgroup->nonreclaimable_bytes};
  // Comes before everything read below, so that the flags and counts describe the state after it
  // took in the new memory figures, including a pause or resume.
  out.start = state.handle_event(std::move(sample));
  if (!out.start.empty()) MOLVEX_DEBUG("memory", "Heartbeat resumed worker; starting {} ready task(s)", out.start.size());
  const auto& st = state.inspect();
  bool pressure = memory_pressure_flag(st.memory_limit, st.managed_bytes, st.process_memory_bytes, st.spill_fraction,
                                       st.spill_target_fraction);
  out.pressure_or_paused = pressure || st.paused;
  // Looks at tasks only; a worker can be idle here and still have `busy_io` set by a spill.
  out.idle = st.ready.empty() && st.executing.empty() && st.waiting.empty() && st.waiting_on_disk.empty();
  out.busy_io = !st.spilling.empty() || !st.unspilling.empty() || !st.receiving_to_disk.empty();
  out.managed_bytes = st.managed_bytes;

  // Unlike the host totals, these previous values start at 0 with no baseline, so the first tick
  // counts everything so far. Going from 1000 to 3000 in 0.5 s gives 4000 per second.
  auto rate = [&](uint64_t now, uint64_t& prev) {
    double r = elapsed_secs_ > 0 ? static_cast<double>(sub(now, prev)) / elapsed_secs_ : 0.0;
    prev = now;
    return r;
  };
  // Uses the value `unlocked_fields` stored in the record, not one from the state.
  m.logical_send_bandwidth = rate(m.bytes_sent, prev_bytes_sent_);
  m.logical_recv_bandwidth = rate(st.recv_bytes, prev_bytes_received_);
  m.spill_bandwidth = rate(st.spill_bytes, prev_spill_bytes_);
  m.unspill_bandwidth = rate(st.unspill_bytes, prev_unspill_bytes_);

  m.managed_memory_bytes = st.managed_bytes;
  m.data_count = st.data.size();
  m.deserialize_ns = st.recv_deserialize_ns;
  m.spilled_count = st.spilled.size();
  m.spilled_bytes = st.current_spilled_bytes;
  m.spill_count = st.spill_count;
  m.cumulative_spill_bytes = st.spill_bytes;
  m.cumulative_spill_compressed_bytes = st.spill_compressed_bytes;
  m.spill_write_ns = st.write_ns;
  m.spill_fsync_ns = st.fsync_ns;
  m.unspill_count = st.unspill_count;
  m.unspill_bytes = st.unspill_bytes;
  m.unspill_compressed_bytes = st.unspill_compressed_bytes;
  m.bytes_received = st.recv_bytes;
  m.recv_count = st.recv_count;
  m.unspill_read_ns = st.read_ns;
  m.ready_count = st.ready.size();
  m.executing_count = st.executing.size();
  m.waiting_on_disk_count = st.waiting_on_disk.size();
  m.waiting_count = st.waiting.size();
  m.paused = st.paused;
  // Narrower than `busy_io`: data being received straight to disk does not count.
  m.active_io = !st.spilling.empty() || !st.unspilling.empty();
  m.cgroup_current_bytes = st.cgroup_current_bytes;
  m.cgroup_nonreclaimable_bytes = st.cgroup_nonreclaimable_bytes;
  // No cgroup limit is reported as 0.
  m.cgroup_memory_max = st.cgroup_memory_max.value_or(0);
  m.recv_keys = st.recv_keys;
  m.recv_wire_ns = st.recv_wire_ns;
  m.recv_queue_ns = st.recv_queue_ns;
  m.decompress_ns = st.recv_decompress_ns;
  // Copied while the lock is held, since the record outlives this access to the state.
  m.spill_prefixes.assign(st.spill_prefixes.begin(), st.spill_prefixes.end());
  m.error_log_count = state.logs().error_count();
  return out;
}

}  // namespace molvex::worker
