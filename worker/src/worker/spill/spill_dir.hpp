// The worker's spill directory and the lock file that marks it as in use.
//
// Layout under the base directory (the worker's `spill_dir`, else TMPDIR, else /tmp):
//   molvex-<uid>/                       the spill root: this user's, 0700, never a symlink
//   molvex-<uid>/spill-<address>/       one worker's spill directory, 0700
//   molvex-<uid>/spill-<address>.lock   its lock file, 0600, flock'ed while the worker lives
// A spill directory whose lock file nobody holds belongs to a dead worker and is removed
// by the next set-up on the host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace molvex::worker::spill {

// The base directory: the given one, else the temporary directory of the worker's settings,
// else "/tmp".
std::filesystem::path spill_base(const std::optional<std::filesystem::path>& given,
                                 const std::optional<std::filesystem::path>& temp_dir);
// "molvex-<uid>" under the base.
std::filesystem::path spill_root(const std::filesystem::path& base);
// ":" becomes "-", then "/" becomes "_".
std::string sanitized_address(std::string_view address);

// The name of the spill directory of the worker at `address` in the spill root ("spill-" and
// the sanitised address; the lock file adds ".lock"). In-process addresses are numbered in
// each process, so every program on a host has its inproc://1: theirs also carry the process
// id, or the second program's worker would find the first one's lock taken and run unable to
// spill.
std::string spill_dir_name(std::string_view address);

// The locked lock file of a live spill directory. Dropping it releases the lock and
// leaves both on disk (a later worker removes them as orphans); remove() cleans up first.
class SpillDirLock {
 public:
  SpillDirLock() = default;
  SpillDirLock(int fd, std::filesystem::path dir, std::filesystem::path lock_path)
      : fd_(fd), dir_(std::move(dir)), lock_path_(std::move(lock_path)) {}
  SpillDirLock(SpillDirLock&& o) noexcept;
  SpillDirLock& operator=(SpillDirLock&& o) noexcept;
  ~SpillDirLock();

  bool held() const { return fd_ >= 0; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& lock_path() const { return lock_path_; }

  // Removes the spill directory and unlinks the lock file while the lock is still held
  // (so no second worker can lock a file about to vanish), then releases it.
  void remove();
  // Releases the lock, leaving everything on disk.
  void release();
  // Hands the locked descriptor to the caller, who keeps the lock as long as it keeps the
  // descriptor open.
  int take_fd() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::filesystem::path dir_;
  std::filesystem::path lock_path_;
};

// Creates (or checks) the spill root: a directory owned by this user, not a symlink,
// with no access for others (tightened to 0700 when it is wider). Error text on failure.
std::optional<std::string> ensure_spill_root(const std::filesystem::path& root);

// Removes every spill directory of the root whose lock file nobody holds, and that lock
// file. Entries that cannot be examined are skipped. Returns how many lock files went.
size_t clean_orphans(const std::filesystem::path& root);

// Creates the lock file (or opens an existing one), takes its lock without waiting and
// checks that the path still names the locked file; then creates the spill directory.
// Orphans of the root are cleaned first. Every failure is logged and gives nullopt.
std::optional<SpillDirLock> setup_spill_directory(const std::filesystem::path& base, std::string_view address,
                                                  uint64_t memory_limit);

}  // namespace molvex::worker::spill
