/*
 * Joins two sides that share only a mutex-guarded snapshot and one atomic time. The publishing
 * side first claims a slot with claim_stall_publication and then stores its snapshot; the detector
 * takes its readings through arguments and decides whether a report is due. Reading a snapshot
 * waits at most for another thread's short copy or swap, not for the scheduler's work.
 */
#include "scheduler/summary/stall.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "core/config/config.hpp"
#include "scheduler/summary/formatters.hpp"

namespace molvex::summary {

namespace {

struct SnapshotCell {
  std::mutex m;
  std::optional<StallSnapshot> value;
};
// Leaked: a scheduler thread may publish into it while static objects are destroyed.
SnapshotCell& snapshot_cell() {
  static SnapshotCell* c = new SnapshotCell();
  return *c;
}

// Relaxed order is enough, since this value only picks which caller publishes; the snapshot itself
// is handed over under the mutex.
constinit std::atomic<uint64_t> g_last_publication_ns{0};
constexpr uint64_t kPublicationEveryNs = 5'000'000'000;

uint64_t sub0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

bool stall_enabled() {
  // The static is initialised once, even with several threads calling, so later changes to the
  // environment have no effect.
  static const bool enabled = [] {
    auto r = config::raw("MOLVEX_STALL_TIMEOUT");
    return r.present && r.utf8;
  }();
  return enabled;
}

bool claim_stall_publication(uint64_t now) noexcept {
  uint64_t last = g_last_publication_ns.load(std::memory_order_relaxed);
  for (;;) {
    if (last != 0 && sub0(now, last) < kPublicationEveryNs) return false;
    // 0 means "never"; a clock at the epoch claims as 1.
    uint64_t mark = now == 0 ? 1 : now;
    // On failure the exchange reloads last, and the loop tests the 5 s again against that value. A
    // caller that lost the race then normally returns false, while a spurious failure just tries
    // again.
    if (g_last_publication_ns.compare_exchange_weak(last, mark, std::memory_order_relaxed)) return true;
  }
}

void publish_stall_snapshot(StallSnapshot snapshot) {
  auto& c = snapshot_cell();
  std::optional<StallSnapshot> old;  // freed after the lock is released
  {
    std::lock_guard l(c.m);
    old = std::exchange(c.value, std::move(snapshot));
  }
}

std::optional<StallSnapshot> last_stall_snapshot() {
  auto& c = snapshot_cell();
  std::lock_guard l(c.m);
  return c.value;
}

std::optional<std::vector<std::string>> StallDetector::check(
    const SummaryCounters& c, uint64_t last_progress_ns, const std::function<uint64_t()>& wall_now,
    const std::function<std::optional<StallSnapshot>()>& snapshot, std::string_view address) {
  if (last_progress_ns == 0) return std::nullopt;
  uint64_t stalled = sub0(wall_now(), last_progress_ns);
  if (stalled <= timeout_ns_) {
    // Forgets the earlier report, so a new stall is reported as soon as it passes the time-out.
    last_report_ = 0;
    return std::nullopt;
  }
  uint64_t now2 = wall_now();
  // Both tests are strict. With a 30 s time-out and checks at exact 5 s marks, a stall is reported
  // at 35 s and again at 70 s, since at 65 s exactly 30 s have passed.
  if (last_report_ != 0 && sub0(now2, last_report_) <= timeout_ns_) return std::nullopt;
  std::optional<StallSnapshot> snap = snapshot();
  // Only a snapshot that says there is no work silences the report; having none at all does not.
  // last_report_ stays as it was, so a later check can report at once when work appears.
  if (snap && !snap->work_outstanding) return std::nullopt;

  std::vector<std::string> lines;
  lines.push_back("\n=== STALL DETECTED [" + std::string(address) + "]: No progress for " +
                  fixed(static_cast<double>(stalled) / 1e9, 0) + "s ===\n");
  if (c.workers != 0)
    lines.push_back("  workers: " + std::to_string(c.workers) + " (" + std::to_string(c.paused) + " paused) " +
                    memory_text(c.mem_used, c.mem_limit) + "\n");
  lines.push_back("  tasks: waiting=" + std::to_string(c.waiting) + " processing=" + std::to_string(c.processing) +
                  " memory=" + std::to_string(c.memory) + " completed=" + std::to_string(c.tasks_completed) + "\n");
  if (!snap) {
    lines.push_back("state: no scheduler snapshot has been published yet\n");
  } else {
    lines.push_back("snapshot_age=" + fixed(static_cast<double>(sub0(now2, snap->published_ns)) / 1e9, 3) + "s\n");
    lines.push_back(snap->text);
  }
  lines.push_back("=== END STALL DUMP ===\n\n");
  last_report_ = now2;
  return lines;
}

}  // namespace molvex::summary
