// What each TCP connection costs the process: its sockets stay out of spawned processes,
// and an idle connection holds little memory.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "asyncutil/run_util.hpp"
#include "comm/comm/stream_comm.hpp"
#include "comm/test_messages.hpp"
#include "comm/tcp/tcp.hpp"

namespace asio = boost::asio;
namespace comm = molvex::comm;
using molvex::testing::register_client;

namespace {

// Finds this process's sockets by their links in /proc/self/fd, which begin with "socket:". The
// directory iterator's own descriptor is listed too but links to a directory; a link that can't be
// read is skipped.
std::set<int> socket_fds() {
  std::set<int> out;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) out.insert(std::stoi(e.path().filename().string()));
  }
  return out;
}

TEST(TcpSockets, EverySocketIsCloseOnExec) {
  // Taken before the transport opens anything, so sockets the process already held are not checked
  // below.
  auto before = socket_fds();
  asio::io_context io;
  comm::TcpTransport t;
  auto l = molvex::testing::run_on(io, t.listen("127.0.0.1:0"));
  ASSERT_TRUE(l);
  auto client = molvex::testing::run_on(io, t.connect((*l)->address()));
  ASSERT_TRUE(client);
  auto server = molvex::testing::run_on(io, (*l)->accept());
  ASSERT_TRUE(server);
  std::vector<int> fresh;
  for (int fd : socket_fds())
    if (!before.count(fd)) fresh.push_back(fd);
  // Keeps the next loop from passing on an empty list.
  ASSERT_GE(fresh.size(), 3u) << "listener and both ends";
  for (int fd : fresh) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
}

// Adds blocks malloc got through mmap (hblkhd) to those in its arenas (uordblks), so large buffers
// count too.
size_t heap_in_use() {
  auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Pairs that each exchanged a message, then wait in a receive on both ends.
TEST(TcpSockets, AnIdleConnectionHoldsLittleMemory) {
  constexpr int kPairs = 200;
  asio::io_context io;
  comm::TcpTransport t;
  auto l = molvex::testing::run_on(io, t.listen("127.0.0.1:0"));
  ASSERT_TRUE(l);
  std::vector<comm::CommPtr> ends;
  // Each end both sends and receives before it goes idle, so the measurement includes whatever
  // those two paths allocate and keep.
  auto open_pairs = [&](int pairs) -> asio::awaitable<bool> {
    for (int i = 0; i < pairs; ++i) {
      auto c = co_await t.connect((*l)->address());
      auto s = co_await (*l)->accept();
      if (!c || !s) co_return false;
      if (!co_await (*c)->send(register_client("hello")) || !co_await (*s)->recv()) co_return false;
      if (!co_await (*s)->send(register_client("welcome")) || !co_await (*c)->recv()) co_return false;
      for (auto& e : {*c, *s}) {
        auto* sc = dynamic_cast<comm::StreamComm*>(e.get());
        EXPECT_LE(sc->read_buffer_capacity(), comm::kReadBufferInitial) << "small messages keep the buffer small";
        // The connection is passed as a parameter, which is copied into the coroutine's frame. A
        // capture would die with the temporary lambda while the receive still waits.
        asio::co_spawn(io, [](comm::CommPtr e) -> asio::awaitable<void> { (void)co_await e->recv(); }(e),
                       asio::detached);
        ends.push_back(e);
      }
    }
    co_return true;
  };
  // The runtime's own one-off allocations come with the first pair.
  ASSERT_TRUE(molvex::testing::run_on(io, open_pairs(1)));
  // Room for the first pair and the 200 to come, 402 ends, is taken before the baseline, so growth
  // of this vector is not charged to the connections.
  ends.reserve(2 * kPairs + 2);
  // A stopped context runs nothing until restart(). poll() then runs what is ready without
  // blocking, which brings the spawned receives to their waits before the heap is read.
  io.restart();
  io.poll();
  size_t before = heap_in_use();
  ASSERT_TRUE(molvex::testing::run_on(io, open_pairs(kPairs)));
  io.restart();
  io.poll();
  // The divisor is 400, so this is the average for one end, not for a pair. The limit below is
  // 16384 bytes.
  size_t per_connection = (heap_in_use() - before) / (2 * kPairs);
  std::cout << "heap per idle connection: " << per_connection << " bytes\n";
  EXPECT_LE(per_connection, 16u << 10);
  // Closing ends the pending receives; otherwise run() would block on them.
  for (auto& e : ends) e->close();
  io.restart();
  io.run();
}

}  // namespace
