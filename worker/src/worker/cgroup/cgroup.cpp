/*
 * Turns kernel text files into memory figures. The process's own cgroup path yields a list of
 * directories from that cgroup up to the mount point; the tightest limit among them picks one, and
 * usage and statistics are then read from that same directory. Input that can't be read or parsed
 * becomes an empty optional, or 0 for the resident size.
 */
#include "worker/cgroup/cgroup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <vector>

#include "core/config/config.hpp"

namespace molvex::worker {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Lines split at line feeds, one carriage return before each dropped.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // With no line feed left, `nl` is npos and substr takes the rest. "a\n\nb\n" gives "a", "" and
    // "b": an empty line is passed on, but nothing follows the last line feed.
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Words separated by runs of white space.
std::vector<std::string_view> words(std::string_view line, size_t max_words) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size() && out.size() < max_words) {
    while (i < line.size() && is_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    // Trailing white space leaves `i == start`, so no empty word is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<uint64_t> read_number_file(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  return config::parse_unsigned(trim_ascii(*text));
}

}  // namespace

std::optional<std::string> read_text_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal may interrupt the read before any data arrives; that is no failure, so the read
      // is repeated.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // Read until end of file rather than by file size, since files under /proc report a size of 0.
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace cgroup {

std::optional<CgroupMemory> read(const ProbeRoots& roots) {
  auto self = read_text_file(roots.proc_self + "/cgroup");
  if (!self) return std::nullopt;
  std::optional<std::string> rel;
  for_each_line(*self, [&](std::string_view line) {
    if (!rel && line.substr(0, 3) == "0::") rel = std::string(trim_ascii(line.substr(3)));
  });
  if (!rel) return std::nullopt;
  // The root cgroup is the mount point itself; kept as "/", it would be listed twice.
  if (*rel == "/") rel->clear();

  // Innermost first: the own cgroup, then each parent up to the mount point.
  std::vector<std::string> candidates{roots.cgroup_mount + *rel};
  // For "/a/b" the cuts are "/a" and then "", which adds the mount point and ends the loop.
  std::string_view cut = *rel;
  while (cut.find('/') != std::string_view::npos) {
    cut = cut.substr(0, cut.rfind('/'));
    candidates.push_back(roots.cgroup_mount + std::string(cut));
  }

  std::optional<uint64_t> limit;
  size_t chosen = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    auto v = read_number_file(candidates[i] + "/memory.max");
    // Strictly smaller, so on equal limits the innermost level stays chosen. A level without a
    // readable number sets no limit.
    if (v && (!limit || *v < *limit)) {
      limit = v;
      chosen = i;
    }
  }
  const std::string& dir = candidates[chosen];

  auto current = read_number_file(dir + "/memory.current");
  if (!current) return std::nullopt;
  auto stat = read_text_file(dir + "/memory.stat");
  if (!stat) return std::nullopt;

  std::optional<uint64_t> anon;
  uint64_t dirty = 0, unevictable = 0, writeback = 0;
  for_each_line(*stat, [&](std::string_view line) {
    auto w = words(line, 2);
    if (w.empty()) return;
    std::optional<uint64_t> v = w.size() > 1 ? config::parse_unsigned(w[1]) : std::nullopt;
    if (w[0] == "anon") {
      anon = v;
    } else if (w[0] == "file_dirty") {
      dirty = v.value_or(0);
    } else if (w[0] == "unevictable") {
      unevictable = v.value_or(0);
    } else if (w[0] == "file_writeback") {
      writeback = v.value_or(0);
    }
  });
  // `anon` is required; the other three terms count as 0 when absent.
  if (!anon) return std::nullopt;
  // Each term is at most the cgroup's memory; the sum of four cannot wrap in practice,
  // but a corrupt file must not make it do so either.
  auto add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  return CgroupMemory{limit, *current, add(add(add(*anon, dirty), unevictable), writeback)};
}

}  // namespace cgroup

namespace sysmem {

uint64_t current_rss_bytes(const ProbeRoots& roots) {
  auto text = read_text_file(roots.proc_self + "/statm");
  if (!text) return 0;
  auto w = words(*text, 2);
  if (w.size() < 2) return 0;
  auto pages = config::parse_unsigned(w[1]);
  // Checked before multiplying so the product can't wrap; 300 pages give 1228800 bytes.
  if (!pages || *pages > UINT64_MAX / 4096) return 0;
  return *pages * 4096;
}

}  // namespace sysmem

}  // namespace molvex::worker
