// The metric tables of a scheduler, a worker and a client: each node holds its own
// (process_metrics.hpp makes them and sums them for the process).
//
// Every member is an unsigned 64-bit atomic, updated with relaxed operations from any thread
// (one atomic add, never a lock). Timers and counters, which many threads add to, each sit
// on their own cache line; gauges and marks, written by the scheduler thread only, are packed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace molvex {

// Used as an alignas value, this also rounds the size of a type up to a multiple of 64. A timer
// holds 16 bytes of data but takes 64, so two neighbours in a table never share a 64-byte line.
inline constexpr size_t kMetricLine = 64;

// Total nanoseconds and a count.
struct alignas(kMetricLine) MetricTimer {
  std::atomic<uint64_t> total_ns{0};
  std::atomic<uint64_t> count{0};
  // `n` is the number of events that `ns` covers, so a batch can be booked in one call: add(600,
  // 3) raises the total by 600 and the count by 3, a mean of 200. The two additions are separate
  // atomics, so a concurrent reader may see the new total with the old count.
  void add(uint64_t ns, uint64_t n = 1) noexcept {
    total_ns.fetch_add(ns, std::memory_order_relaxed);
    count.fetch_add(n, std::memory_order_relaxed);
  }
  // Two independent stores: an add running at the same moment may be kept in one field and cleared
  // in the other. Matching pairs need quiet writers.
  void reset() noexcept {
    total_ns.store(0, std::memory_order_relaxed);
    count.store(0, std::memory_order_relaxed);
  }
};

// Only ever increased by its writers.
struct alignas(kMetricLine) MetricCounter {
  std::atomic<uint64_t> value{0};
  void add(uint64_t n = 1) noexcept { value.fetch_add(n, std::memory_order_relaxed); }
  // Relaxed order makes the number itself whole but orders nothing else. Do not use a counter to
  // signal that other data is ready.
  uint64_t load() const noexcept { return value.load(std::memory_order_relaxed); }
  void reset() noexcept { value.store(0, std::memory_order_relaxed); }
};

// Overwritten by its single writer.
struct MetricGauge {
  std::atomic<uint64_t> value{0};
  // Replaces the value instead of adding to it, which is why tables are merged without their
  // gauges.
  void set(uint64_t v) noexcept { value.store(v, std::memory_order_relaxed); }
  uint64_t load() const noexcept { return value.load(std::memory_order_relaxed); }
  void reset() noexcept { value.store(0, std::memory_order_relaxed); }
};

// A wall-clock time in nanoseconds since the Unix epoch.
using MetricMark = MetricGauge;

// Gauges and marks share one C++ type, so the kind is the only thing that tells a reader whether a
// value is a level or a point in time. Word is used for the two raw sender clock fields.
enum class MetricKind : uint8_t { Timer, Counter, Gauge, Mark, Word };

// One member as readers see it: a timer has total and count, the rest only `value`.
struct MetricReading {
  // The visit macros fill this from a stringised member name, a literal with static storage, so
  // the view stays valid after the visit.
  std::string_view name;
  MetricKind kind;
  uint64_t value;  // the timer's total nanoseconds
  uint64_t count;  // timers only
};

// One list drives the declaration, visit, reset and merge of the table, so a new metric needs one
// new entry here and nothing else in this struct. Each entry applies the macro passed for its
// kind: TIMER(busy) turns into `MetricTimer busy;` when declaring and `busy.reset();` when
// resetting. The order is both the member layout and the visit order. Names must be unique within
// a list, and a changed name also changes what readers are given.
#define MOLVEX_SCHEDULER_METRICS(TIMER, COUNTER, GAUGE, MARK)                              \
  TIMER(transition_total)                                                                  \
  TIMER(transition_released_waiting)                                                       \
  TIMER(transition_waiting_processing)                                                     \
  TIMER(transition_processing_memory)                                                      \
  TIMER(handle_update_graph)                                                               \
  TIMER(handle_task_finished)                                                              \
  TIMER(busy)                                                                              \
  TIMER(sender_busy)                                                                       \
  TIMER(metrics)                                                                           \
  TIMER(heartbeat)                                                                         \
  TIMER(client_telemetry)                                                                  \
  TIMER(release)                                                                           \
  TIMER(query)                                                                             \
  TIMER(observability)                                                                     \
  TIMER(other)                                                                             \
  TIMER(queue_outbound)                                                                    \
  TIMER(dashboard_update)                                                                  \
  TIMER(place)                                                                             \
  COUNTER(tasks_submitted)                                                                 \
  COUNTER(tasks_completed)                                                                 \
  COUNTER(messages_sent_to_workers)                                                        \
  COUNTER(messages_sent_to_clients)                                                        \
  COUNTER(messages_received)                                                               \
  COUNTER(batches_received)                                                                \
  COUNTER(wire_sends_to_workers)                                                           \
  COUNTER(wire_sends_to_clients)                                                           \
  COUNTER(wire_recv_from_workers)                                                          \
  COUNTER(wire_recv_from_clients)                                                          \
  GAUGE(workers)                                                                           \
  GAUGE(paused)                                                                            \
  GAUGE(spill_count)                                                                       \
  GAUGE(spill_bytes)                                                                       \
  GAUGE(unspill_count)                                                                     \
  GAUGE(unspill_bytes)                                                                     \
  GAUGE(disk_write_ns)                                                                     \
  GAUGE(disk_fsync_ns)                                                                     \
  GAUGE(disk_read_ns)                                                                      \
  GAUGE(exec_ns)                                                                           \
  GAUGE(threads)                                                                           \
  GAUGE(bytes_sent)                                                                        \
  GAUGE(bytes_recv)                                                                        \
  GAUGE(send_ns)                                                                           \
  GAUGE(send_count)                                                                        \
  COUNTER(transfer_failures)                                                               \
  GAUGE(transfers_in_flight)                                                               \
  GAUGE(transfer_bytes_in_flight)                                                          \
  GAUGE(mem_used)                                                                          \
  GAUGE(mem_limit)                                                                         \
  GAUGE(waiting)                                                                           \
  GAUGE(processing)                                                                        \
  GAUGE(memory)                                                                            \
  GAUGE(erred)                                                                             \
  MARK(last_progress_ns)                                                                   \
  MARK(first_progress_ns)

// GAUGE and MARK have no entries here but must stay as parameters, because the helper macros below
// pass four arguments to any list.
#define MOLVEX_WORKER_METRICS(TIMER, COUNTER, GAUGE, MARK)                                 \
  TIMER(task_execute)                                                                      \
  TIMER(exec_acquire_gil)                                                                  \
  TIMER(exec_import_pickle)                                                                \
  TIMER(exec_deserialize)                                                                  \
  TIMER(exec_deser_func)                                                                   \
  TIMER(exec_deser_args)                                                                   \
  TIMER(exec_resolve_deps)                                                                 \
  TIMER(exec_call)                                                                         \
  TIMER(exec_serialize_result)                                                             \
  COUNTER(tasks_executed)                                                                  \
  COUNTER(tasks_failed)                                                                    \
  COUNTER(messages_sent)                                                                   \
  COUNTER(messages_received)                                                               \
  COUNTER(wire_sends_to_scheduler)                                                         \
  COUNTER(wire_recv_from_scheduler)                                                        \
  COUNTER(wire_batches_recv_from_scheduler)

// Some names also occur in the worker list. They do not clash, since each list expands inside its
// own struct, but a reader that mixes tables has to keep track of the table as well as the name.
#define MOLVEX_PYTHON_METRICS(TIMER, COUNTER, GAUGE, MARK)                                 \
  TIMER(submit_total)                                                                      \
  TIMER(cloudpickle_dumps)                                                                 \
  TIMER(cloudpickle_loads)                                                                 \
  TIMER(future_result_wait)                                                                \
  COUNTER(submits)                                                                         \
  COUNTER(wire_sends_to_scheduler)                                                         \
  COUNTER(wire_recv_from_scheduler)

#define MOLVEX_METRIC_DECL_TIMER(n) MetricTimer n;
#define MOLVEX_METRIC_DECL_COUNTER(n) MetricCounter n;
#define MOLVEX_METRIC_DECL_GAUGE(n) MetricGauge n;
#define MOLVEX_METRIC_DECL_MARK(n) MetricMark n;
// LIST is the name of a list macro. It is expanded with the four per-kind macros as its arguments,
// and each entry then becomes one member declaration.
#define MOLVEX_METRIC_DECLARE(LIST)                                                          \
  LIST(MOLVEX_METRIC_DECL_TIMER, MOLVEX_METRIC_DECL_COUNTER, MOLVEX_METRIC_DECL_GAUGE,       \
       MOLVEX_METRIC_DECL_MARK)

// Relies on a callable named `fn` in the enclosing function. The `#n` turns the member name into
// its text, so the reported name cannot drift from the field.
#define MOLVEX_METRIC_VISIT_TIMER(n) \
  fn(MetricReading{#n, MetricKind::Timer, n.total_ns.load(std::memory_order_relaxed), n.count.load(std::memory_order_relaxed)});
#define MOLVEX_METRIC_VISIT_COUNTER(n) fn(MetricReading{#n, MetricKind::Counter, n.load(), 0});
#define MOLVEX_METRIC_VISIT_GAUGE(n) fn(MetricReading{#n, MetricKind::Gauge, n.load(), 0});
#define MOLVEX_METRIC_VISIT_MARK(n) fn(MetricReading{#n, MetricKind::Mark, n.load(), 0});
// Each generated statement carries its own semicolon, so uses of this macro need none after it.
#define MOLVEX_METRIC_VISIT(LIST)                                                            \
  LIST(MOLVEX_METRIC_VISIT_TIMER, MOLVEX_METRIC_VISIT_COUNTER, MOLVEX_METRIC_VISIT_GAUGE,    \
       MOLVEX_METRIC_VISIT_MARK)

// Adds another table's accumulations (timers and counters) into this one. Gauges and marks
// describe one node at one moment and have no sum.
#define MOLVEX_METRIC_ADD_TIMER(n) \
  n.add(o.n.total_ns.load(std::memory_order_relaxed), o.n.count.load(std::memory_order_relaxed));
// Expects the source table to be a parameter named `o` in the enclosing function.
#define MOLVEX_METRIC_ADD_COUNTER(n) n.add(o.n.load());
// Expands to nothing, which drops the gauge and mark entries from a merge while the list still
// receives its four arguments.
#define MOLVEX_METRIC_ADD_NONE(n)
#define MOLVEX_METRIC_ADD(LIST) \
  LIST(MOLVEX_METRIC_ADD_TIMER, MOLVEX_METRIC_ADD_COUNTER, MOLVEX_METRIC_ADD_NONE, MOLVEX_METRIC_ADD_NONE)

// One macro serves all four kinds because every metric type has a reset() of the same form.
#define MOLVEX_METRIC_RESET_ONE(n) n.reset();
#define MOLVEX_METRIC_RESET(LIST) \
  LIST(MOLVEX_METRIC_RESET_ONE, MOLVEX_METRIC_RESET_ONE, MOLVEX_METRIC_RESET_ONE, MOLVEX_METRIC_RESET_ONE)

// A scheduler's table: the listed metrics plus a small clock, kept outside the list, that measures
// the time during which at least one sender is writing. Overlapping writers count once: enter at
// 100, enter at 120, exit at 150 and exit at 180 add 80 to `sender_busy`, not 110. Every enter
// needs one matching exit, with both times taken from the same clock.
struct SchedulerMetrics {
  MOLVEX_METRIC_DECLARE(MOLVEX_SCHEDULER_METRICS)

  // The per-peer senders' busy clock: the number of senders writing right now, and the
  // start of the current busy period. Live state rather than an accumulation, so a reset
  // leaves them alone: zeroing the depth under a writing sender would make its exit wrap.
  alignas(kMetricLine) std::atomic<uint64_t> sender_clock_depth{0};
  // Has a meaning only while the depth is above 0. Closing a period does not clear it, so an idle
  // table still shows the start of the last one.
  std::atomic<uint64_t> sender_clock_start_ns{0};

  // A sender starts writing at `now`; the first one opens a busy period.
  void sender_clock_enter(uint64_t now) noexcept {
    // fetch_add returns the depth before the addition, so only the step from 0 to 1 records a
    // start and later senders leave it alone.
    if (sender_clock_depth.fetch_add(1, std::memory_order_relaxed) == 0)
      sender_clock_start_ns.store(now, std::memory_order_relaxed);
  }
  // A sender stops writing; the last one closes the period into `sender_busy`. The depth
  // never goes below 0.
  void sender_clock_exit(uint64_t now) noexcept {
    // A plain fetch_sub at depth 0 would wrap to the largest 64-bit value, and no later enter
    // would then see 0 and open a period. The loop tests for 0 before it subtracts.
    uint64_t d = sender_clock_depth.load(std::memory_order_relaxed);
    do {
      // An exit without a matching enter ends here and adds neither time nor a count.
      if (d == 0) return;
    } while (!sender_clock_depth.compare_exchange_weak(d, d - 1, std::memory_order_relaxed));
    // `d` still holds the depth from before the successful exchange, so 1 means that this sender
    // was the last. A failed exchange reloads `d`, and the test for 0 runs again on the fresh
    // value.
    if (d == 1) {
      uint64_t start = sender_clock_start_ns.load(std::memory_order_relaxed);
      // The subtraction is unsigned, so a `now` at or before the start is booked as 0 instead of
      // wrapping. The period still adds 1 to the count.
      sender_busy.add(now > start ? now - start : 0);
    }
  }

  // The state machine moved work forward at wall-clock `now`.
  void mark_progress(uint64_t now) noexcept {
    // Stored unconditionally, so the latest call wins even if the wall clock has stepped back.
    last_progress_ns.set(now);
    uint64_t expected = 0;
    // Zero stands for "not yet set", so the exchange succeeds only for the first mark: calls with
    // 50 and then 70 leave first at 50 and last at 70. A reset returns the field to 0, and the
    // next mark sets it anew.
    first_progress_ns.value.compare_exchange_strong(expected, now, std::memory_order_relaxed);
  }

  // Calls `fn` once for each list entry in list order, then for the two clock fields. Every field
  // is loaded separately while writers may be running, so the readings are not a snapshot of one
  // instant.
  template <class F>
  void visit(F&& fn) const {
    MOLVEX_METRIC_VISIT(MOLVEX_SCHEDULER_METRICS)
    fn(MetricReading{"sender_clock_depth", MetricKind::Word,
                     sender_clock_depth.load(std::memory_order_relaxed), 0});
    fn(MetricReading{"sender_clock_start_ns", MetricKind::Word,
                     sender_clock_start_ns.load(std::memory_order_relaxed), 0});
  }
  // A busy period open during a reset is later booked in full: enter at 100, reset at 150 and exit
  // at 180 still add 80 to the cleared timer.
  void reset() noexcept { MOLVEX_METRIC_RESET(MOLVEX_SCHEDULER_METRICS) }
  // The clock fields are not merged either. A period still open in `o` is absent from the sum
  // until its last sender exits. Each call adds the full totals again, so merge a table once per
  // fresh sum.
  void add_from(const SchedulerMetrics& o) noexcept { MOLVEX_METRIC_ADD(MOLVEX_SCHEDULER_METRICS) }
};

// Has only timers and counters, so reset and add_from cover every member.
struct WorkerCounters {
  MOLVEX_METRIC_DECLARE(MOLVEX_WORKER_METRICS)
  template <class F>
  void visit(F&& fn) const {
    MOLVEX_METRIC_VISIT(MOLVEX_WORKER_METRICS)
  }
  void reset() noexcept { MOLVEX_METRIC_RESET(MOLVEX_WORKER_METRICS) }
  void add_from(const WorkerCounters& o) noexcept { MOLVEX_METRIC_ADD(MOLVEX_WORKER_METRICS) }
};

// Built like the worker table from its own list, again with nothing that a merge would leave out.
struct PythonMetrics {
  MOLVEX_METRIC_DECLARE(MOLVEX_PYTHON_METRICS)
  template <class F>
  void visit(F&& fn) const {
    MOLVEX_METRIC_VISIT(MOLVEX_PYTHON_METRICS)
  }
  void reset() noexcept { MOLVEX_METRIC_RESET(MOLVEX_PYTHON_METRICS) }
  void add_from(const PythonMetrics& o) noexcept { MOLVEX_METRIC_ADD(MOLVEX_PYTHON_METRICS) }
};

// MOLVEX_DETAILED_METRICS exactly "1", read once: time each single transition too.
bool detailed_timers_enabled() noexcept;

// Adds the time from construction to destruction to a timer.
class ScopedMetricTimer {
 public:
  // Keeps a reference to the timer, which must outlive this object. The steady clock is used
  // because wall-clock adjustments would distort an interval.
  explicit ScopedMetricTimer(MetricTimer& t, uint64_t count = 1) noexcept
      : timer_(t), count_(count), start_(std::chrono::steady_clock::now()) {}
  // Runs on every way out of the scope, early returns and exceptions included, so the time is
  // booked in those cases too.
  ~ScopedMetricTimer() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
    timer_.add(ns > 0 ? static_cast<uint64_t>(ns) : 0, count_);
  }
  // For a batch whose size is known only after the work has begun. The last value set before
  // destruction is used: 1000 ns with a count of 5 gives a mean of 200, and a count of 0 adds time
  // without events.
  void set_count(uint64_t n) noexcept { count_ = n; }
  // A copy would book the same interval a second time when it was destroyed.
  ScopedMetricTimer(const ScopedMetricTimer&) = delete;
  ScopedMetricTimer& operator=(const ScopedMetricTimer&) = delete;

 private:
  MetricTimer& timer_;
  uint64_t count_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace molvex
