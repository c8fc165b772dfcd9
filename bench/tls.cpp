// TLS connections against plain TCP connections, measured in the same run:
//   - message batches of about 1 MiB through send_batch/recv_batch;
//   - bulk-data frames of one 64 MiB buffer through send_precompressed/recv_raw;
//   - connections set up per second (TCP connect + TLS handshake vs TCP connect).
// Counters: "ratio" is the TLS rate over the plain TCP rate (higher is better).

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "comm/comm/counters.hpp"
#include "comm/comm/in_flight.hpp"
#include "comm/compression/container.hpp"
#include "comm/tcp/tcp.hpp"
#include "comm/tls/material.hpp"
#include "comm/tls/transport.hpp"
#include "transport_pairs.hpp"

namespace asio = boost::asio;
namespace comm = molvex::comm;
using molvex::Message;
using molvex::bench::batch_seconds;
using molvex::bench::Clock;
using molvex::bench::connected_pair;
using molvex::bench::on_thread;
using molvex::bench::seconds_since;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A server/client pair of TLS transports trusting one self-signed certificate for 127.0.0.1.
std::pair<comm::TransportPtr, comm::TransportPtr> tls_transports() {
  // mkdtemp writes the chosen name over the X's in place, so it needs this writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "molvex-tls-bench-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(tmpl.data());
  auto pems = comm::generate_self_signed_pems({"127.0.0.1"}).value();
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // The temporary stream closes at the end of the statement, which puts the certificate on disk
  // before from_files reads it.
  std::ofstream(cert) << pems.first;
  (void)comm::write_private_key_file(key, pems.second);
  // The server presents the certificate and key; the client has no identity of its own and gets
  // the same certificate as its trust root.
  auto server_cfg = comm::TlsConfig::from_files(cert, key, {}).value();
  auto client_cfg = comm::TlsConfig::from_files({}, {}, cert).value();
  // The files may go only after both configs have been loaded; the transports below are built from
  // the configs alone.
  std::filesystem::remove_all(dir);
  return {comm::TlsTransport::create(server_cfg).value(), comm::TlsTransport::create(client_cfg).value()};
}

// Plain TCP needs no separate roles, so both ends share one transport. The pair has the shape of
// tls_transports, which lets the same helpers time either.
std::pair<comm::TransportPtr, comm::TransportPtr> tcp_transports() {
  auto t = std::make_shared<comm::TcpTransport>();
  return {t, t};
}

void BM_TlsBatches(benchmark::State& state) {
  // 100 messages of about 10 KiB of incompressible text: about 1 MiB per batch.
  std::mt19937 rng(7);
  std::vector<Message> batch;
  for (int i = 0; i < 100; ++i) {
    std::string id(10 * 1024, ' ');
    for (auto& ch : id) ch = static_cast<char>(33 + rng() % 90);
    // The message type is only a carrier: the random text travels as the client id.
    batch.push_back(molvex::envelope::ToScheduler{molvex::sched_msg::RegisterClient{molvex::ClientId(id)}});
  }
  const size_t kBatches = 128;
  auto [tls_s, tls_c] = tls_transports();
  auto [tcp_s, tcp_c] = tcp_transports();
  for (auto _ : state) {
    // TCP and TLS run back to back on the same messages, so the ratio compares transfers made
    // under similar conditions.
    double tcp = batch_seconds(*tcp_s, *tcp_c, batch, kBatches);
    double tls = batch_seconds(*tls_s, *tls_c, batch, kBatches);
    if (tcp < 0 || tls < 0) state.SkipWithError("transfer failed");
    // The exact payload is 100 x 10 KiB = 1000 KiB a batch, so 128 batches are 125 MiB counted as
    // 128. The ratio uses times only and is not affected.
    double mib = static_cast<double>(kBatches);  // one batch is about 1 MiB
    state.counters["tcp_MiBps"] = mib / tcp;
    state.counters["tls_MiBps"] = mib / tls;
    // For equal bytes the inverse ratio of times is the ratio of rates: 0.5 s over TCP and 1.0 s
    // over TLS give 0.5.
    state.counters["ratio"] = tcp / tls;
  }
}
// One iteration is enough because the body moves all the batches itself and overwrites its
// counters. Real time is needed since the transfer runs on other threads, whose CPU time the
// calling thread does not show.
BENCHMARK(BM_TlsBatches)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Seconds to send `frames` copies of `container` from client to server, or -1 if a send fails or
// the bytes received do not add up. `a` drives the server end and `b` the client end, each on one
// thread.
double bulk_seconds(comm::Transport& st, comm::Transport& ct, const molvex::wire::Bytes& container, size_t frames) {
  asio::io_context a(1), b(1);
  auto [client, server] = connected_pair(st, ct, a, b);
  std::vector<comm::ReceiveDataEntry> entries;
  molvex::SerializedValue v;
  v.header = {1, 2, 3, 4};
  entries.emplace_back(molvex::TaskKey("key"), std::move(v), int64_t(container.size()));
  // send_precompressed takes its buffers by move, so each frame gets its own set, made before the
  // clock starts. The nesting is keys, then buffers: one key holding one container, to match the
  // single entry.
  std::vector<comm::PreCompressedReceiveData> pre(frames);
  for (auto& p : pre) p.compressed.assign(1, std::vector<molvex::wire::Bytes>{container});
  auto t0 = Clock::now();
  auto send = [&, client = client]() -> asio::awaitable<bool> {
    for (size_t i = 0; i < frames; ++i) {
      auto r = co_await client->send_precompressed(molvex::WorkerAddress("tls://127.0.0.1:1"), entries,
                                                   "tls://127.0.0.1:2", 0, std::move(pre[i]));
      if (!r) co_return false;
    }
    co_return true;
  };
  auto recv = [&, server = server]() -> asio::awaitable<size_t> {
    size_t bytes = 0;
    for (size_t i = 0; i < frames; ++i) {
      auto r = co_await server->recv_raw();
      // A failed receive or a frame without compressed data ends the loop early; the short byte
      // count then turns the result into -1.
      if (!r || !r->compressed) co_return bytes;
      for (auto& k : r->compressed->keys)
        for (size_t b = 0; b < k.buffers.size(); ++b) bytes += k.container_size(b);
      // Gives the frame's bytes back to the receiving transport's in-flight account, once per
      // frame, since recv_raw leaves that to its caller here.
      comm::release_inbound_in_flight(*st.connection_settings()->counters, static_cast<int64_t>(container.size()));
    }
    co_return bytes;
  };
  std::thread ta, tb;
  // `send` and `recv` have to stay alive until the joins below, because the running coroutines use
  // the captures stored in these lambdas.
  auto sent = on_thread(b, send(), tb);
  auto received = on_thread(a, recv(), ta);
  // Waiting for both futures makes the time end when the last frame has been received, not when
  // the last send returns.
  bool ok = sent.get();
  size_t bytes = received.get();
  double s = seconds_since(t0);
  // Both threads are joined before the connections are closed, so close() does not run beside a
  // thread still driving them.
  ta.join();
  tb.join();
  client->close();
  server->close();
  return ok && bytes == frames * container.size() ? s : -1;
}

void BM_TlsBulk(benchmark::State& state) {
  const size_t kBuffer = 64u << 20, kFrames = 4;
  molvex::wire::Bytes payload(kBuffer);
  // Fills the buffer with a repeatable pattern: multiply, shift right by 13, keep the low byte.
  // For i = 1 the shifted value is 324027, which leaves 187.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  auto container = molvex::compression::raw(payload);
  auto [tls_s, tls_c] = tls_transports();
  auto [tcp_s, tcp_c] = tcp_transports();
  for (auto _ : state) {
    double tcp = bulk_seconds(*tcp_s, *tcp_c, container, kFrames);
    double tls = bulk_seconds(*tls_s, *tls_c, container, kFrames);
    if (tcp < 0 || tls < 0) state.SkipWithError("transfer failed");
    // Uses the container's size, the same figure bulk_seconds checks against, rather than the bare
    // payload size.
    double mib = static_cast<double>(kFrames * container.size()) / (1 << 20);
    state.counters["tcp_MiBps"] = mib / tcp;
    state.counters["tls_MiBps"] = mib / tls;
    state.counters["ratio"] = tcp / tls;
  }
}
BENCHMARK(BM_TlsBulk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Seconds for `n` connections, one after the other, each accepted before the next starts.
double connect_seconds(comm::Transport& st, comm::Transport& ct, size_t n) {
  // Both ends share one context and the calling thread, so a rate covers the server's and the
  // client's work together.
  asio::io_context io(1);
  auto run = [&]() -> asio::awaitable<bool> {
    auto l = co_await st.listen(st.new_address());
    if (!l) co_return false;
    for (size_t i = 0; i < n; ++i) {
      // Accept and connect have to be in progress together: a TLS handshake needs both ends to
      // answer, so awaiting one before starting the other could stall.
      auto [s, c] = co_await ((*l)->accept() && ct.connect((*l)->address()));
      if (!s || !c) co_return false;
      (*c)->close();
      (*s)->close();
    }
    co_return true;
  };
  auto t0 = Clock::now();
  // co_spawn only queues the coroutine; run() does the work and returns when none is left. The
  // time therefore includes the single listen, spread over all `n` connections.
  auto f = asio::co_spawn(io, run(), asio::use_future);
  io.run();
  double s = seconds_since(t0);
  return f.get() ? s : -1;
}

void BM_TlsHandshakes(benchmark::State& state) {
  const size_t kConnections = 500;
  auto [tls_s, tls_c] = tls_transports();
  auto [tcp_s, tcp_c] = tcp_transports();
  for (auto _ : state) {
    double tcp = connect_seconds(*tcp_s, *tcp_c, kConnections);
    double tls = connect_seconds(*tls_s, *tls_c, kConnections);
    if (tcp < 0 || tls < 0) state.SkipWithError("connect failed");
    // Connections over seconds: 500 in 0.25 s would show as 2000 per second.
    state.counters["tcp_connects_per_s"] = kConnections / tcp;
    state.counters["tls_handshakes_per_s"] = kConnections / tls;
    state.counters["ratio"] = tcp / tls;
  }
}
BENCHMARK(BM_TlsHandshakes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
