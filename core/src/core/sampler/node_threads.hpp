// The threads one node of a process runs on, and what that node alone accounts for. Several
// nodes can share a process (an in-process cluster): the process's CPU time, counters and
// span collector then hold all of them, while a node's own figures come from its threads
// here, and its spans are those its threads recorded (they carry its span origin).
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/tracing/tracing.hpp"

namespace molvex {

class NodeThreads {
 public:
  // Counts the calling thread as one of this node's until the thread ends (a thread joins
  // one node at most; a second call is ignored). The thread's CPU time stays counted after
  // it has ended; the spans it records from now on carry the node's span origin.
  static void join_for_life(const std::shared_ptr<NodeThreads>& node);
  // The node the calling thread joined, or none.
  static NodeThreads* of_this_thread() noexcept;

  // CPU time of every thread that joined, ended ones included.
  uint64_t cpu_ns() const;
  size_t live_threads() const;
  uint64_t span_origin() const noexcept { return span_origin_; }

 private:
  void add(std::thread::id id, clockid_t clock);
  void remove(std::thread::id id, uint64_t final_ns);

  const uint64_t span_origin_ = next_span_origin();
  mutable std::mutex m_;
  std::map<std::thread::id, clockid_t> live_;
  uint64_t ended_ns_ = 0;
  friend struct NodeThreadMembership;
};

// CPU use of one node as a percentage of one processor, from successive readings of its
// threads' CPU time against the monotonic clock. One caller at a time.
class NodeCpuRate {
 public:
  explicit NodeCpuRate(std::shared_ptr<NodeThreads> node) : node_(std::move(node)) {}
  // 0 on the first reading.
  double sample();
  // From given readings (for tests): `cpu_ns` of the node, read between the monotonic times
  // `read_start_ns` and `read_end_ns`. The rate's window runs from the previous reading's
  // start to this one's end, so every thread clock of both readings was read inside it: a
  // reader held up between its clock reads (a loaded machine) cannot make a thread seem to
  // run faster than one processor.
  double sample_at(uint64_t cpu_ns, uint64_t read_start_ns, uint64_t read_end_ns);

 private:
  std::shared_ptr<NodeThreads> node_;
  bool have_prev_ = false;
  uint64_t prev_cpu_ = 0;
  uint64_t prev_start_ = 0;
};

}  // namespace molvex
