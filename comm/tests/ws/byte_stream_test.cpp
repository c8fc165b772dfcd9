// The WebSocket byte stream against a peer that speaks WebSocket messages directly.
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "asyncutil/run_util.hpp"
#include "comm/test_messages.hpp"
#include "comm/ws/stacks.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace comm = molvex::comm;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto ws_tuple = asio::as_tuple(asio::use_awaitable);
using Ws = websocket::stream<tcp::socket>;

// A WebSocket connection over loopback: (client, server), both opened.
asio::awaitable<std::pair<Ws, Ws>> ws_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket c(ex);
  co_await c.async_connect(acc.local_endpoint(), asio::use_awaitable);
  tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
  Ws client(std::move(c)), server(std::move(s));
  comm::configure_ws(client);
  comm::configure_ws(server);
  co_await (client.async_handshake("127.0.0.1", "/", asio::use_awaitable) && server.async_accept(asio::use_awaitable));
  co_return std::pair<Ws, Ws>(std::move(client), std::move(server));
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 16));
  return v;
}

// One read of up to `room` bytes: the bytes, or the error's text.
struct ReadOutcome {
  std::string bytes;
  std::string error;
};
asio::awaitable<ReadOutcome> read_once(comm::WsOverTcp& s, size_t room) {
  std::string buf(room, '\0');
  auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), ws_tuple);
  if (ec == asio::error::eof) co_return ReadOutcome{"", "eof"};
  if (ec) co_return ReadOutcome{"", s.error_text(ec)};
  buf.resize(n);
  co_return ReadOutcome{buf, ""};
}

// A write of 20 MiB leaves as three unfragmented binary messages of 8, 8 and 4 MiB, each
// taken by one write call, and arrives intact.
TEST(WsByteStream, LargeWritesLeaveAsMessagesOfTheChunkSize) {
  ASSERT_EQ(comm::kWsDefaultWriteChunk, size_t(8) << 20);
  molvex::testing::run([]() -> asio::awaitable<int> {
    auto [client, server] = co_await ws_pair();
    comm::WsOverTcp out(std::move(client));
    auto data = pattern(size_t(20) << 20);
    std::vector<size_t> taken;
    auto write_all = [&]() -> asio::awaitable<void> {
      size_t at = 0;
      while (at < data.size()) {
        auto [ec, n] = co_await out.async_write_some(asio::buffer(data.data() + at, data.size() - at), ws_tuple);
        EXPECT_FALSE(ec) << ec.message();
        if (ec) co_return;
        taken.push_back(n);
        at += n;
      }
    };
    std::vector<size_t> messages;
    std::vector<uint8_t> received;
    auto read_all = [&]() -> asio::awaitable<void> {
      while (received.size() < data.size()) {
        beast::flat_buffer b;
        auto [ec, n] = co_await server.async_read(b, ws_tuple);
        EXPECT_FALSE(ec) << ec.message();
        if (ec) co_return;
        EXPECT_TRUE(server.got_binary());
        messages.push_back(n);
        auto* p = static_cast<const uint8_t*>(b.data().data());
        received.insert(received.end(), p, p + b.size());
      }
    };
    co_await (write_all() && read_all());
    const std::vector<size_t> want{8u << 20, 8u << 20, 4u << 20};
    EXPECT_EQ(taken, want);
    EXPECT_EQ(messages, want);
    EXPECT_TRUE(received == data);
    co_return 0;
  }());
}

// Binary payloads read as one stream whatever the boundaries and the reader's room; empty
// messages, pings and pongs are invisible; a text message fails exactly one read and the
// stream goes on after it; a close fails one read with the peer's code and reason, and
// every read after it is the end of the stream.
TEST(WsByteStream, ReadsSkipControlTrafficAndSurviveATextMessage) {
  molvex::testing::run([]() -> asio::awaitable<int> {
    auto [client, server] = co_await ws_pair();
    comm::WsOverTcp in(std::move(client));
    auto send = [&](bool binary, std::string payload) -> asio::awaitable<void> {
      server.binary(binary);
      co_await server.async_write(asio::buffer(payload), asio::use_awaitable);
    };
    co_await send(true, "ab");
    co_await send(true, "");
    co_await server.async_ping({}, asio::use_awaitable);
    co_await server.async_pong({}, asio::use_awaitable);
    co_await send(true, "cdefghijklmnopqrstuvwxy");
    co_await send(false, "not for a byte stream");
    co_await send(true, "z1");

    // Reads of at most 10 bytes: a long message is handed out over several of them.
    std::string got;
    ReadOutcome r;
    for (;;) {
      r = co_await read_once(in, 10);
      if (!r.error.empty()) break;
      EXPECT_LE(r.bytes.size(), 10u);
      got += r.bytes;
    }
    EXPECT_EQ(got, "abcdefghijklmnopqrstuvwxy");
    EXPECT_EQ(r.error, "ws text frame on binary-only transport");
    r = co_await read_once(in, 10);
    EXPECT_EQ(r.bytes, "z1");
    EXPECT_EQ(r.error, "");

    // The peer's close: read concurrently, since the peer waits for the answer to it.
    ReadOutcome closed;
    auto reader = [&]() -> asio::awaitable<void> { closed = co_await read_once(in, 10); };
    auto closer = [&]() -> asio::awaitable<void> {
      co_await server.async_close(websocket::close_reason(websocket::close_code::normal, "bye"), ws_tuple);
    };
    co_await (reader() && closer());
    EXPECT_EQ(closed.error, "ws closed: code=1000 reason=bye");
    for (int i = 0; i < 2; ++i) {
      r = co_await read_once(in, 10);
      EXPECT_EQ(r.error, "eof");
    }
    co_return 0;
  }());
}

TEST(WsByteStream, CloseWithoutStatusCode) {
  molvex::testing::run([]() -> asio::awaitable<int> {
    auto [client, server] = co_await ws_pair();
    comm::WsOverTcp in(std::move(client));
    ReadOutcome closed;
    auto reader = [&]() -> asio::awaitable<void> { closed = co_await read_once(in, 10); };
    auto closer = [&]() -> asio::awaitable<void> {
      co_await server.async_close(websocket::close_reason(), ws_tuple);
    };
    co_await (reader() && closer());
    EXPECT_EQ(closed.error, "ws closed");
    co_return 0;
  }());
}

// A read whose caller gives up (here: loses a race against a timer) ends at once, as a
// socket read does, instead of holding its caller until the idle peer sends something.
TEST(WsByteStream, ACancelledReadEndsWithoutWaitingForThePeer) {
  molvex::testing::run([]() -> asio::awaitable<int> {
    auto [client, server] = co_await ws_pair();
    comm::WsOverTcp in(std::move(client));
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    auto reading = read_once(in, 10);
    auto waiting = timer.async_wait(asio::use_awaitable);
    auto raced = co_await (std::move(reading) || std::move(waiting));
    EXPECT_EQ(raced.index(), 1u);
    co_return 0;
  }());
}

// Shutting down twice sends exactly one close message, and writes fail from then on.
TEST(WsByteStream, ShutdownSendsOneCloseMessage) {
  molvex::testing::run([]() -> asio::awaitable<int> {
    auto [client, server] = co_await ws_pair();
    comm::WsOverTcp out(std::move(client));
    int closes = 0;
    server.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) ++closes;
    });
    boost::system::error_code peer_end;
    auto peer = [&]() -> asio::awaitable<void> {
      beast::flat_buffer b;
      auto [ec, n] = co_await server.async_read(b, ws_tuple);
      peer_end = ec;
    };
    auto shut = [&]() -> asio::awaitable<void> {
      auto [ec1, n1] = co_await out.async_shutdown(ws_tuple);
      EXPECT_FALSE(ec1) << ec1.message();
      auto [ec2, n2] = co_await out.async_shutdown(ws_tuple);
      EXPECT_FALSE(ec2) << ec2.message();
    };
    co_await (peer() && shut());
    EXPECT_EQ(peer_end, websocket::error::closed);
    EXPECT_EQ(server.reason().code, websocket::close_code::none);
    EXPECT_EQ(closes, 1);
    std::string late = "late";
    auto [ec, n] = co_await out.async_write_some(asio::buffer(late), ws_tuple);
    EXPECT_TRUE(ec);
    EXPECT_EQ(n, 0u);
    co_return 0;
  }());
}

// Through the connection: a message arrives whole although its frame leaves in three
// messages (type, length, body), and the close text reaches the receiver as an Io error.
TEST(WsByteStream, CarriesFramedMessagesAndReportsThePeersClose) {
  molvex::testing::run([]() -> asio::awaitable<int> {
    auto [client, server] = co_await ws_pair();
    auto a = comm::make_ws_comm(comm::WsOverTcp(std::move(client)));
    comm::WsOverTcp peer_bytes(std::move(server));
    auto b = comm::make_ws_comm(std::move(peer_bytes));
    auto msg = molvex::testing::message_of_size(100000);
    EXPECT_TRUE(co_await a->send(msg));
    auto got = co_await b->recv();
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(*got, msg);
    }
    // Closing one end sends no close message: the other's receive fails with an Io error.
    a->close();
    auto end = co_await b->recv();
    EXPECT_FALSE(end);
    if (!end) {
      EXPECT_EQ(end.error().kind(), comm::CommError::Kind::Io);
    }
    co_return 0;
  }());
}

}  // namespace
