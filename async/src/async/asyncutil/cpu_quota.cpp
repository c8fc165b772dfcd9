/*
 * Turns the kernel's text files on control groups into one whole number of cores. The mount table
 * tells where a hierarchy is mounted and the cgroup file which group the process is in; joined,
 * they give the directories whose limits are read. Limits stay fractions of a core until the
 * smallest is rounded up at the end. A file that cannot be opened, or a quota that does not parse,
 * counts as no limit.
 */
#include "async/asyncutil/cpu_quota.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace molvex::async {

namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// The pieces are views into `text`, which must outlive them. Neighbouring separators give an empty
// piece, and an empty text gives one empty piece, so the result has at least one element.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(sep, from);
    out.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::optional<int64_t> to_int(std::string_view s) {
  s = trim(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is no digit, so the end check is what turns down
  // "100x". An empty string fails with an error code.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whole items are compared: "cpu,cpuacct" contains "cpu", but "cpuset" does not.
bool has_item(std::string_view list, std::string_view item) {
  for (std::string_view x : split(list, ','))
    if (x == item) return true;
  return false;
}

// The mount table escapes a space, tab, newline and backslash as three octal digits.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A first digit of at most 3 keeps the value within a byte. "\040" gives 0 * 64 + 4 * 8 + 0 =
    // 32, a space. A backslash without three such digits is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Mount {
  std::string root;   // the part of the hierarchy mounted there
  std::string point;  // where
};

struct Mounts {
  std::optional<Mount> v1_cpu;
  std::optional<Mount> v2;
};

Mounts find_mounts(std::string_view table) {
  Mounts m;
  for (std::string_view line : split(table, '\n')) {
    std::vector<std::string_view> f = split(trim(line), ' ');
    // Six fixed fields come first, then any number of optional ones up to a lone "-", so the type
    // has no fixed index. In "36 35 0:30 / /sys/fs/cgroup rw shared:9 - cgroup2 cgroup2 rw" the
    // dash is field 7, the type field 8 and the super options field 10.
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 6 || dash + 1 >= f.size()) continue;
    const std::string_view type = f[dash + 1];
    const std::string_view super = dash + 3 < f.size() ? f[dash + 3] : std::string_view();
    Mount mount{unescape(f[3]), unescape(f[4])};
    // The first matching mount of each kind is kept. The two types exclude each other, so `mount`
    // is moved from at most once.
    if (type == "cgroup2" && !m.v2) m.v2 = std::move(mount);
    if (type == "cgroup" && has_item(super, "cpu") && !m.v1_cpu) m.v1_cpu = std::move(mount);
  }
  return m;
}

struct Paths {
  std::optional<std::string> v1_cpu;
  std::optional<std::string> v2;
};

Paths find_paths(std::string_view table) {
  Paths p;
  for (std::string_view line : split(table, '\n')) {
    line = trim(line);
    const size_t a = line.find(':');
    if (a == std::string_view::npos) continue;
    // Only the first two colons separate fields; the path may hold more of them.
    const size_t b = line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
    const std::string path(line.substr(b + 1));
    // "0::/a" names the v2 group, while "4:cpu,cpuacct:/a" names the v1 group of the cpu
    // controller.
    if (id == "0" && controllers.empty()) p.v2 = path;
    if (has_item(controllers, "cpu")) p.v1_cpu = path;
  }
  return p;
}

// The group's directory, walked up to the mount point: the limits of every level count.
std::vector<std::string> levels(const std::string& fs_root, const Mount& mount, const std::string& path) {
  std::string rel = path;
  if (mount.root != "/" && !mount.root.empty()) {
    // The prefix must end at a path component, or root "/a" would match "/ab". With root "/pod"
    // the path "/pod/x" becomes "/x"; a path outside the root is kept whole.
    if (path.compare(0, mount.root.size(), mount.root) == 0 &&
        (path.size() == mount.root.size() || path[mount.root.size()] == '/'))
      rel = path.substr(mount.root.size());
  }
  std::vector<std::string> out;
  std::string dir = rel;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  for (;;) {
    // Pushed before the test for empty, so the mount point itself is included: "/a/b" gives the
    // directories for "/a/b", "/a" and "".
    out.push_back(fs_root + mount.point + dir);
    if (dir.empty()) return out;
    const size_t slash = dir.rfind('/');
    dir.resize(slash == std::string::npos ? 0 : slash);
  }
}

// Cores' worth of time allowed at one level, or none when the level sets no limit.
std::optional<double> v2_limit(const std::string& dir) {
  auto text = read_file(dir + "/cpu.max");
  if (!text) return std::nullopt;
  std::vector<std::string_view> f = split(trim(*text), ' ');
  // "150000 100000" goes on to give 1.5 cores; "max 100000" sets no limit.
  if (f.size() != 2 || f[0] == "max") return std::nullopt;
  auto quota = to_int(f[0]), period = to_int(f[1]);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> v1_limit(const std::string& dir) {
  auto q = read_file(dir + "/cpu.cfs_quota_us");
  auto p = read_file(dir + "/cpu.cfs_period_us");
  if (!q || !p) return std::nullopt;
  auto quota = to_int(*q), period = to_int(*p);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;  // -1: no limit
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

}  // namespace

std::optional<size_t> cgroup_cpu_limit(const CpuQuotaRoots& roots) {
  auto mountinfo = read_file(roots.proc_self + "/mountinfo");
  auto cgroup = read_file(roots.proc_self + "/cgroup");
  if (!mountinfo || !cgroup) return std::nullopt;
  const Mounts mounts = find_mounts(*mountinfo);
  const Paths paths = find_paths(*cgroup);
  std::optional<double> tightest;
  auto take = [&](std::optional<double> v) {
    if (v && (!tightest || *v < *tightest)) tightest = v;
  };
  // The v2 limits are read only if the v1 mount or path is absent, not when v1 merely sets no
  // limit.
  if (mounts.v1_cpu && paths.v1_cpu) {
    for (const std::string& dir : levels(roots.fs_root, *mounts.v1_cpu, *paths.v1_cpu)) take(v1_limit(dir));
  } else if (mounts.v2 && paths.v2) {
    for (const std::string& dir : levels(roots.fs_root, *mounts.v2, *paths.v2)) take(v2_limit(dir));
  }
  if (!tightest) return std::nullopt;
  // A quota just above a whole number (a float's rounding of 2.0) is not a third core.
  const double cores = std::ceil(*tightest - 1e-9);
  // Half a core already rounds up to 1; the clamp is for ratios of 1e-9 or less, which the
  // subtraction brings to zero or below.
  return cores < 1.0 ? size_t{1} : static_cast<size_t>(cores);
}

}  // namespace molvex::async
