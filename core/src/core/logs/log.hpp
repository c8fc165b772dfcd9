// The logging facade.
//
//   MOLVEX_INFO("lifecycle", "Worker {} joined", addr);
//   MOLVEX_DEBUG("molvex_comm::server", "read {} bytes", n);
//
// The target is a string literal: one of "lifecycle", "client", "scheduling", "memory",
// "transfers", "execution", "spill", "dev", or a module path beginning with "molvex".
// Each call site keeps its own interest byte: while nobody wants the event the call costs
// one relaxed load and one branch, and neither its arguments nor its message are evaluated.
//
// Events go to two consumers:
//  - the console (standard error), when MOLVEX_LOG holds filter directives: comma-separated
//    `level` or `target=level` (prefix match, the longest matching target wins), levels
//    trace, debug, info, warn, error, off; coloured unless NO_COLOR is set and non-empty;
//  - the capture layer installed on the logging thread (see capture.hpp), which keeps the
//    events `capture_wants` accepts for the log buffer of its scheduler or worker.
#pragma once

#include <atomic>
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/logs/log_types.hpp"

namespace molvex::logs {

class LogCaptureLayer;

// One logging statement. Lives in static storage at the call site.
struct CallSite {
  // interest: 0 = nobody wants the event; otherwise kUnregistered or a mask of consumers.
  static constexpr uint8_t kConsole = 1;
  static constexpr uint8_t kCapture = 2;
  static constexpr uint8_t kUnregistered = 0x80;

  const char* target;
  LogLevel level;
  const char* file;
  int line;
  std::atomic<uint8_t> interest{kUnregistered};
  CallSite* next = nullptr;  // registry link, guarded by the registry lock

  constexpr CallSite(const char* t, LogLevel l, const char* f, int ln) noexcept
      : target(t), level(l), file(f), line(ln) {}

  bool enabled() noexcept {
    uint8_t i = interest.load(std::memory_order_relaxed);
    if (i == 0) [[likely]]
      return false;
    return i != kUnregistered || register_site();
  }
  bool register_site() noexcept;  // first use: join the registry and compute interest
};

// Delivers one formatted event of an enabled call site.
void dispatch(CallSite& site, std::string&& message);
void dispatch(CallSite& site, std::string_view message);

// ---- Console -----------------------------------------------------------------------------

// Parsed console directives.
class ConsoleFilter {
 public:
  // Unknown levels and malformed directives are skipped.
  static ConsoleFilter parse(std::string_view directives);
  bool enabled(std::string_view target, LogLevel level) const noexcept;
  bool empty() const noexcept { return rules_.empty() && !default_level_; }

 private:
  struct Rule {
    std::string target;
    int min_level;  // LogLevel index; 5 = off
  };
  std::vector<Rule> rules_;  // sorted by descending target length
  std::optional<int> default_level_;
};

// Installs the process-wide console from MOLVEX_LOG and NO_COLOR. Does nothing (false)
// when MOLVEX_LOG is unset or not UTF-8. Later calls do nothing.
bool install_console_from_env();
// Installs (or, with nullopt, removes) the console filter. `sink` replaces standard error
// (tests); `color` adds ANSI colours.
void set_console(std::optional<ConsoleFilter> filter, bool color,
                 std::function<void(std::string_view line)> sink = {});
// The console line of one event, newline included.
std::string format_console_line(uint64_t wall_ns, LogLevel level, std::string_view target,
                                std::string_view message, bool color);

// ---- Per-thread capture ------------------------------------------------------------------

// Routes this thread's events to `layer` (besides the console) until destroyed; nests.
class ThreadCaptureScope {
 public:
  explicit ThreadCaptureScope(std::shared_ptr<LogCaptureLayer> layer);
  ~ThreadCaptureScope();
  ThreadCaptureScope(const ThreadCaptureScope&) = delete;
  ThreadCaptureScope& operator=(const ThreadCaptureScope&) = delete;

 private:
  std::shared_ptr<LogCaptureLayer> layer_;
  LogCaptureLayer* previous_;
};

// The layer events of this thread go to, or null.
LogCaptureLayer* thread_capture_layer() noexcept;

// Recomputes the interest of every registered call site (after a filter change).
void rebuild_interest();

// Sizes in log lines: below 1024 the number and "B" ("512B"), otherwise one decimal and
// "KB", "MB" or "GB" in powers of 1024 ("1.5KB").
std::string format_size(uint64_t bytes);

namespace detail {
// One piece of a joined line as text: `scratch` holds the digits of a number.
template <class T>
std::string_view piece_text(const T& v, char (&scratch)[24]) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    const auto end = std::to_chars(scratch, scratch + sizeof scratch, v).ptr;
    return std::string_view(scratch, static_cast<size_t>(end - scratch));
  } else if constexpr (requires { std::string_view(v.view()); }) {
    return std::string_view(v.view());
  } else if constexpr (std::is_enum_v<T>) {
    return std::string_view(to_string(v));
  } else {
    return std::string_view(v);
  }
}

template <class... Pieces, size_t... I>
std::string join_line(std::index_sequence<I...>, const Pieces&... pieces) {
  char scratch[sizeof...(Pieces)][24];
  const std::string_view texts[] = {piece_text(pieces, scratch[I])...};
  size_t size = 0;
  for (std::string_view t : texts) size += t.size();
  std::string line;
  line.reserve(size);
  for (std::string_view t : texts) line.append(t);
  return line;
}
}  // namespace detail

// A line from its pieces in order (texts, keys and addresses, states, whole numbers), for lines
// a busy scheduler writes once per task: one allocation and no format to interpret.
template <class... Pieces>
std::string join_line(const Pieces&... pieces) {
  return detail::join_line(std::index_sequence_for<Pieces...>{}, pieces...);
}

}  // namespace molvex::logs

#define MOLVEX_LOG_EVENT(LEVEL, TARGET, ...)                                                 \
  do {                                                                                       \
    static ::molvex::logs::CallSite molvex_log_site_{TARGET, LEVEL, __FILE__, __LINE__};     \
    if (molvex_log_site_.enabled()) [[unlikely]]                                             \
      ::molvex::logs::dispatch(molvex_log_site_, ::fmt::format(__VA_ARGS__));                \
  } while (0)

#define MOLVEX_LOG_EVENT_JOINED(LEVEL, TARGET, ...)                                          \
  do {                                                                                       \
    static ::molvex::logs::CallSite molvex_log_site_{TARGET, LEVEL, __FILE__, __LINE__};     \
    if (molvex_log_site_.enabled()) [[unlikely]]                                             \
      ::molvex::logs::dispatch(molvex_log_site_, ::molvex::logs::join_line(__VA_ARGS__));    \
  } while (0)

#define MOLVEX_TRACE(TARGET, ...) MOLVEX_LOG_EVENT(::molvex::LogLevel::Trace, TARGET, __VA_ARGS__)
#define MOLVEX_DEBUG(TARGET, ...) MOLVEX_LOG_EVENT(::molvex::LogLevel::Debug, TARGET, __VA_ARGS__)
#define MOLVEX_INFO(TARGET, ...) MOLVEX_LOG_EVENT(::molvex::LogLevel::Info, TARGET, __VA_ARGS__)
#define MOLVEX_WARN(TARGET, ...) MOLVEX_LOG_EVENT(::molvex::LogLevel::Warn, TARGET, __VA_ARGS__)
#define MOLVEX_ERROR(TARGET, ...) MOLVEX_LOG_EVENT(::molvex::LogLevel::Error, TARGET, __VA_ARGS__)
// An info line given as its pieces (join_line) rather than a format.
#define MOLVEX_INFO_JOINED(TARGET, ...) MOLVEX_LOG_EVENT_JOINED(::molvex::LogLevel::Info, TARGET, __VA_ARGS__)
