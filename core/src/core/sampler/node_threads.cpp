#include "core/sampler/node_threads.hpp"

#include <pthread.h>

namespace molvex {

namespace {

uint64_t clock_ns(clockid_t c) {
  timespec ts{};
  if (clock_gettime(c, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

// Lives in the thread's storage: its destructor runs on the thread as it ends, while its
// own CPU clock can still be read.
struct NodeThreadMembership {
  std::shared_ptr<NodeThreads> node;
  ~NodeThreadMembership() {
    if (node) node->remove(std::this_thread::get_id(), clock_ns(CLOCK_THREAD_CPUTIME_ID));
  }
};

namespace {
thread_local NodeThreadMembership t_membership;
}

void NodeThreads::join_for_life(const std::shared_ptr<NodeThreads>& node) {
  if (!node || t_membership.node) return;
  clockid_t c{};
  if (pthread_getcpuclockid(pthread_self(), &c) != 0) return;
  t_membership.node = node;
  node->add(std::this_thread::get_id(), c);
  set_span_origin_of_this_thread(node->span_origin());
}

NodeThreads* NodeThreads::of_this_thread() noexcept { return t_membership.node.get(); }

void NodeThreads::add(std::thread::id id, clockid_t clock) {
  std::lock_guard l(m_);
  live_[id] = clock;
}

void NodeThreads::remove(std::thread::id id, uint64_t final_ns) {
  std::lock_guard l(m_);
  live_.erase(id);
  ended_ns_ += final_ns;
}

uint64_t NodeThreads::cpu_ns() const {
  std::lock_guard l(m_);
  uint64_t total = ended_ns_;
  // Held under the lock: a thread cannot end (and its clock id go stale) while it is read.
  for (const auto& [id, c] : live_) total += clock_ns(c);
  return total;
}

size_t NodeThreads::live_threads() const {
  std::lock_guard l(m_);
  return live_.size();
}

double NodeCpuRate::sample() {
  const uint64_t start = clock_ns(CLOCK_MONOTONIC);
  const uint64_t cpu = node_->cpu_ns();
  return sample_at(cpu, start, clock_ns(CLOCK_MONOTONIC));
}

double NodeCpuRate::sample_at(uint64_t cpu_ns, uint64_t read_start_ns, uint64_t read_end_ns) {
  double pct = 0.0;
  if (have_prev_ && read_end_ns > prev_start_) {
    uint64_t dc = cpu_ns > prev_cpu_ ? cpu_ns - prev_cpu_ : 0;
    pct = 100.0 * static_cast<double>(dc) / static_cast<double>(read_end_ns - prev_start_);
  }
  have_prev_ = true;
  prev_cpu_ = cpu_ns;
  prev_start_ = read_start_ns;
  return pct;
}

}  // namespace molvex
