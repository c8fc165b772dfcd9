// The records of captured log events: levels, sources, entries and the query filter.
// Plain values, shared with the wire messages that carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <fmt/format.h>

namespace molvex {

// Severity order: a larger value is more severe.
enum class LogLevel : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };
BOOST_DESCRIBE_ENUM(LogLevel, Trace, Debug, Info, Warn, Error)
inline constexpr size_t kLogLevelCount = 5;

// "Trace", "Debug", "Info", "Warn", "Error".
std::string_view to_string(LogLevel level) noexcept;
// Case-insensitive "trace", "debug", "info", "warn"/"warning", "error"; nothing else (no
// trimming, "off" is not a level).
std::optional<LogLevel> parse_log_level(std::string_view text) noexcept;
// A level from its position, values above 4 read as 4 (Error).
inline LogLevel log_level_from_index(uint8_t index) noexcept {
  return static_cast<LogLevel>(index > 4 ? 4 : index);
}

// The process role that captured an entry.
struct LogSource {
  enum class Kind : uint8_t { Scheduler = 0, Worker = 1 };
  Kind kind = Kind::Scheduler;
  std::string address;  // the worker's address; empty for the scheduler

  static LogSource scheduler() { return {}; }
  static LogSource worker(std::string address) { return {Kind::Worker, std::move(address)}; }
  bool is_worker() const noexcept { return kind == Kind::Worker; }
  friend bool operator==(const LogSource& a, const LogSource& b) noexcept {
    return a.kind == b.kind && (a.kind == Kind::Scheduler || a.address == b.address);
  }
};

// "Scheduler" or "Worker { address: \"...\" }".
std::string to_string(const LogSource& source);

// One captured event; fields in their wire order.
struct LogEntry {
  uint64_t timestamp_ns = 0;  // wall clock, nanoseconds since the Unix epoch
  LogLevel level = LogLevel::Info;
  std::string target;
  std::string message;
  LogSource source;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(LogEntry, (), (timestamp_ns, level, target, message, source))

// Argument of LogBuffer::query; every part but the limit is optional.
struct LogFilter {
  std::optional<LogLevel> min_level;
  std::optional<uint64_t> since_ns;
  std::optional<std::string> target_contains;
  std::optional<std::string> message_contains;
  std::optional<LogSource> source;
  uint64_t limit = 0;
};

}  // namespace molvex

template <>
struct fmt::formatter<molvex::LogLevel> : fmt::formatter<std::string_view> {
  auto format(molvex::LogLevel l, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(molvex::to_string(l), ctx);
  }
};
