/*
 * Builds a short text of cluster totals from the scheduler metrics and writes it to a replaceable
 * sink. Each metric is loaded on its own, so the figures need not belong to one instant. Lines
 * without content are left out: the cluster line without workers, the network and disk lines when
 * their formatter returns nothing, the error line when no task erred.
 */
#include "scheduler/service/completion_summary.hpp"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "scheduler/summary/formatters.hpp"

namespace molvex::service {

std::string completion_summary(std::string_view address, const SchedulerMetrics& m, uint64_t now_ns) {
  std::string out = fmt::format("=== Molvex Complete [{}] ===\n", address.empty() ? "unknown" : address);
  const uint64_t workers = m.workers.load();
  if (workers != 0) {
    const uint64_t used = m.mem_used.load(), limit = m.mem_limit.load();
    std::string mem = "memory=" + summary::format_bytes(used);
    // A limit of 0 would divide by zero, so only the used amount is shown then. With 3 used of 12
    // the suffix ends in "(25%)".
    if (limit != 0)
      mem += fmt::format("/{} ({:.0f}%)", summary::format_bytes(limit),
                         static_cast<double>(used) / static_cast<double>(limit) * 100.0);
    out += fmt::format("  cluster: workers={} {}\n", workers, mem);
  }
  out += fmt::format("  tasks:   memory={} finished={}\n", m.memory.load(), m.tasks_completed.load());
  const uint64_t first = m.first_progress_ns.load();
  // Without any recorded progress the span is 1 ns. A clock behind the first progress gives 0,
  // where the unsigned subtraction would wrap.
  const uint64_t elapsed = first == 0 ? 1 : (now_ns > first ? now_ns - first : 0);
  const uint64_t failures = m.transfer_failures.load();
  if (auto line = summary::format_network_line(m.bytes_sent.load(), m.send_ns.load(), m.send_count.load(), elapsed,
                                               workers, m.transfers_in_flight.load(),
                                               m.transfer_bytes_in_flight.load(), failures, failures))
    out += "  network: " + *line + "\n";
  if (auto line = summary::format_disk_line(m.spill_bytes.load(), m.disk_write_ns.load() + m.disk_fsync_ns.load(),
                                            m.spill_count.load(), m.unspill_bytes.load(), m.disk_read_ns.load(),
                                            m.unspill_count.load(), elapsed, workers))
    out += "  disk:    " + *line + "\n";
  if (const uint64_t erred = m.erred.load(); erred != 0) out += fmt::format("  errors:  {} tasks failed\n", erred);
  return out;
}

namespace {
// Created on first use; while it is empty, the text goes to standard error.
SummarySink& sink() {
  static SummarySink s;
  return s;
}
}  // namespace

SummarySink set_completion_summary_sink(SummarySink s) { return std::exchange(sink(), std::move(s)); }

void print_completion_summary(std::string_view text) {
  if (sink()) return sink()(text);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace molvex::service
