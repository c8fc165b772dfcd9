// The update feed: what one update holds, what the loop does with and without a browser,
// the broadcast channel, and the "/ws" sessions over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "scheduler/dashboard/host.hpp"
#include "scheduler/dashboard/update_loop.hpp"
#include "core/metrics/metrics.hpp"
#include "observability/state_fixture.hpp"
#include "core/scheduler/test_access.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::dashboard {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using asio::ip::tcp;
using namespace std::chrono_literals;
using observability::testing::add_task;
using observability::testing::add_worker;
using scheduler::SchedulerState;

// A sampler whose clock the test moves; counts its calls.
struct FakeSampler {
  // Held by shared pointers because the builder keeps its own copy of the function from `fn`: the
  // test and that copy then see the same clock and the same count.
  std::shared_ptr<uint64_t> now = std::make_shared<uint64_t>(1'000'000'000);
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  UpdateBuilder::Sampler fn() const {
    return [now = now, calls = calls] {
      ++*calls;
      *now += 100'000'000;
      // The clock moves 100 ms before it is read, so each build sees a later time than the one
      // before. The last value, 1 << 30, is what the status later shows as `memory_total`.
      return ProcessSample{*now, 12.5, 4096, 1 << 30};
    };
  }
};

// Takes a fresh id but leaves the times to the caller, so a test can use small made-up times: the
// feed goes by the order of storing, not by these values.
SpanEvent span_named(std::string_view name, uint64_t start, uint64_t end) {
  SpanEvent e;
  e.span_id = next_span_id();
  e.name = name;
  e.start_ns = start;
  e.end_ns = end;
  return e;
}

void record_tasks(SchedulerState& st, size_t n, std::string_view tag = "t") {
  for (size_t i = 0; i < n; ++i)
    writable_model(st).task_stream.record(scheduler::TaskStreamEvent{TaskKey(std::string(tag) + std::to_string(i)),
                                                     WorkerAddress("tcp://w:1"), {{StartstopAction::Compute, 1, 2}},
                                                     std::nullopt, 7, false});
}

// A builder whose span cursors stand past everything earlier tests stored.
struct Feed {
  // Must stay declared before `builder`, whose initializer calls `clock.fn()`; members are
  // initialized in the order of their declaration.
  FakeSampler clock;
  UpdateBuilder builder{clock.fn()};
  CloudCell cloud = std::make_shared<std::optional<comm::CloudPlacement>>();
  SchedulerState st;
  Feed() {
    enable_tracing(1'000'000);
    // One build hands over a limited number of spans, so a single call might leave some behind.
    // The loop ends at the first update with both streams empty. These builds also move the clock
    // and raise the call count, which is why tests compare with values taken after construction.
    for (;;) {
      auto u = builder.build(st, cloud);
      if (u.scheduler_stream.empty() && u.client_stream.empty()) break;
    }
  }
  DashboardUpdate next() { return builder.build(st, cloud); }
};

std::vector<std::string> names_of(const std::vector<StreamRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

TEST(DashboardFeed, NothingIsBuiltOrConsumedWithoutASubscriber) {
  Feed f;
  auto channel = new_update_channel();
  record_tasks(f.st, 3);
  ASSERT_TRUE(record_span(span_named("scheduler.idle_check", 1, 2)));
  // Taken after the constructor's own builds, which have already sampled at least once.
  int calls_before = *f.clock.calls;

  EXPECT_FALSE(update_tick(f.builder, f.st, f.cloud, *channel));
  EXPECT_EQ(*f.clock.calls, calls_before);  // not even sampled
  // Still 3: building an update empties the task stream, so skipping the build is what keeps the
  // events for a later subscriber.
  EXPECT_EQ(f.st.model().task_stream.size(), 3u);

  // The first update after a browser subscribes carries the backlog.
  auto rx = UpdateChannel::subscribe(channel);
  EXPECT_TRUE(update_tick(f.builder, f.st, f.cloud, *channel));
  auto item = rx.try_recv();
  ASSERT_TRUE(item);
  // `std::get` throws if the channel delivered anything other than an update, which fails the
  // test.
  const auto& u = std::get<UpdatePtr>(*item)->update();
  EXPECT_EQ(u.task_stream.size(), 3u);
  EXPECT_EQ(names_of(u.scheduler_stream), std::vector<std::string>{"idle_check"});
  // The three events were moved out into the update, so a second update wouldn't carry them again.
  EXPECT_EQ(f.st.model().task_stream.size(), 0u);
}

// The placement the host's probe found reaches the status once; a later one replaces nothing
// and is left where it is.
TEST(DashboardFeed, TheFirstCloudPlacementFoundIsKept) {
  // The constructor has already built updates with an empty cell, so this also shows that a
  // placement found after the first updates is still taken up.
  Feed f;
  *f.cloud = comm::CloudPlacement{"aws", "eu-west-1", "m5.large"};
  DashboardUpdate u = f.next();
  EXPECT_EQ(u.status.cloud, std::optional<std::string>("aws"));
  EXPECT_EQ(u.status.region, std::optional<std::string>("eu-west-1"));
  EXPECT_EQ(f.st.model().instance_type, std::optional<std::string>("m5.large"));
  // An empty cell means the builder took the placement out, rather than reading it again at each
  // update.
  EXPECT_FALSE(f.cloud->has_value());

  *f.cloud = comm::CloudPlacement{"gcp", "us-central1", std::nullopt};
  u = f.next();
  EXPECT_EQ(u.status.cloud, std::optional<std::string>("aws"));
  EXPECT_EQ(u.status.region, std::optional<std::string>("eu-west-1"));
  EXPECT_EQ(f.st.model().instance_type, std::optional<std::string>("m5.large"));
  EXPECT_TRUE(f.cloud->has_value());
}

TEST(DashboardFeed, CapsKeepTheNewestTaskEventsAndLoseNoSpan) {
  Feed f;
  // 1500 events against a cap of 1000: the oldest 500, t0 to t499, are dropped for good, which
  // makes t500 the first one sent.
  record_tasks(f.st, 1500);
  // 50 more than the 10,000 spans one update may carry. Unlike task events, the surplus waits: the
  // cursor stops at the last span sent and the next build goes on from there.
  for (int i = 0; i < 10'050; ++i) ASSERT_TRUE(record_span(span_named("scheduler.place", 1, 2)));
  auto u = f.next();
  ASSERT_EQ(u.task_stream.size(), 1000u);
  EXPECT_EQ(u.task_stream.front().key, "t500");
  EXPECT_EQ(u.task_stream.back().key, "t1499");
  EXPECT_EQ(u.scheduler_stream.size(), 10'000u);
  // Spans over the cap come with the next update, none twice.
  EXPECT_EQ(f.next().scheduler_stream.size(), 50u);
  EXPECT_EQ(f.next().scheduler_stream.size(), 0u);
}

TEST(DashboardFeed, MetricsSpanIsNeverStreamedAndPrefixesAreStripped) {
  Feed f;
  ASSERT_TRUE(record_span(span_named("scheduler.metrics", 1, 2)));
  ASSERT_TRUE(record_span(span_named("scheduler.decide_worker", 3, 4)));
  ASSERT_TRUE(record_span(span_named("client.submit_graph", 5, 6)));
  // A span with neither the scheduler nor the client prefix; it must show up in neither stream.
  ASSERT_TRUE(record_span(span_named("worker.exec.call", 7, 8)));
  auto u = f.next();
  EXPECT_EQ(names_of(u.scheduler_stream), std::vector<std::string>{"decide_worker"});
  EXPECT_EQ(names_of(u.client_stream), std::vector<std::string>{"submit_graph"});
}

// A span that starts first (smaller id) but ends after spans opened inside it is stored
// after them: cursors by span id would skip it, or send the inner ones again.
TEST(DashboardFeed, NestedAndLateEndingSpansReachTheFeedExactlyOnce) {
  Feed f;
  // Stays open across the first build. Its id is smaller than the inner span's, but it is stored
  // only when `finish` runs.
  auto outer = SpanGuard::start(1, 0, "scheduler.outer");
  ASSERT_TRUE(outer);
  {
    // Ends with this block, so it is stored before the first build while its parent is still open.
    auto inner = SpanGuard::start(1, outer->span_id(), "scheduler.inner");
    ASSERT_TRUE(inner);
  }
  auto first = f.next();
  outer->finish();
  ASSERT_TRUE(record_span(span_named("scheduler.after", 9, 10)));
  auto second = f.next();
  auto third = f.next();
  EXPECT_EQ(names_of(first.scheduler_stream), std::vector<std::string>{"inner"});
  // Storing order again: the outer span was finished before "after" was recorded, and the inner
  // one, sent in the first update, doesn't return.
  EXPECT_EQ(names_of(second.scheduler_stream), (std::vector<std::string>{"outer", "after"}));
  EXPECT_TRUE(third.scheduler_stream.empty());
}

TEST(DashboardFeed, PointsAreNeverRepeatedAndTimingsAreIncreases) {
  Feed f;
  auto& st = f.st;
  // Stamped 50 ms after the last sample. The next build samples at 100 ms after it, so the point
  // falls between the two updates and belongs to the first one below.
  writable_model(st).client_timeseries[ClientId("c1")].push(ClientMetricsPoint{*f.clock.now + 50'000'000, 1.0, 10});
  st.model().metrics->busy.add(7'000);
  auto a = f.next();
  auto b = f.next();
  ASSERT_EQ(a.scheduler_timeseries.size(), 1u);
  ASSERT_EQ(b.scheduler_timeseries.size(), 1u);
  EXPECT_LT(a.scheduler_timeseries[0].timestamp_ns, b.scheduler_timeseries[0].timestamp_ns);
  // The 7,000 added above come out in the first timing slot as the increase since the previous
  // build. At least, not exactly, since other work may add to the same counter.
  EXPECT_GE(a.scheduler_timeseries[0].timing_ns[0], 7'000u);
  // The build itself is timed, and shows in the next point.
  EXPECT_GT(b.scheduler_timeseries[0].timing_ns[13], 0u);
  // A client point is sent once, but stays the latest metric.
  EXPECT_EQ(a.client_timeseries.size(), 1u);
  EXPECT_TRUE(b.client_timeseries.empty());
  // The series lists new points only, while the latest metric is looked up afresh, so a quiet
  // client still has a current value.
  ASSERT_TRUE(b.latest_client_metric);
  EXPECT_EQ(b.latest_client_metric->memory_bytes, 10u);
  // One arriving late, stamped before the last update, is never listed in the series.
  writable_model(st).client_timeseries[ClientId("c2")].push(ClientMetricsPoint{*f.clock.now - 1, 1.0, 20});
  // The late point lies 1 ns before the sample of the build for `b`, so it is already outside the
  // span of time this update covers.
  EXPECT_TRUE(f.next().client_timeseries.empty());
}

TEST(DashboardFeed, StatusAndWorkerRowsFromTheState) {
  Feed f;
  auto& st = f.st;
  // One task in each of five states. The status counts processing, memory and waiting separately;
  // queued and no-worker tasks appear together as the 2 ready tasks in the time series.
  add_task(st, "x-1", SchedulerTaskState::Processing);
  add_task(st, "x-2", SchedulerTaskState::Memory);
  add_task(st, "y-1", SchedulerTaskState::Queued);
  add_task(st, "y-2", SchedulerTaskState::NoWorker);
  add_task(st, "z-1", SchedulerTaskState::Waiting);
  auto& w = add_worker(st, "tcp://10.0.0.1:4000");
  w.nthreads = 4;
  w.memory_total = 1000;
  w.heartbeat.spill_write_ns = 5;
  w.heartbeat.spill_fsync_ns = 6;
  // One more than the largest signed 64-bit number. The row is expected to show 0 for it, not a
  // negative or cut-off figure.
  w.heartbeat.bytes_received = uint64_t{1} << 63;
  w.heartbeat.unspill_bytes = 9;
  auto u = f.next();
  EXPECT_EQ(u.status.tasks, 5u);
  EXPECT_EQ(u.status.tasks_processing, 1u);
  EXPECT_EQ(u.status.tasks_memory, 1u);
  EXPECT_EQ(u.status.tasks_waiting, 1u);
  // The two memory totals have different sources: this one is the sampler's 1 << 30, the next is
  // the sum over the workers, here the single 1000.
  EXPECT_EQ(u.status.memory_total, uint64_t{1} << 30);
  EXPECT_EQ(u.status.workers_memory_total, 1000u);
  ASSERT_EQ(u.scheduler_timeseries.size(), 1u);
  EXPECT_EQ(u.scheduler_timeseries[0].ready_tasks, 2u);
  ASSERT_EQ(u.workers.size(), 1u);
  // Write and fsync times are added up in one column: 5 + 6 = 11.
  EXPECT_EQ(u.workers[0].cumulative_spill_write_ns, 11u);
  EXPECT_EQ(u.workers[0].bytes_received, 0u);
  EXPECT_EQ(u.workers[0].cumulative_unspill_bytes, 9u);
  // The five keys fall under three prefixes, x, y and z.
  EXPECT_EQ(u.prefixes.size(), 3u);
}

TEST(DashboardFeed, JsonKeysInOrderNullsAndLeftOutKeys) {
  // Filled by hand instead of by a builder, so the expected text shows the plain defaults and
  // depends on no state or clock.
  DashboardUpdate u;
  DashboardWorkerRow worker;
  worker.address = "tcp://w:1";
  worker.nthreads = 2;
  worker.cpu_percent = 12.0;
  u.workers.push_back(worker);
  u.task_stream.push_back(TaskStreamRow{"k", "tcp://w:1", 3, {{StartstopAction::Transfer, 1, 2}}, false, std::nullopt});
  // The same row type appears twice, here with its optional parts unset and in the client stream
  // with them all set, to show that unset parts leave no key behind.
  u.scheduler_stream.push_back(StreamRow{"place", 1, 2, std::nullopt, std::nullopt, {}, {}});
  u.client_stream.push_back(StreamRow{"submit", 1, 2, 77, 3, {"a"}, {{"source", "client"}}});
  u.active_client_phases.push_back(ActiveClientPhaseRow{"c", "optimize", 5, 6, std::nullopt, {}});
  std::string text = u.to_json();
  EXPECT_EQ(text.find(' '), std::string::npos);
  auto doc = json::parse(text).as_object();
  std::vector<std::string> keys;
  // Boost.JSON keeps object members in the order they were parsed, so this list is the key order
  // of the text itself.
  for (const auto& kv : doc) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "workers", "task_stream", "scheduler_stream", "client_stream",
                                            "scheduler_timeseries", "client_timeseries", "latest_client_metric",
                                            "active_client_phases", "prefixes", "graph_generation"}));
  EXPECT_EQ(json::serialize(doc["status"]),
            R"({"workers":0,"clients":0,"tasks":0,"tasks_processing":0,"tasks_memory":0,"tasks_waiting":0,)"
            R"("memory_total":0,"workers_memory_total":0,"cloud":null,"region":null,"error_log_count":0})");
  EXPECT_TRUE(doc["latest_client_metric"].is_null());
  auto row = doc["workers"].as_array()[0].as_object();
  // Counts the keys of a worker row, so adding or removing a column needs a change here too.
  EXPECT_EQ(row.size(), 55u);
  EXPECT_TRUE(row["instance_type"].is_null());
  // Looked for in the raw text, because Boost.JSON writes doubles in its own form and would hide
  // how the number was first written: 12.0, not 12.
  EXPECT_NE(text.find(R"("cpu_percent":12.0)"), std::string::npos);
  // A task row without an exception has no `exception_text` key at all, whereas the phase row
  // further down writes `"key":null`. The two kinds of row treat an unset value differently, and
  // both forms are fixed here.
  EXPECT_EQ(json::serialize(doc["task_stream"]),
            R"([{"key":"k","worker":"tcp://w:1","thread_id":3,"startstops":[{"action":"transfer","start_ns":1,"stop_ns":2}],"erred":false}])");
  EXPECT_EQ(json::serialize(doc["scheduler_stream"]), R"([{"name":"place","start_ns":1,"stop_ns":2}])");
  // Metadata is written as an array of pairs, not as an object.
  EXPECT_EQ(json::serialize(doc["client_stream"]),
            R"([{"name":"submit","start_ns":1,"stop_ns":2,"trace_id":77,"count":3,"keys":["a"],"metadata":[["source","client"]]}])");
  EXPECT_EQ(json::serialize(doc["active_client_phases"]),
            R"([{"client":"c","name":"optimize","start_ns":5,"trace_id":6,"key":null}])");
}

TEST(DashboardFeed, HostileTextStaysValidJson) {
  DashboardUpdate u;
  // Combines markup, a quote, a backslash, a line feed and a control character. JSON needs escapes
  // for the last four; the markup must come through unchanged.
  std::string key = "<img src=x onerror=alert(1)>\"\\\n\x01";
  // Neither byte can occur in UTF-8. Each is replaced on its own by U+FFFD, the bytes EF BF BD,
  // which is why the expected key ends in two of them.
  key += "\xff\xfe";
  u.task_stream.push_back(TaskStreamRow{key, "w", 0, {}, true, std::string("</script><b>")});
  auto doc = json::parse(u.to_json()).as_object();
  auto row = doc["task_stream"].as_array()[0].as_object();
  EXPECT_EQ(row["key"].as_string(), "<img src=x onerror=alert(1)>\"\\\n\x01\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(row["exception_text"].as_string(), "</script><b>");
}

TEST(DashboardFeed, CloudPlacementMovesIntoTheStateOnce) {
  Feed f;
  *f.cloud = comm::CloudPlacement{"gcp", "europe-west1", "n2-standard-4"};
  auto u = f.next();
  EXPECT_EQ(u.status.cloud, "gcp");
  EXPECT_EQ(u.status.region, "europe-west1");
  EXPECT_EQ(f.st.model().instance_type, "n2-standard-4");
  EXPECT_FALSE(*f.cloud);
  // A later find does not replace a known placement.
  *f.cloud = comm::CloudPlacement{"aws", "us-east-1", std::nullopt};
  EXPECT_EQ(f.next().status.cloud, "gcp");
}

// ---- the channel

UpdatePtr numbered(uint64_t n) {
  DashboardUpdate u;
  // The generation serves as a sequence number, so a reader can tell which publish it received.
  u.graph_generation = n;
  return std::make_shared<const PublishedUpdate>(std::move(u));
}

// ---- sessions over loopback

struct FeedServer {
  // The test and the server's sessions share this channel: what a test publishes here is what the
  // browsers receive.
  std::shared_ptr<UpdateChannel> channel = new_update_channel();
  std::unique_ptr<DashboardServer> server;
  FeedServer() {
    Router router = build_router(std::make_shared<const DashboardState>(DashboardState{channel}), std::nullopt,
                                 std::nullopt, nullptr);
    boost::system::error_code ec;
    // Port 0 lets the system pick a free port, so tests can run side by side; `address()` gives
    // the one chosen.
    server = DashboardServer::start(*parse_socket_address("127.0.0.1:0", nullptr), std::move(router), ec);
    // A fatal assertion can't be used in a constructor, so each test checks `server` again before
    // using it.
    EXPECT_TRUE(server) << ec.message();
  }
  // Publishes until the channel has `n` receivers (sessions subscribe after the handshake).
  bool wait_receivers(size_t n) {
    // Polls up to 500 times, 10 ms apart, so it gives up after about 5 s. The count must equal `n`
    // exactly; a higher one doesn't end the wait.
    for (int i = 0; i < 500; ++i) {
      if (channel->receiver_count() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

struct FeedClient {
  asio::io_context ioc;
  beast::websocket::stream<tcp::socket> ws{ioc};
  explicit FeedClient(const tcp::endpoint& ep) {
    ws.next_layer().connect(ep);
    // Returns when the upgrade is answered, which may be before the session has subscribed. Tests
    // therefore call `wait_receivers` before they publish.
    ws.handshake("127.0.0.1", "/ws");
  }
  std::string read_text() {
    beast::flat_buffer b;
    // One call reads one whole message, so each result can be parsed as a single update.
    ws.read(b);
    EXPECT_TRUE(ws.got_text());
    return beast::buffers_to_string(b.data());
  }
};

TEST(DashboardSessions, BrowserGetsOnlyUpdatesAfterItSubscribedAndItsInputIsIgnored) {
  FeedServer s;
  ASSERT_TRUE(s.server);
  auto observer = UpdateChannel::subscribe(s.channel);  // keeps publishes alive before the browser
  s.channel->publish(numbered(1));
  FeedClient c(s.server->address());
  // Two receivers: the observer above and the session of this browser. Publishing earlier could
  // lose update 2.
  ASSERT_TRUE(s.wait_receivers(2));
  s.channel->publish(numbered(2));
  EXPECT_EQ(json::parse(c.read_text()).as_object()["graph_generation"].as_int64(), 2);

  // Text, binary and a ping: no answer but the pong; the feed goes on.
  std::atomic<bool> pong{false};
  // Beast calls this only from within a read, on the reading thread. That is why the pong can't be
  // awaited by itself and the loop below keeps reading.
  c.ws.control_callback([&](beast::websocket::frame_type kind, beast::string_view) {
    if (kind == beast::websocket::frame_type::pong) pong = true;
  });
  c.ws.text(true);
  c.ws.write(asio::buffer(std::string("hello")));
  c.ws.binary(true);
  // The temporary string lasts until the end of this statement, which is long enough because the
  // write blocks until it is done.
  c.ws.write(asio::buffer(std::string("\x01\x02", 2)));
  c.ws.ping({});
  // The pong shows up while reading the updates that follow, in order.
  for (int64_t n = 3; n < 50 && !pong; ++n) {
    s.channel->publish(numbered(static_cast<uint64_t>(n)));
    EXPECT_EQ(json::parse(c.read_text()).as_object()["graph_generation"].as_int64(), n);
  }
  EXPECT_TRUE(pong);

  // A close is answered with a close, and the session lets go of its receiver.
  c.ws.close(beast::websocket::close_code::normal);
  // Only the observer is left. The wait is needed because the session drops its receiver some time
  // after the close is answered.
  EXPECT_TRUE(s.wait_receivers(1));
}

TEST(DashboardSessions, TwoBrowsersGetTheSameSequence) {
  FeedServer s;
  ASSERT_TRUE(s.server);
  FeedClient a(s.server->address()), b(s.server->address());
  // Both sessions must be subscribed before the first publish, as a receiver gets nothing
  // published before it joined.
  ASSERT_TRUE(s.wait_receivers(2));
  // All three go out before either browser reads, so the channel and the sockets have to hold
  // them.
  for (uint64_t n = 1; n <= 3; ++n) s.channel->publish(numbered(n));
  for (auto* c : {&a, &b})
    for (int64_t n = 1; n <= 3; ++n) EXPECT_EQ(json::parse(c->read_text()).as_object()["graph_generation"].as_int64(), n);
}

TEST(DashboardSessions, ShutdownWithSessionsOpenEndsThemWithoutACloseFrame) {
  FeedServer s;
  ASSERT_TRUE(s.server);
  FeedClient a(s.server->address()), b(s.server->address());
  ASSERT_TRUE(s.wait_receivers(2));
  s.server->shutdown();  // returns: nothing of the server runs any more
  // Checked without polling: the sessions must have dropped their receivers by the time `shutdown`
  // returns.
  EXPECT_EQ(s.channel->receiver_count(), 0u);
  beast::flat_buffer buf;
  beast::error_code ec;
  a.ws.read(buf, ec);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, beast::websocket::error::closed);  // dropped, not closed by handshake
}

// ---- the update loop on a scheduler runtime, with the placement probe

// An HTTP server on 127.0.0.1 that answers every metadata request as an AWS machine.
struct FakeAws {
  asio::io_context ioc;
  // Port 0 again; `endpoints` reads the chosen port back and hands it to the probe.
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<int> requests{0};
  std::thread thread;
  FakeAws() {
    thread = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket sock(ioc);
        acceptor.accept(sock, ec);
        // The way out of the thread: the destructor makes the blocked accept fail.
        if (ec) return;
        asio::streambuf buf;
        // Reads up to the blank line that ends the headers. The path is all that decides the
        // answer.
        asio::read_until(sock, buf, "\r\n\r\n", ec);
        std::string req(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        ++requests;
        std::string body;
        if (req.starts_with("PUT /latest/api/token "))
          body = "tok";
        else if (req.find("/placement/region ") != std::string::npos)
          body = "eu-north-1";
        else if (req.find("/instance-type ") != std::string::npos)
          body = "c7g.large";
        // No length is given, so the end of the body is marked by closing the connection, which
        // happens when `sock` goes out of scope at the end of each round.
        std::string answer = body.empty() ? "HTTP/1.1 404 Not Found\r\n\r\n" : "HTTP/1.1 200 OK\r\n\r\n" + body;
        asio::write(sock, asio::buffer(answer), ec);
      }
    });
  }
  comm::CloudProbeEndpoints endpoints() const {
    comm::CloudProbeEndpoints e;
    e.endpoint = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    e.host = "127.0.0.1";
    e.gcp_host = "metadata.test";
    e.deadline = 5s;  // a loaded machine may not answer within 100 ms
    return e;
  }
  ~FakeAws() {
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    // The thread uses the acceptor and the context, so it must have ended before these members are
    // destroyed after this body.
    thread.join();
  }
};

TEST(DashboardUpdateLoop, PlacementOnlyForANonLoopbackAddressAndUpdatesOnlyWhileSubscribed) {
  struct Case {
    const char* listen;
    std::optional<std::string> cloud;
  };
  // Three kinds of listen address: one that other machines can reach, a loopback one and an
  // in-process one. Only the first is expected to be probed.
  for (const Case& c : {Case{"10.1.2.3:8786", "aws"}, Case{"127.0.0.1:8786", std::nullopt},
                        Case{"inproc://sched", std::nullopt}}) {
    SCOPED_TRACE(c.listen);
    FakeAws fake;
    SchedulerState st;
    auto channel = new_update_channel();
    // Declared after `st` and so destroyed before it: the loop still waiting in this context
    // refers to the state through the function passed below.
    asio::io_context sched;
    start_dashboard_updates(sched.get_executor(), c.listen, channel, [&]() -> SchedulerState& { return st; },
                            fake.endpoints(), 10ms);
    sched.run_for(300ms);  // the probe has finished; no browser yet: nothing moved in
    EXPECT_FALSE(st.model().cloud);
    auto rx = UpdateChannel::subscribe(channel);
    std::optional<UpdateChannel::Item> got;
    // Runs the scheduler in steps of 10 ms, the same as the update interval, for at most about 2 s
    // until the first update arrives.
    for (int i = 0; i < 200 && !got; ++i) {
      sched.run_for(10ms);
      got = rx.try_recv();
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<UpdatePtr>(*got)->update().status.cloud, c.cloud);
    EXPECT_EQ(st.model().cloud, c.cloud);
    if (!c.cloud) {
      // No request at all shows that the probe was never started, not merely that its answer was
      // ignored.
      EXPECT_EQ(fake.requests.load(), 0);
    } else {
      EXPECT_EQ(st.model().region, "eu-north-1");
      EXPECT_EQ(st.model().instance_type, "c7g.large");
    }
  }
}

}  // namespace
}  // namespace molvex::dashboard
