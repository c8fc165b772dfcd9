/*
 * Checks the logging code piece by piece and then end to end. An event that passes the capture
 * filter goes through a LogCaptureLayer into a bounded channel, and reaches a LogBuffer or a
 * vector only when the receiver is drained. Console lines take a separate route through
 * ConsoleFilter and a sink, and the macros feed both. The console setting is shared state and the
 * capture layer belongs to a thread, so the facade tests install them for a limited time and take
 * them away again. Expectations on captured levels hold for the default capture level, Info.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/logs/capture.hpp"
#include "core/logs/log.hpp"
#include "core/logs/log_buffer.hpp"

namespace molvex::logs {
namespace {

TEST(LogLevelParse, Table) {
  struct Case {
    std::string_view text;
    std::optional<LogLevel> expected;
  };
  // Matching ignores case but does not trim or accept longer words. "off" is no level here,
  // although ConsoleFilter understands it in a directive.
  const Case cases[] = {
      {"trace", LogLevel::Trace}, {"DEBUG", LogLevel::Debug}, {"Info", LogLevel::Info},
      {"warn", LogLevel::Warn},   {"WARNING", LogLevel::Warn}, {"error", LogLevel::Error},
      {"off", std::nullopt},      {" info", std::nullopt},    {"info ", std::nullopt},
      {"", std::nullopt},         {"errors", std::nullopt},   {"informational", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_log_level(c.text), c.expected) << c.text;
  EXPECT_EQ(to_string(LogLevel::Warn), "Warn");
  // Index 9 yields Error rather than failing.
  EXPECT_EQ(log_level_from_index(9), LogLevel::Error);
}

TEST(LogSourceText, DebugForm) {
  EXPECT_EQ(to_string(LogSource::scheduler()), "Scheduler");
  EXPECT_EQ(to_string(LogSource::worker("tcp://a:1")), "Worker { address: \"tcp://a:1\" }");
  // The address is three characters, q, a quote and a backslash. The last two each gain a
  // backslash, so the quoted form stays unambiguous.
  EXPECT_EQ(to_string(LogSource::worker("q\"\\")), "Worker { address: \"q\\\"\\\\\" }");
}

TEST(CaptureFilter, Table) {
  // The table assumes an Info threshold. At Debug the first row would be wanted, so the test stops
  // here instead of reporting misleading rows.
  ASSERT_EQ(capture_level(), LogLevel::Info) << "run without MOLVEX_LOG_CAPTURE_LEVEL";
  struct Case {
    LogLevel level;
    std::string_view target;
    bool wanted;
  };
  // Level and target must both pass: Error does not rescue hyper::proto, and a known name such as
  // spill does not rescue Trace.
  const Case cases[] = {
      {LogLevel::Debug, "molvex_core::scheduler", false},
      {LogLevel::Info, "molvex_core::scheduler", true},
      {LogLevel::Warn, "spill", true},
      {LogLevel::Error, "hyper::proto", false},
      {LogLevel::Error, "molvex", true},
      {LogLevel::Info, "dev", true},
      {LogLevel::Info, "lifecycle", true},
      {LogLevel::Info, "lifecycles", false},  // exact names only
      {LogLevel::Info, "Spill", false},
      {LogLevel::Trace, "spill", false},
  };
  for (const auto& c : cases) EXPECT_EQ(capture_wants(c.level, c.target), c.wanted) << c.target;
}

TEST(CaptureLayer, StampsSourceAndTarget) {
  auto [layer, rx] = LogCaptureLayer::create(LogSource::worker("w1"));
  // Read before the event is sent, so the stamp in the entry cannot be smaller as long as the wall
  // clock is not set back.
  uint64_t before = wall_clock_ns();
  // The return value says whether the entry entered the channel. The two refused events must leave
  // nothing behind, which the Empty result at the end confirms.
  EXPECT_TRUE(layer->on_event(LogLevel::Warn, "transfers", "slow peer"));
  EXPECT_FALSE(layer->on_event(LogLevel::Debug, "transfers", "not captured"));
  EXPECT_FALSE(layer->on_event(LogLevel::Error, "tokio::net", "not ours"));
  std::optional<LogEntry> e;
  ASSERT_EQ(rx.try_recv(e), molvex::async::TryRecv::Item);
  EXPECT_EQ(e->target, "transfers");
  EXPECT_EQ(e->message, "slow peer");
  EXPECT_EQ(e->level, LogLevel::Warn);
  EXPECT_EQ(e->source, LogSource::worker("w1"));
  EXPECT_GE(e->timestamp_ns, before);
  std::optional<LogEntry> none;
  EXPECT_EQ(rx.try_recv(none), molvex::async::TryRecv::Empty);
}

TEST(CaptureLayer, FullChannelDropsWithoutWaiting) {
  auto [layer, rx] = LogCaptureLayer::create(LogSource::scheduler());
  // Fills every slot. ASSERT ends the test at the first refusal, since the overflow check means
  // nothing unless the channel is exactly full.
  for (size_t i = 0; i < kCaptureChannelCapacity; ++i)
    ASSERT_TRUE(layer->on_event(LogLevel::Info, "client", std::to_string(i)));
  // The 1001st event: nobody drains, so it is dropped, and the call returns at once.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(layer->on_event(LogLevel::Info, "client", "overflow"));
  // The bound is generous so that a slow machine passes, while a send that waits out a long
  // timeout does not.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  std::vector<std::string> got;
  rx.drain([&](LogEntry e) { got.push_back(e.message); });
  // The size check also protects front() and back() from an empty vector. First "0" and last "999"
  // show that the newest event is the one dropped, not the oldest.
  ASSERT_EQ(got.size(), kCaptureChannelCapacity);
  EXPECT_EQ(got.front(), "0");
  EXPECT_EQ(got.back(), "999");
  // Drained: room again.
  EXPECT_TRUE(layer->on_event(LogLevel::Info, "client", "again"));
}

TEST(CaptureLayer, DrainMovesEverythingIntoTheBuffer) {
  auto [layer, rx] = LogCaptureLayer::create(LogSource::scheduler());
  layer->on_event(LogLevel::Error, "memory", "a");
  layer->on_event(LogLevel::Info, "memory", "b");
  LogBuffer buffer(10);
  // The result is the number of entries moved by this call, so a second call on the emptied
  // channel returns 0.
  EXPECT_EQ(drain_into(rx, buffer), 2u);
  EXPECT_EQ(buffer.total_pushed(), 2u);
  EXPECT_EQ(buffer.error_count(), 1u);
  EXPECT_EQ(drain_into(rx, buffer), 0u);
}

TEST(CaptureLayer, DroppedReceiverDropsEvents) {
  auto [layer, rx] = LogCaptureLayer::create(LogSource::scheduler());
  // The layer outlives its receiver here. Both ways of sending must then report false instead of
  // throwing or waiting.
  rx.close();
  EXPECT_FALSE(layer->on_event(LogLevel::Error, "memory", "gone"));
  EXPECT_FALSE(layer->on_owned_event(LogLevel::Error, "memory", std::string("gone")));
}

// Four senders offer 20000 events to a channel with far fewer slots, so drops are allowed. The
// rule tested is that each accepted event is received once the threads are done.
TEST(CaptureLayer, ManyThreadsNeverLoseAcceptedEntries) {
  auto [layer, rx] = LogCaptureLayer::create(LogSource::scheduler());
  constexpr int kThreads = 4, kEach = 5000;
  std::atomic<int> accepted{0};
  std::atomic<bool> done{false};
  // Needs no lock: only the drain thread touches it until that thread is joined.
  std::vector<std::string> received;
  // The init capture gives the structured binding an ordinary reference, because some compilers
  // refuse to capture a binding through a plain [&].
  std::thread drain([&, &rx = rx] {
    while (!done.load()) {
      rx.drain([&](LogEntry e) { received.push_back(std::move(e.message)); });
      std::this_thread::yield();
    }
    // Entries may arrive between the last drain in the loop and the moment done is seen, so one
    // more pass is needed to pick them up.
    rx.drain([&](LogEntry e) { received.push_back(std::move(e.message)); });
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, &layer = layer, t] {
      for (int i = 0; i < kEach; ++i)
        if (layer->on_event(LogLevel::Info, "execution", fmt::format("{}:{}", t, i))) ++accepted;
    });
  // The order matters. Joining the senders before setting done means nothing is sent after the
  // final drain, and joining the drain thread makes received readable here.
  for (auto& s : senders) s.join();
  done = true;
  drain.join();
  EXPECT_EQ(static_cast<int>(received.size()), accepted.load());
  // Per sender, entries arrive in the order they were sent.
  std::vector<int> last(kThreads, -1);
  for (const auto& m : received) {
    // A message such as "2:17" splits at the colon into sender 2 and event 17.
    int t = std::stoi(m.substr(0, m.find(':')));
    int i = std::stoi(m.substr(m.find(':') + 1));
    // Dropped events leave gaps, so the number must grow but need not grow by one. Starting from
    // -1 lets event 0 pass.
    EXPECT_GT(i, last[t]);
    last[t] = i;
  }
}

// The defaults let a test name just the fields it filters on. Timestamps are small made-up numbers
// that also identify the entry.
LogEntry entry(uint64_t ts, LogLevel level = LogLevel::Info, std::string target = "client",
               std::string message = "", LogSource source = LogSource::scheduler()) {
  return LogEntry{ts, level, std::move(target), std::move(message), std::move(source)};
}

// Reduces entries to their timestamps in the order given, so one comparison checks both which
// entries came back and how they are sorted.
std::vector<uint64_t> times(const std::vector<LogEntry>& v) {
  std::vector<uint64_t> out;
  for (const auto& e : v) out.push_back(e.timestamp_ns);
  return out;
}

TEST(LogBufferTest, KeepsTheNewestAndCountsEverything) {
  LogBuffer b(3);
  // Five pushes into three slots leave 3, 4 and 5. The only error is entry 2, which has been
  // overwritten by the time the counts are read.
  for (uint64_t i = 1; i <= 5; ++i) b.push(entry(i, i == 2 ? LogLevel::Error : LogLevel::Info));
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(b.total_pushed(), 5u);
  EXPECT_EQ(b.error_count(), 1u);  // the overwritten error still counts
  LogFilter f;
  f.limit = 10;
  EXPECT_EQ(times(b.query(f)), (std::vector<uint64_t>{3, 4, 5}));
}

TEST(LogBufferTest, CapacityZeroMeansOne) {
  // A zero capacity still gives one slot, so the second push replaces the first.
  LogBuffer b(0);
  b.push(entry(1));
  b.push(entry(2));
  LogFilter f;
  f.limit = 5;
  EXPECT_EQ(times(b.query(f)), (std::vector<uint64_t>{2}));
}

TEST(LogBufferTest, HugeCapacityCostsNothingUpFront) {
  LogBuffer b(uint64_t{1} << 62);  // reserving this would abort the process
  b.push(entry(1));
  EXPECT_EQ(b.size(), 1u);
}

// The walk from the newest entry back must not wrap through the capacity.
TEST(LogBufferTest, QueryWithTheLargestCapacityReturnsWhatWasPushed) {
  // With a capacity of 2^64-1, a sum such as 1 + capacity wraps to 0, so index arithmetic of that
  // kind would look in the wrong slot.
  LogBuffer b(~uint64_t{0});
  for (uint64_t i = 1; i <= 3; ++i) b.push(entry(i));
  LogFilter f;
  f.limit = 10;
  EXPECT_EQ(times(b.query(f)), (std::vector<uint64_t>{1, 2, 3}));
  // The limit counts from the newest entry, yet the result is still listed oldest first.
  f.limit = 2;
  EXPECT_EQ(times(b.query(f)), (std::vector<uint64_t>{2, 3}));
}

TEST(LogBufferTest, QueryTable) {
  LogBuffer b(100);
  b.push(entry(10, LogLevel::Debug, "molvex_comm::server", "accepted peer"));
  // "Peer" with a capital tests case in the message filter, and "a:1" is a prefix of "a:10", so a
  // loose address match would also return entry 30.
  b.push(entry(20, LogLevel::Warn, "transfers", "slow Peer", LogSource::worker("a:1")));
  b.push(entry(30, LogLevel::Error, "spill", "disk full", LogSource::worker("a:10")));
  b.push(entry(40, LogLevel::Info, "molvex_core::scheduler::state", "peer gone"));

  struct Case {
    const char* what;
    LogFilter filter;
    std::vector<uint64_t> expected;
  };
  // Starts from a limit above the four entries, so a row tests only its own condition. The
  // callback runs last and can therefore lower the limit.
  auto F = [](auto fn) {
    LogFilter f;
    f.limit = 100;
    fn(f);
    return f;
  };
  const Case cases[] = {
      {"no filter", F([](LogFilter&) {}), {10, 20, 30, 40}},
      {"limit 2 keeps the newest", F([](LogFilter& f) { f.limit = 2; }), {30, 40}},
      {"limit 0 gives nothing", F([](LogFilter& f) { f.limit = 0; }), {}},
      {"since is strict", F([](LogFilter& f) { f.since_ns = 20; }), {30, 40}},
      {"min level", F([](LogFilter& f) { f.min_level = LogLevel::Warn; }), {20, 30}},
      {"target substring", F([](LogFilter& f) { f.target_contains = "molvex"; }), {10, 40}},
      {"message substring is case-sensitive", F([](LogFilter& f) { f.message_contains = "peer"; }), {10, 40}},
      {"empty message filter matches all", F([](LogFilter& f) { f.message_contains = ""; }), {10, 20, 30, 40}},
      {"scheduler source", F([](LogFilter& f) { f.source = LogSource::scheduler(); }), {10, 40}},
      {"worker address exact", F([](LogFilter& f) { f.source = LogSource::worker("a:1"); }), {20}},
      {"combined", F([](LogFilter& f) {
         // Level and time leave 20, 30 and 40, and the limit then keeps the newest.
         f.min_level = LogLevel::Info;
         f.since_ns = 10;
         f.limit = 1;
       }),
       {40}},
  };
  for (const auto& c : cases) EXPECT_EQ(times(b.query(c.filter)), c.expected) << c.what;
}

TEST(LogBufferTest, QueryAfterWrapWalksNewestToOldest) {
  LogBuffer b(4);
  // Ten pushes into four slots leave 70 to 100, and the limit of 3 cuts off 70.
  for (uint64_t i = 1; i <= 10; ++i) b.push(entry(i * 10));
  LogFilter f;
  f.limit = 3;
  EXPECT_EQ(times(b.query(f)), (std::vector<uint64_t>{80, 90, 100}));
  // The cutoff lies between two entries, so it need not equal a stored timestamp.
  f.since_ns = 85;
  EXPECT_EQ(times(b.query(f)), (std::vector<uint64_t>{90, 100}));
}

TEST(ConsoleFilterTest, Table) {
  struct Case {
    std::string_view directives;
    std::string_view target;
    LogLevel level;
    bool enabled;
  };
  // The longest matching prefix decides, wherever it stands in the list. Prefixes are plain text
  // rather than whole path parts, so molvex also covers molvex_core and molvex_comm::tcp.
  const Case cases[] = {
      {"info", "anything", LogLevel::Info, true},
      {"info", "anything", LogLevel::Debug, false},
      {"molvex_comm=debug", "molvex_comm::server", LogLevel::Debug, true},
      {"molvex_comm=debug", "molvex_core", LogLevel::Error, false},  // no default: off
      {"warn,molvex_comm=trace", "molvex_comm::tcp", LogLevel::Trace, true},
      {"warn,molvex_comm=trace", "lifecycle", LogLevel::Info, false},
      {"warn,molvex_comm=trace", "lifecycle", LogLevel::Warn, true},
      {"debug,molvex=off", "molvex_core", LogLevel::Error, false},
      {"molvex=info,molvex_comm::server=error", "molvex_comm::server", LogLevel::Warn, false},
      {"molvex=info,molvex_comm::server=error", "molvex_comm::tcp", LogLevel::Warn, true},
      {"spill=debug,spill=error", "spill", LogLevel::Warn, false},  // later duplicate wins
      {" lifecycle = DEBUG , ", "lifecycle", LogLevel::Debug, true},
      {"lifecycle=loud,info", "lifecycle", LogLevel::Debug, false},  // bad directive skipped
      {"molvex_core", "molvex_core::x", LogLevel::Trace, true},     // bare target: all levels
      {"off", "lifecycle", LogLevel::Error, false},
      {"", "lifecycle", LogLevel::Error, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ConsoleFilter::parse(c.directives).enabled(c.target, c.level), c.enabled)
        << c.directives << " / " << c.target;
}

TEST(ConsoleLine, FormatWithAndWithoutColour) {
  // 2021-01-01T00:00:00.000123Z
  uint64_t ns = 1609459200ull * 1'000'000'000 + 123'456;
  // The 123456 ns are cut to 123 microseconds. The level is padded to five columns, which gives
  // INFO a second space in front.
  EXPECT_EQ(format_console_line(ns, LogLevel::Info, "lifecycle", "hello", false),
            "2021-01-01T00:00:00.000123Z  INFO lifecycle: hello\n");
  std::string c = format_console_line(ns, LogLevel::Error, "spill", "x", true);
  EXPECT_NE(c.find("\x1b[31mERROR"), std::string::npos);
  EXPECT_EQ(c.back(), '\n');
}

TEST(FormatSize, Table) {
  // Units step by 1024 and bytes carry no decimal: 1023 stays in bytes, while 1536 / 1024 gives
  // 1.5KB.
  EXPECT_EQ(format_size(0), "0B");
  EXPECT_EQ(format_size(1023), "1023B");
  EXPECT_EQ(format_size(1024), "1.0KB");
  EXPECT_EQ(format_size(1536), "1.5KB");
  EXPECT_EQ(format_size(5ull << 20), "5.0MB");
  EXPECT_EQ(format_size(3ull << 30), "3.0GB");
}

// Stand-ins for a key and a state: anything with a text view, and an enum with a name.
struct Named {
  std::string text;
  std::string_view view() const { return text; }
};
enum class Shade { Dark, Light };
// Must live in the namespace of Shade, so that argument-dependent lookup finds it from the
// join_line template declared earlier.
std::string_view to_string(Shade s) { return s == Shade::Dark ? "dark" : "light"; }

TEST(JoinLine, PiecesReadAsTheFormatWouldWriteThem) {
  const Named key{"inc-5f1d"};
  EXPECT_EQ(join_line("Forwarding TaskResult for key ", key, " to client ", Named{"c-1"}, " (", size_t{48}, " bytes)"),
            fmt::format("Forwarding TaskResult for key {} to client {} ({} bytes)", key.view(), "c-1", 48));
  // Covers a sign and the 20 digits of UINT64_MAX, which a shorter digit buffer could not hold.
  EXPECT_EQ(join_line("state=", Shade::Light, ", n=", int64_t{-42}, ", most=", UINT64_MAX, std::string(" end")),
            fmt::format("state=light, n=-42, most={} end", UINT64_MAX));
  EXPECT_EQ(join_line(std::string_view("alone")), "alone");
  EXPECT_EQ(join_line("", Named{""}, ""), "");
  EXPECT_EQ(join_line(0, "-", 0u), "0-0");
}

// The macros end to end: console and capture both consult the call site's interest.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines go to the vector instead of stderr. Targets outside molvex_test print from Warn
    // upward.
    set_console(ConsoleFilter::parse("warn,molvex_test=debug"), false,
                [this](std::string_view line) {
                  std::lock_guard lk(m);
                  lines.emplace_back(line);
                });
  }
  // The sink holds a pointer to this fixture, so it must be removed before the fixture is
  // destroyed.
  void TearDown() override { set_console(std::nullopt, false); }
  std::mutex m;
  std::vector<std::string> lines;
};

int evaluated = 0;
int count_evaluation() { return ++evaluated; }

TEST_F(FacadeTest, FilteredOutCallDoesNotEvaluateItsArguments) {
  // The counter outlives a single test, so it is reset before use.
  evaluated = 0;
  MOLVEX_TRACE("lifecycle", "never {}", count_evaluation());
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(lines.empty());
  MOLVEX_WARN("lifecycle", "Worker {} joined", count_evaluation());
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN lifecycle: Worker 1 joined\n"), std::string::npos);
}

TEST_F(FacadeTest, FilterChangeReachesAlreadyRegisteredSites) {
  // The loop runs one call site twice, with the filter widened in between. Two separate macro
  // lines would be two sites and would not show that a site already seen picks up the change.
  for (int i = 0; i < 2; ++i) {
    if (i == 1) set_console(ConsoleFilter::parse("trace"), false, [this](std::string_view l) {
        lines.emplace_back(l);
      });
    MOLVEX_DEBUG("dev", "pass {}", i);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("pass 1"), std::string::npos);
}

TEST_F(FacadeTest, CaptureFollowsTheThreadScope) {
  auto [layer, rx] = LogCaptureLayer::create(LogSource::worker("w"));
  // Each call of the lambda passes through the same call site, so only the thread and the scope
  // differ.
  auto log_once = [] { MOLVEX_INFO("execution", "task {} done", 7); };
  log_once();  // no layer on this thread yet
  {
    ThreadCaptureScope scope(layer);
    log_once();
    std::thread([&] { log_once(); }).join();  // other threads are not captured
    MOLVEX_DEBUG("execution", "below the capture level");
    MOLVEX_INFO("somebody_else", "foreign target");
  }
  log_once();  // scope ended
  std::vector<std::string> got;
  rx.drain([&](LogEntry e) { got.push_back(e.message); });
  // Of the six log calls, just the one made inside the scope, on its own thread, at Info and with
  // a known target arrives.
  EXPECT_EQ(got, (std::vector<std::string>{"task 7 done"}));
  EXPECT_EQ(thread_capture_layer(), nullptr);
}

// A line that both the console and the capture layer take reaches each whole: the layer keeps
// the formatted text itself, after the console has written its own line from it.
TEST_F(FacadeTest, ALineForTheConsoleAndTheCaptureReachesBoth) {
  auto [layer, rx] = LogCaptureLayer::create(LogSource::worker("w"));
  const std::string long_key(200, 'k');  // beyond any short-string buffer
  {
    ThreadCaptureScope scope(layer);
    // Warn on this target passes both the console directive and the capture filter.
    MOLVEX_WARN("molvex_test", "key {} lost", long_key);
  }
  std::vector<std::string> got;
  rx.drain([&](LogEntry e) { got.push_back(e.message); });
  EXPECT_EQ(got, (std::vector<std::string>{"key " + long_key + " lost"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("key " + long_key + " lost"), std::string::npos);
}

// The import-time console: MOLVEX_LOG directives, colour off with NO_COLOR, lines on stderr.
TEST(ConsoleFromEnvDeathTest, WritesFilteredLinesToStandardError) {
  // This style runs the test binary again for the child, so the console starts from fresh process
  // state there while the environment set below is inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("MOLVEX_LOG", "warn,lifecycle=info", 1);
  setenv("NO_COLOR", "1", 1);
  auto body = [] {
    bool installed = install_console_from_env();
    MOLVEX_DEBUG("lifecycle", "hidden {}", 0);
    MOLVEX_INFO("lifecycle", "Worker {} joined", "tcp://127.0.0.1:9");
    MOLVEX_INFO("spill", "hidden too");
    // The child shares no variables with the parent, so the exit code carries the result.
    std::exit(installed ? 0 : 1);
  };
  // Anchored at both ends, the pattern allows one line and nothing else; a hidden message or a
  // colour code would break it.
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "^[0-9T:.-]+Z  INFO lifecycle: Worker tcp://127.0.0.1:9 joined\n$");
  unsetenv("MOLVEX_LOG");
  unsetenv("NO_COLOR");
}

TEST(ConsoleFromEnvDeathTest, UnsetFilterInstallsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  unsetenv("MOLVEX_LOG");
  auto body = [] {
    bool installed = install_console_from_env();
    MOLVEX_ERROR("lifecycle", "nobody prints this");
    // The codes are swapped compared with the test above: 0 means that no console was installed.
    std::exit(installed ? 1 : 0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace molvex::logs
