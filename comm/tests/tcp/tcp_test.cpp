/*
 * Drives TcpTransport over loopback sockets: talking both ways, counting bytes, and failing with
 * the expected texts. Each test hands a coroutine to run(), which blocks until it finishes and
 * returns its value. Within a coroutine a listener is opened on port 0, its address() gives the
 * real port to connect to, and accept() then yields the other end. No test depends on state left
 * by another, and the process-wide counters are compared with values read at the start of the
 * test.
 */
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "asyncutil/run_util.hpp"
#include "comm/comm/counters.hpp"
#include "comm/comm/settings.hpp"
#include "comm/test_messages.hpp"
#include "comm/tcp/tcp.hpp"

namespace asio = boost::asio;
namespace comm = molvex::comm;
using molvex::Message;
using molvex::testing::register_client;

namespace {

// Since the result is returned by value, the coroutine is over when this returns. That is why
// callers may pass temporary lambdas that capture locals by reference.
template <class T>
T run(asio::awaitable<T> a) {
  return molvex::testing::run(std::move(a));
}

TEST(Tcp, ListenOnAnEphemeralPortAndTalkBothWays) {
  run([]() -> asio::awaitable<int> {
    comm::TcpTransport t;
    auto l = co_await t.listen(t.new_address());
    EXPECT_TRUE(l);
    // The coroutines use EXPECT with an explicit co_return, because a fatal ASSERT expands to a
    // plain return, which a coroutine can't contain.
    if (!l) co_return 0;
    const std::string& addr = (*l)->address();
    // rfind with position 0 matches only at the start, so this is a prefix test; the port differs
    // from run to run.
    EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
    EXPECT_NE(addr, "127.0.0.1:0") << "the listener tells the port it got";
    auto client = co_await t.connect(addr);
    EXPECT_TRUE(client);
    auto server = co_await (*l)->accept();
    EXPECT_TRUE(server);
    if (!client || !server) co_return 0;

    EXPECT_TRUE(co_await (*client)->send(register_client("hello")));
    auto got = co_await (*server)->recv();
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(*got, register_client("hello"));
    }
    // A batch larger than the socket buffers, with compressed frames among plain ones.
    std::vector<Message> batch;
    // Every seventh payload is long: 286 of 6000 characters and 1714 of 50, about 1.8 MB of text
    // before framing and compression.
    for (int i = 0; i < 2000; ++i) batch.push_back(register_client(std::string(i % 7 == 0 ? 6000 : 50, 'a' + i % 26)));
    // Copied first, because the sender moves `batch` away.
    auto expected = batch;
    // The send runs as its own coroutine. Awaited here, it could wait for buffer space that only
    // the receive loop below makes. The lambda is a named local, so its captures stay valid while
    // the send is suspended.
    auto sender = [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await (*server)->send_batch(std::move(batch))); };
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, sender(), asio::detached);
    std::vector<Message> received;
    // At most 100 messages come per call, so the 2000 need at least 20 rounds.
    while (received.size() < expected.size()) {
      auto part = co_await (*client)->recv_batch(100);
      EXPECT_TRUE(part);
      if (!part) co_return 0;
      EXPECT_LE(part->size(), 100u);
      for (auto& m : *part) received.push_back(std::move(m));
    }
    EXPECT_EQ(received, expected);

    // The peer's close reads as the end of the stream, not as a close of ours.
    (*client)->close();
    auto end = co_await (*server)->recv();
    EXPECT_FALSE(end);
    if (!end) {
      EXPECT_EQ(end.error(), comm::CommError::io("early eof"));
    }
    co_return 0;
  }());
}

// A scheduler's transport and two workers' in one process: the bytes of a connection count
// at each end in the transport that made it, and nowhere else.
TEST(Tcp, EachTransportCountsTheBytesOfItsOwnConnections) {
  // Counters of the process-wide settings, noted before any traffic so that the end of the test
  // can show they did not move.
  const comm::ConnectionCounters& unowned = *comm::ConnectionSettings::process()->counters;
  const uint64_t unowned_tx = unowned.socket_tx_bytes.load(), unowned_rx = unowned.socket_rx_bytes.load();
  comm::TcpTransport scheduler, busy, idle;
  run([&]() -> asio::awaitable<int> {
    auto l = co_await scheduler.listen(scheduler.new_address());
    EXPECT_TRUE(l);
    if (!l) co_return 0;
    auto client = co_await busy.connect((*l)->address());
    auto server = co_await (*l)->accept();
    EXPECT_TRUE(client && server);
    if (!client || !server) co_return 0;
    // Each message is received before the coroutine goes on, so no bytes are still under way when
    // the counters are compared.
    EXPECT_TRUE(co_await (*client)->send(register_client(std::string(3000, 'w'))));
    EXPECT_TRUE(co_await (*server)->recv());
    EXPECT_TRUE(co_await (*server)->send(register_client("ack")));
    EXPECT_TRUE(co_await (*client)->recv());
    co_return 0;
  }());
  const comm::ConnectionCounters& s = *scheduler.connection_settings()->counters;
  const comm::ConnectionCounters& b = *busy.connection_settings()->counters;
  const comm::ConnectionCounters& i = *idle.connection_settings()->counters;
  EXPECT_GT(b.socket_tx_bytes.load(), 0u);
  EXPECT_GT(s.socket_tx_bytes.load(), 0u);
  // Compares the ends crosswise rather than with a fixed number, so the check does not depend on
  // how large the frames come out.
  EXPECT_EQ(b.socket_tx_bytes.load(), s.socket_rx_bytes.load());
  EXPECT_EQ(s.socket_tx_bytes.load(), b.socket_rx_bytes.load());
  EXPECT_EQ(i.socket_tx_bytes.load() + i.socket_rx_bytes.load(), 0u) << "the other worker moved nothing";
  EXPECT_EQ(unowned.socket_tx_bytes.load(), unowned_tx);
  EXPECT_EQ(unowned.socket_rx_bytes.load(), unowned_rx);
}

TEST(Tcp, AddressErrorsCarryTheirTexts) {
  // A port that was free a moment ago: nothing listens there.
  std::string refused = run([]() -> asio::awaitable<std::string> {
    comm::TcpTransport t;
    auto l = co_await t.listen("127.0.0.1:0");
    // The listener is destroyed when this coroutine ends, which frees the port. An empty string
    // stands for a failed listen and is caught by the assertion below.
    co_return l ? (*l)->address() : std::string();
  }());
  ASSERT_FALSE(refused.empty());
  struct Case {
    std::string address;
    bool listen;
    std::string text;
  } cases[] = {
      {"127.0.0.1", false, "invalid socket address"},
      {"localhost:99999", false, "invalid port value"},
      {"localhost:http", true, "invalid port value"},
      {refused, false, "Connection refused (os error 111)"},
  };
  for (auto& c : cases) {
    auto err = run([&]() -> asio::awaitable<std::string> {
      comm::TcpTransport t;
      if (c.listen) {
        auto r = co_await t.listen(c.address);
        co_return r ? std::string("ok") : r.error().display();
      }
      auto r = co_await t.connect(c.address);
      co_return r ? std::string("ok") : r.error().display();
    }());
    EXPECT_EQ(err.rfind("io error: " + c.text, 0), 0u) << c.address << " gave " << err;
  }
}

TEST(Tcp, AnAddressInUseIsRefusedAndLeavesNothingBound) {
  run([]() -> asio::awaitable<int> {
    comm::TcpTransport t;
    auto first = co_await t.listen("127.0.0.1:0");
    EXPECT_TRUE(first);
    if (!first) co_return 0;
    // `first` is still alive here and holds the port, which is what makes this second listen fail.
    auto second = co_await t.listen((*first)->address());
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_EQ(second.error(), comm::CommError::io("Address already in use (os error 98)"));
    }
    // The first listener still serves.
    auto c = co_await t.connect((*first)->address());
    EXPECT_TRUE(c);
    co_return 0;
  }());
}

TEST(Tcp, Ipv6LoopbackWhenAvailable) {
  run([]() -> asio::awaitable<int> {
    comm::TcpTransport t;
    auto l = co_await t.listen("[::1]:0");
    // A failed listen ends the test without failing it, so the checks below run only where the
    // IPv6 loopback can be bound.
    if (!l) co_return 0;  // no IPv6 on this machine
    // The brackets must be kept, since this text goes straight back into connect().
    EXPECT_EQ((*l)->address().rfind("[::1]:", 0), 0u) << (*l)->address();
    auto c = co_await t.connect((*l)->address());
    EXPECT_TRUE(c);
    co_return 0;
  }());
}

}  // namespace
