#include "worker/spill/spill_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/logs/log.hpp"

namespace molvex::worker::spill {

namespace fs = std::filesystem;

namespace {

std::string errtext(int e) { return std::strerror(e); }
std::string quoted(const fs::path& p) { return fmt::format("{:?}", p.string()); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when `path` still names the file open on `fd` (not unlinked or replaced since).
bool path_names_fd(const fs::path& path, int fd) {
  struct stat by_fd{}, by_path{};
  if (::fstat(fd, &by_fd) != 0 || ::lstat(path.c_str(), &by_path) != 0) return false;
  return by_fd.st_nlink > 0 && same_file(by_fd, by_path);
}

// A directory of ours: created 0700 when missing; an existing one must be a real
// directory (not a symlink) owned by this user.
std::optional<std::string> ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errtext(errno);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return std::string("not a directory (or a symbolic link)");
    return errtext(errno);
  }
  struct stat st{};
  std::optional<std::string> err;
  if (::fstat(fd, &st) != 0) {
    err = errtext(errno);
  } else if (st.st_uid != ::geteuid()) {
    err = fmt::format("owned by uid {}, not by this user (uid {})", st.st_uid, ::geteuid());
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    err = fmt::format("permissions {:o} and cannot tighten them: {}", st.st_mode & 0777, errtext(errno));
  }
  ::close(fd);
  return err;
}

// Opens the lock file, creating it 0600 when missing; never through a symlink.
int open_lock_file(const fs::path& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
    fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;  // ENOENT: removed in between; create again
  }
  errno = EAGAIN;
  return -1;
}

// What became of a lock file someone else held when this worker tried to lock it.
enum class Contested { Locked, Vanished, Held };

// A lock held by someone else may be held for a moment only: by the orphan clean-up of
// another worker's start-up, which found the file before this worker locked it and unlinks
// it next, or by a worker on this address that is closing. Giving up at once left a worker
// that had merely met one of these without a spill directory for its whole life. Waits a
// bounded time: Locked when the lock came free here, Vanished when its holder unlinked the
// file meanwhile, Held when it never let go (`err` then has the last failure).
Contested wait_out_brief_holder(const fs::path& lock, int fd, int& err) {
  constexpr auto kStep = std::chrono::milliseconds(2);
  constexpr int kSteps = 250;
  for (int i = 0; i < kSteps; ++i) {
    if (!path_names_fd(lock, fd)) return Contested::Vanished;
    std::this_thread::sleep_for(kStep);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Contested::Locked;
    err = errno;
  }
  return path_names_fd(lock, fd) ? Contested::Held : Contested::Vanished;
}

void remove_tree(const fs::path& dir, std::error_code& ec) {
  // remove_all never follows symlinks: a link inside is removed, not its target.
  fs::remove_all(dir, ec);
}

}  // namespace

fs::path spill_base(const std::optional<fs::path>& given, const std::optional<fs::path>& temp_dir) {
  if (given && !given->empty()) return *given;
  if (temp_dir && !temp_dir->empty()) return *temp_dir;
  return fs::path("/tmp");
}

fs::path spill_root(const fs::path& base) { return base / fmt::format("molvex-{}", ::geteuid()); }

std::string sanitized_address(std::string_view address) {
  std::string s(address);
  for (char& c : s)
    if (c == ':') c = '-';
  for (char& c : s)
    if (c == '/') c = '_';
  return s;
}

std::string spill_dir_name(std::string_view address) {
  std::string name = "spill-" + sanitized_address(address);
  if (address.starts_with("inproc://")) name += fmt::format("-pid{}", ::getpid());
  return name;
}

SpillDirLock::SpillDirLock(SpillDirLock&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), dir_(std::move(o.dir_)), lock_path_(std::move(o.lock_path_)) {}

SpillDirLock& SpillDirLock::operator=(SpillDirLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
    dir_ = std::move(o.dir_);
    lock_path_ = std::move(o.lock_path_);
  }
  return *this;
}

SpillDirLock::~SpillDirLock() { release(); }

void SpillDirLock::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void SpillDirLock::remove() {
  if (fd_ < 0) return;
  std::error_code ec;
  remove_tree(dir_, ec);
  if (ec)
    MOLVEX_WARN("lifecycle", "Failed to remove spill directory {}: {}", quoted(dir_), ec.message());
  // Only unlink the file we hold: another set-up may have replaced a vanished one.
  if (path_names_fd(lock_path_, fd_) && ::unlink(lock_path_.c_str()) != 0)
    MOLVEX_WARN("lifecycle", "Failed to remove lock file {}: {}", quoted(lock_path_), errtext(errno));
  release();
}

std::optional<std::string> ensure_spill_root(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root.parent_path(), ec);  // the base itself may be missing
  return ensure_private_dir(root);
}

size_t clean_orphans(const fs::path& root) {
  size_t removed = 0;
  DIR* d = ::opendir(root.c_str());
  if (!d) return 0;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n.size() > 10 && n.starts_with("spill-") && n.ends_with(".lock")) names.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    fs::path lock = root / name;
    int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {  // its owner lives
      ::close(fd);
      continue;
    }
    // Another cleaner may have removed the file and a new worker created a fresh one
    // between our open and our lock: that one is not ours to touch.
    if (!path_names_fd(lock, fd)) {
      ::close(fd);
      continue;
    }
    fs::path dir = root / name.substr(0, name.size() - 5);
    struct stat st{};
    if (::lstat(dir.c_str(), &st) == 0) {
      std::error_code ec;
      remove_tree(dir, ec);
      if (ec) {
        MOLVEX_WARN("molvex_worker::setup", "Failed to remove orphaned spill directory {}: {}", quoted(dir),
                    ec.message());
      } else {
        MOLVEX_INFO("molvex_worker::setup", "Cleaned up orphaned spill directory {}", quoted(dir));
      }
    }
    // Unlinked while still locked: a worker that opened the old file meanwhile finds it
    // gone when it checks after locking, and starts over with a new one.
    if (::unlink(lock.c_str()) != 0) {
      MOLVEX_WARN("molvex_worker::setup", "Failed to remove orphaned lock file {}: {}", quoted(lock), errtext(errno));
    } else {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

std::optional<SpillDirLock> setup_spill_directory(const fs::path& base, std::string_view address,
                                                  uint64_t memory_limit) {
  const fs::path root = spill_root(base);
  if (auto err = ensure_spill_root(root)) {
    MOLVEX_WARN("lifecycle", "Failed to create molvex temp directory {}: {}", quoted(root), *err);
    return std::nullopt;
  }
  clean_orphans(root);

  const std::string name = spill_dir_name(address);
  const fs::path dir = root / name;
  const fs::path lock = root / (name + ".lock");

  int fd = -1;
  // A few rounds: each lost race means a cleaner unlinked the file we had opened.
  for (int round = 0; round < 8; ++round) {
    fd = open_lock_file(lock);
    if (fd < 0) {
      MOLVEX_WARN("lifecycle", "Failed to create lock file {}: {}", quoted(lock), errtext(errno));
      return std::nullopt;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      const Contested c = wait_out_brief_holder(lock, fd, e);
      if (c != Contested::Locked) {
        ::close(fd);
        fd = -1;
        if (c == Contested::Vanished) continue;
        MOLVEX_WARN("lifecycle", "Failed to acquire lock on {}: {}. Another worker may be using this address.",
                    quoted(lock), errtext(e));
        return std::nullopt;
      }
    }
    if (path_names_fd(lock, fd)) break;
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    MOLVEX_WARN("lifecycle", "Failed to acquire lock on {}: {}. Another worker may be using this address.",
                quoted(lock), "the lock file kept being replaced");
    return std::nullopt;
  }
  if (auto err = ensure_private_dir(dir)) {
    MOLVEX_WARN("lifecycle", "Failed to create spill directory {}: {}", quoted(dir), *err);
    ::close(fd);
    return std::nullopt;
  }
  MOLVEX_DEBUG("lifecycle", "Worker {} using spill directory {} with memory limit {} bytes", address, quoted(dir),
               memory_limit);
  return SpillDirLock(fd, dir, lock);
}

}  // namespace molvex::worker::spill
