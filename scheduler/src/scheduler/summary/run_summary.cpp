/*
 * Builds one block of report lines from the change in the counters since the previous block. A
 * pass first checks that something finished or failed, then derives the interval, adds each line
 * whose own figures call for it, and last stores the reading and the time as the new base. A pass
 * that returns nothing leaves that base alone, so the next block covers the longer stretch.
 */
#include "scheduler/summary/run_summary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "scheduler/summary/formatters.hpp"

namespace molvex::summary {

namespace {

// A counter or clock that reads lower than before gives 0 instead of wrapping to a huge unsigned
// number.
uint64_t diff(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// A percentage of `ns` in `denominator_product` (a saturated product, counted as 2^64 when
// it overflowed and as 1 when it is 0).
double percent_of_product(uint64_t ns, uint64_t a, uint64_t b) {
  uint64_t p;
  double d;
  if (__builtin_mul_overflow(a, b, &p)) {
    d = 18446744073709551616.0;
  } else {
    d = p == 0 ? 1.0 : static_cast<double>(p);
  }
  return static_cast<double>(ns) / d * 100.0;
}

// Converting a double outside the target's range is undefined, so both ends and NaN are handled
// before the cast. The upper bound is 2^64 because UINT64_MAX itself has no exact double.
uint64_t to_u64_saturating(double x) {
  if (std::isnan(x) || x <= 0) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

}  // namespace

std::optional<std::vector<std::string>> RunSummary::pass(const SummaryCounters& c, uint64_t now,
                                                         std::string_view address) {
  // Changes in waiting, processing or memory alone do not produce a block.
  if (c.tasks_completed == last_.tasks_completed && c.transfer_failures == last_.transfer_failures)
    return std::nullopt;
  // A reference, not a copy: last_ has to stay untouched until every line has been built.
  const SummaryCounters& p = last_;
  double elapsed = static_cast<double>(diff(now, last_block_ns_)) / 1e9;
  double uptime = static_cast<double>(diff(now, start_ns_)) / 1e9;
  uint64_t interval_ns = to_u64_saturating(elapsed * 1e9);

  std::vector<std::string> lines;
  lines.push_back("=== Molvex Summary [" + std::string(address) + "] @ " + fixed(uptime, 0) + "s ===\n");

  if (c.workers != 0)
    lines.push_back("  cluster: workers=" + std::to_string(c.workers) + " " + memory_text(c.mem_used, c.mem_limit) +
                    "\n");

  // Execution time is shared out over worker threads, while disk time below is shared out over
  // workers. With 8 threads, 20 s of execution in a 5 s interval is 50%.
  double exec = percent_of_product(diff(c.exec_ns, p.exec_ns), interval_ns, std::max<uint64_t>(c.worker_threads, 1));
  uint64_t disk_div = std::max<uint64_t>(c.workers, 1);
  double read = percent_of_product(diff(c.disk_read_ns, p.disk_read_ns), interval_ns, disk_div);
  // Write time includes the fsync time, added on both sides before the difference is taken. The
  // disk line uses the same sum, so the two shares agree.
  double write = percent_of_product(diff(c.disk_write_ns + c.spill_fsync_ns, p.disk_write_ns + p.spill_fsync_ns),
                                    interval_ns, disk_div);
  // The threshold applies before rounding, so an exec of 0.2 brings up the line and prints as
  // "0%".
  if (exec > 0.1 || read + write > 0.1)
    lines.push_back("  time:    exec=" + fixed(exec, 0) + "% disk-read=" + fixed(read, 0) +
                    "% disk-write=" + fixed(write, 0) + "%\n");

  uint64_t busy_d = diff(c.busy_ns, p.busy_ns), sender_d = diff(c.sender_busy_ns, p.sender_busy_ns);
  if (busy_d != 0 || sender_d != 0) {
    // At least 1 ns, so an interval of 0 does not divide by zero. Unlike the shares above, these
    // are shares of plain elapsed time, not multiplied by workers or threads.
    double per = static_cast<double>(std::max<uint64_t>(interval_ns, 1));
    auto ms = [](uint64_t now_v, uint64_t then_v) { return fixed(static_cast<double>(diff(now_v, then_v)) / 1e6, 0); };
    lines.push_back("  sched:   busy=" + fixed(static_cast<double>(busy_d) / per * 100.0, 1) +
                    "% sender=" + fixed(static_cast<double>(sender_d) / per * 100.0, 1) +
                    "% (finished=" + ms(c.finished_ns, p.finished_ns) +
                    "ms graph=" + ms(c.graph_ns, p.graph_ns) +
                    "ms transitions=" + ms(c.transitions_ns, p.transitions_ns) +
                    "ms place=" + ms(c.place_ns, p.place_ns) +
                    "ms metrics=" + ms(c.metrics_ns, p.metrics_ns) +
                    "ms heartbeat=" + ms(c.heartbeat_ns, p.heartbeat_ns) +
                    "ms telemetry=" + ms(c.client_telemetry_ns, p.client_telemetry_ns) +
                    "ms release=" + ms(c.release_ns, p.release_ns) +
                    "ms query=" + ms(c.query_ns, p.query_ns) +
                    "ms observe=" + ms(c.observability_ns, p.observability_ns) +
                    "ms other=" + ms(c.other_ns, p.other_ns) +
                    "ms queue=" + ms(c.queue_outbound_ns, p.queue_outbound_ns) +
                    "ms dash=" + ms(c.dashboard_update_ns, p.dashboard_update_ns) + "ms)\n");
  }

  if (c.waiting != 0 || c.processing != 0 || c.memory != 0 || c.tasks_completed != 0) {
    // std::round takes halves away from zero, unlike fixed: 12 tasks in 5 s is 2.4 and prints 2,
    // while 2.5 prints 3. If no time elapsed the quotient is infinity or NaN, which
    // to_u64_saturating turns into the maximum or 0.
    double rate = std::round(static_cast<double>(diff(c.tasks_completed, p.tasks_completed)) / elapsed);
    lines.push_back("  tasks:   " + std::to_string(to_u64_saturating(rate)) + "/s waiting=" + std::to_string(c.waiting) +
                    " processing=" + std::to_string(c.processing) + " memory=" + std::to_string(c.memory) +
                    " finished=" + std::to_string(c.tasks_completed) + "\n");
  }

  // Bytes, time and count are differences, but the in-flight figures and the last argument are
  // current readings. The failure total is needed next to its difference to tell new failures from
  // old.
  if (auto net = format_network_line(diff(c.bytes_sent, p.bytes_sent), diff(c.send_ns, p.send_ns),
                                     diff(c.send_count, p.send_count), interval_ns, c.workers, c.pending_transfers,
                                     c.pending_transfer_bytes, diff(c.transfer_failures, p.transfer_failures),
                                     c.transfer_failures))
    lines.push_back("  network: " + *net + "\n");

  if (auto disk = format_disk_line(diff(c.spill_bytes, p.spill_bytes),
                                   diff(c.disk_write_ns + c.spill_fsync_ns, p.disk_write_ns + p.spill_fsync_ns),
                                   diff(c.spill_count, p.spill_count), diff(c.unspill_bytes, p.unspill_bytes),
                                   diff(c.disk_read_ns, p.disk_read_ns), diff(c.unspill_count, p.unspill_count),
                                   interval_ns, c.workers))
    lines.push_back("  disk:    " + *disk + "\n");

  if (c.paused != 0) {
    std::string s = "  paused:  " + std::to_string(c.paused) + "/" + std::to_string(c.workers) + " workers";
    if (c.mem_limit != 0)
      s += " (" + fixed(static_cast<double>(c.mem_used) / static_cast<double>(c.mem_limit) * 100.0, 0) + "% memory)";
    lines.push_back(s + "\n");
  }
  // The running total, not a difference: while the counter is nonzero, each block repeats the
  // line.
  if (c.tasks_failed != 0) lines.push_back("  errors:  " + std::to_string(c.tasks_failed) + " tasks failed\n");

  // The maximum keeps the base from moving back when a reading is older than the last block.
  last_block_ns_ = std::max(now, last_block_ns_);
  last_ = c;
  return lines;
}

}  // namespace molvex::summary
