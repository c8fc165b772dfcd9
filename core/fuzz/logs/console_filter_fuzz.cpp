// MOLVEX_LOG filter directives: any UTF-8 text parses without a crash, and the filter it gives
// keeps the rules' meaning: each level at or above a rule's level is shown, empty
// directives change nothing, and a directive appended for a target decides that target.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.hpp"
#include "core/logs/log.hpp"

using molvex::logs::ConsoleFilter;
using molvex::LogLevel;

namespace {

constexpr LogLevel kLevels[] = {LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error};

using molvex::config::trim;

// Targets to ask about: the pieces of the input between separators, and a few fixed ones.
std::vector<std::string> probes(std::string_view text) {
  std::vector<std::string> out = {"", "molvex", "molvex_comm::server", "other"};
  size_t start = 0;
  for (size_t i = 0; i <= text.size() && out.size() < 64; ++i) {
    if (i == text.size() || text[i] == ',' || text[i] == '=') {
      std::string_view piece = trim(text.substr(start, i - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // directives are a short environment value
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The console is installed only from valid UTF-8; trimming reads multi-byte spaces.
  if (!molvex::valid_utf8(text)) return 0;
  ConsoleFilter f = ConsoleFilter::parse(text);
  ConsoleFilter padded = ConsoleFilter::parse(" , " + std::string(text) + " ,, ");
  for (const std::string& t : probes(text)) {
    bool shown = false;
    for (LogLevel l : kLevels) {
      bool e = f.enabled(t, l);
      if (shown && !e) std::abort();  // a rule is a lowest level
      shown = e;
      if (padded.enabled(t, l) != e) std::abort();
    }
    // A target without separators, given a level last, is decided by that directive: its
    // own rule is the longest that can match it.
    if (t.empty() || t.find_first_of(",=") != std::string::npos || trim(t) != t) continue;
    ConsoleFilter off = ConsoleFilter::parse(std::string(text) + "," + t + "=off");
    ConsoleFilter warn = ConsoleFilter::parse(std::string(text) + "," + t + "=warn");
    for (LogLevel l : kLevels) {
      if (off.enabled(t, l)) std::abort();
      if (warn.enabled(t, l) != (l >= LogLevel::Warn)) std::abort();
    }
  }
  return 0;
}
