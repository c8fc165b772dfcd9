#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "worker/spill/spill_dir.hpp"

namespace {

namespace sp = molvex::worker::spill;
namespace fs = std::filesystem;
using molvex::LogLevel;
using molvex::testing::CapturedLogs;
using molvex::testing::SpillTempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Another process that holds the lock of `lock` until the object goes.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& lock) {
    int ready[2], stop[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(stop), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
      char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 1 : 0;
      (void)::write(ready[1], &ok, 1);
      char c;
      (void)::read(stop[0], &c, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 1) << "the helper process could not lock " << lock;
    ::close(ready[0]);
  }
  ~LockHolder() {
    ::close(stop_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
};

TEST(SpillDir, AddressesBecomeFileNames) {
  struct Case {
    const char* address;
    const char* name;
  } cases[] = {
      {"127.0.0.1:8786", "127.0.0.1-8786"},
      {"tls://10.0.0.5:9000", "tls-__10.0.0.5-9000"},
      {"inproc://3", "inproc-__3"},
      {"[::1]:80", "[--1]-80"},
  };
  for (auto& c : cases) EXPECT_EQ(sp::sanitized_address(c.address), c.name);
  // Only in-process addresses, which every program numbers from 1, carry the process id.
  EXPECT_EQ(sp::spill_dir_name("127.0.0.1:8786"), "spill-127.0.0.1-8786");
  EXPECT_EQ(sp::spill_dir_name("inproc://3"), "spill-inproc-__3-pid" + std::to_string(::getpid()));
  EXPECT_EQ(sp::spill_base(fs::path("/data"), fs::path("/scratch")), fs::path("/data"));
  EXPECT_EQ(sp::spill_base(std::nullopt, fs::path("/scratch")), fs::path("/scratch"));
  EXPECT_EQ(sp::spill_base(std::nullopt, std::nullopt), fs::path("/tmp"));
}

TEST(SpillDir, SetUpCreatesPrivateDirectoriesAndRemoveCleansUp) {
  SpillTempDir base;
  auto lock = sp::setup_spill_directory(base.path(), "tcp://127.0.0.1:4000", 1 << 30);
  ASSERT_TRUE(lock);
  const fs::path root = sp::spill_root(base.path());
  EXPECT_EQ(lock->dir(), root / "spill-tcp-__127.0.0.1-4000");
  EXPECT_EQ(lock->lock_path(), root / "spill-tcp-__127.0.0.1-4000.lock");
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(lock->dir()), 0700u);
  EXPECT_EQ(mode_of(lock->lock_path()), 0600u);

  lock->remove();
  EXPECT_FALSE(lock->held());
  EXPECT_FALSE(fs::exists(lock->dir()));
  EXPECT_FALSE(fs::exists(lock->lock_path()));
  EXPECT_TRUE(fs::exists(root));
}

TEST(SpillDir, SameAddressTwiceWarnsAndTheSecondGetsNothing) {
  SpillTempDir base;
  auto first = sp::setup_spill_directory(base.path(), "127.0.0.1:1", 100);
  ASSERT_TRUE(first);
  {
    CapturedLogs logs;
    EXPECT_FALSE(sp::setup_spill_directory(base.path(), "127.0.0.1:1", 100));
    auto warns = logs.at(LogLevel::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].find("Failed to acquire lock on "), std::string::npos);
    EXPECT_NE(warns[0].find(". Another worker may be using this address."), std::string::npos);
  }
  // The live worker's directory and lock survived the second attempt.
  EXPECT_TRUE(fs::is_directory(first->dir()));
  EXPECT_TRUE(fs::exists(first->lock_path()));

  // Held by another process: the same.
  SpillTempDir base2;
  fs::path root2 = sp::spill_root(base2.path());
  ASSERT_FALSE(sp::ensure_spill_root(root2));
  LockHolder other(root2 / "spill-127.0.0.1-2.lock");
  EXPECT_FALSE(sp::setup_spill_directory(base2.path(), "127.0.0.1:2", 100));
}

// A start-up that meets its lock file held for a moment still gets its directory: held by
// another start-up's orphan clean-up, which found the file first and unlinks it before
// letting go, or by a closing worker on the same address, which lets go of the file.
TEST(SpillDir, ALockHeldForAMomentIsWaitedFor) {
  for (bool unlinks : {true, false}) {
    SCOPED_TRACE(unlinks ? "held by a clean-up" : "held by a closing worker");
    SpillTempDir base;
    const fs::path root = sp::spill_root(base.path());
    ASSERT_FALSE(sp::ensure_spill_root(root));
    const fs::path lock = root / "spill-127.0.0.1-3.lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    std::thread holder([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (unlinks) ::unlink(lock.c_str());
      ::close(fd);
    });
    CapturedLogs logs;
    auto got = sp::setup_spill_directory(base.path(), "127.0.0.1:3", 100);
    holder.join();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->held());
    EXPECT_TRUE(fs::is_directory(got->dir()));
    EXPECT_TRUE(fs::exists(got->lock_path()));
    EXPECT_TRUE(logs.at(LogLevel::Warn).empty());
    // The lock is really this worker's: a second start-up on the address gets nothing.
    EXPECT_FALSE(sp::setup_spill_directory(base.path(), "127.0.0.1:3", 100));
  }
}

TEST(SpillDir, OrphansAreRemovedAndLiveOnesKept) {
  SpillTempDir base;
  const fs::path root = sp::spill_root(base.path());
  ASSERT_FALSE(sp::ensure_spill_root(root));
  // A dead worker: directory with files, lock file nobody holds.
  fs::create_directories(root / "spill-dead" / "sub");
  molvex::testing::write_bytes(root / "spill-dead" / "sub" / "1.spill", {1, 2});
  molvex::testing::write_bytes(root / "spill-dead.lock", {});
  // A lock file alone.
  molvex::testing::write_bytes(root / "spill-lonely.lock", {});
  // A live worker in another process.
  fs::create_directory(root / "spill-live");
  LockHolder live(root / "spill-live.lock");
  // Names that are not lock files of ours.
  fs::create_directory(root / "spill-odd");
  molvex::testing::write_bytes(root / "spill-odd.lck", {});
  molvex::testing::write_bytes(root / "other.lock", {});

  CapturedLogs logs;
  EXPECT_EQ(sp::clean_orphans(root), 2u);
  EXPECT_FALSE(fs::exists(root / "spill-dead"));
  EXPECT_FALSE(fs::exists(root / "spill-dead.lock"));
  EXPECT_FALSE(fs::exists(root / "spill-lonely.lock"));
  EXPECT_TRUE(fs::exists(root / "spill-live"));
  EXPECT_TRUE(fs::exists(root / "spill-live.lock"));
  EXPECT_TRUE(fs::exists(root / "spill-odd"));
  EXPECT_TRUE(fs::exists(root / "spill-odd.lck"));
  EXPECT_TRUE(fs::exists(root / "other.lock"));
  auto infos = logs.at(LogLevel::Info);
  ASSERT_EQ(infos.size(), 1u);  // the lone lock file goes without a line
  EXPECT_EQ(infos[0], "Cleaned up orphaned spill directory \"" + (root / "spill-dead").string() + "\"");
}

TEST(SpillDir, ARestartedWorkerStartsEmpty) {
  SpillTempDir base;
  fs::path dir;
  {
    auto lock = sp::setup_spill_directory(base.path(), "127.0.0.1:7", 100);
    ASSERT_TRUE(lock);
    dir = lock->dir();
    molvex::testing::write_bytes(dir / "1_00.spill", {1});
    lock->release();  // ended without clean-up, as a killed worker does
  }
  auto again = sp::setup_spill_directory(base.path(), "127.0.0.1:7", 100);
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(molvex::testing::count_files(dir), 0u);
}

TEST(SpillDir, UnsafeRootsAndLockFilesAreRefused) {
  SpillTempDir base;
  const fs::path root = sp::spill_root(base.path());

  // The root as a symlink to somewhere else.
  fs::create_directory(base / "elsewhere");
  fs::create_directory_symlink(base / "elsewhere", root);
  {
    CapturedLogs logs;
    EXPECT_FALSE(sp::setup_spill_directory(base.path(), "127.0.0.1:1", 100));
    auto warns = logs.at(LogLevel::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].rfind("Failed to create molvex temp directory ", 0), 0u);
  }
  EXPECT_EQ(molvex::testing::count_files(base / "elsewhere"), 0u);
  fs::remove(root);

  // A root others can read is tightened.
  fs::create_directory(root);
  ::chmod(root.c_str(), 0755);
  EXPECT_FALSE(sp::ensure_spill_root(root));
  EXPECT_EQ(mode_of(root), 0700u);

  // A lock file that is a symlink is never opened through.
  molvex::testing::write_bytes(base / "victim", {});
  fs::create_symlink(base / "victim", root / "spill-127.0.0.1-3.lock");
  {
    CapturedLogs logs;
    EXPECT_FALSE(sp::setup_spill_directory(base.path(), "127.0.0.1:3", 100));
    auto warns = logs.at(LogLevel::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].rfind("Failed to create lock file ", 0), 0u);
  }
  // A spill directory path that is a symlink is refused too.
  fs::create_directory_symlink(base / "elsewhere", root / "spill-127.0.0.1-4");
  EXPECT_FALSE(sp::setup_spill_directory(base.path(), "127.0.0.1:4", 100));
  EXPECT_EQ(molvex::testing::count_files(base / "elsewhere"), 0u);
}

}  // namespace
