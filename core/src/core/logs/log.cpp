/*
 * Decides for each logging statement who wants its events, then hands enabled events to the
 * console, to the calling thread's capture layer, or to both. The decision is cached as a bit mask
 * in the site's interest byte, computed on first use and again for the registered sites when the
 * console changes or the first capture scope opens. The registry mutex guards the site list and
 * those computations; dispatch reads the mask, the console pointer and the thread-local layer
 * without it.
 */
#include "core/logs/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "core/config/config.hpp"
#include "core/logs/capture.hpp"

namespace molvex::logs {

namespace {

struct ConsoleState {
  ConsoleFilter filter;
  bool color;
  std::function<void(std::string_view)> sink;
};

// Replaced only by set_console (module import, tests); old states are kept alive because
// other threads may still be writing through them.
std::atomic<ConsoleState*> g_console{nullptr};
// Set by the first ThreadCaptureScope and never cleared. Capture interest is therefore
// process-wide, and a thread without a layer can still see kCapture in a mask.
std::atomic<bool> g_capture_seen{false};

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
CallSite* g_sites = nullptr;  // guarded by registry_mutex

// Not owning: the ThreadCaptureScope that set it holds the shared_ptr keeping the layer alive.
thread_local LogCaptureLayer* t_layer = nullptr;

// Both callers hold the registry mutex. The acquire load pairs with the release store in
// set_console, so the filter behind the pointer is fully built when read.
uint8_t compute_interest(const CallSite& s) noexcept {
  uint8_t mask = 0;
  if (const ConsoleState* c = g_console.load(std::memory_order_acquire))
    if (c->filter.enabled(s.target, s.level)) mask |= CallSite::kConsole;
  if (g_capture_seen.load(std::memory_order_acquire) && capture_wants(s.level, s.target))
    mask |= CallSite::kCapture;
  return mask;
}

std::optional<int> parse_directive_level(std::string_view t) {
  if (auto l = parse_log_level(t)) return static_cast<int>(*l);
  // OR-ing 0x20 folds ASCII case. The 5 is one above Error (4), so no level reaches it and the
  // target or default is silenced.
  if (t.size() == 3 && (t[0] | 0x20) == 'o' && (t[1] | 0x20) == 'f' && (t[2] | 0x20) == 'f')
    return 5;
  return std::nullopt;
}

void write_stderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    // write may accept only part of a line, hence the loop; an error or a zero count drops the
    // rest.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

// ---- Call sites --------------------------------------------------------------------------

bool CallSite::register_site() noexcept {
  std::lock_guard lk(registry_mutex());
  // Two threads can both reach here having seen kUnregistered. Without this second check under the
  // lock the site could be linked twice, making a cycle that rebuild_interest would never leave.
  if (interest.load(std::memory_order_relaxed) == kUnregistered) {
    next = g_sites;
    g_sites = this;
    // Computed under the same lock as the linking, so a concurrent console change is not lost: its
    // rebuild waits, then finds this site in the list.
    interest.store(compute_interest(*this), std::memory_order_relaxed);
  }
  return interest.load(std::memory_order_relaxed) != 0;
}

void rebuild_interest() {
  std::lock_guard lk(registry_mutex());
  for (CallSite* s = g_sites; s; s = s->next)
    s->interest.store(compute_interest(*s), std::memory_order_relaxed);
}

namespace {

void to_console(const CallSite& site, std::string_view message) {
  // Loaded once so that colour and sink come from the same state. It can be null even though the
  // mask asked for the console, if the console was removed in between.
  if (const ConsoleState* c = g_console.load(std::memory_order_acquire)) {
    std::string line = format_console_line(wall_clock_ns(), site.level, site.target, message, c->color);
    if (c->sink)
      c->sink(line);
    else
      write_stderr(line);
  }
}

}  // namespace

void dispatch(CallSite& site, std::string_view message) {
  uint8_t i = site.interest.load(std::memory_order_relaxed);
  if (i & CallSite::kConsole) to_console(site, message);
  if (i & CallSite::kCapture) {
    // The mask only says that some thread has captured; this check finds whether the current one
    // does.
    if (LogCaptureLayer* layer = t_layer) layer->on_event(site.level, site.target, message);
  }
}

// The formatted text goes to the capture layer as it is rather than as a copy: at the info
// level a busy scheduler captures a few lines per task.
void dispatch(CallSite& site, std::string&& message) {
  uint8_t i = site.interest.load(std::memory_order_relaxed);
  // The console has to come first, because the capture branch moves the text away.
  if (i & CallSite::kConsole) to_console(site, message);
  if (i & CallSite::kCapture) {
    if (LogCaptureLayer* layer = t_layer) layer->on_owned_event(site.level, site.target, std::move(message));
  }
}

// ---- Console -----------------------------------------------------------------------------

ConsoleFilter ConsoleFilter::parse(std::string_view directives) {
  ConsoleFilter f;
  // For "info,molvex=trace,molvex_comm=debug" the default becomes 2 and the rules, once sorted,
  // are molvex_comm at 1 and molvex at 0. A trace event from "molvex_comm::server" is then refused
  // by the longer rule, although the shorter one would accept it.
  while (!directives.empty()) {
    size_t comma = directives.find(',');
    std::string_view d = config::trim(directives.substr(0, comma));
    // The npos case needs its own branch: npos + 1 wraps to 0, which would yield the same text
    // again and loop forever.
    directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (d.empty()) continue;
    size_t eq = d.find('=');
    std::string_view target;
    std::optional<int> level;
    if (eq == std::string_view::npos) {
      level = parse_directive_level(d);
      if (level) {
        f.default_level_ = *level;
        continue;
      }
      target = d;  // a bare target: every level from it
      level = 0;
    } else {
      target = config::trim(d.substr(0, eq));
      level = parse_directive_level(config::trim(d.substr(eq + 1)));
      if (target.empty() || !level) continue;
    }
    auto same = std::find_if(f.rules_.begin(), f.rules_.end(),
                             [&](const Rule& r) { return r.target == target; });
    if (same != f.rules_.end())
      same->min_level = *level;  // a later directive for the same target wins
    else
      f.rules_.push_back({std::string(target), *level});
  }
  // The most specific (longest) matching target decides.
  std::stable_sort(f.rules_.begin(), f.rules_.end(),
                   [](const Rule& a, const Rule& b) { return a.target.size() > b.target.size(); });
  return f;
}

bool ConsoleFilter::enabled(std::string_view target, LogLevel level) const noexcept {
  // The first matching prefix settles the answer even when it refuses; the default applies only if
  // no rule matches.
  for (const Rule& r : rules_)
    if (target.starts_with(r.target)) return static_cast<int>(level) >= r.min_level;
  return default_level_ && static_cast<int>(level) >= *default_level_;
}

void set_console(std::optional<ConsoleFilter> filter, bool color,
                 std::function<void(std::string_view)> sink) {
  // Every state ever installed stays owned here, since other threads may still be writing
  // through an older one (see g_console).
  static std::mutex states_mutex;
  // Holding pointers keeps each state's address fixed when the vector grows, which g_console
  // relies on.
  static std::vector<std::unique_ptr<ConsoleState>> states;
  ConsoleState* next = nullptr;
  if (filter) {
    std::lock_guard lk(states_mutex);
    states.push_back(std::make_unique<ConsoleState>(ConsoleState{std::move(*filter), color, std::move(sink)}));
    next = states.back().get();
  }
  // Publish before rebuilding: in the other order the sites would cache masks computed from the
  // old filter.
  g_console.store(next, std::memory_order_release);
  rebuild_interest();
}

bool install_console_from_env() {
  static std::once_flag once;
  static bool installed = false;
  // Concurrent callers block until the first finishes, so all of them read the final value of
  // `installed`.
  std::call_once(once, [] {
    auto directives = config::log();
    if (!directives) return;
    set_console(ConsoleFilter::parse(*directives), !config::no_color());
    installed = true;
  });
  return installed;
}

std::string format_console_line(uint64_t wall_ns, LogLevel level, std::string_view target,
                                std::string_view message, bool color) {
  std::time_t secs = static_cast<std::time_t>(wall_ns / 1'000'000'000);
  // For 1'000'000'001'234'567 ns, secs is 1'000'000 and the remaining 1'234'567 ns give 1234,
  // printed as ".001234".
  unsigned micros = static_cast<unsigned>((wall_ns % 1'000'000'000) / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Both tables are indexed by the level's numeric value and must keep the enum's order; the
  // leading spaces align the columns.
  static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  static constexpr std::string_view colors[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
  auto li = static_cast<size_t>(level);
  if (color)
    return fmt::format("\x1b[2m{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n",
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       micros, colors[li], names[li], target, message);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, names[li],
                     target, message);
}

// ---- Per-thread capture ------------------------------------------------------------------

ThreadCaptureScope::ThreadCaptureScope(std::shared_ptr<LogCaptureLayer> layer)
    : layer_(std::move(layer)), previous_(t_layer) {
  t_layer = layer_.get();
  // The exchange lets only the first scope in the process pay for a rebuild.
  if (!g_capture_seen.exchange(true, std::memory_order_acq_rel)) rebuild_interest();
}

// Restores the outer layer before layer_ releases its own. Nested scopes must end in reverse
// order, on the thread that opened them.
ThreadCaptureScope::~ThreadCaptureScope() { t_layer = previous_; }

LogCaptureLayer* thread_capture_layer() noexcept { return t_layer; }

std::string format_size(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{}B", bytes);
  double v = static_cast<double>(bytes);
  // Units are chosen before rounding, so 1048575 bytes print as "1024.0KB", not "1.0MB".
  if (bytes < (1ull << 20)) return fmt::format("{:.1f}KB", v / 1024.0);
  if (bytes < (1ull << 30)) return fmt::format("{:.1f}MB", v / (1024.0 * 1024.0));
  return fmt::format("{:.1f}GB", v / (1024.0 * 1024.0 * 1024.0));
}

}  // namespace molvex::logs
