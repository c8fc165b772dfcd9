// A worker on the in-process transport with a scripted scheduler at the other end of its
// connection, run on a small thread pool as a host would.
#pragma once

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "comm/channel/channel.hpp"
#include "worker/lib/worker.hpp"

namespace molvex::worker::testing {

namespace asio = boost::asio;

inline wire::Bytes u64_bytes(uint64_t v) {
  wire::Bytes b(8, 0);
  std::memcpy(b.data(), &v, 8);
  return b;
}
inline uint64_t u64_of(std::span<const uint8_t> b) {
  uint64_t v = 0;
  std::memcpy(&v, b.data(), std::min<size_t>(8, b.size()));
  return v;
}

// The checkable task: its run spec is a number; its value is that number plus the values
// of its dependencies (8-byte little-endian integers).
inline TaskOutcome sum_task(std::span<const uint8_t> run_spec, const DependencyValues& deps, uint64_t, uint64_t,
                            const TaskKey&) {
  uint64_t v = u64_of(run_spec);
  for (const auto& [k, d] : deps) v += u64_of(std::get<wire::Bytes>(d));
  TaskOutput out;
  out.value = u64_bytes(v);
  out.nbytes = 8;
  return out;
}

// A unique temporary directory, removed with what it holds.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    static std::atomic<int> n{0};
    path = std::filesystem::temp_directory_path() /
           ("molvex-worker-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

struct Harness {
  asio::thread_pool pool;
  std::shared_ptr<comm::ChannelTransport> transport = comm::ChannelTransport::create();
  std::shared_ptr<comm::ChannelComm> scheduler_end;
  // Services the worker points at, kept until after the worker is gone (as its runtime does).
  std::vector<std::shared_ptr<void>> services;
  std::unique_ptr<Worker> worker;

  template <class S, class... Args>
  S& add_service(Args&&... args) {
    auto s = std::make_shared<S>(std::forward<Args>(args)...);
    services.push_back(s);
    return *s;
  }
  std::future<void> running;

  // `peer_transport`, when given, is the worker's transport instead of the in-process one;
  // `pool_threads` are the async threads the worker runs on.
  explicit Harness(size_t nthreads = 2, std::string address = "inproc://worker-under-test",
                   comm::TransportPtr peer_transport = nullptr, size_t pool_threads = 4)
      : pool(pool_threads) {
    auto [w_end, s_end] = comm::ChannelComm::pair(std::nullopt);
    scheduler_end = s_end;
    WorkerConfig cfg;
    cfg.scheduler_comm = w_end;
    cfg.transport = peer_transport ? std::move(peer_transport) : transport;
    cfg.address = std::move(address);
    cfg.nthreads = nthreads;
    cfg.death_dump_dir = std::filesystem::path("/nonexistent/molvex-test-dumps");
    worker = Worker::create(std::move(cfg));
  }
  ~Harness() {
    if (running.valid()) {
      scheduler_end->close();
      running.wait();
    }
    worker.reset();
    // The services' pipelines end their stages on the pool once they are dropped.
    services.clear();
    pool.join();
  }

  void start() { running = asio::co_spawn(pool, worker->run(), asio::use_future); }

  template <class T>
  T on_pool(asio::awaitable<T> a) {
    return asio::co_spawn(pool, std::move(a), asio::use_future).get();
  }

  // The next message the worker sent to the scheduler.
  Message recv() {
    auto r = on_pool(scheduler_end->recv());
    if (!r) throw std::runtime_error("scheduler end closed: " + r.error().display());
    return std::move(r.value());
  }
  SchedulerMessage recv_sched() { return std::move(std::get<envelope::ToScheduler>(recv()).msg); }

  void send(WorkerMessage m) {
    auto r = on_pool(scheduler_end->send(envelope::ToWorker{worker->address, std::move(m)}));
    if (!r) throw std::runtime_error("send failed");
  }

  // Waits for run() to return.
  void join_run() { running.get(); }
};

inline ComputeTaskSpec order(std::string key, uint64_t n, std::vector<std::string> deps = {},
                             std::vector<std::string> release = {}) {
  ComputeTaskSpec s;
  s.key = TaskKey(key);
  s.priority = {0, 0};
  s.run_spec = wire::SharedBytes(u64_bytes(n));
  std::vector<TaskKey> d;
  for (auto& x : deps) d.emplace_back(x);
  s.dependencies = SharedKeys(std::move(d));
  for (auto& x : release) s.release_on_complete.emplace_back(x);
  return s;
}

}  // namespace molvex::worker::testing
