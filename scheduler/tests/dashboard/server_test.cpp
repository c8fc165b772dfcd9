/*
 * Runs real dashboard servers on loopback sockets and checks routing, the limited request queue,
 * shutdown, time-outs, thread placement and address parsing. A query passes from the router
 * through the request channel to a handler on the scheduler side's own thread, which reads the
 * state and sends a reply back. That handler runs only after `SchedulerSide::start`; until then
 * queries stay in the channel, which several tests use to hold the server in a known state. The
 * last tests start a dashboard through the host function and end a process while its threads still
 * run.
 */
#include "scheduler/dashboard/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>

#include <poll.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "scheduler/observability/fan_out.hpp"
#include "scheduler/observability/handler.hpp"

namespace molvex::dashboard {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace observability;

struct Reply_ {
  unsigned status = 0;
  std::string body, content_type, allow, content_length;
  bool closed = false;  // the server closed the connection without an answer
};

// A blocking HTTP/1.1 client over one loopback connection.
struct Client {
  asio::io_context ioc;
  tcp::socket sock{ioc};
  // Kept between reads, because a read may take in bytes beyond the end of one response and the
  // next read needs them.
  beast::flat_buffer buf;
  explicit Client(const tcp::endpoint& ep) { sock.connect(ep); }
  void send(http::verb method, const std::string& target) {
    // The 11 stands for HTTP/1.1, whose connections stay open by default, so one client can send
    // several requests in turn.
    http::request<http::empty_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(sock, req);
  }
  Reply_ read(bool head = false) {
    http::response_parser<http::string_body> p;
    // An answer to HEAD announces a length but sends no body. Without this the parser would wait
    // for bytes that never come.
    p.skip(head);
    beast::error_code ec;
    http::read(sock, buf, p, ec);
    Reply_ r;
    // Every read error counts as closed, a reset as well as an orderly end.
    if (ec) {
      r.closed = true;
      return r;
    }
    auto& res = p.get();
    r.status = res.result_int();
    r.body = res.body();
    r.content_type = std::string(res[http::field::content_type]);
    r.allow = std::string(res[http::field::allow]);
    r.content_length = std::string(res[http::field::content_length]);
    return r;
  }
  Reply_ request(http::verb method, const std::string& target) {
    send(method, target);
    return read(method == http::verb::head);
  }
};

// A scheduler side: the handler task on a runtime of its own thread, started on demand.
struct SchedulerSide {
  // `start` moves the receiver out, so tests look at the queue length only before they start the
  // handler.
  std::pair<RequestSender, RequestReceiver> ch = request_channel();
  // Declared before `ioc` and so destroyed after it: a handler still suspended in the context
  // refers to this state.
  scheduler::SchedulerState state;
  asio::io_context ioc;
  std::thread thread;
  void start(ReportBook book) {
    start_observability_handler(ioc.get_executor(), std::move(ch.second),
                                [this]() -> const scheduler::SchedulerState& { return state; },
                                std::make_shared<const ReportBook>(std::move(book)));
    // The handler is set up before the thread runs, so work is already waiting and `run` doesn't
    // return at once.
    thread = std::thread([this] { ioc.run(); });
  }
  ~SchedulerSide() {
    // Stops the context first, or the join could wait for ever on a handler that is waiting for
    // requests. If `start` was never called there is no thread to join.
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
};

struct ServerFixture {
  // Declared first and so destroyed last: the server and its connections go before the scheduler
  // side they send queries to.
  SchedulerSide sched;
  std::shared_ptr<scheduler::LastActive> last_active = std::make_shared<scheduler::LastActive>();
  std::unique_ptr<DashboardServer> server;
  ServerFixture() {
    Router router = build_router(nullptr, observability_router(sched.ch.first, nullptr),
                                 metrics_router(sched.ch.first), last_active);
    boost::system::error_code ec;
    server = DashboardServer::start(*parse_socket_address("127.0.0.1:0", nullptr), std::move(router), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
};

struct TaggedReport final : Report {
  std::string key;
  explicit TaggedReport(std::string k) : key(std::move(k)) {}
  void write_json(JsonWriter& w) const override { w.begin_object().field("key", key).end_object(); }
};

TEST(DashboardServer, RoutesOverLoopback) {
  ServerFixture f;
  ASSERT_TRUE(f.server);
  EXPECT_NE(f.server->address().port(), 0);
  EXPECT_TRUE(f.server->address().address().is_loopback());
  // Empty until the first request; the health query below sets it.
  EXPECT_FALSE(f.last_active->load());

  Client c(f.server->address());  // one keep-alive connection for every request
  // The handler isn't started in this test, so every answer in it has to come from the server
  // without help from the scheduler side.
  auto health = c.request(http::verb::get, "/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_EQ(health.content_type, "application/json");
  EXPECT_TRUE(f.last_active->load());

  auto head = c.request(http::verb::head, "/health");
  EXPECT_EQ(head.status, 200u);
  // The length of the body that GET returns, {"status":"ok"}, which is 15 bytes.
  EXPECT_EQ(head.content_length, "15");
  EXPECT_EQ(head.body, "");

  auto post = c.request(http::verb::post, "/health");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.allow, "GET,HEAD");

  struct Case {
    const char* target;
    unsigned status;
    const char* body;
  };
  // The path is echoed without its query, with doubled leading slashes reduced to one and percent
  // sequences left undecoded. A raw quote or backslash is escaped, so each body still parses as
  // JSON.
  const Case cases[] = {
      {"/api", 404, R"({"error":"not found","path":"/api"})"},
      {"/api/x", 404, R"({"error":"not found","path":"/api/x"})"},
      {"//api/x", 404, R"({"error":"not found","path":"/api/x"})"},
      {"/api/nothing?x=1", 404, R"({"error":"not found","path":"/api/nothing"})"},
      {"/api/metrics", 404, R"({"error":"not found","path":"/api/metrics"})"},
      {"/api/a%22b%5C", 404, R"({"error":"not found","path":"/api/a%22b%5C"})"},
      {"/api/a\"b\\", 404, R"({"error":"not found","path":"/api/a\"b\\"})"},
      {"/api/versions", 200, R"({"versions":{}})"},
  };
  for (const auto& k : cases) {
    auto r = c.request(http::verb::get, k.target);
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_EQ(r.body, k.body) << k.target;
    boost::system::error_code ec;
    boost::json::parse(r.body, ec);
    EXPECT_FALSE(ec) << k.target;
  }
  auto index = embedded_assets().get("index.html")->data;
  // Paths outside "/api" fall back to the entry page with status 200. "/apix" shows that the
  // prefix must end at a slash or at the end of the path.
  for (const char* target : {"/", "/apix", "/workers", "/tasks/abc", "/INDEX.HTML", "/assets/"}) {
    auto r = c.request(http::verb::get, target);
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_EQ(r.content_type, "text/html") << target;
    EXPECT_EQ(r.body, index) << target;
  }
  auto files = c.request(http::verb::get, "/.molvex-dashboard-files");
  EXPECT_EQ(files.content_type, "application/octet-stream");
  // Fallback for any method.
  EXPECT_EQ(c.request(http::verb::delete_, "/whatever").status, 200u);
  // A known API route checks the method, unlike the fallback just above.
  EXPECT_EQ(c.request(http::verb::delete_, "/api/progress").status, 405u);
}

TEST(DashboardServer, SeventeenthQueryRefusedAtOnceThenSixteenAnsweredInOrder) {
  ServerFixture f;
  ASSERT_TRUE(f.server);
  std::vector<std::unique_ptr<Client>> clients;
  // Each query has its own connection, because it stays unanswered while the handler isn't running
  // and would block the next one on the same connection.
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<Client>(f.server->address()));
    clients.back()->send(http::verb::get, "/api/task/k" + std::to_string(i));
    // Wait until it is queued, so that arrival order is known.
    while (f.sched.ch.second.size() < static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  Client extra(f.server->address());
  // The 16 waiting queries fill the channel. As the handler hasn't been started, this answer can
  // only come from the server refusing the query, not from a report.
  auto refused = extra.request(http::verb::get, "/api/task/k16");
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(refused.content_type, "");

  std::vector<std::string> order;
  // The report runs on the scheduler thread, while the test thread reads `order` at the end.
  std::mutex m;
  ReportBook book;
  book.inline_reports[static_cast<size_t>(RequestKind::TaskDetail)] =
      [&](const scheduler::SchedulerState&, const ObservabilityRequest& r) -> Reply {
    std::lock_guard l(m);
    order.push_back(r.key);
    return std::make_unique<TaggedReport>(r.key);
  };
  f.sched.start(std::move(book));
  // Each client must receive the key it asked for, so a mix-up between reply slots would show
  // here.
  for (int i = 0; i < 16; ++i) {
    auto r = clients[i]->read();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"key":"k)" + std::to_string(i) + R"("})");
  }
  std::lock_guard l(m);
  ASSERT_EQ(order.size(), 16u);
  // The order in which the handler took the queries, which must be the order of arrival.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(order[i], "k" + std::to_string(i));
}

TEST(DashboardServer, DroppedReplyGives503AndShutdownEndsWaitingConnections) {
  ServerFixture f;
  ASSERT_TRUE(f.server);
  f.sched.start(ReportBook{});  // nothing is answered: every reply slot is dropped
  Client c(f.server->address());
  // The dropped slot ends the wait with an error status, so the client neither hangs nor loses its
  // connection: the next request uses the same one.
  auto r = c.request(http::verb::get, "/api/graph");
  EXPECT_EQ(r.status, 503u);
  auto m = c.request(http::verb::get, "/metrics");
  EXPECT_EQ(m.status, 503u);

  // A query that will never be answered (the scheduler side never reads), then shutdown:
  // the connection is closed and shutdown returns.
  ServerFixture g;
  ASSERT_TRUE(g.server);
  Client waiting(g.server->address());
  waiting.send(http::verb::get, "/api/progress");
  while (g.sched.ch.second.size() < 1) std::this_thread::yield();
  // Borrows the other client's context. Nothing runs it; blocking calls don't need that.
  beast::websocket::stream<tcp::socket> ws(waiting.ioc);
  ws.next_layer().connect(g.server->address());
  ws.handshake("127.0.0.1", "/ws");
  // Called with two connections open, one waiting for a reply and one upgraded to a WebSocket.
  // Neither may keep it from returning.
  g.server->shutdown();
  EXPECT_TRUE(waiting.read().closed);
  beast::flat_buffer b;
  beast::error_code ec;
  ws.read(b, ec);
  // The kind of error isn't checked, only that the session has ended.
  EXPECT_TRUE(ec);
  g.server->shutdown();  // idempotent
}

// Log and span queries leave the handler loop for the workers: with the fan-outs installed
// they are answered over HTTP (the worker's own records merged in), not dropped as 503.
TEST(DashboardServer, LogAndSpanQueriesAreAnsweredThroughTheWorkerFanOuts) {
  ServerFixture f;
  ASSERT_TRUE(f.server);
  const std::string worker = "tcp://127.0.0.1:40001";
  scheduler::SchedWorkerState w;
  w.address = WorkerAddress(worker);
  // Done before `f.sched.start`, while no other thread reads the state.
  writable_model(f.sched.state).workers.try_emplace(w.address, std::move(w));

  FanOutPorts ports;
  ports.state = [&f]() -> const scheduler::SchedulerState& { return f.sched.state; };
  // Shared between the fan-outs, which wait for results, and the fake worker below, which finds
  // the waiting query by its id in the same table.
  ports.pending_logs = std::make_shared<PendingQueries<LogEntry>>();
  ports.pending_spans = std::make_shared<PendingQueries<SpanEventWire>>();
  // Raised on the scheduler thread and read by the test thread.
  std::atomic<int> asked{0};
  // The worker answers every question at once, on the scheduler thread, as its batch would.
  ports.send = [&asked, logs = ports.pending_logs, spans = ports.pending_spans](
                   std::string address, WorkerMessage msg) -> asio::awaitable<bool> {
    ++asked;
    if (const auto* q = std::get_if<worker_msg::QuerySpans>(&msg.variant())) {
      SpanEventWire span;
      span.span_id = 7;
      span.name = "worker.exec.call";
      span.start_ns = 100;
      span.end_ns = 250;
      span.keys = {"inc-1"};
      // Answers under the id of the question, which is how the result is matched to the HTTP
      // request that waits for it.
      spans->at(q->query_id).send({{span}, WorkerAddress(address), q->query_id, 1});
    } else if (const auto* q = std::get_if<worker_msg::QueryLogs>(&msg.variant())) {
      LogEntry line{1'000, LogLevel::Warn, "molvex_worker", "disk <full>", LogSource::worker(address)};
      logs->at(q->query_id).send({{line}, WorkerAddress(address), q->query_id, 1});
    }
    co_return true;
  };
  ReportBook book = default_report_book();
  // Installed on top of the default book, and before the book is moved into the handler, which
  // then keeps it as constant.
  install_fan_outs(book, f.sched.ioc.get_executor(), std::move(ports));
  f.sched.start(std::move(book));

  Client c(f.server->address());
  // The worker address is percent-encoded in the query and must be decoded to match the worker
  // entered above, unlike request paths, which are echoed undecoded.
  auto spans = c.request(http::verb::get, "/api/spans?worker=tcp%3A%2F%2F127.0.0.1%3A40001&limit=5000");
  ASSERT_EQ(spans.status, 200u) << spans.body;
  auto sj = boost::json::parse(spans.body).as_object();
  EXPECT_EQ(sj.at("workers_queried").to_number<uint64_t>(), 1u);
  ASSERT_EQ(sj.at("spans").as_array().size(), 1u);
  const auto& row = sj.at("spans").as_array()[0].as_object();
  EXPECT_EQ(row.at("name").as_string(), "worker.exec.call");
  EXPECT_EQ(row.at("worker").as_string(), worker);
  // End minus start: 250 - 100 = 150.
  EXPECT_EQ(row.at("duration_ns").to_number<uint64_t>(), 150u);

  // Asks for info and expects the one line of level Warn, so the level is a lower bound and not an
  // exact match.
  auto logs = c.request(http::verb::get, "/api/logs?limit=200&level=info");
  ASSERT_EQ(logs.status, 200u) << logs.body;
  auto lj = boost::json::parse(logs.body).as_object();
  ASSERT_EQ(lj.at("logs").as_array().size(), 1u);
  const auto& line = lj.at("logs").as_array()[0].as_object();
  // The angle brackets come back as they were sent.
  EXPECT_EQ(line.at("message").as_string(), "disk <full>");
  EXPECT_EQ(line.at("source").as_object().at("address").as_string(), worker);

  // The scheduler's own spans need no worker: answered without asking one.
  const int before = asked.load();
  auto own = c.request(http::verb::get, "/api/spans?worker=scheduler&name=scheduler.&limit=5000");
  EXPECT_EQ(own.status, 200u);
  EXPECT_EQ(boost::json::parse(own.body).as_object().at("workers_queried").to_number<uint64_t>(), 0u);
  // The counter is compared as well as the reported number, so a question sent but left out of the
  // report would be noticed.
  EXPECT_EQ(asked.load(), before);
}

TEST(DashboardServer, BindFailureLeavesNothingRunning) {
  ServerFixture f;
  ASSERT_TRUE(f.server);
  boost::system::error_code ec;
  // Uses the address of a running server, port included, so the bind must fail. The result is then
  // null and the reason is in `ec`.
  auto second = DashboardServer::start(f.server->address(), Router{}, ec);
  EXPECT_FALSE(second);
  EXPECT_EQ(ec, boost::asio::error::address_in_use);
}

// Two schedulers' dashboards in one process: a connection that never sends its request is
// closed by the header time-out of the server it reached, not by the other's.
TEST(DashboardServer, EachServerClosesIdleConnectionsByItsOwnHeaderTimeOut) {
  boost::system::error_code ec;
  // 50 ms against one hour: if the two servers shared one time-out, either this connection would
  // stay open or the other would be closed too.
  auto quick = DashboardServer::start(*parse_socket_address("127.0.0.1:0", nullptr), Router{}, ec,
                                      DashboardLimits{std::chrono::milliseconds(50), 128});
  ASSERT_TRUE(quick) << ec.message();
  auto patient = DashboardServer::start(*parse_socket_address("127.0.0.1:0", nullptr), Router{}, ec,
                                        DashboardLimits{std::chrono::hours(1), 128});
  ASSERT_TRUE(patient) << ec.message();
  asio::io_context io;
  tcp::socket to_quick(io), to_patient(io);
  to_quick.connect(quick->address());
  to_patient.connect(patient->address());
  // A generous bound on the wait for the close, so that a server that never closes fails.
  pollfd readable{to_quick.native_handle(), POLLIN, 0};
  // A closed connection counts as readable, so this wakes on the close. The limit is 5000 ms, far
  // above the 50 ms time-out.
  ASSERT_EQ(::poll(&readable, 1, 5000), 1) << "not closed within 5 s";
  char byte;
  to_quick.read_some(asio::buffer(&byte, 1), ec);
  // An orderly end with no bytes before it: the server sent no answer.
  EXPECT_EQ(ec, asio::error::eof);
  // Made non-blocking so that the read returns at once; a connection that is open but silent would
  // otherwise block the test.
  to_patient.non_blocking(true);
  to_patient.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block) << "the other server still waits for the request";
}

TEST(DashboardServer, ThreadTakesBackTheCpusOfAPinnedScheduler) {
  cpu_set_t all;
  // The CPUs this process may use, which can be fewer than the machine has. They stand for the
  // scheduler's set before it was pinned.
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<unsigned> cpus;
  for (unsigned c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  // With a single CPU the pinned and the full set are the same, and the test would show nothing.
  if (cpus.size() < 2) GTEST_SKIP() << "one CPU";
  set_scheduler_full_affinity(cpus);
  std::unique_ptr<DashboardServer> server;
  std::thread pinned([&] {  // stands for the scheduler thread pinned to one core
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[0], &one);
    // On Linux a new thread inherits the CPU set of the thread that creates it. Unless the server
    // puts the full set back, its threads would all share this one core.
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    boost::system::error_code ec;
    server = DashboardServer::start(*parse_socket_address("127.0.0.1:0", nullptr), Router{}, ec);
  });
  // After the join `server` can be read without a lock, while the server's own threads go on
  // running.
  pinned.join();
  ASSERT_TRUE(server);
  int found = 0;
  // The kernel lists each thread of the process here in a directory named after its thread id,
  // which `sched_getaffinity` accepts below.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Linux keeps at most 15 characters of a thread name, and the full name has 16.
    if (name != "molvex-dashboar") continue;  // "molvex-dashboard" as the kernel keeps it
    ++found;
    cpu_set_t got;
    ASSERT_EQ(sched_getaffinity(std::stoi(entry.path().filename().string()), sizeof got, &got), 0);
    EXPECT_EQ(static_cast<size_t>(CPU_COUNT(&got)), cpus.size());
  }
  // Counts over the whole process, so a dashboard server still running from an earlier test would
  // make this fail.
  EXPECT_EQ(found, 3);  // the dashboard thread and its two connection workers, named after it
}

TEST(SocketAddress, Parse) {
  std::string err;
  auto v4 = parse_socket_address("127.0.0.1:8787", &err);
  ASSERT_TRUE(v4);
  EXPECT_EQ(format_socket_address(*v4), "127.0.0.1:8787");
  auto v6 = parse_socket_address("[::1]:0", &err);
  ASSERT_TRUE(v6);
  EXPECT_EQ(format_socket_address(*v6), "[::1]:0");
  // A host name, a missing or empty port, an IPv6 address without brackets, an IPv4 address in
  // them and a port outside 0 to 65535 are all refused, with the same message.
  for (const char* bad : {"", "127.0.0.1", "localhost:80", "::1:80", "1.2.3.4:65536", "1.2.3.4:-1", "[1.2.3.4]:5",
                          "1.2.3.4:", "[::1]80"}) {
    EXPECT_FALSE(parse_socket_address(bad, &err)) << bad;
    EXPECT_EQ(err, "invalid socket address syntax");
  }
}

}  // namespace
}  // namespace molvex::dashboard

#include "scheduler/dashboard/host.hpp"
#include "core/scheduler/test_access.hpp"
#include "scheduler/summary/console.hpp"
#include "scheduler/summary/console_jobs.hpp"

namespace molvex::dashboard {
namespace {

TEST(DashboardHost, AddressKeywordAndStart) {
  EXPECT_EQ(parse_dashboard_address("127.0.0.1:0").port(), 0);
  try {
    parse_dashboard_address("nowhere");
    // Reached only if no exception was thrown.
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    // The parser's message with a prefix added by the host function.
    EXPECT_STREQ(e.what(), "Invalid dashboard address: invalid socket address syntax");
  }
  auto [tx, rx] = observability::request_channel();
  auto started = start_dashboard(parse_dashboard_address("127.0.0.1:0"), tx, nullptr, nullptr);
  ASSERT_TRUE(started.server);
  EXPECT_EQ(*started.url, "http://127.0.0.1:" + std::to_string(started.server->address().port()));
  // The same port again fails quietly: no server, no address, the caller runs on.
  auto again = start_dashboard(started.server->address(), tx, nullptr, nullptr);
  EXPECT_FALSE(again.server);
  EXPECT_FALSE(again.url);
}

// The process ends normally while the console thread and a dashboard run.
[[noreturn]] void run_then_exit() {
  summary::ConsolePlan plan;
  plan.summary_interval = std::chrono::milliseconds(0);
  plan.stall_timeout = std::chrono::seconds(1);
  summary::set_scheduler_address("tcp://127.0.0.1:1");
  // Reached through static pointers that are never deleted. `std::exit` destroys static objects,
  // but not what a plain pointer refers to, so threads still running during the exit find these
  // alive.
  static auto* metrics = new std::shared_ptr<SchedulerMetrics>(std::make_shared<SchedulerMetrics>());
  static auto* console = new summary::ConsoleHold(summary::ConsoleHold::take(*metrics, plan));  // never let go
  (void)console;
  auto channel = observability::request_channel();
  auto started = start_dashboard(parse_dashboard_address("127.0.0.1:0"), channel.first, nullptr, nullptr);
  // Separate exit codes, 3 and 4, show which step failed when the test below reports something
  // other than 0.
  if (!started.server) std::exit(3);
  Client c(started.server->address());
  if (c.request(http::verb::get, "/health").status != 200) std::exit(4);
  // Nothing reads the other end of the request channel, so this query is still open when the
  // process ends.
  c.send(http::verb::get, "/api/progress");  // left waiting
  (*metrics)->tasks_completed.add(1);
  // Gives the console threads time to be running when the exit begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  static DashboardServer* kept;  // never shut down (reachable, so not reported as a leak)
  kept = started.server.release();
  (void)kept;
  // `std::exit` runs static destructors and exit handlers while the other threads go on. That
  // overlap is what the test is about; `_exit` would skip it.
  std::exit(0);
}

TEST(DashboardHostDeathTest, ProcessExitsCleanlyWhileTheThreadsRun) {
  // The function runs in a child process, because it ends the process it is called in. A crash
  // during the exit would show as a signal or another code.
  EXPECT_EXIT(run_then_exit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace molvex::dashboard
