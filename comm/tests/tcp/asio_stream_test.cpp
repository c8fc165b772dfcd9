// The byte-stream adapter over Asio streams, in both of its forms, carrying a connection
// over real sockets on a runtime with several threads.
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "comm/comm/asio_byte_stream.hpp"
#include "comm/comm/stream_comm.hpp"
#include "comm/test_messages.hpp"

namespace asio = boost::asio;
namespace comm = molvex::comm;
using asio::ip::tcp;
using molvex::Message;
using molvex::testing::register_client;

namespace {

// Collects at least n messages, up to 64 a call, since a batch may hold fewer. On a failure it
// returns what has come so far, so the caller's comparison shows the loss.
asio::awaitable<std::vector<Message>> receive(std::shared_ptr<comm::StreamComm> c, size_t n) {
  std::vector<Message> got;
  while (got.size() < n) {
    auto r = co_await c->recv_batch(64);
    if (!r) co_return got;
    for (auto& m : *r) got.push_back(std::move(m));
  }
  co_return got;
}

// Takes its own copy of the messages, because the coroutine runs on other threads while the test
// still needs the original to compare with.
asio::awaitable<bool> send_all(std::shared_ptr<comm::StreamComm> c, std::vector<Message> msgs) {
  for (auto& m : msgs)
    if (!co_await c->send(m)) co_return false;
  co_return true;
}

class AsioStream : public ::testing::TestWithParam<comm::Concurrency> {};

// Both ends send and receive at once, from four runtime threads.
TEST_P(AsioStream, CarriesAConnectionBothWaysAtOnce) {
  asio::io_context rt;
  // Without this guard, run() could return in each thread before any coroutine is spawned.
  auto work = asio::make_work_guard(rt);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { rt.run(); });
  tcp::acceptor acc(rt, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(rt), b(rt);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  auto ca = comm::StreamComm::create(std::make_unique<comm::AsioByteStream<tcp::socket>>(std::move(a), GetParam()));
  auto cb = comm::StreamComm::create(std::make_unique<comm::AsioByteStream<tcp::socket>>(std::move(b), GetParam()));
  std::vector<Message> msgs;
  // Mixes long and short payloads with changing letters: message 0 is 5000 times 'a', message 1 is
  // 20 times 'b', message 5 is 5000 times 'f'. Comparing whole vectors then checks order as well
  // as content.
  for (int i = 0; i < 2000; ++i) msgs.push_back(register_client(std::string(i % 5 == 0 ? 5000 : 20, char('a' + i % 26))));
  auto got_b = asio::co_spawn(rt, receive(cb, msgs.size()), asio::use_future);
  auto got_a = asio::co_spawn(rt, receive(ca, msgs.size()), asio::use_future);
  auto sent_a = asio::co_spawn(rt, send_all(ca, msgs), asio::use_future);
  auto sent_b = asio::co_spawn(rt, send_all(cb, msgs), asio::use_future);
  // These waits block the test's own thread, which is not one of the four that run the coroutines.
  EXPECT_TRUE(sent_a.get());
  EXPECT_TRUE(sent_b.get());
  EXPECT_EQ(got_a.get(), msgs);
  EXPECT_EQ(got_b.get(), msgs);
  // Closing one end: the other reads the end of the stream.
  ca->close();
  auto end = asio::co_spawn(rt, cb->recv(), asio::use_future).get();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), comm::CommError::io("early eof"));
  cb->close();
  // Dropping the guard lets run() return once the remaining work is done. The threads must be
  // joined before their vector is destroyed, or the program terminates.
  work.reset();
  for (auto& t : threads) t.join();
}

INSTANTIATE_TEST_SUITE_P(Forms, AsioStream,
                         ::testing::Values(comm::Concurrency::FullDuplex, comm::Concurrency::Strand));

}  // namespace
