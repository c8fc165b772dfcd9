// Capture of log events into LogEntry records for the scheduler's and workers' log buffers.
//
// A host thread installs a LogCaptureLayer (ThreadCaptureScope in log.hpp); every event of
// that thread that `capture_wants` accepts becomes a LogEntry and goes into a bounded
// channel of 1000 entries. The host drains the channel into its LogBuffer every 10 ms. A
// full channel, or one whose receiver is gone, drops the entry: logging never waits.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "async/asyncutil/channel.hpp"
#include "core/logs/log_buffer.hpp"
#include "core/logs/log_types.hpp"

namespace molvex::logs {

inline constexpr size_t kCaptureChannelCapacity = 1000;

// From MOLVEX_LOG_CAPTURE_LEVEL, read once; Info by default.
LogLevel capture_level() noexcept;
// At or above the capture level, and a target beginning with "molvex" or one of the eight
// named targets.
bool capture_wants(LogLevel level, std::string_view target) noexcept;
// The target rule alone.
bool capture_target(std::string_view target) noexcept;

using LogSender = async::Sender<LogEntry>;
using LogReceiver = async::Receiver<LogEntry>;

class LogCaptureLayer {
 public:
  // The layer and the receiving end of its channel (kept and drained by the host).
  static std::pair<std::shared_ptr<LogCaptureLayer>, LogReceiver> create(LogSource source);

  // The event hook: runs on the logging thread, never waits. False when the event was not
  // captured (not wanted, channel full, receiver gone).
  bool on_event(LogLevel level, std::string_view target, std::string_view message) const;
  // As on_event, keeping the caller's formatted text instead of copying it.
  bool on_owned_event(LogLevel level, std::string_view target, std::string message) const;

  const LogSource& source() const noexcept { return source_; }

  explicit LogCaptureLayer(LogSource source, LogSender sender)
      : source_(std::move(source)), sender_(std::move(sender)) {}

 private:
  // Whether an event of this level and target would be kept. Building the entry costs
  // allocations; it is skipped when the entry would be dropped anyway.
  bool takes(LogLevel level, std::string_view target) const;
  bool send(LogLevel level, std::string_view target, std::string message) const;

  LogSource source_;
  LogSender sender_;
};

// The hosts' 10 ms drain: moves every entry waiting in the channel into the buffer.
inline size_t drain_into(LogReceiver& rx, LogBuffer& buffer) {
  return rx.drain([&](LogEntry e) { buffer.push(std::move(e)); });
}

// Wall clock in nanoseconds since the Unix epoch; 0 before the epoch.
uint64_t wall_clock_ns() noexcept;

}  // namespace molvex::logs
