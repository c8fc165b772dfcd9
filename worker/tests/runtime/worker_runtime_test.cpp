// Workers built, run, stopped and dropped over and over through the runtime every host
// uses: each cycle gives back every thread and descriptor it took, spill directory included.
#include <filesystem>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/asyncutil/blocking.hpp"
#include "comm/channel/channel.hpp"
#include "worker/runtime/worker_runtime.hpp"
#include "worker/spill/spill_dir.hpp"

namespace molvex::worker {
namespace {

namespace asio = boost::asio;

size_t entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// A joined thread can stay listed in /proc/self/task for a moment: the kernel wakes its
// joiner before it takes the thread out of the group. Waits (bounded) for the count to
// reach `expected`, so only a thread that really stays is counted.
size_t threads_once_settled(size_t expected) {
  size_t n = entries("/proc/self/task");
  for (int i = 0; i < 2000 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = entries("/proc/self/task");
  }
  return n;
}

TEST(WorkerRuntime, StartStopCyclesGiveBackThreadsDescriptorsAndTheSpillDirectory) {
  asio::thread_pool pool(4);
  // The runtime's blocking pool lives as long as the runtime: started whole first, it is not
  // part of any cycle.
  async::install_blocking_pool(pool, 8, {}, "mvx-blocking", async::BlockingPool::Start::Eager);
  auto base = std::filesystem::temp_directory_path() / ("molvex-runtime-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(base);
  const size_t threads_before = entries("/proc/self/task");
  const size_t fds_before = entries("/proc/self/fd");

  for (int cycle = 0; cycle < 20; ++cycle) {
    auto [w_end, s_end] = comm::ChannelComm::pair(std::nullopt);
    WorkerRuntimeOptions options;
    options.config.scheduler_comm = w_end;
    options.config.transport = comm::ChannelTransport::create();
    options.config.address = "inproc://runtime-cycle";
    options.config.nthreads = 3;
    options.config.memory_limit = 1ull << 30;
    options.config.spill_dir = base;
    options.config.death_dump_dir = std::filesystem::path("/nonexistent/molvex-test-dumps");
    options.process_health = false;  // the scripted end below reads only the registration
    auto runtime = std::make_unique<WorkerRuntime>(std::move(options));
    asio::co_spawn(pool, runtime->setup_spill_directory(), asio::use_future).get();
    auto running = asio::co_spawn(pool, runtime->run(), asio::use_future);
    auto reg = asio::co_spawn(pool, s_end->recv(), asio::use_future).get();
    ASSERT_TRUE(reg.ok());
    ASSERT_TRUE(std::holds_alternative<sched_msg::RegisterWorker>(std::get<envelope::ToScheduler>(reg.value()).msg));
    // The executor threads start right after the registration.
    EXPECT_EQ(threads_once_settled(threads_before + 3), threads_before + 3);
    runtime->stop();
    running.get();
    runtime.reset();  // joins the executor threads
    s_end->close();
  }

  EXPECT_EQ(threads_once_settled(threads_before), threads_before);
  EXPECT_EQ(entries("/proc/self/fd"), fds_before);
  // Every spill directory and lock file went with its worker.
  EXPECT_EQ(entries(spill::spill_root(base).c_str()), 0u);
  std::filesystem::remove_all(base);
  pool.join();
}

}  // namespace
}  // namespace molvex::worker
