// Shared helpers of the spill tests: a private temporary directory, files built byte by
// byte, and the log lines of this thread.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/logs/capture.hpp"
#include "core/logs/log.hpp"
#include "core/wire/bytes.hpp"

namespace molvex::testing {

class SpillTempDir {
 public:
  SpillTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "molvex-spilltest-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~SpillTempDir() {
    std::error_code ec;
    // A test may have left a directory without write permission.
    for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec))
      if (e.is_directory(ec) && !e.is_symlink(ec)) ::chmod(e.path().c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
  }
  SpillTempDir(const SpillTempDir&) = delete;
  SpillTempDir& operator=(const SpillTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void put_u64(wire::Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void write_bytes(const std::filesystem::path& p, const wire::Bytes& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
}

// The whole file (empty when it cannot be read), in one read: the tests read back files of
// several MiB, which a byte-by-byte stream copy takes seconds over in unoptimised builds.
inline wire::Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  wire::Bytes out(static_cast<size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), size);
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

inline size_t count_files(const std::filesystem::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// The log lines of this thread at info level and above, while the object lives.
class CapturedLogs {
 public:
  CapturedLogs() {
    auto [layer, rx] = logs::LogCaptureLayer::create(LogSource::worker("test"));
    rx_ = std::move(rx);
    scope_.emplace(layer);
  }
  std::vector<std::string> at(LogLevel level) {
    drain();
    std::vector<std::string> out;
    for (auto& e : all_)
      if (e.level == level) out.push_back(e.message);
    return out;
  }

 private:
  void drain() {
    rx_.drain([&](LogEntry e) { all_.push_back(std::move(e)); });
  }
  logs::LogReceiver rx_;
  std::optional<logs::ThreadCaptureScope> scope_;
  std::vector<LogEntry> all_;
};

}  // namespace molvex::testing
