// Process-wide counters of the scheduler's inbound side, shared by every scheduler of the
// process, and the one-line text the stall snapshot prints from them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace molvex::comm {

inline std::atomic<uint64_t> SCHED_CONNECTIONS_ACTIVE{0};
inline std::atomic<uint64_t> SCHED_READER_TASKS_STARTED{0};
inline std::atomic<uint64_t> SCHED_READER_TASKS_ENDED{0};
inline std::atomic<uint64_t> SCHED_RECV_CALLS{0};
inline std::atomic<uint64_t> SCHED_RECV_MSGS{0};
inline std::atomic<uint64_t> SCHED_READER_BATCHES_FORWARDED{0};
inline std::atomic<uint64_t> SCHED_HANDLER_BATCHES{0};
inline std::atomic<uint64_t> SCHED_HANDLER_CHUNKS{0};
inline std::atomic<uint64_t> SCHED_HANDLER_MESSAGES{0};
// now_ns of the latest event of each kind; 0 until the first one.
inline std::atomic<uint64_t> SCHED_LAST_READER_RECV_NS{0};
inline std::atomic<uint64_t> SCHED_LAST_READER_FORWARD_NS{0};
inline std::atomic<uint64_t> SCHED_LAST_HANDLER_START_NS{0};
inline std::atomic<uint64_t> SCHED_LAST_HANDLER_FINISH_NS{0};

// One plain read of every counter; no consistency between the fields.
struct InboundCounters {
  uint64_t active_connections = 0;
  uint64_t reader_tasks_started = 0;
  uint64_t reader_tasks_ended = 0;
  uint64_t recv_calls = 0;
  uint64_t recv_msgs = 0;
  uint64_t reader_forwarded = 0;
  uint64_t handler_batches = 0;
  uint64_t handler_chunks = 0;
  uint64_t handler_msgs = 0;
  uint64_t last_reader_recv_ns = 0;
  uint64_t last_reader_forward_ns = 0;
  uint64_t last_handler_start_ns = 0;
  uint64_t last_handler_finish_ns = 0;

  static InboundCounters read() noexcept;
};

// "scheduler_inbound: active_connections=N ... last_handler_finish_age=A\n" for a reading
// taken at `now_ns`. An age is "never" for a timestamp of 0, else seconds with three decimals
// and "s". There is no queue between the readers and the handler, so reader_tx_full and
// reader_tx_wait_ms are always 0.
std::string format_inbound_line(const InboundCounters& counters, uint64_t now_ns);

// The age of a counter's timestamp as the line prints it: "never" for 0, else seconds with
// three decimals and "s".
std::string counter_age(uint64_t stamp_ns, uint64_t now_ns);

// The line for the counters as they are now.
std::string scheduler_inbound_line();

}  // namespace molvex::comm
