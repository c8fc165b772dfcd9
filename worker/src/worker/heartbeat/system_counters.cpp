/*
 * Reads the host's network and block-device counters from text files under the given proc root and
 * combines them with cgroup and allocator figures into one sample. The text is cut into lines and
 * whitespace-separated fields that are views into the buffer just read, so names are copied into
 * strings before they are stored. A refresh that cannot read its input returns false and leaves
 * its list untouched, and the sampler then totals the figures of the last good read.
 */
#include "worker/heartbeat/system_counters.hpp"

#include <filesystem>
#include <set>
#include <string_view>
#include <unordered_map>

#include "core/config/config.hpp"

namespace molvex::worker {

namespace {

// The views point into `line`, so they are valid only as long as its text. Runs of blanks count as
// one separator and give no empty fields: "  eth0 " yields just "eth0".
std::vector<std::string_view> split_ws(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t s = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > s) out.push_back(line.substr(s, i - s));
  }
  return out;
}

// Calls `fn` for each line without its newline. Empty lines in between are passed on, but a final
// newline adds none: "a\n\nb\n" gives "a", "" and "b".
template <class F>
void lines(std::string_view text, F&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// A field that does not parse counts as 0 and does not reject its line.
uint64_t num(std::string_view s) { return config::parse_unsigned(s).value_or(0); }

// The kernel's name of the device behind a mount source ("/dev/mapper/x" -> "dm-0").
std::string device_name(const std::string& source) {
  // With the error code, a source that cannot be resolved does not throw; the last component of
  // the path as written is used instead.
  std::error_code ec;
  auto real = std::filesystem::canonical(source, ec);
  return (ec ? std::filesystem::path(source) : real).filename().string();
}

}  // namespace

bool NetworkList::refresh(const HostRoots& roots, bool drop_missing) {
  auto text = read_text_file(roots.proc + "/net/dev");
  if (!text) return false;
  std::set<std::string> seen;
  lines(*text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two header lines
    auto name = split_ws(line.substr(0, colon));
    auto f = split_ws(line.substr(colon + 1));
    // Field 0 is the received bytes and field 8 the transmitted bytes, after the eight receive
    // columns, so a usable line needs at least nine fields.
    if (name.size() != 1 || f.size() < 9) return;
    std::string n(name[0]);
    // Stored as (tx, rx), the reverse of their order in the file.
    ifaces_[n] = {num(f[8]), num(f[0])};
    seen.insert(std::move(n));
  });
  // Runs after the whole file has been parsed, since only then is `seen` complete.
  if (drop_missing) std::erase_if(ifaces_, [&](const auto& kv) { return !seen.contains(kv.first); });
  return true;
}

std::pair<uint64_t, uint64_t> NetworkList::totals() const {
  uint64_t tx = 0, rx = 0;
  for (const auto& [_, c] : ifaces_) {
    tx += c.first;  // wraps modulo 2^64, as the counters themselves do
    rx += c.second;
  }
  return {tx, rx};
}

bool DiskList::refresh(const HostRoots& roots) {
  auto mounts = read_text_file(roots.proc + "/self/mounts");
  auto stats = read_text_file(roots.proc + "/diskstats");
  // Both files are needed: the mounts say which devices count, the statistics hold their figures.
  if (!mounts || !stats) return false;
  std::unordered_map<std::string, std::pair<uint64_t, uint64_t>> io;  // name -> (written, read)
  lines(*stats, [&](std::string_view line) {
    auto f = split_ws(line);
    if (f.size() < 10) return;
    // sectors of 512 bytes: field 6 read, field 10 written
    uint64_t rd = num(f[5]), wr = num(f[9]);
    // Saturates where the multiplication would overflow; normally 8 sectors become 4096 bytes.
    io[std::string(f[2])] = {wr > UINT64_MAX / 512 ? UINT64_MAX : wr * 512, rd > UINT64_MAX / 512 ? UINT64_MAX : rd * 512};
  });
  std::vector<DiskEntry> fresh;
  lines(*mounts, [&](std::string_view line) {
    auto f = split_ws(line);
    // Sources outside /dev/, such as proc or tmpfs, have no block device to look up.
    if (f.empty() || f[0].substr(0, 5) != "/dev/") return;
    std::string dev = device_name(std::string(f[0]));
    auto it = io.find(dev);
    if (it == io.end()) return;
    // A device mounted at two places gets two entries with the same counters; `sum_device_io`
    // counts it once.
    fresh.push_back(DiskEntry{dev, it->second.first, it->second.second});
  });
  disks_ = std::move(fresh);
  return true;
}

std::pair<uint64_t, uint64_t> sum_device_io(const std::vector<DiskEntry>& disks) {
  std::set<std::string_view> seen;
  uint64_t written = 0, read = 0;
  for (const auto& d : disks) {
    // The set holds views of the names in `disks`, which stays unchanged during the loop.
    if (!seen.insert(d.device).second) continue;
    written += d.written_bytes;
    read += d.read_bytes;
  }
  return {written, read};
}

HeartbeatSample sample_system(NetworkList networks, DiskList disks, const HostRoots& roots) {
  HeartbeatSample s;
  // The result is ignored on purpose of continuity: after a failed read the totals repeat the
  // previous ones and do not fall to zero.
  networks.refresh(roots);
  std::tie(s.net_transmitted_bytes, s.net_received_bytes) = networks.totals();
  disks.refresh(roots);
  std::tie(s.disk_written_bytes, s.disk_read_bytes) = sum_device_io(disks.disks());
  s.cgroup = cgroup::read(roots.probes);
  s.allocator = read_allocator();
  // The lists are moved out last, after their totals have been taken.
  s.networks = std::move(networks);
  s.disks = std::move(disks);
  return s;
}

}  // namespace molvex::worker
