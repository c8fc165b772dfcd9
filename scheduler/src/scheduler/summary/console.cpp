/*
 * Supplies the console reports with their inputs and their output path. The scheduler thread
 * publishes its address into a mutex-guarded cell that report code on another thread reads, while
 * counters are copied out of atomics without a lock. The remaining helpers read clocks, format
 * memory use and write finished lines to standard error.
 */
#include "scheduler/summary/console.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

#include "scheduler/summary/formatters.hpp"

namespace molvex::summary {

namespace {

// Leaked on purpose: the console threads read it until the process ends, after static
// destructors may have run.
struct AddressCell {
  std::mutex m;
  std::shared_ptr<const std::string> text;
};
AddressCell& address_cell() {
  static AddressCell* c = new AddressCell();
  return *c;
}

}  // namespace

// The string is built before the lock is taken, and the swap leaves the previous one in p. As p is
// declared before the guard, it is destroyed after the unlock, so the critical section is just a
// pointer exchange.
void set_scheduler_address(std::string address) {
  auto p = std::make_shared<const std::string>(std::move(address));
  auto& c = address_cell();
  std::lock_guard l(c.m);
  c.text.swap(p);
}

std::string scheduler_address() {
  auto& c = address_cell();
  std::shared_ptr<const std::string> p;
  {
    std::lock_guard l(c.m);
    // Copying the pointer keeps this string alive even if another scheduler replaces the address
    // right after the unlock; the text itself is copied outside the lock.
    p = c.text;
  }
  return p ? *p : std::string("unknown");
}

void write_stderr_line(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // An interrupted call is retried from the same position, while any other error silently drops
    // the rest of the line. After a short write of 4 bytes out of 10, the loop goes on at offset 4
    // with 6 left.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

uint64_t wall_now_ns() noexcept {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // value: -1 would become 2^64 - 1.
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

uint64_t monotonic_now_ns() noexcept {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

// Each counter is loaded on its own, so the result is no atomic snapshot: updates made during the
// read may show in one field and not in a related one. Code comparing fields must allow for small
// mismatches.
SummaryCounters SummaryCounters::read(const SchedulerMetrics& m) noexcept {
  auto t = [](const MetricTimer& x) { return x.total_ns.load(std::memory_order_relaxed); };
  SummaryCounters c;
  c.tasks_completed = m.tasks_completed.load();
  c.transfer_failures = m.transfer_failures.load();
  c.busy_ns = t(m.busy);
  c.sender_busy_ns = t(m.sender_busy);
  c.finished_ns = t(m.handle_task_finished);
  c.graph_ns = t(m.handle_update_graph);
  c.transitions_ns = t(m.transition_total);
  c.place_ns = t(m.place);
  c.metrics_ns = t(m.metrics);
  c.heartbeat_ns = t(m.heartbeat);
  c.client_telemetry_ns = t(m.client_telemetry);
  c.release_ns = t(m.release);
  c.query_ns = t(m.query);
  c.observability_ns = t(m.observability);
  c.other_ns = t(m.other);
  c.queue_outbound_ns = t(m.queue_outbound);
  c.dashboard_update_ns = t(m.dashboard_update);
  c.workers = m.workers.load();
  c.paused = m.paused.load();
  c.mem_used = m.mem_used.load();
  c.mem_limit = m.mem_limit.load();
  c.waiting = m.waiting.load();
  c.processing = m.processing.load();
  c.memory = m.memory.load();
  c.tasks_failed = m.erred.load();
  c.exec_ns = m.exec_ns.load();
  c.worker_threads = m.threads.load();
  c.disk_read_ns = m.disk_read_ns.load();
  c.disk_write_ns = m.disk_write_ns.load();
  c.spill_fsync_ns = m.disk_fsync_ns.load();
  c.spill_bytes = m.spill_bytes.load();
  c.spill_count = m.spill_count.load();
  c.unspill_bytes = m.unspill_bytes.load();
  c.unspill_count = m.unspill_count.load();
  c.bytes_sent = m.bytes_sent.load();
  c.bytes_recv = m.bytes_recv.load();
  c.send_count = m.send_count.load();
  c.send_ns = m.send_ns.load();
  c.pending_transfers = m.transfers_in_flight.load();
  c.pending_transfer_bytes = m.transfer_bytes_in_flight.load();
  return c;
}

std::string memory_text(uint64_t mem_used, uint64_t mem_limit) {
  std::string s = "memory=" + format_bytes(mem_used);
  // A zero limit means no limit is known, and skipping it also avoids dividing by zero. The share
  // is computed in double, since 3 / 4 in integers would be 0 rather than 75%, and it is not
  // capped: 6 used of 4 gives 150%.
  if (mem_limit != 0) {
    s += "/" + format_bytes(mem_limit) + " (" +
         fixed(static_cast<double>(mem_used) / static_cast<double>(mem_limit) * 100.0, 0) + "%)";
  }
  return s;
}

}  // namespace molvex::summary
