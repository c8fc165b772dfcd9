// The query API over loopback HTTP, and the JSON writer.
//
// - /api/cluster (a round trip to the scheduler side's handler task and one pass over a
//   10,000-task table) against /health (answered by the dashboard thread alone), each on
//   keep-alive connections from 1 and 4 client threads: read the ratio of the two at the
//   same thread count.
// - The JSON writer on a 1M-task /graph body (keys, per-task integers, dependency lists)
//   against a plain loop that writes the same bytes with to_chars and memcpy, without
//   escaping or separators' bookkeeping: bytes per second, read as a ratio.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <charconv>
#include <cstring>
#include <thread>

#include "scheduler/dashboard/server.hpp"
#include "scheduler/observability/handler.hpp"
#include "scheduler/observability/json_writer.hpp"
#include "core/scheduler/test_access.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace molvex;

struct Cluster {
  std::pair<observability::RequestSender, observability::RequestReceiver> ch = observability::request_channel();
  scheduler::SchedulerState state;
  asio::io_context ioc;
  std::thread thread;
  std::unique_ptr<dashboard::DashboardServer> server;

  Cluster() {
    for (int i = 0; i < 10000; ++i) {
      scheduler::TaskState t;
      t.state = static_cast<SchedulerTaskState>(i % 8);
      writable_model(state).tasks.emplace(TaskKey("task-" + std::to_string(i)), std::move(t));
    }
    observability::start_observability_handler(
        ioc.get_executor(), std::move(ch.second), [this]() -> const scheduler::SchedulerState& { return state; },
        std::make_shared<const observability::ReportBook>(observability::default_report_book()));
    thread = std::thread([this] { ioc.run(); });
    boost::system::error_code ec;
    server = dashboard::DashboardServer::start(
        *dashboard::parse_socket_address("127.0.0.1:0", nullptr),
        dashboard::build_router(nullptr, observability::observability_router(ch.first, nullptr), std::nullopt, nullptr),
        ec);
  }
};

Cluster& cluster() {
  static Cluster* c = new Cluster();  // shared by every benchmark thread, never torn down
  return *c;
}

void round_trips(benchmark::State& st, const char* target) {
  Cluster& c = cluster();
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(c.server->address());
  boost::beast::flat_buffer buf;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (auto _ : st) {
    http::write(sock, req);
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    if (res.result_int() != 200) st.SkipWithError("not 200");
    benchmark::DoNotOptimize(res.body().data());
  }
}

void BM_Health(benchmark::State& st) { round_trips(st, "/health"); }
void BM_ApiCluster(benchmark::State& st) { round_trips(st, "/api/cluster"); }
BENCHMARK(BM_Health)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ApiCluster)->Threads(1)->Threads(4)->UseRealTime();

// ---- JSON writer --------------------------------------------------------------------------

constexpr size_t kTasks = 1'000'000;

struct Graph {
  std::vector<std::string> keys;
  std::vector<uint32_t> prefix, indptr, indices;
  std::vector<uint8_t> state;
  Graph() {
    keys.reserve(kTasks);
    indptr.push_back(0);
    for (size_t i = 0; i < kTasks; ++i) {
      keys.push_back("inc-5f3a9c2e7b1d4068a2c3e4f5a6b7c8d9-" + std::to_string(i));
      prefix.push_back(static_cast<uint32_t>(i % 3));
      state.push_back(static_cast<uint8_t>(i % 8));
      if (i >= 2) {
        indices.push_back(static_cast<uint32_t>(i - 1));
        indices.push_back(static_cast<uint32_t>(i - 2));
      }
      indptr.push_back(static_cast<uint32_t>(indices.size()));
    }
  }
};

const Graph& graph() {
  static const Graph* g = new Graph();
  return *g;
}

void BM_GraphJsonWriter(benchmark::State& st) {
  const Graph& g = graph();
  size_t bytes = 0;
  for (auto _ : st) {
    observability::JsonWriter w;
    w.begin_object().field_u64("generation", 1).field_u64("cursor", 12345);
    w.key("keys").begin_array();
    for (const auto& k : g.keys) w.string(k);
    w.end_array().key("prefix_names").begin_array().string("inc").string("sum").string("load").end_array();
    w.key("prefix").begin_array();
    for (auto p : g.prefix) w.u64(p);
    w.end_array().key("state").begin_array();
    for (auto s : g.state) w.u64(s);
    w.end_array().key("dep_indptr").begin_array();
    for (auto p : g.indptr) w.u64(p);
    w.end_array().key("dep_indices").begin_array();
    for (auto p : g.indices) w.u64(p);
    w.end_array().field_u64("timestamp_ms", 1700000000000).end_object();
    bytes = w.str().size();
    benchmark::DoNotOptimize(w.str().data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes) * st.iterations());
}

// The same bytes from a loop that only converts and copies.
void BM_GraphToCharsBaseline(benchmark::State& st) {
  const Graph& g = graph();
  size_t bytes = 0;
  for (auto _ : st) {
    std::string out;
    out.reserve(256);
    char buf[24];
    auto num = [&](uint64_t v) {
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      out.append(buf, r.ptr);
    };
    auto list = [&](const char* key, const auto& values) {
      out += key;
      out += '[';
      for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        num(values[i]);
      }
      out += ']';
    };
    out += "{\"generation\":1,\"cursor\":12345,\"keys\":[";
    for (size_t i = 0; i < g.keys.size(); ++i) {
      if (i) out += ',';
      out += '"';
      out += g.keys[i];
      out += '"';
    }
    out += "],\"prefix_names\":[\"inc\",\"sum\",\"load\"]";
    list(",\"prefix\":", g.prefix);
    list(",\"state\":", g.state);
    list(",\"dep_indptr\":", g.indptr);
    list(",\"dep_indices\":", g.indices);
    out += ",\"timestamp_ms\":1700000000000}";
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes) * st.iterations());
}

BENCHMARK(BM_GraphToCharsBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphJsonWriter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
