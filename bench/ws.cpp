// WebSocket connections against plain TCP connections, measured in the same run: messages
// of 64 KiB and of 8 MiB, one per send, over "ws://" and over "ws://" with mutual TLS
// inside the WebSocket.
// Counters: "ws_ratio" and "ws_mtls_ratio" are each stack's rate over the plain TCP rate
// (higher is better; 1 would be as fast as TCP).

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>

#include "comm/tcp/tcp.hpp"
#include "comm/tls/material.hpp"
#include "transport_pairs.hpp"
#include "comm/ws/transport.hpp"

namespace comm = molvex::comm;
using molvex::Message;
using molvex::bench::batch_seconds;

namespace {

// (server, client) transports with inner mutual TLS, each trusting the other's certificate.
std::pair<comm::TransportPtr, comm::TransportPtr> ws_mtls_transports() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "molvex-ws-bench-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(tmpl.data());
  auto write = [&](const std::string& name, const std::pair<std::string, std::string>& pems) {
    std::string cert = (dir / (name + ".crt")).string(), key = (dir / (name + ".key")).string();
    std::ofstream(cert) << pems.first;
    (void)comm::write_private_key_file(key, pems.second);
    return std::pair{cert, key};
  };
  auto [scert, skey] = write("server", comm::generate_self_signed_pems({comm::kInnerMtlsSni}).value());
  auto [ccert, ckey] = write("client", comm::generate_self_signed_pems({"bench-client"}).value());
  auto server_inner = comm::InnerTls::build(comm::TlsConfig::from_files(scert, skey, ccert).value()).value();
  auto client_inner = comm::InnerTls::build(comm::TlsConfig::from_files(ccert, ckey, scert).value()).value();
  std::filesystem::remove_all(dir);
  return {comm::WsTransport::create("ws://127.0.0.1:0/bench", server_inner).value(),
          comm::WsTransport::create("ws://127.0.0.1:0/bench", client_inner).value()};
}

// One message of about `bytes` bytes of incompressible text.
Message message_of(size_t bytes) {
  std::mt19937 rng(11);
  std::string id(bytes, ' ');
  for (auto& ch : id) ch = static_cast<char>(33 + rng() % 90);
  return molvex::envelope::ToScheduler{molvex::sched_msg::RegisterClient{molvex::ClientId(id)}};
}

// Moves about 256 MiB in messages of state.range(0) bytes over each stack.
void BM_WsMessages(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const size_t count = (size_t(256) << 20) / size;
  std::vector<Message> one{message_of(size)};
  auto tcp = std::make_shared<comm::TcpTransport>();
  auto ws = comm::WsTransport::create("ws://127.0.0.1:0/bench").value();
  auto [mtls_s, mtls_c] = ws_mtls_transports();
  for (auto _ : state) {
    double tcp_s = batch_seconds(*tcp, *tcp, one, count);
    double ws_s = batch_seconds(*ws, *ws, one, count);
    double mtls = batch_seconds(*mtls_s, *mtls_c, one, count);
    if (tcp_s < 0 || ws_s < 0 || mtls < 0) state.SkipWithError("transfer failed");
    double mib = static_cast<double>(count * size) / (1 << 20);
    state.counters["tcp_MiBps"] = mib / tcp_s;
    state.counters["ws_MiBps"] = mib / ws_s;
    state.counters["ws_mtls_MiBps"] = mib / mtls;
    state.counters["ws_ratio"] = tcp_s / ws_s;
    state.counters["ws_mtls_ratio"] = tcp_s / mtls;
  }
}
BENCHMARK(BM_WsMessages)->Arg(64 << 10)->Arg(8 << 20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
