// Connection throughput, each against a baseline measured in the same run:
//   - messages through send_batch/recv_batch over loopback TCP vs the same frame bytes
//     through a raw blocking socket pair;
//   - bulk-data frames (send_precompressed/recv_raw) vs raw socket MB/s;
//   - in-process channel messages vs a mutex + deque + condition variable queue;
//   - resident memory of an idle connection (both ends waiting in a receive) vs that of a
//     bare connected socket pair.
// Counters: "ratio" is the connection's rate over the baseline's (higher is better).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <fstream>

#include <boost/asio/detached.hpp>

#include "comm/channel/channel.hpp"
#include "comm/comm/framing.hpp"
#include "comm/compression/container.hpp"
#include "comm/tcp/tcp.hpp"
#include "transport_pairs.hpp"

namespace asio = boost::asio;
namespace comm = molvex::comm;
using molvex::Message;
using Clock = std::chrono::steady_clock;
using molvex::bench::on_thread;
using molvex::bench::seconds_since;

namespace {

// The letter depends on `i`, cycling every 26 messages, so the messages of a batch are not all
// alike; the length stays at 280 characters for every `i`, so sizes don't vary with it.
Message sample_message(int i) {
  // About 300 bytes of wire encoding.
  return molvex::envelope::ToScheduler{molvex::sched_msg::RegisterClient{molvex::ClientId(std::string(280, char('a' + i % 26)))}};
}

// Returns {client, server}. The client's socket belongs to `b` and the server's to `a`, so later
// coroutines for each end must run on that same context. Both contexts come back restarted and
// ready to run.
std::pair<comm::CommPtr, comm::CommPtr> tcp_pair(asio::io_context& a, asio::io_context& b) {
  comm::TcpTransport t;
  auto listener = asio::co_spawn(a, t.listen("127.0.0.1:0"), asio::use_future);
  // With one coroutine as its work, run() returns once the listener is up, which leaves the
  // context stopped. Without the restart, the later run() for the accept would return at once.
  a.run();
  a.restart();
  auto l = listener.get();
  auto client = asio::co_spawn(b, t.connect(l.value()->address()), asio::use_future);
  auto server = asio::co_spawn(a, l.value()->accept(), asio::use_future);
  // Connect and accept progress together, `b` on a helper thread and `a` on this one, so neither
  // end has to finish before the other starts.
  std::thread tb([&] { b.run(); });
  a.run();
  tb.join();
  a.restart();
  b.restart();
  return {client.get().value(), server.get().value()};
}

// Uses blocking calls throughout, so `io` is never run. Port 0 lets the system pick a free port,
// read back through local_endpoint().
std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> raw_pair(asio::io_context& io) {
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket c(io), s(io);
  // One thread can connect before it accepts: the acceptor is already listening, and the kernel
  // completes the handshake into its backlog.
  c.connect(acc.local_endpoint());
  acc.accept(s);
  // Turns off Nagle's algorithm on both ends, so small writes are not held back waiting for
  // acknowledgements.
  c.set_option(asio::ip::tcp::no_delay(true));
  s.set_option(asio::ip::tcp::no_delay(true));
  return {std::move(c), std::move(s)};
}


void BM_TcpMessages(benchmark::State& state) {
  // Messages go in batches of 100: an argument of 1000000 gives 10000 batches. A remainder below
  // 100 would be dropped, which is why later totals use kBatches * 100 and not the argument.
  const size_t kBatches = static_cast<size_t>(state.range(0)) / 100;
  std::vector<Message> batch;
  for (int i = 0; i < 100; ++i) batch.push_back(sample_message(i));
  // Encoded once, before the loop. The baseline writes these ready bytes again and again, so
  // encoding and decoding costs fall on the connection's side of the comparison.
  molvex::wire::Bytes framed;
  (void)comm::frame_batch(batch, framed, *comm::ConnectionSettings::process());
  for (auto _ : state) {
    // Baseline: the same frame bytes, 100 messages per write, through a raw socket pair.
    double raw_s;
    {
      asio::io_context io;
      auto [c, s] = raw_pair(io);
      auto t0 = Clock::now();
      // Writing needs its own thread: a blocking write stalls once the socket buffers are full,
      // and with nobody reading it would never return.
      std::thread writer([&, &c = c] {
        for (size_t i = 0; i < kBatches; ++i) asio::write(c, asio::buffer(framed));
      });
      molvex::wire::Bytes buf(1 << 18);
      // TCP keeps no write boundaries, so the reader counts bytes. Capping a read at want - got
      // makes the loop end exactly at the total.
      size_t want = framed.size() * kBatches, got = 0;
      auto& sock = s;
      while (got < want) got += sock.read_some(asio::buffer(buf.data(), std::min(buf.size(), want - got)));
      writer.join();
      raw_s = seconds_since(t0);
    }
    double comm_s;
    {
      asio::io_context a(1), b(1);  // one thread each, as a single-threaded runtime
      auto [client, server] = tcp_pair(a, b);
      auto t0 = Clock::now();
      // A coroutine lambda reads its captures through the lambda object, so `send` and `recv` are
      // named locals that outlive the coroutines; a temporary would be gone after the first
      // suspension.
      auto send = [&, client = client]() -> asio::awaitable<bool> {
        for (size_t i = 0; i < kBatches; ++i) {
          // send_batch takes the batch by move, so each round needs a fresh copy. The copying is
          // part of the measured time.
          auto copy = batch;
          if (!co_await client->send_batch(std::move(copy))) co_return false;
        }
        co_return true;
      };
      auto recv = [&, server = server]() -> asio::awaitable<size_t> {
        size_t n = 0;
        // Adds up what actually arrived instead of counting calls, so a receive that yields fewer
        // than 100 messages is still counted right. A failed receive returns the partial count,
        // which the check below reports.
        while (n < kBatches * 100) {
          auto r = co_await server->recv_batch(100);
          if (!r) co_return n;
          n += r->size();
        }
        co_return n;
      };
      std::thread ta, tb;
      // Each side runs on the context that owns its socket (client: b, server: a).
      auto sent = on_thread(b, send(), tb);
      auto received = on_thread(a, recv(), ta);
      bool ok = sent.get();
      size_t n = received.get();
      // The clock stops when both ends have their results, before the joins, so ending the threads
      // is not measured.
      comm_s = seconds_since(t0);
      ta.join();
      tb.join();
      if (!ok || n != kBatches * 100) state.SkipWithError("transfer failed");
    }
    double msgs = static_cast<double>(kBatches * 100);
    state.counters["comm_msgs_per_s"] = msgs / comm_s;
    state.counters["raw_msgs_per_s"] = msgs / raw_s;
    // Both sides moved the same messages, so the ratio of rates is the inverse ratio of times: raw
    // 1 s against connection 2 s gives 0.5.
    state.counters["ratio"] = raw_s / comm_s;
  }
}
// One iteration is already a full transfer, and the counters are overwritten per iteration. Real
// time is used because the work happens largely on other threads, which the main thread's CPU time
// would miss.
BENCHMARK(BM_TcpMessages)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TcpBulk(benchmark::State& state) {
  const size_t kTotal = 256u << 20, kBuffer = 8u << 20, kPerFrame = 4;
  // 256 MiB in frames of four 8 MiB buffers, 32 MiB a frame, makes 8 frames.
  const size_t kFrames = kTotal / (kBuffer * kPerFrame);
  molvex::wire::Bytes payload(kBuffer);
  // The product is formed before the shift and the low byte kept, so the bytes vary but are the
  // same in every run: index 0 gives 0, index 1 gives 187.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  auto container = molvex::compression::raw(payload);
  std::vector<comm::ReceiveDataEntry> entries;
  for (size_t k = 0; k < kPerFrame; ++k) {
    molvex::SerializedValue v;
    v.header = {1, 2, 3, 4};
    entries.emplace_back(molvex::TaskKey("key-" + std::to_string(k)), std::move(v), int64_t(kBuffer));
  }
  for (auto _ : state) {
    double raw_s;
    {
      asio::io_context io;
      auto [c, s] = raw_pair(io);
      auto t0 = Clock::now();
      std::thread writer([&, &c = c] {
        // One write per container, 8 * 4 = 32 in all, matched by as many full reads below.
        for (size_t i = 0; i < kFrames * kPerFrame; ++i) asio::write(c, asio::buffer(container));
      });
      molvex::wire::Bytes dst(container.size());
      auto& sock = s;
      for (size_t i = 0; i < kFrames * kPerFrame; ++i) asio::read(sock, asio::buffer(dst));
      writer.join();
      raw_s = seconds_since(t0);
    }
    double comm_s;
    {
      asio::io_context a(1), b(1);  // one thread each, as a single-threaded runtime
      auto [client, server] = tcp_pair(a, b);
      // The sender's payloads are built before timing: the baseline writes one prepared
      // buffer, and copying the containers is not the connection's work.
      std::vector<comm::PreCompressedReceiveData> frames(kFrames);
      // Each of the four keys gets a list holding one container. The frames are moved out as they
      // are sent, so they have to be rebuilt for every iteration.
      for (auto& pre : frames) pre.compressed.assign(kPerFrame, std::vector<molvex::wire::Bytes>{container});
      auto t0 = Clock::now();
      auto send = [&, client = client]() -> asio::awaitable<bool> {
        for (size_t i = 0; i < kFrames; ++i) {
          molvex::WorkerAddress target("tcp://127.0.0.1:1");
          std::string source = "tcp://127.0.0.1:2";
          auto r = co_await client->send_precompressed(std::move(target), entries, std::move(source), 0,
                                                       std::move(frames[i]));
          if (!r) co_return false;
        }
        co_return true;
      };
      auto recv = [&, server = server]() -> asio::awaitable<size_t> {
        // Counts container bytes as received, the same unit as the expected total. A failed
        // receive or a frame without compressed data ends the count early and fails the check.
        size_t bytes = 0;
        for (size_t i = 0; i < kFrames; ++i) {
          auto r = co_await server->recv_raw();
          if (!r || !r->compressed) co_return bytes;
          for (auto& k : r->compressed->keys)
            for (size_t b = 0; b < k.buffers.size(); ++b) bytes += k.container_size(b);
        }
        co_return bytes;
      };
      std::thread ta, tb;
      // Each side runs on the context that owns its socket (client: b, server: a).
      auto sent = on_thread(b, send(), tb);
      auto received = on_thread(a, recv(), ta);
      bool ok = sent.get();
      size_t bytes = received.get();
      comm_s = seconds_since(t0);
      ta.join();
      tb.join();
      if (!ok || bytes != kFrames * kPerFrame * container.size()) state.SkipWithError("transfer failed");
    }
    // Only container bytes count here; the keys, headers and addresses that the connection also
    // sends add to its time but not to its volume.
    double mb = static_cast<double>(kFrames * kPerFrame * container.size()) / (1 << 20);
    state.counters["comm_MBps"] = mb / comm_s;
    state.counters["raw_MBps"] = mb / raw_s;
    state.counters["ratio"] = raw_s / comm_s;
  }
}
BENCHMARK(BM_TcpBulk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bulk-data frames of many small keys (where the per-field cost shows) vs the same number
// of bytes through a raw socket pair, one write per frame.
void BM_TcpBulkSmallKeys(benchmark::State& state) {
  const size_t kKeys = 1000, kFrames = 64, kHeader = 64, kBuffer = 1024;
  molvex::wire::Bytes payload(kBuffer);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  auto container = molvex::compression::raw(payload);
  std::vector<comm::ReceiveDataEntry> entries;
  const std::string target_text = "tcp://127.0.0.1:1", source = "tcp://127.0.0.1:2";
  // Adds up the frame's size by hand so the baseline can send as many bytes. The fixed part is 63
  // bytes with these two 17-character addresses; each key then adds 92 bytes plus its name and
  // container. A change in the frame layout has to be followed here to keep the comparison even.
  size_t frame_bytes = 1 + 4 + target_text.size() + 4 + source.size() + 8 + 8 + 4;
  for (size_t k = 0; k < kKeys; ++k) {
    molvex::SerializedValue v;
    v.header.assign(kHeader, 7);
    std::string key = "small-key-" + std::to_string(k);
    frame_bytes += 4 + key.size() + 4 + kHeader + 8 + 4 + 8 + container.size();
    entries.emplace_back(molvex::TaskKey(key), std::move(v), int64_t(kBuffer));
  }
  for (auto _ : state) {
    double raw_s;
    {
      asio::io_context io;
      auto [c, s] = raw_pair(io);
      molvex::wire::Bytes frame(frame_bytes, 1);
      auto t0 = Clock::now();
      std::thread writer([&, &c = c] {
        for (size_t i = 0; i < kFrames; ++i) asio::write(c, asio::buffer(frame));
      });
      molvex::wire::Bytes dst(frame_bytes);
      auto& sock = s;
      for (size_t i = 0; i < kFrames; ++i) asio::read(sock, asio::buffer(dst));
      writer.join();
      raw_s = seconds_since(t0);
    }
    double comm_s;
    {
      asio::io_context a(1), b(1);
      auto [client, server] = tcp_pair(a, b);
      std::vector<comm::PreCompressedReceiveData> frames(kFrames);
      for (auto& pre : frames) pre.compressed.assign(kKeys, std::vector<molvex::wire::Bytes>{container});
      auto t0 = Clock::now();
      auto send = [&, client = client]() -> asio::awaitable<bool> {
        for (size_t i = 0; i < kFrames; ++i) {
          auto r = co_await client->send_precompressed(molvex::WorkerAddress(target_text), entries, source, 0,
                                                       std::move(frames[i]));
          if (!r) co_return false;
        }
        co_return true;
      };
      auto recv = [&, server = server]() -> asio::awaitable<size_t> {
        size_t keys = 0;
        for (size_t i = 0; i < kFrames; ++i) {
          auto r = co_await server->recv_raw();
          if (!r || !r->compressed) co_return keys;
          keys += r->compressed->keys.size();
        }
        co_return keys;
      };
      std::thread ta, tb;
      auto sent = on_thread(b, send(), tb);
      auto received = on_thread(a, recv(), ta);
      bool ok = sent.get();
      size_t keys = received.get();
      comm_s = seconds_since(t0);
      ta.join();
      tb.join();
      if (!ok || keys != kFrames * kKeys) state.SkipWithError("transfer failed");
    }
    // Unlike BM_TcpBulk, the volume is the whole frame with keys and headers, since these are a
    // real share of frames with 1 KiB buffers.
    double mb = static_cast<double>(kFrames * frame_bytes) / (1 << 20);
    state.counters["comm_MBps"] = mb / comm_s;
    state.counters["raw_MBps"] = mb / raw_s;
    state.counters["ratio"] = raw_s / comm_s;
  }
}
BENCHMARK(BM_TcpBulkSmallKeys)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The second field of statm is the resident size in pages; the first is read just to get past it.
// If the file can't be read, the result is 0.
long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Pairs that exchanged one message each way and then wait in a receive on both ends.
void BM_IdleConnectionMemory(benchmark::State& state) {
  const int kPairs = static_cast<int>(state.range(0));
  for (auto _ : state) {
    double raw_per;
    {
      asio::io_context io;
      // Holds the sockets open until memory has been read. The growth is divided by 2 * kPairs
      // because a pair has two ends: 1000 pairs are 2000 connections.
      std::vector<asio::ip::tcp::socket> socks;
      long before = resident_bytes();
      for (int i = 0; i < kPairs; ++i) {
        auto [c, s] = raw_pair(io);
        socks.push_back(std::move(c));
        socks.push_back(std::move(s));
      }
      raw_per = double(resident_bytes() - before) / (2 * kPairs);
    }
    double comm_per;
    {
      asio::io_context io;
      comm::TcpTransport t;
      auto l = asio::co_spawn(io, t.listen("127.0.0.1:0"), asio::use_future);
      io.run();
      io.restart();
      auto listener = std::move(l.get().value());
      std::vector<comm::CommPtr> ends;
      // Taken once the listener is up, so its own memory is not charged to the connections.
      long before = resident_bytes();
      auto open = [&]() -> asio::awaitable<bool> {
        for (int i = 0; i < kPairs; ++i) {
          // Connect is awaited before accept is even called, on one coroutine, so connect must not
          // depend on anything accept does.
          auto c = co_await t.connect(listener->address());
          auto s = co_await listener->accept();
          if (!c || !s) co_return false;
          if (!co_await (*c)->send(sample_message(i)) || !co_await (*s)->recv()) co_return false;
          if (!co_await (*s)->send(sample_message(i)) || !co_await (*c)->recv()) co_return false;
          for (auto& e : {*c, *s}) {
            // The lambda captures nothing and takes the pointer as a parameter, which is kept in
            // the coroutine frame. A capture would dangle, as this temporary lambda ends with the
            // statement while the receive stays parked.
            asio::co_spawn(io, [](comm::CommPtr e) -> asio::awaitable<void> { (void)co_await e->recv(); }(e),
                           asio::detached);
            ends.push_back(e);
          }
        }
        co_return true;
      };
      // A plain run() would not return, since the parked receives keep the context busy. It is
      // stepped until `open` finishes, and poll() then runs whatever is ready without blocking.
      auto ok = asio::co_spawn(io, open(), asio::use_future);
      while (ok.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
      io.poll();
      if (!ok.get()) state.SkipWithError("connect failed");
      comm_per = double(resident_bytes() - before) / (2 * kPairs);
      // Closing ends the parked receives, which lets the final run() drain the context and return.
      for (auto& e : ends) e->close();
      io.restart();
      io.run();
    }
    state.counters["comm_bytes_per_conn"] = comm_per;
    state.counters["raw_bytes_per_conn"] = raw_per;
    state.counters["over_raw_bytes"] = comm_per - raw_per;
  }
}
BENCHMARK(BM_IdleConnectionMemory)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InProcess(benchmark::State& state) {
  const size_t kMessages = static_cast<size_t>(state.range(0));
  auto msg = sample_message(0);
  for (auto _ : state) {
    // Baseline: a mutex-guarded deque with a condition variable, consumer draining in bulk.
    double queue_s;
    {
      std::mutex m;
      std::condition_variable cv;
      std::deque<Message> q;
      auto t0 = Clock::now();
      std::thread producer([&] {
        for (size_t i = 0; i < kMessages; ++i) {
          // Copied before taking the lock, so the lock covers just the push. The channel side
          // makes the same copy per message.
          Message copy = msg;
          {
            std::lock_guard l(m);
            q.push_back(std::move(copy));
          }
          cv.notify_one();
        }
      });
      size_t got = 0;
      std::vector<Message> out;
      while (got < kMessages) {
        std::unique_lock l(m);
        // The predicate handles spurious wake-ups and items pushed before the wait began, whose
        // notification nobody heard.
        cv.wait(l, [&] { return !q.empty(); });
        // The limit of 100 matches recv_batch(100) on the channel side. The messages are destroyed
        // after unlocking, so the producer is not held up by it.
        while (!q.empty() && out.size() < 100) {
          out.push_back(std::move(q.front()));
          q.pop_front();
        }
        l.unlock();
        got += out.size();
        out.clear();
      }
      producer.join();
      queue_s = seconds_since(t0);
    }
    double comm_s;
    {
      auto [a, b] = comm::ChannelComm::pair(std::nullopt);
      asio::io_context ia(1), ib(1);
      auto t0 = Clock::now();
      auto send = [&, a = a]() -> asio::awaitable<bool> {
        for (size_t i = 0; i < kMessages; ++i) {
          Message copy = msg;
          if (!co_await a->send(std::move(copy))) co_return false;
        }
        co_return true;
      };
      auto recv = [&, b = b]() -> asio::awaitable<size_t> {
        size_t n = 0;
        while (n < kMessages) {
          auto r = co_await b->recv_batch(100);
          if (!r) co_return n;
          n += r->size();
        }
        co_return n;
      };
      std::thread ta, tb;
      auto sent = on_thread(ia, send(), ta);
      auto received = on_thread(ib, recv(), tb);
      bool ok = sent.get();
      size_t n = received.get();
      comm_s = seconds_since(t0);
      ta.join();
      tb.join();
      if (!ok || n != kMessages) state.SkipWithError("transfer failed");
    }
    state.counters["comm_msgs_per_s"] = kMessages / comm_s;
    state.counters["queue_msgs_per_s"] = kMessages / queue_s;
    // Time over time, so lower is better, the reverse of "ratio" elsewhere: 0.5 s against 0.25 s
    // gives 2.
    state.counters["slowdown"] = comm_s / queue_s;
  }
}
BENCHMARK(BM_InProcess)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace


namespace {

// The codec alone on the same messages: what the connection cannot go below.
void BM_CodecOnly(benchmark::State& state) {
  std::vector<Message> batch;
  for (int i = 0; i < 100; ++i) batch.push_back(sample_message(i));
  for (auto _ : state) {
    // Copied inside the loop, as the TCP sender does, so the copy counts here too.
    auto copy = batch;
    molvex::wire::Bytes buf;
    buf.reserve(64 * copy.size());
    (void)comm::frame_batch(copy, buf, *comm::ConnectionSettings::process());
    size_t p = 0;
    while (p < buf.size()) {
      // Steps from frame to frame: one byte, a four-byte length, then the body. With p = 0 and n =
      // 300 the body is bytes 5 to 304 and the next frame starts at 305. The loop relies on the
      // buffer holding whole frames.
      uint32_t n = comm::get_be32(buf.data() + p + 1);
      auto d = molvex::decode_message(std::span<const uint8_t>(buf.data() + p + 5, n));
      // Keeps the compiler from dropping the decode, whose result is otherwise unused.
      benchmark::DoNotOptimize(d);
      p += 5 + n;
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_CodecOnly);

}  // namespace

BENCHMARK_MAIN();
