/*
 * Recomputes the cluster totals from scratch in one pass each over the workers, the pending
 * transfers and the prefixes, then stores them in the metrics gauges. The sums are kept in locals
 * until all passes are done, so a gauge never shows a half-finished sum. The gauges are set one
 * after another, however, so a reader on another thread may see new values beside old ones.
 */
#include "scheduler/lib/aggregate_metrics.hpp"

#include <algorithm>
#include <limits>

#include "core/metrics/metrics.hpp"

namespace molvex::service {

namespace {

// The builtin reports overflow, and the result then sticks at the maximum instead of wrapping to a
// small number.
uint64_t saturating_mul(uint64_t a, uint64_t b) noexcept {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

}  // namespace

void update_aggregate_metrics(const scheduler::SchedulerState& st) {
  uint64_t paused = 0, spill_count = 0, spill_bytes = 0, unspill_count = 0, unspill_bytes = 0;
  uint64_t write_ns = 0, fsync_ns = 0, read_ns = 0, exec_ns = 0, threads = 0;
  uint64_t sent = 0, recv = 0, send_count = 0, send_ns = 0, mem_used = 0, mem_limit = 0;
  for (const auto& [address, w] : st.model().workers) {
    const auto& h = w.heartbeat;
    paused += h.paused ? 1 : 0;
    spill_count += h.spill_count;
    spill_bytes += h.cumulative_spill_bytes;
    unspill_count += h.unspill_count;
    unspill_bytes += h.unspill_bytes;
    write_ns += h.spill_write_ns;
    fsync_ns += h.spill_fsync_ns;
    read_ns += h.unspill_read_ns;
    exec_ns += h.exec_call_ns;
    threads += w.nthreads;
    sent += h.bytes_sent;
    recv += h.bytes_received;
    send_count += h.send_count;
    send_ns += h.send_ns;
    mem_used += h.memory_bytes;
    // Workers without a limit add nothing here, though their use is in mem_used, so the used total
    // can exceed the limit total.
    if (w.memory_limit) mem_limit += *w.memory_limit;
  }
  uint64_t in_flight_bytes = 0;
  for (const auto& [pair, t] : st.model().pending_transfers) {
    // A negative size counts as 0. The clamp has to precede the cast, which would turn -1 into the
    // largest unsigned value.
    const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(t.nbytes, 0));
    // A transfer counts at least once: 100 bytes with 0 sends adds 100, with 3 sends 300.
    in_flight_bytes = saturating_add(in_flight_bytes, saturating_mul(size, std::max<uint64_t>(t.sends, 1)));
  }
  uint64_t waiting = 0, processing = 0, memory = 0, erred = 0;
  // Indexes a prefix's counts by state and widens the result, so the sums are made in 64 bits.
  auto count = [](const scheduler::PrefixState& p, SchedulerTaskState s) {
    return static_cast<uint64_t>(p.state_counts[static_cast<size_t>(s)]);
  };
  for (const auto& p : st.model().prefixes) {
    waiting += count(p, SchedulerTaskState::Waiting);
    processing += count(p, SchedulerTaskState::Processing);
    memory += count(p, SchedulerTaskState::Memory);
    erred += count(p, SchedulerTaskState::Erred);
  }

  auto& m = *st.model().metrics;
  m.workers.set(st.model().workers.size());
  m.paused.set(paused);
  m.spill_count.set(spill_count);
  m.spill_bytes.set(spill_bytes);
  m.unspill_count.set(unspill_count);
  m.unspill_bytes.set(unspill_bytes);
  m.disk_write_ns.set(write_ns);
  m.disk_fsync_ns.set(fsync_ns);
  m.disk_read_ns.set(read_ns);
  m.exec_ns.set(exec_ns);
  m.threads.set(threads);
  m.bytes_sent.set(sent);
  m.bytes_recv.set(recv);
  m.send_count.set(send_count);
  m.send_ns.set(send_ns);
  // This counts the entries of pending_transfers, not their sends, so an entry with 3 sends is 1
  // here but three times its size in the byte gauge.
  m.transfers_in_flight.set(st.model().pending_transfers.size());
  m.transfer_bytes_in_flight.set(in_flight_bytes);
  m.mem_used.set(mem_used);
  m.mem_limit.set(mem_limit);
  m.waiting.set(waiting);
  m.processing.set(processing);
  m.memory.set(memory);
  m.erred.set(erred);
}

}  // namespace molvex::service
