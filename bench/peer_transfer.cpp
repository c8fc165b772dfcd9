// Task data moved worker -> worker over loopback TCP through the send pipeline and the peer
// server, each figure against a baseline taken in the same run. Two workers, each on its
// own four-thread pool with a scripted scheduler behind an in-process connection; a timed
// iteration runs from the SendData orders reaching the sender to the receiver reporting
// DataReceived for every key, and the receiver frees what landed before the next one.
// - One 64 MiB array against a raw loopback socket copying 64 MiB on one connection:
//   compare bytes_per_second.
// - 10k arrays of 1 KiB, in SendData orders of 1 or 100 keys, with the write stage merging
//   queued transfers (merge size 16 MiB, the default) against merging off (0): compare
//   items_per_second (keys per second) of the pair with the same keys_per_send;
//   writes_per_iter shows the merging.
// The arrays hold pseudo-random words, which no codec shrinks: both sides move every byte.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "comm/channel/channel.hpp"
#include "worker/lib/worker.hpp"
#include "comm/tcp/tcp.hpp"
#include "worker/runtime/worker_runtime.hpp"

namespace {

using namespace molvex;
using namespace molvex::worker;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t kBig = 64 * MiB;
constexpr size_t kSmallCount = 10'000;
constexpr uint64_t kSmall = 1024;
// A bound on every wait for a worker, so a lost transfer ends the run instead of hanging it.
constexpr auto kWaitBound = std::chrono::seconds(120);

// splitmix64 words from `seed`; `n` is a multiple of 8.
wire::Bytes random_words(size_t n, uint64_t seed) {
  wire::Bytes b(n);
  uint64_t x = seed;
  for (size_t i = 0; i < n; i += 8) {
    x += 0x9e3779b97f4a7c15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    std::memcpy(b.data() + i, &z, 8);
  }
  return b;
}

// The task: its `run_spec` bytes hold the byte size of the uint64 array it returns.
TaskOutcome array_task(std::span<const uint8_t> run_spec, const DependencyValues&, uint64_t, uint64_t,
                       const TaskKey& key) {
  uint64_t n = 0;
  std::memcpy(&n, run_spec.data(), std::min<size_t>(8, run_spec.size()));
  wire::SharedBytes data(random_words(n, std::hash<std::string_view>{}(key.view())));
  TaskOutput out;
  out.value = ArrayMeta::c_order(SharedArrayOwner{std::move(data)}, "<u8", {n / 8}, 8);
  out.nbytes = static_cast<int64_t>(n);
  return out;
}

ComputeTaskSpec array_order(const TaskKey& key, uint64_t bytes) {
  ComputeTaskSpec s;
  s.key = key;
  s.priority = {0, 0};
  wire::Bytes run(8);
  std::memcpy(run.data(), &bytes, 8);
  s.run_spec = wire::SharedBytes(std::move(run));
  return s;
}

std::vector<TaskKey> make_keys(std::string_view prefix, size_t n) {
  std::vector<TaskKey> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) keys.emplace_back(fmt::format("{}-{}", prefix, i));
  return keys;
}

asio::awaitable<size_t> held_values(Worker& w) {
  auto st = co_await w.state->lock();
  co_return st->inspect().data.size();
}

asio::awaitable<std::optional<uint64_t>> held_array_bytes(Worker& w, TaskKey key) {
  auto st = co_await w.state->lock();
  const DataValue* v = st->value_in_memory(key);
  if (!v) co_return std::nullopt;
  if (const auto* a = std::get_if<ArrayMeta>(v)) co_return a->nbytes();
  co_return std::nullopt;
}

// A worker with the peer server on loopback TCP, registered with its scripted scheduler.
struct TcpWorker {
  asio::thread_pool pool{4};
  std::shared_ptr<comm::ChannelComm> scheduler_end;
  std::unique_ptr<molvex::worker::WorkerRuntime> runtime;
  Worker* worker = nullptr;
  std::future<void> running;
  std::deque<SchedulerMessage> pending;

  TcpWorker(const comm::TransportPtr& tcp, uint64_t merge_bytes) {
    auto [w_end, s_end] = comm::ChannelComm::pair(std::nullopt);
    scheduler_end = s_end;
    WorkerConfig cfg;
    cfg.scheduler_comm = w_end;
    cfg.transport = tcp;
    cfg.address = "127.0.0.1:0";
    cfg.nthreads = 2;
    cfg.death_dump_dir = std::filesystem::path("/nonexistent/molvex-bench-dumps");
    cfg.peer_sends.merge_bytes = merge_bytes;
    molvex::worker::WorkerRuntimeOptions options;
    options.config = std::move(cfg);
    options.callbacks.execute = array_task;
    // The scheduler end is scripted: no heartbeats among the messages it reads.
    options.process_health = false;
    runtime = std::make_unique<molvex::worker::WorkerRuntime>(std::move(options));
    worker = &runtime->worker();
    running = asio::co_spawn(pool, runtime->run(), asio::use_future);
    auto reg = next();
    if (!reg || !std::holds_alternative<sched_msg::RegisterWorker>(*reg))
      throw std::runtime_error("worker did not register");
  }
  ~TcpWorker() {
    worker->stop();
    running.wait();
    scheduler_end->close();
    runtime.reset();
    pool.join();
  }

  template <class T>
  T on_pool(asio::awaitable<T> a) {
    return asio::co_spawn(pool, std::move(a), asio::use_future).get();
  }

  // The next message to the scheduler; nothing when none comes within the bound. Reads
  // whatever has already arrived in one go.
  std::optional<SchedulerMessage> next() {
    if (pending.empty()) {
      auto f = asio::co_spawn(pool, scheduler_end->recv_batch(4096), asio::use_future);
      if (f.wait_for(kWaitBound) != std::future_status::ready) {
        scheduler_end->close();
        f.wait();
        return std::nullopt;
      }
      auto r = f.get();
      if (!r) return std::nullopt;
      for (auto& m : r.value()) pending.push_back(std::move(std::get<envelope::ToScheduler>(m).msg));
    }
    SchedulerMessage m = std::move(pending.front());
    pending.pop_front();
    return m;
  }

  void send(std::vector<WorkerMessage> msgs) {
    std::vector<Message> batch;
    batch.reserve(msgs.size());
    for (auto& m : msgs) batch.emplace_back(envelope::ToWorker{worker->address, std::move(m)});
    if (!on_pool(scheduler_end->send_batch(std::move(batch))))
      throw std::runtime_error("scheduler connection closed");
  }

  // Reads messages until `counted` has found `count` keys in them; a transfer failure or
  // silence ends the wait early (false).
  bool await_keys(size_t count, const std::function<size_t(const SchedulerMessage&)>& counted) {
    size_t seen = 0;
    while (seen < count) {
      auto m = next();
      if (!m || std::holds_alternative<sched_msg::TransferFailed>(*m)) return false;
      seen += counted(*m);
    }
    return true;
  }

  bool compute(const std::vector<TaskKey>& keys, uint64_t bytes) {
    std::vector<ComputeTaskSpec> orders;
    for (const auto& k : keys) orders.push_back(array_order(k, bytes));
    send({worker_msg::ComputeTasks{std::move(orders)}});
    return await_keys(keys.size(), [](const SchedulerMessage& m) -> size_t {
      if (std::holds_alternative<sched_msg::TaskFinished>(m)) return 1;
      if (const auto* many = std::get_if<sched_msg::TasksFinished>(&m)) return many->tasks.size();
      return 0;
    });
  }

  bool await_received(size_t count) {
    return await_keys(count, [](const SchedulerMessage& m) -> size_t {
      const auto* dr = std::get_if<sched_msg::DataReceived>(&m);
      return dr ? dr->keys.size() : 0;
    });
  }

  // Frees `keys` and waits until the worker holds no value.
  bool free_all(std::vector<TaskKey> keys) {
    send({worker_msg::FreeKeys{std::move(keys)}});
    auto until = Clock::now() + kWaitBound;
    while (on_pool(held_values(*worker)) != 0) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
};

// Times `sends` from the sender until the receiver reported every key, freeing them on the
// receiver after each iteration.
void run_transfers(benchmark::State& state, TcpWorker& from, TcpWorker& to, const std::vector<TaskKey>& keys,
                   const std::vector<WorkerMessage>& sends) {
  for (auto _ : state) {
    auto copy = sends;
    auto t0 = Clock::now();
    from.send(std::move(copy));
    if (!to.await_received(keys.size())) {
      state.SkipWithError("a transfer failed or never landed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!to.free_all(keys)) {
      state.SkipWithError("the receiver kept values it was told to free");
      return;
    }
  }
}

void BM_Baseline_RawSocket64MiB(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  const wire::Bytes src = random_words(kBig, 1);
  wire::Bytes dst(kBig, 0);
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::thread writer([&] { asio::write(client, asio::buffer(src)); });
    asio::read(server, asio::buffer(dst));
    writer.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  benchmark::DoNotOptimize(dst.data());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

void BM_PeerTransfer_64MiBArray(benchmark::State& state) {
  auto tcp = std::make_shared<comm::TcpTransport>();
  TcpWorker a(tcp, 16 * MiB), b(tcp, 16 * MiB);
  const std::vector<TaskKey> keys{TaskKey("big")};
  if (!a.compute(keys, kBig)) {
    state.SkipWithError("the sender did not compute its value");
    return;
  }
  // One untimed transfer opens the connection and checks the whole array arrives.
  const std::vector<WorkerMessage> sends{worker_msg::SendData{keys, b.worker->address}};
  a.send(sends);
  if (!b.await_received(1) || b.on_pool(held_array_bytes(*b.worker, keys[0])) != std::optional<uint64_t>(kBig) ||
      !b.free_all(keys)) {
    state.SkipWithError("the array did not arrive whole");
    return;
  }
  run_transfers(state, a, b, keys, sends);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

void BM_PeerTransfer_10kSmallValues(benchmark::State& state) {
  const uint64_t merge_bytes = static_cast<uint64_t>(state.range(0));
  auto tcp = std::make_shared<comm::TcpTransport>();
  TcpWorker a(tcp, merge_bytes), b(tcp, merge_bytes);
  const auto keys = make_keys("small", kSmallCount);
  if (!a.compute(keys, kSmall)) {
    state.SkipWithError("the sender did not compute its values");
    return;
  }
  const size_t per_send = static_cast<size_t>(state.range(1));
  std::vector<WorkerMessage> sends;
  for (size_t i = 0; i < keys.size(); i += per_send) {
    std::vector<TaskKey> some(keys.begin() + i, keys.begin() + std::min(keys.size(), i + per_send));
    sends.push_back(worker_msg::SendData{std::move(some), b.worker->address});
  }
  uint64_t writes_before = a.worker->io_stats->send_count.load();
  run_transfers(state, a, b, keys, sends);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSmallCount));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallCount * kSmall));
  if (state.iterations() > 0)
    state.counters["writes_per_iter"] = static_cast<double>(a.worker->io_stats->send_count.load() - writes_before) /
                                        static_cast<double>(state.iterations());
}

BENCHMARK(BM_Baseline_RawSocket64MiB)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerTransfer_64MiBArray)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerTransfer_10kSmallValues)
    ->ArgNames({"merge_bytes", "keys_per_send"})
    ->ArgsProduct({{0, 16 * MiB}, {1, 100}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
