// The cap on handshakes in progress: a burst of real peers larger than the cap is paced, not
// cut off mid-handshake; a peer that holds its place past the grace is given up for a newcomer.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "async/asyncutil/manual_clock.hpp"
#include "async/asyncutil/notify.hpp"
#include "asyncutil/run_util.hpp"
#include "comm/comm/asio_byte_stream.hpp"
#include "comm/comm/stream_comm.hpp"
#include "comm/tcp/handshake_listener.hpp"
#include "comm/tcp/tcp.hpp"

namespace asio = boost::asio;
namespace comm = molvex::comm;
using asio::ip::tcp;

namespace {

// Handshakes that end only when the test lets them: `released` of them succeed.
struct HeldHandshakes {
  molvex::async::Notify changed;
  size_t started = 0;
  size_t released = 0;
  std::vector<std::string> failures;

  comm::InboundHandshake handshake() {
    return [this](tcp::socket sock) -> asio::awaitable<comm::CommResult<comm::CommPtr>> {
      const size_t mine = started++;
      changed.notify_all();
      while (released <= mine) {
        auto ticket = changed.subscribe();
        if (released > mine) break;
        co_await ticket.wait();
      }
      // A socket given up by the listener was shut down under us: that shows on the first read.
      uint8_t byte = 0;
      boost::system::error_code ec;
      sock.non_blocking(true, ec);
      size_t n = sock.read_some(asio::buffer(&byte, 1), ec);
      if (!ec || n > 0 || ec != asio::error::would_block) co_return comm::CommError::io("socket shut");
      co_return comm::StreamComm::create(
          std::make_unique<comm::AsioByteStream<tcp::socket>>(std::move(sock), comm::Concurrency::FullDuplex));
    };
  }
  comm::HandshakeFailed failed() {
    return [this](const comm::CommError& e, bool) {
      failures.push_back(e.text());
      changed.notify_all();
    };
  }
  void release_one() {
    ++released;
    changed.notify_all();
  }
};

// Waits until `done()` holds, woken by the fixture's notifications.
template <class Pred>
asio::awaitable<void> until(HeldHandshakes& h, Pred done) {
  while (!done()) {
    auto ticket = h.changed.subscribe();
    if (done()) break;
    co_await ticket.wait();
  }
}

// Gives the listener time to take a connection waiting in the backlog, if it would.
asio::awaitable<void> settle() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
  co_await t.async_wait(asio::use_awaitable);
}

// Accepts from `listener` until it fails, counting in `accepted` (accepting starts the
// listener's loop), and connects three peers to `address`; false when one could not connect.
asio::awaitable<void> accept_all(comm::Listener& listener, HeldHandshakes& held, size_t& accepted) {
  for (;;) {
    auto got = co_await listener.accept();
    if (!got) co_return;
    ++accepted;
    held.changed.notify_all();
  }
}
asio::awaitable<bool> burst_of_three(asio::io_context& io, comm::Listener& listener, HeldHandshakes& held,
                                     size_t& accepted, const std::string& address, std::vector<tcp::socket>& peers) {
  asio::co_spawn(io, accept_all(listener, held, accepted), asio::detached);
  for (int i = 0; i < 3; ++i) {
    auto s = co_await comm::connect_tcp_socket(address);
    EXPECT_TRUE(s);
    if (!s) co_return false;
    peers.push_back(std::move(*s));
  }
  co_return true;
}

struct Case {
  const char* name;
  std::chrono::nanoseconds grace;
  bool third_waits;  // the third peer stays in the backlog while the first two are held
  size_t given_up;
};

class HandshakeCap : public ::testing::TestWithParam<Case> {};

TEST_P(HandshakeCap, ABurstBeyondTheCapWaitsForTheGraceBeforeAnyoneIsGivenUp) {
  const Case c = GetParam();
  asio::io_context io;
  HeldHandshakes held;
  molvex::testing::run_on(io, [&]() -> asio::awaitable<int> {
    auto bound = co_await comm::bind_tcp_listener("127.0.0.1:0");
    EXPECT_TRUE(bound);
    if (!bound) co_return 0;
    const std::string address = bound->address;
    auto listener = comm::make_handshake_listener(std::move(bound->acceptor), address, held.handshake(),
                                                  held.failed(), std::chrono::hours(1),
                                                  comm::HandshakeLimits{2, c.grace});
    size_t accepted = 0;
    std::vector<tcp::socket> peers;
    if (!co_await burst_of_three(io, *listener, held, accepted, address, peers)) co_return 0;
    if (c.third_waits) {
      co_await until(held, [&] { return held.started >= 2; });
      co_await settle();
      EXPECT_EQ(held.started, 2u);
    } else {
      co_await until(held, [&] { return held.started == 3; });
    }
    EXPECT_TRUE(held.failures.empty());

    // Every handshake may now finish; one given up finds its socket shut.
    for (int i = 0; i < 3; ++i) held.release_one();
    co_await until(held, [&] { return held.started == 3; });
    co_await until(held, [&] { return accepted + held.failures.size() == 3; });
    EXPECT_EQ(held.failures.size(), c.given_up);
    EXPECT_EQ(accepted, 3 - c.given_up);
    listener.reset();
    co_return 0;
  }());
}

// The grace runs on the listener's clock: the newcomer waits while the oldest handshake is
// within it, and the oldest is given up the moment it is over.
TEST(HandshakeCapClock, TheOldestIsGivenUpWhenItsGraceIsOver) {
  constexpr auto kGrace = std::chrono::milliseconds(200);
  asio::io_context io;
  HeldHandshakes held;
  auto clock = std::make_shared<molvex::async::ManualClock>();
  molvex::testing::run_on(io, [&]() -> asio::awaitable<int> {
    auto bound = co_await comm::bind_tcp_listener("127.0.0.1:0");
    EXPECT_TRUE(bound);
    if (!bound) co_return 0;
    const std::string address = bound->address;
    auto listener = comm::make_handshake_listener(std::move(bound->acceptor), address, held.handshake(),
                                                  held.failed(), std::chrono::hours(1),
                                                  comm::HandshakeLimits{2, kGrace}, clock);
    size_t accepted = 0;
    std::vector<tcp::socket> peers;
    if (!co_await burst_of_three(io, *listener, held, accepted, address, peers)) co_return 0;
    co_await until(held, [&] { return held.started >= 2; });
    clock->advance(kGrace - std::chrono::milliseconds(1));
    co_await settle();
    EXPECT_EQ(held.started, 2u) << "the newcomer waits out the oldest one's grace";
    clock->advance(std::chrono::milliseconds(1));
    co_await until(held, [&] { return held.started == 3; });

    for (int i = 0; i < 3; ++i) held.release_one();
    co_await until(held, [&] { return accepted + held.failures.size() == 3; });
    EXPECT_EQ(held.failures.size(), 1u);  // the oldest, shut when its grace was over
    EXPECT_EQ(accepted, 2u);
    listener.reset();
    co_return 0;
  }());
}

INSTANTIATE_TEST_SUITE_P(
    Grace, HandshakeCap,
    ::testing::Values(
        // Within the grace the third peer waits in the backlog; nobody is given up.
        Case{"Long", std::chrono::hours(1), true, 0},
        // Past the grace the oldest is given up for the newcomer.
        Case{"None", std::chrono::nanoseconds(0), false, 1}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
