// Several senders on one TCP connection whose end comes from a close() on another thread
// or from a peer that resets: every sender comes back and the socket is released.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "comm/comm/stream_comm.hpp"
#include "comm/test_messages.hpp"
#include "comm/tcp/tcp.hpp"

namespace asio = boost::asio;
namespace comm = molvex::comm;
using asio::ip::tcp;

namespace {

// A hang guard only: a healthy run ends each wait at once.
constexpr auto kStuck = std::chrono::seconds(60);

// Sends until the connection fails.
asio::awaitable<comm::CommResult<void>> keep_sending(comm::CommPtr c, std::string payload) {
  for (;;) {
    auto r = co_await c->send(molvex::testing::register_client(payload));
    if (!r) co_return r;
  }
}

// Shrinks the send buffer of this process's socket bound to `port`, so that one message
// cannot go out whole while the peer does not read.
bool shrink_send_buffer(unsigned short port) {
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    if (ntohs(a.sin_port) != port) continue;
    int bytes = 4096;
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
  }
  return false;
}

TEST(TcpSenders, NoSenderStaysStuckWhenTheConnectionEnds) {
  asio::io_context rt;
  auto work = asio::make_work_guard(rt);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { rt.run(); });

  // The peer never reads, and its small window makes the senders block soon.
  tcp::acceptor peer_listener(rt, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  peer_listener.set_option(asio::socket_base::receive_buffer_size(4096));
  std::string address = "127.0.0.1:" + std::to_string(peer_listener.local_endpoint().port());
  std::mt19937 rng(7);
  std::string payload(20000, ' ');
  for (auto& ch : payload) ch = static_cast<char>('!' + rng() % 90);  // compresses poorly

  comm::TcpTransport t;
  for (int i = 0; i < 2000; ++i) {
    auto conn = asio::co_spawn(rt, t.connect(address), asio::use_future).get();
    ASSERT_TRUE(conn) << conn.error().display();
    comm::CommPtr c = *conn;
    tcp::socket peer = peer_listener.accept();
    ASSERT_TRUE(shrink_send_buffer(peer.remote_endpoint().port()));
    std::vector<std::future<comm::CommResult<void>>> senders;
    for (int s = 0; s < 4; ++s) senders.push_back(asio::co_spawn(rt, keep_sending(c, payload), asio::use_future));
    // Once the first frame is on its way, a sender is inside a write that cannot finish.
    uint8_t first;
    peer.read_some(asio::buffer(&first, 1));
    if (i % 2 == 0) {
      c->close();
    } else {
      peer.set_option(asio::socket_base::linger(true, 0));
      peer.close();  // a reset
    }
    for (auto& f : senders) {
      ASSERT_EQ(f.wait_for(kStuck), std::future_status::ready) << "a sender is stuck, iteration " << i;
      EXPECT_FALSE(f.get());
    }
    c->close();
    auto released = asio::co_spawn(rt, [](std::shared_ptr<comm::StreamComm> s) -> asio::awaitable<bool> {
      // Both halves go once every operation has let go: wait for that in the runtime.
      for (int k = 0; k < 100000 && !s->stream_released(); ++k) {
        asio::steady_timer tm(co_await asio::this_coro::executor, std::chrono::microseconds(100));
        co_await tm.async_wait(asio::use_awaitable);
      }
      co_return s->stream_released();
    }(std::static_pointer_cast<comm::StreamComm>(c)), asio::use_future);
    ASSERT_EQ(released.wait_for(kStuck), std::future_status::ready);
    ASSERT_TRUE(released.get()) << "iteration " << i;
    auto after = asio::co_spawn(rt, c->send(molvex::testing::register_client("late")), asio::use_future).get();
    ASSERT_FALSE(after);
    ASSERT_TRUE(after.error().is_closed());
  }
  work.reset();
  for (auto& th : threads) th.join();
}

}  // namespace
