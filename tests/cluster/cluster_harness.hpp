// A real cluster in one process: the scheduler service on its own single-threaded loop, workers
// running `Worker::run` on their own thread pools, and a scripted client, all over loopback TCP.
// The tasks are checkable placeholders: a value is an 8-byte sum, a kind byte and padding
// derived from both, so a value that is truncated, mixed up or corrupted on any road (memory,
// spill file, peer frame, receive-to-disk file, client answer) no longer checks out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "worker/lib/worker.hpp"
#include "worker/runtime/worker_runtime.hpp"
#include "scheduler/runtime/scheduler_runtime.hpp"
#include "comm/tcp/tcp.hpp"

namespace molvex::cluster_testing {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using worker::DependencyValues;
using worker::WorkerStateData;

// ---- checkable values

enum class ValueKind : uint8_t {
  Header = 0,        // everything in the serialised header
  RandomBuffer = 1,  // an out-of-band buffer of incompressible bytes
  PatternBuffer = 2, // an out-of-band buffer that compresses well
};

inline uint8_t pad_byte(uint64_t sum, ValueKind kind, size_t i, uint64_t& x) {
  if (kind == ValueKind::PatternBuffer) return static_cast<uint8_t>(sum + i / 64);
  x ^= x << 13, x ^= x >> 7, x ^= x << 17;
  return static_cast<uint8_t>(x >> 24);
}

inline wire::Bytes make_value(uint64_t sum, ValueKind kind, size_t size) {
  wire::Bytes b(std::max<size_t>(size, 9));
  std::memcpy(b.data(), &sum, 8);
  b[8] = static_cast<uint8_t>(kind);
  uint64_t x = sum | 1;
  for (size_t i = 9; i < b.size(); ++i) b[i] = pad_byte(sum, kind, i, x);
  return b;
}

// The sum a well-formed value carries, or nothing when any byte is off.
inline std::optional<uint64_t> check_value(std::span<const uint8_t> b) {
  if (b.size() < 9 || b[8] > 2) return std::nullopt;
  uint64_t sum = 0;
  std::memcpy(&sum, b.data(), 8);
  auto kind = static_cast<ValueKind>(b[8]);
  uint64_t x = sum | 1;
  for (size_t i = 9; i < b.size(); ++i)
    if (b[i] != pad_byte(sum, kind, i, x)) return std::nullopt;
  return sum;
}

// Header-kind values travel as their header; the others as one buffer behind a one-byte header.
inline SerializedValue serialize_value(const DataValue& v) {
  const auto& bytes = std::get<wire::Bytes>(v);
  SerializedValue sv;
  if (bytes.size() > 8 && bytes[8] == static_cast<uint8_t>(ValueKind::Header)) {
    sv.header = bytes;
  } else {
    sv.header = {'b'};
    sv.buffers.push_back(bytes);
    sv.buffer_itemsizes.push_back(8);
  }
  return sv;
}

inline std::span<const uint8_t> value_bytes(const SerializedValue& sv) {
  if (sv.buffer_count() == 1 && sv.header == wire::Bytes{'b'}) return sv.buffer(0);
  return {sv.header.data(), sv.header.size()};
}

inline std::variant<DataValue, std::string> deserialize_value(const SerializedValue& sv) {
  auto b = value_bytes(sv);
  if (!check_value(b)) return std::string("value does not check out");
  return DataValue(wire::Bytes(b.begin(), b.end()));
}

// The run spec: what to add, the value's size and kind.
struct RunSpec {
  uint64_t addend = 0;
  uint32_t size = 0;
  ValueKind kind = ValueKind::Header;
};

inline wire::SharedBytes encode_run(const RunSpec& r) {
  wire::Bytes b(13);
  std::memcpy(b.data(), &r.addend, 8);
  std::memcpy(b.data() + 8, &r.size, 4);
  b[12] = static_cast<uint8_t>(r.kind);
  return wire::SharedBytes(std::move(b));
}

// value = addend + the sums of every dependency; a dependency that does not check out makes
// the task err with its key, so a corrupted input can never pass for a result.
inline worker::TaskOutcome checkable_task(std::span<const uint8_t> run, const DependencyValues& deps, uint64_t,
                                          uint64_t, const TaskKey&) {
  RunSpec r;
  std::memcpy(&r.addend, run.data(), 8);
  std::memcpy(&r.size, run.data() + 8, 4);
  r.kind = static_cast<ValueKind>(run[12]);
  uint64_t sum = r.addend;
  for (const auto& [key, value] : deps) {
    const auto* bytes = std::get_if<wire::Bytes>(&value);
    auto got = bytes ? check_value(*bytes) : std::nullopt;
    if (!got) {
      std::string text = fmt::format("dependency {} does not check out", key);
      return worker::TaskError{wire::Bytes(text.begin(), text.end()), text};
    }
    sum += *got;
  }
  worker::TaskOutput out;
  out.value = make_value(sum, r.kind, r.size);
  out.nbytes = static_cast<int64_t>(r.size);
  return out;
}

// ---- the graph

struct Dag {
  std::vector<TaskSpec> tasks;
  std::vector<uint64_t> expected;  // by task index
};

inline std::string node_key(size_t i) { return fmt::format("node-{}-{:05}", i % 7, i); }

// Each task has up to three dependencies drawn from the `window` tasks before it, a random
// size between 1 and 6 KiB and a random kind; every third one is pinned to one worker, so
// that many dependencies have to move between workers.
inline Dag random_dag(uint64_t seed, size_t n, size_t window, const std::vector<WorkerAddress>& workers) {
  std::mt19937_64 rng(seed);
  Dag d;
  d.tasks.reserve(n);
  d.expected.resize(n);
  for (size_t i = 0; i < n; ++i) {
    TaskSpec t;
    t.key = TaskKey(node_key(i));
    RunSpec r{rng() % 1000, static_cast<uint32_t>(1024 + rng() % (5 * 1024)), static_cast<ValueKind>(rng() % 3)};
    t.run_spec = encode_run(r);
    uint64_t sum = r.addend;
    size_t ndeps = i < 20 ? 0 : rng() % 4;
    std::vector<size_t> picked;
    for (size_t k = 0; k < ndeps; ++k) {
      size_t lo = i > window ? i - window : 0;
      size_t j = lo + rng() % (i - lo);
      if (std::find(picked.begin(), picked.end(), j) != picked.end()) continue;
      picked.push_back(j);
      t.dependencies.push_back(d.tasks[j].key);
      sum += d.expected[j];
    }
    if (i % 3 == 0 && !workers.empty()) t.worker_restrictions = std::vector<WorkerAddress>{workers[rng() % workers.size()]};
    t.priority = Priority{0, static_cast<int32_t>(i)};
    d.expected[i] = sum;
    d.tasks.push_back(std::move(t));
  }
  return d;
}

// ---- running things with bounded waits

// Runs `a` on `ex` and waits at most `limit` for it; nothing when it did not finish in time.
template <class T, class Ex>
std::optional<T> run_within(Ex& ex, asio::awaitable<T> a, std::chrono::seconds limit) {
  auto f = asio::co_spawn(ex, std::move(a), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// Polls `done` every 10 ms until it holds or `limit` has passed.
template <class Pred>
bool eventually(Pred done, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The scheduler service on its own thread, as the scheduler host runs it.
struct SchedulerHost {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread;
  service::StatePtr state = std::make_shared<scheduler::SchedulerState>();
  // Brought up and taken down as every host does it, without a dashboard.
  std::unique_ptr<service::SchedulerRuntime> runtime;

  // Runs `f` on the scheduler's loop and returns its result.
  template <class F>
  auto on_loop(F f) {
    return asio::post(io, asio::use_future(std::move(f))).get();
  }

  SchedulerHost() {
    thread = std::thread([this] { io.run(); });
    service::SchedulerRuntimeOptions options;
    options.plan.transport = std::make_shared<comm::TcpTransport>();
    options.plan.address = "127.0.0.1:0";
    auto r = run_within(io, service::SchedulerRuntime::start(state, std::move(options)), std::chrono::seconds(10));
    if (r && r->index() == 0)
      runtime = std::move(std::get<0>(*r));
    else
      ADD_FAILURE() << "scheduler did not start";
  }
  ~SchedulerHost() {
    if (runtime) {
      auto closing = asio::co_spawn(io, runtime->close(), asio::use_future);
      if (closing.wait_for(std::chrono::seconds(10)) != std::future_status::ready) ADD_FAILURE() << "scheduler did not close";
      on_loop([this] {
        runtime.reset();
        return true;
      });
    }
    guard.reset();
    io.stop();
    thread.join();
  }
  std::string address() const { return runtime->service().address(); }
};

// One worker, assembled as every host assembles one (heartbeats included): its own pool, its
// scheduler connection and peer listener on loopback TCP, the checkable callbacks, and (with
// a memory limit) a spill directory.
struct ClusterWorker {
  asio::thread_pool pool{3};
  std::unique_ptr<worker::WorkerRuntime> runtime;
  worker::Worker* w = nullptr;
  std::future<void> running;

  ClusterWorker(const std::string& scheduler, const std::string& host, std::optional<uint64_t> memory_limit,
                const std::filesystem::path& spill_base) {
    auto tcp = std::make_shared<comm::TcpTransport>();
    auto conn = run_within(pool, tcp->connect(scheduler), std::chrono::seconds(10));
    if (!conn || !*conn) {
      ADD_FAILURE() << "worker could not connect to the scheduler";
      return;
    }
    worker::WorkerConfig cfg;
    cfg.scheduler_comm = conn->value();
    cfg.transport = tcp;
    cfg.address = host + ":0";
    cfg.nthreads = 2;
    cfg.memory_limit = memory_limit;
    cfg.spill_dir = spill_base;
    cfg.death_dump_dir = std::filesystem::path("/nonexistent/molvex-cluster-test-dumps");
    worker::WorkerRuntimeOptions options;
    options.config = std::move(cfg);
    options.callbacks.execute = checkable_task;
    options.callbacks.serialize = serialize_value;
    options.callbacks.deserialize = deserialize_value;
    runtime = std::make_unique<worker::WorkerRuntime>(std::move(options));
    w = &runtime->worker();
    if (memory_limit) {
      auto set_up = asio::co_spawn(pool, runtime->setup_spill_directory(), asio::use_future);
      EXPECT_EQ(set_up.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    running = asio::co_spawn(pool, runtime->run(), asio::use_future);
  }
  ~ClusterWorker() {
    if (running.valid()) {
      w->stop();
      if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "worker did not stop";
        w->scheduler_comm->close();
        running.wait();
      }
    }
    runtime.reset();
    pool.join();
  }
  // Runs `f` on the worker state under its lock.
  template <class F>
  auto with_state(F f) -> std::optional<decltype(f(std::declval<WorkerStateData&>()))> {
    using R = decltype(f(std::declval<WorkerStateData&>()));
    auto body = [](std::shared_ptr<worker::StateCell> cell, F fn) -> asio::awaitable<R> {
      auto st = co_await cell->lock();
      co_return fn(*st);
    };
    return run_within(pool, body(w->state, std::move(f)), std::chrono::seconds(10));
  }
};

}  // namespace molvex::cluster_testing
