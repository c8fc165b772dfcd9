/*
 * Measures the CPU use and resident memory of the current process from the text files under a proc
 * root. The constructor reads the machine's memory size and processor count once; each sample then
 * reads the tick counters again and compares them with those kept from the previous sample. All
 * reads go through one member buffer, so each text must be parsed before the next file is read,
 * and with no lock here, samples must not run concurrently. A file that can't be read or parsed
 * leaves its figure at the default instead of failing the sample.
 */
#include "core/sampler/process_sampler.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/config/config.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex {

namespace {

// /proc files are small; a fixture or a strange file never makes us read more than this.
constexpr size_t kMaxFileBytes = 1 << 20;

// Reads at most kMaxFileBytes of `path` into `out`, which keeps its capacity from one read to
// the next: sampling ten times a second then allocates nothing once the buffer has grown to
// the largest file. Only what the file holds is written, in page-sized steps.
bool read_file(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[4096];
  bool ok = true;
  while (out.size() < kMaxFileBytes) {
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, kMaxFileBytes - out.size()));
    // A signal can interrupt the read before any data arrives; that is no error, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The buffer may already hold part of the file here, so callers must check the result before
      // parsing.
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits at ASCII white space.
template <class F>
void for_each_token(std::string_view s, F&& fn) {
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    // The token is empty only when trailing white space ends the text. A callback stops the walk
    // by returning false.
    if (j > i && !fn(s.substr(i, j - i))) return;
    i = j;
  }
}

template <class F>
void for_each_line(std::string_view s, F&& fn) {
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!fn(line)) return;
    // A last line without a newline is still delivered, while a final newline does not produce an
    // extra empty line.
    if (nl == std::string_view::npos) return;
    s.remove_prefix(nl + 1);
  }
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // Testing for zero first keeps the division valid.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

}  // namespace

// Finds the first line that starts with the label and has a number as its next token: "VmRSS:
// 2048 kB" with the label "VmRSS:" gives 2048. The unit is not looked at, so callers scale the
// value themselves. A matching line without a valid number is passed over and the search goes on.
std::optional<uint64_t> ProcessSampler::parse_labelled_kb(std::string_view text, std::string_view label) {
  std::optional<uint64_t> found;
  for_each_line(text, [&](std::string_view line) {
    if (line.substr(0, label.size()) != label) return true;
    std::optional<uint64_t> v;
    for_each_token(line.substr(label.size()), [&](std::string_view tok) {
      v = config::parse_unsigned(tok);
      return false;  // only the first token
    });
    if (v) {
      found = v;
      return false;
    }
    return true;
  });
  return found;
}

uint64_t ProcessSampler::count_cpus(std::string_view stat) {
  uint64_t n = 0;
  for_each_line(stat, [&](std::string_view line) {
    // The digit keeps out the summary line, which has a space after "cpu".
    if (line.size() > 3 && line.substr(0, 3) == "cpu" && line[3] >= '0' && line[3] <= '9') ++n;
    return true;
  });
  // At least 1, because the count multiplies the CPU percentage and a zero would hide all use.
  return n ? n : 1;
}

std::optional<uint64_t> ProcessSampler::parse_process_ticks(std::string_view self_stat) {
  // The command name may hold spaces and parentheses: fields start after the last ") ".
  size_t close = self_stat.rfind(") ");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = self_stat.substr(close + 2);
  std::optional<uint64_t> utime, stime;
  size_t index = 0;
  bool bad = false;
  for_each_token(rest, [&](std::string_view tok) {
    // Counting from 0 at the state letter after the command name, 11 and 12 are the user and
    // system ticks, fields 14 and 15 of the whole line.
    if (index == 11 || index == 12) {
      auto v = config::parse_unsigned(tok);
      if (!v) {
        bad = true;
        return false;
      }
      (index == 11 ? utime : stime) = v;
    }
    return ++index <= 12;
  });
  if (bad || !utime || !stime) return std::nullopt;
  if (*utime > std::numeric_limits<uint64_t>::max() - *stime) return std::numeric_limits<uint64_t>::max();
  return *utime + *stime;
}

std::optional<uint64_t> ProcessSampler::parse_total_ticks(std::string_view stat) {
  std::string_view first = stat.substr(0, stat.find('\n'));
  // The trailing space selects the line summed over all processors and rejects "cpu0".
  if (first.substr(0, 4) != "cpu ") return std::nullopt;
  uint64_t total = 0;
  bool bad = false;
  for_each_token(first.substr(4), [&](std::string_view tok) {
    auto v = config::parse_unsigned(tok);
    if (!v) {
      bad = true;
      return false;
    }
    total = *v > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + *v;
    return true;
  });
  if (bad) return std::nullopt;
  return total;
}

ProcessSampler::ProcessSampler() : ProcessSampler("/proc") {}

ProcessSampler::ProcessSampler(std::string proc_root)
    : stat_path_(proc_root + "/stat"),
      self_stat_path_(proc_root + "/self/stat"),
      self_status_path_(proc_root + "/self/status") {
  // On failure the buffer is emptied so that no partial text is parsed.
  if (!read_file(proc_root + "/meminfo", buffer_)) buffer_.clear();
  if (auto kb = parse_labelled_kb(buffer_, "MemTotal:")) total_memory_bytes_ = saturating_mul(*kb, 1024);
  if (!read_file(stat_path_, buffer_)) buffer_.clear();
  cpu_count_ = count_cpus(buffer_);
}

ProcessSample ProcessSampler::sample() {
  ProcessSample s;
  s.timestamp_ns = now_ns();
  std::optional<uint64_t> proc, total;
  if (read_file(self_stat_path_, buffer_)) proc = parse_process_ticks(buffer_);
  if (read_file(stat_path_, buffer_)) total = parse_total_ticks(buffer_);
  if (proc && total) {
    // The first sample has no baseline, and an unchanged total would mean dividing by zero; both
    // leave the percentage at its default.
    if (prev_process_ticks_ && prev_total_ticks_ && *total > *prev_total_ticks_) {
      uint64_t dp = *proc > *prev_process_ticks_ ? *proc - *prev_process_ticks_ : 0;
      uint64_t dt = *total - *prev_total_ticks_;
      // The total covers all processors, so the ratio is scaled by their number and 100 means one
      // fully used processor. With 4 processors, 50 process ticks out of 400 total give 4 * 0.125
      // * 100 = 50.
      s.cpu_percent = static_cast<double>(cpu_count_) * (static_cast<double>(dp) / static_cast<double>(dt)) * 100.0;
    }
    // Both baselines move together, and only when both readings succeeded, so the next differences
    // cover the same interval.
    prev_process_ticks_ = proc;
    prev_total_ticks_ = total;
  }
  if (read_file(self_status_path_, buffer_))
    if (auto kb = parse_labelled_kb(buffer_, "VmRSS:")) s.rss_bytes = saturating_mul(*kb, 1024);
  s.total_memory_bytes = total_memory_bytes_;
  return s;
}

}  // namespace molvex
