/*
 * Turns the process-wide inbound counters into the one-line text of the stall snapshot. A reading
 * copies each atomic into a plain struct, and the formatter then works on that copy and a clock
 * value alone, so it can be run on fixed numbers.
 */
#include "comm/server/inbound_counters.hpp"

#include <fmt/format.h>

#include "core/tracing/tracing.hpp"

namespace molvex::comm {

namespace {

// Relaxed order is enough because each counter is reported by itself and no other memory is read
// on the strength of its value.
uint64_t load(const std::atomic<uint64_t>& a) noexcept { return a.load(std::memory_order_relaxed); }

}  // namespace

std::string counter_age(uint64_t stamp, uint64_t now) {
  if (stamp == 0) return "never";
  // A stamp later than `now` gives 0 instead of wrapping the unsigned difference. Stamp 1000000000
  // with now 3500000000 prints "2.500s"; with the two swapped it prints "0.000s".
  uint64_t d = now > stamp ? now - stamp : 0;
  return fmt::format("{:.3f}s", static_cast<double>(d) / 1e9);
}

InboundCounters InboundCounters::read() noexcept {
  InboundCounters c;
  c.active_connections = load(SCHED_CONNECTIONS_ACTIVE);
  c.reader_tasks_started = load(SCHED_READER_TASKS_STARTED);
  c.reader_tasks_ended = load(SCHED_READER_TASKS_ENDED);
  c.recv_calls = load(SCHED_RECV_CALLS);
  c.recv_msgs = load(SCHED_RECV_MSGS);
  c.reader_forwarded = load(SCHED_READER_BATCHES_FORWARDED);
  c.handler_batches = load(SCHED_HANDLER_BATCHES);
  c.handler_chunks = load(SCHED_HANDLER_CHUNKS);
  c.handler_msgs = load(SCHED_HANDLER_MESSAGES);
  c.last_reader_recv_ns = load(SCHED_LAST_READER_RECV_NS);
  c.last_reader_forward_ns = load(SCHED_LAST_READER_FORWARD_NS);
  c.last_handler_start_ns = load(SCHED_LAST_HANDLER_START_NS);
  c.last_handler_finish_ns = load(SCHED_LAST_HANDLER_FINISH_NS);
  return c;
}

std::string format_inbound_line(const InboundCounters& c, uint64_t now) {
  return fmt::format(
      "scheduler_inbound: active_connections={} reader_tasks_started={} reader_tasks_ended={} recv_calls={} "
      "recv_msgs={} reader_forwarded={} reader_tx_full=0 reader_tx_wait_ms=0 handler_batches={} "
      "handler_chunks={} handler_msgs={} last_reader_recv_age={} last_reader_forward_age={} "
      "last_handler_start_age={} last_handler_finish_age={}\n",
      c.active_connections, c.reader_tasks_started, c.reader_tasks_ended, c.recv_calls, c.recv_msgs,
      c.reader_forwarded, c.handler_batches, c.handler_chunks, c.handler_msgs, counter_age(c.last_reader_recv_ns, now),
      counter_age(c.last_reader_forward_ns, now), counter_age(c.last_handler_start_ns, now), counter_age(c.last_handler_finish_ns, now));
}

std::string scheduler_inbound_line() {
  // The counters are read before the clock, so an event stamped between the two steps cannot
  // appear in this reading with a time after `now`.
  InboundCounters c = InboundCounters::read();
  return format_inbound_line(c, now_ns());
}

}  // namespace molvex::comm
