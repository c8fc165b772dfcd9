#include "worker/loops/spill_dir_removal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/std.h>

#include "core/logs/log.hpp"

namespace molvex::worker {

void remove_spill_directory(int& lock_fd, const std::optional<std::filesystem::path>& dir, const RemoveTree& remove) {
  // Removed while the lock is still held, and the lock file unlinked only while it still
  // names the file we locked: no other worker can lock a file that is about to vanish.
  if (dir) {
    std::error_code ec;
    if (remove) {
      remove(*dir, ec);
    } else {
      std::filesystem::remove_all(*dir, ec);
    }
    if (ec) {
      MOLVEX_WARN("molvex_worker::loops", "Failed to remove spill directory {:?}: {}", dir->string(), ec.message());
    } else {
      MOLVEX_DEBUG("molvex_worker::loops", "Cleaned up spill directory {:?}", dir->string());
    }
    // A directory left on disk keeps its lock file: unlocked once we close it, it marks the
    // directory as an orphan for the next worker's set-up to remove. Without it the
    // directory would stay for good.
    std::filesystem::path lock = dir->string() + ".lock";
    struct stat by_fd{}, by_path{};
    bool ours = !ec && lock_fd >= 0 && ::fstat(lock_fd, &by_fd) == 0 && ::lstat(lock.c_str(), &by_path) == 0 &&
                by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
    if (ours && ::unlink(lock.c_str()) != 0 && errno != ENOENT)
      MOLVEX_WARN("molvex_worker::loops", "Failed to remove lock file {:?}: {}", lock.string(), std::strerror(errno));
  }
  if (lock_fd >= 0) {
    ::close(lock_fd);
    lock_fd = -1;
  }
}

}  // namespace molvex::worker
