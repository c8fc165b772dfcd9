#include "worker/loops/spill_dir_removal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace molvex::worker {
namespace {

namespace fs = std::filesystem;

bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The lock file goes only with its directory, and only while it is still the file we
// locked; the lock itself is always let go.
TEST(SpillDirRemoval, TheLockFileGoesOnlyWithItsDirectory) {
  struct Case {
    const char* name;
    bool removal_fails;
    bool lock_replaced;  // another worker's lock file now has the name
    bool dir_left;
    bool lock_left;
  };
  const Case cases[] = {
      {"removed", false, false, false, false},
      {"removal fails", true, false, true, true},
      {"lock file replaced", false, true, false, true},
  };
  const fs::path root = fs::temp_directory_path() / ("molvex-removal-test-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    fs::remove_all(root);
    const fs::path dir = root / "worker-1";
    const fs::path lock = root / "worker-1.lock";
    fs::create_directories(dir);
    std::ofstream(dir / "spilled") << "value";
    int fd = ::open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const int held = fd;
    if (c.lock_replaced) {
      fs::remove(lock);
      std::ofstream(lock) << "";
    }
    RemoveTree remove;
    if (c.removal_fails)
      remove = [](const fs::path&, std::error_code& ec) { ec = std::make_error_code(std::errc::device_or_resource_busy); };

    remove_spill_directory(fd, dir, remove);

    EXPECT_EQ(fs::exists(dir), c.dir_left) << c.name;
    EXPECT_EQ(fs::exists(lock), c.lock_left) << c.name;
    EXPECT_EQ(fd, -1) << c.name;
    EXPECT_FALSE(fd_open(held)) << c.name;
  }
  fs::remove_all(root);
}

// Without a spill directory only the lock is let go.
TEST(SpillDirRemoval, NoDirectoryClosesTheLockOnly) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int held = fd;
  remove_spill_directory(fd, std::nullopt);
  EXPECT_EQ(fd, -1);
  EXPECT_FALSE(fd_open(held));
}

}  // namespace
}  // namespace molvex::worker
