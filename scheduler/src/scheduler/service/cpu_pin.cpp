/*
 * Narrows the calling thread to one CPU and keeps, for the whole process, the set it was allowed
 * before. The set is recorded before the thread is pinned, because afterwards the kernel would
 * report just the one core. Threads started later copy the recorded set under its mutex and apply
 * it to themselves, since a new Linux thread inherits the affinity of its creator.
 */
#include "scheduler/service/cpu_pin.hpp"

#include <sched.h>

#include <charconv>
#include <mutex>

#include "core/logs/log.hpp"

namespace molvex::service {

namespace {

// CPUs 0 to 1023.
constexpr size_t kMaskBytes = 128;
constexpr unsigned kMaskCpus = kMaskBytes * 8;

// Set once, by the first scheduler thread that pins itself; read from any thread.
struct FullAffinity {
  std::mutex mu;
  std::vector<unsigned> cpus;
};
FullAffinity& full_affinity() {
  static FullAffinity f;
  return f;
}

// Accepts digits after at most one plus sign: "+3" gives 3, while "-1", "3x", "++3" and a number
// too large for the type give none.
std::optional<unsigned long long> parse_core(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

AffinityCalls AffinityCalls::kernel() {
  return AffinityCalls{
      []() -> std::optional<std::vector<unsigned>> {
        cpu_set_t set;
        CPU_ZERO(&set);
        // An id of 0 means the calling thread, not the whole process.
        if (sched_getaffinity(0, kMaskBytes, &set) != 0) return std::nullopt;
        std::vector<unsigned> cpus;
        for (unsigned c = 0; c < kMaskCpus; ++c)
          if (CPU_ISSET(c, &set)) cpus.push_back(c);
        return cpus;
      },
      [](const std::vector<unsigned>& cpus) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (unsigned c : cpus)
          if (c < kMaskCpus) CPU_SET(c, &set);
        return sched_setaffinity(0, kMaskBytes, &set) == 0;
      }};
}

unsigned choose_scheduler_core(std::string_view request, const std::vector<unsigned>& allowed) {
  if (auto want = parse_core(request)) {
    // The comparison is made in the wider type, so a request of 4294967296 is not cut down to CPU
    // 0.
    for (unsigned c : allowed)
      if (c == *want) return c;
  }
  // A request of "9" with CPUs {0, 2, 5} allowed ends up here and gives 5. An empty list would
  // make back() undefined.
  return allowed.back();
}

void pin_event_loop_thread(const std::optional<std::string>& request, const AffinityCalls& calls) {
  if (!request) return;
  std::optional<std::vector<unsigned>> allowed = calls.get();
  if (!allowed) {
    MOLVEX_WARN("lifecycle", "Could not enumerate CPU cores; scheduler left unpinned");
    return;
  }
  if (allowed->empty()) return;
  auto& full = full_affinity();
  {
    std::lock_guard lock(full.mu);
    // Kept from the first call alone: a later caller may already be narrowed to one core, and its
    // set would replace the full one.
    if (full.cpus.empty()) full.cpus = *allowed;
  }
  const unsigned core = choose_scheduler_core(*request, *allowed);
  if (!calls.set({core})) {
    MOLVEX_WARN("lifecycle", "Could not pin scheduler event loop to core {} (affinity unsupported?)", core);
    return;
  }
  MOLVEX_INFO("lifecycle", "Pinned scheduler event loop to core {} (of {} cores)", core, allowed->size());
}

std::vector<unsigned> scheduler_full_affinity() {
  auto& full = full_affinity();
  std::lock_guard lock(full.mu);
  return full.cpus;
}

void apply_full_affinity(const AffinityCalls& calls) {
  // Works on a copy, so the mutex is not held during the system call.
  std::vector<unsigned> cpus = scheduler_full_affinity();
  if (!cpus.empty()) (void)calls.set(cpus);
}

void apply_full_affinity() { apply_full_affinity(AffinityCalls::kernel()); }

}  // namespace molvex::service
