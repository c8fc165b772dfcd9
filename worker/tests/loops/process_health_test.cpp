// The process-health services in a running worker: heartbeats after registration, and the
// death dump of a predecessor killed by SIGTERM reported at registration.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/temp_tree.hpp"
#include "harness.hpp"
#include "worker/loops/loops.hpp"

namespace molvex::worker::testing {
namespace {

TEST(ProcessHealth, HeartbeatsFollowTheRegistration) {
  Harness h(1);
  h.worker->health = &h.add_service<WorkerProcessHealth>();
  h.start();
  auto reg = h.recv_sched();
  ASSERT_TRUE(std::holds_alternative<sched_msg::RegisterWorker>(reg));
  EXPECT_FALSE(std::get<sched_msg::RegisterWorker>(reg).instance_type.has_value());  // in-process: no probe
  int heartbeats = 0;
  while (heartbeats < 2) {
    auto m = h.recv_sched();
    if (auto* hb = std::get_if<sched_msg::Heartbeat>(&m)) {
      EXPECT_EQ(hb->worker, h.worker->address);
      EXPECT_GT(hb->metrics->memory_bytes, 0u);
      ++heartbeats;
    }
  }
}

// Runs the SIGTERM test helper (a worker-shaped process at `address` writing into `dir`),
// kills it with SIGTERM and returns its wait status.
int kill_predecessor(const std::string& dir, const std::string& address) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::setenv("MOLVEX_DEATH_DUMP_DIR", dir.c_str(), 1);
    ::execl(MOLVEX_SIGTERM_CHILD, MOLVEX_SIGTERM_CHILD, address.c_str(), "free", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char c;
  std::string line;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  EXPECT_EQ(line, "ready");
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  return status;
}

TEST(ProcessHealth, ASuccessorAtTheSameAddressReportsThePriorDeath) {
  TempTree t;
  std::string dir = t.str("dumps");
  Harness h(1);
  int status = kill_predecessor(dir, h.worker->address.str());
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGTERM);
  std::filesystem::path file;
  for (const auto& e : std::filesystem::directory_iterator(dir)) file = e.path();
  ASSERT_FALSE(file.empty());
  std::ifstream in(file, std::ios::binary);
  std::string dump((std::istreambuf_iterator<char>(in)), {});

  h.worker->death_dump_dir = dir;
  h.start();
  auto reg = h.recv_sched();
  ASSERT_TRUE(std::holds_alternative<sched_msg::RegisterWorker>(reg));
  EXPECT_EQ(std::get<sched_msg::RegisterWorker>(reg).prior_death, dump);
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace molvex::worker::testing
