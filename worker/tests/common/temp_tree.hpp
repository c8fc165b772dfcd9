// A temporary directory tree for fixture files, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace molvex::worker::testing {

class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/molvex-worker-test-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // Writes `text` to root/rel, creating the directories on the way.
  void write(const std::string& rel, const std::string& text) const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  std::filesystem::path path(const std::string& rel = "") const { return rel.empty() ? root_ : root_ / rel; }
  std::string str(const std::string& rel = "") const { return path(rel).string(); }

 private:
  std::filesystem::path root_;
};

}  // namespace molvex::worker::testing
