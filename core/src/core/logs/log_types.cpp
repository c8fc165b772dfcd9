#include "core/logs/log_types.hpp"

#include "core/types/debug_text.hpp"

namespace molvex {

std::string_view to_string(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Trace: return "Trace";
    case LogLevel::Debug: return "Debug";
    case LogLevel::Info: return "Info";
    case LogLevel::Warn: return "Warn";
    case LogLevel::Error: return "Error";
  }
  return "Error";
}

std::optional<LogLevel> parse_log_level(std::string_view text) noexcept {
  // Only ASCII letters lower-case into these words (no other code point folds to one of
  // their letters), so ASCII folding answers like full Unicode lower-casing.
  char buf[8];
  if (text.size() > sizeof(buf)) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view t(buf, text.size());
  if (t == "trace") return LogLevel::Trace;
  if (t == "debug") return LogLevel::Debug;
  if (t == "info") return LogLevel::Info;
  if (t == "warn" || t == "warning") return LogLevel::Warn;
  if (t == "error") return LogLevel::Error;
  return std::nullopt;
}

std::string to_string(const LogSource& source) {
  if (!source.is_worker()) return "Scheduler";
  std::string out = "Worker { address: ";
  append_debug_quoted(out, source.address);
  out += " }";
  return out;
}

}  // namespace molvex
