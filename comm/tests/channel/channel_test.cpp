/*
 * Exercises the in-process transport and its connection pairs: addressing, listener takeover, the
 * limit on pending connects, batching, closing and precompressed sends. Each asynchronous test is
 * one coroutine that holds both ends itself and is driven to its end by run(), so send and receive
 * steps follow each other in a fixed order. Where a test needs something to be waiting, it spawns
 * a second coroutine on the same executor and sleeps briefly to let it run. Results are checked
 * with EXPECT and guarded by an if, since the plain return inside ASSERT cannot stand in a
 * coroutine.
 */
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "asyncutil/run_util.hpp"
#include "async/asyncutil/time.hpp"
#include "comm/channel/channel.hpp"
#include "comm/test_messages.hpp"
#include "comm/compression/container.hpp"

namespace asio = boost::asio;
namespace comm = molvex::comm;
using molvex::Message;
using molvex::testing::register_client;

namespace {

// Gives each coroutine a fresh io_context and fails by exception if it has not finished within the
// helper's 20 seconds, which also bounds the polling loops below.
template <class T>
T run(asio::awaitable<T> a) {
  return molvex::testing::run(std::move(a));
}

TEST(ChannelTransport, AddressesCountUpPerTransport) {
  auto a = comm::ChannelTransport::create();
  auto b = comm::ChannelTransport::create();
  EXPECT_EQ(a->new_address(), "inproc://0");
  EXPECT_EQ(a->new_address(), "inproc://1");
  // The second transport starts at 0 again and does not disturb the first, which goes on with 2.
  EXPECT_EQ(b->new_address(), "inproc://0");
  EXPECT_EQ(a->new_address(), "inproc://2");
}

TEST(ChannelTransport, ConnectFindsOnlyListenersOfTheSameTransport) {
  run([]() -> asio::awaitable<int> {
    auto a = comm::ChannelTransport::create();
    auto b = comm::ChannelTransport::create();
    // Nobody listens there, so the connect must fail with an error that names the address.
    auto missing = co_await a->connect("inproc://7");
    EXPECT_FALSE(missing);
    if (!missing) {
      EXPECT_EQ(missing.error(), comm::CommError::io("no listener at inproc://7"));
    }
    auto l = co_await a->listen("scheduler");  // any text is an address
    EXPECT_TRUE(l);
    // The same text on another transport finds nothing: listeners are looked up per transport.
    auto other = co_await b->connect("scheduler");
    EXPECT_FALSE(other);
    // Completes although accept() has not been called yet; the connection is queued for the
    // listener.
    auto client = co_await a->connect("scheduler");
    EXPECT_TRUE(client);
    auto server = co_await (*l)->accept();
    EXPECT_TRUE(server);
    EXPECT_EQ((*l)->address(), "scheduler");
    EXPECT_TRUE(co_await (*client)->send(register_client("x")));
    auto got = co_await (*server)->recv();
    EXPECT_TRUE(got && *got == register_client("x"));
    co_return 0;
  }());
}

TEST(ChannelTransport, ASecondListenTakesOverAndTheFirstDrainsThenCloses) {
  run([]() -> asio::awaitable<int> {
    auto t = comm::ChannelTransport::create();
    auto first = co_await t->listen("inproc://0");
    // This connection is queued at the first listener and the later one at the second, because the
    // address changes hands in between.
    auto early = co_await t->connect("inproc://0");
    auto second = co_await t->listen("inproc://0");
    auto late = co_await t->connect("inproc://0");
    EXPECT_TRUE(early && late);
    EXPECT_TRUE(co_await (*first)->accept()) << "queued before the takeover: still handed out";
    // With its one queued connection handed out, the replaced listener must report closed and not
    // wait for connections that now go elsewhere.
    auto closed = co_await (*first)->accept();
    EXPECT_FALSE(closed);
    if (!closed) {
      EXPECT_TRUE(closed.error().is_closed());
    }
    EXPECT_TRUE(co_await (*second)->accept());
    // A listener that is gone: its address is still known, connecting fails as closed.
    (*second).reset();
    auto gone = co_await t->connect("inproc://0");
    EXPECT_FALSE(gone);
    if (!gone) {
      EXPECT_TRUE(gone.error().is_closed());
    }
    co_return 0;
  }());
}

TEST(ChannelTransport, TheHundredAndFirstPendingConnectWaitsForAnAccept) {
  run([]() -> asio::awaitable<int> {
    auto t = comm::ChannelTransport::create();
    auto l = co_await t->listen("q");
    std::vector<comm::CommPtr> clients;
    // Fills the queue: all 100 connects must finish without a single accept. The client ends are
    // kept, so none of them is released during the test.
    for (int i = 0; i < 100; ++i) clients.push_back(std::move(co_await t->connect("q")).value());
    bool connected = false;
    // Captures the test's locals by reference, which holds because the loop at the end keeps them
    // alive until this connect has finished.
    auto late = [&]() -> asio::awaitable<void> {
      auto c = co_await t->connect("q");
      connected = c.ok();
    };
    asio::co_spawn(co_await asio::this_coro::executor, late(), asio::detached);
    // Several short sleeps give the spawned connect time to run; it must still be waiting after
    // them.
    for (int i = 0; i < 5; ++i) co_await molvex::async::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(connected);
    // Taking one connection frees one place, which is all the waiting connect needs.
    EXPECT_TRUE(co_await (*l)->accept());
    while (!connected) co_await molvex::async::sleep_for(std::chrono::milliseconds(1));
    co_return 0;
  }());
}

TEST(ChannelComm, BatchesTakeWhatIsQueuedUpToMax) {
  run([]() -> asio::awaitable<int> {
    auto [a, b] = comm::ChannelComm::pair(std::nullopt);
    std::vector<Message> three = {register_client("1"), register_client("2"), register_client("3")};
    EXPECT_TRUE(co_await a->send_batch(three));
    // Five are allowed but three are queued: the call returns those three and does not wait for
    // more.
    auto got = co_await b->recv_batch(5);
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(*got, three);
    }
    EXPECT_TRUE(co_await a->send_batch(three));
    // A maximum of 0 counts as 1. The two rounds take the first two messages and leave the third
    // for recv().
    for (size_t max : {0, 1}) {
      auto one = co_await b->recv_batch(max);
      EXPECT_TRUE(one && one->size() == 1);
    }
    auto rest = co_await b->recv();
    EXPECT_TRUE(rest && *rest == three[2]);
    co_return 0;
  }());
}

// A batch handed over at once arrives as send_batch() delivers it, in order after what went
// before; a connection with a latency, or a closed one, sends nothing that way.
TEST(ChannelComm, ABatchSentAtOnceArrivesInOrderUnlessTheConnectionMustWait) {
  run([]() -> asio::awaitable<int> {
    auto [a, b] = comm::ChannelComm::pair(std::nullopt);
    EXPECT_TRUE(a->sends_without_waiting());
    EXPECT_TRUE(co_await a->send(register_client("1")));
    EXPECT_TRUE(a->send_batch_now({register_client("2"), register_client("3")}));
    EXPECT_TRUE(a->send_batch_now({})) << "an empty batch succeeds";
    auto got = co_await b->recv_batch(10);
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(*got, (std::vector<Message>{register_client("1"), register_client("2"), register_client("3")}));
    }

    auto [slow_a, slow_b] = comm::ChannelComm::pair(std::chrono::milliseconds(1));
    EXPECT_FALSE(slow_a->sends_without_waiting());
    // A connection with a latency cannot send at once, so the batch is refused with an error that
    // is not the closed one; the caller can still use an ordinary send.
    auto refused = slow_a->send_batch_now({register_client("never")});
    EXPECT_TRUE(!refused && !refused.error().is_closed()) << "not sent, and not a closed connection";
    EXPECT_TRUE(co_await slow_a->send(register_client("after")));
    // The message sent afterwards arrives first, which shows that the refused one was never
    // queued.
    auto only = co_await slow_b->recv();
    EXPECT_TRUE(only && *only == register_client("after"));

    b->close();
    // The peer's close must be seen by the immediate send as well, this time as a closed
    // connection.
    auto closed = a->send_batch_now({register_client("late")});
    EXPECT_TRUE(!closed && closed.error().is_closed());
    co_return 0;
  }());
}

TEST(ChannelComm, ReleasedOrClosedPeerDrainsThenEnds) {
  // Releasing an end and closing it look the same to the peer; a close also ends this
  // end's own use.
  for (bool use_close : {false, true}) {
    // The captured flag lives in the closure, a temporary that lasts until run() has returned, so
    // the coroutine may read it at any point.
    run([use_close]() -> asio::awaitable<int> {
      auto [a, b] = comm::ChannelComm::pair(std::nullopt);
      EXPECT_TRUE(co_await a->send(register_client("queued")));
      // An empty batch queues nothing, which is why the peer counts exactly one message below.
      EXPECT_TRUE(co_await a->send_batch({}));
      if (use_close) {
        a->close();
        // Closing twice must be harmless.
        a->close();
        auto own = co_await a->recv();
        EXPECT_TRUE(!own && own.error().is_closed());
        auto own_send = co_await a->send(register_client("late"));
        EXPECT_TRUE(!own_send && own_send.error().is_closed());
      } else {
        a.reset();
      }
      // The message queued before the end is still delivered; only the receive after it reports
      // closed.
      auto first = co_await b->recv_batch(10);
      EXPECT_TRUE(first && first->size() == 1);
      auto after = co_await b->recv();
      EXPECT_TRUE(!after && after.error().is_closed());
      auto send = co_await b->send(register_client("nobody"));
      EXPECT_TRUE(!send && send.error().is_closed());
      EXPECT_TRUE(co_await b->send_batch({})) << "an empty batch succeeds whatever the peer";
      co_return 0;
    }());
  }
}

TEST(ChannelComm, CloseEndsAReceiveWaitingOnEitherEnd) {
  run([]() -> asio::awaitable<int> {
    auto [a, b] = comm::ChannelComm::pair(std::nullopt);
    auto ex = co_await asio::this_coro::executor;
    int ended = 0;
    // Takes its end by value, so the connection stays alive while the receive is pending.
    auto waiter = [&](comm::CommPtr c) -> asio::awaitable<void> {
      auto r = co_await c->recv();
      if (!r && r.error().is_closed()) ++ended;
    };
    asio::co_spawn(ex, waiter(a), asio::detached);
    asio::co_spawn(ex, waiter(b), asio::detached);
    // Lets both waiters reach their receive first, so that the close has to wake them and does not
    // merely precede them.
    co_await molvex::async::sleep_for(std::chrono::milliseconds(2));
    // Only one end is closed, yet both counts must come in: its own receive and the peer's.
    a->close();
    while (ended < 2) co_await molvex::async::sleep_for(std::chrono::milliseconds(1));
    co_return 0;
  }());
}

TEST(ChannelComm, PrecompressedDataArrivesDecodedAndRawReceivesAreDecoded) {
  run([]() -> asio::awaitable<int> {
    auto [a, b] = comm::ChannelComm::pair(std::nullopt);
    auto payload = molvex::testing::bytes_of(std::string(3000, 'p'));
    auto m = molvex::testing::receive_data("w", "v", {{"k", {4, 5}, {}, 3000}});
    auto& rd = molvex::testing::as_receive_data(m);
    comm::PreCompressedReceiveData pre;
    pre.compressed = {{molvex::compression::raw(payload)}};
    // The payload goes in as a ready container and must come out as the original 3000 bytes, with
    // the header unchanged. The 77 is a marker that must reappear as send_start_ns, and the first
    // returned time must match the message's write_start_ns.
    auto times = co_await a->send_precompressed(molvex::WorkerAddress("w"), rd.keys, "v", 77, std::move(pre));
    EXPECT_TRUE(times);
    auto got = co_await b->recv_raw();
    EXPECT_TRUE(got && !got->is_compressed());
    if (!got) co_return 0;
    auto& out = molvex::testing::as_receive_data(*got->decoded);
    EXPECT_EQ(std::get<1>(out.keys.at(0)).buffers.at(0), payload);
    EXPECT_EQ(std::get<1>(out.keys.at(0)).header, (molvex::wire::Bytes{4, 5}));
    EXPECT_EQ(out.send_start_ns, 77u);
    EXPECT_EQ(out.write_start_ns, times->first);
    EXPECT_LE(times->first, times->second);

    comm::PreCompressedReceiveData bad;
    bad.compressed = {{{0x4d, 0x4f}}};  // neither a tag nor a valid LZ4 form
    // Data that cannot be decoded must fail at the sender, with the decoder's error text.
    auto r = co_await a->send_precompressed(molvex::WorkerAddress("w"), rd.keys, "v", 1, std::move(bad));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().text().rfind("LZ4 decompress: ", 0), 0u) << r.error().text();
    }
    comm::PreCompressedReceiveData none;
    // One key but no compressed entry for it: the counts are compared and both appear in the
    // error.
    auto mismatch = co_await a->send_precompressed(molvex::WorkerAddress("w"), rd.keys, "v", 1, std::move(none));
    EXPECT_FALSE(mismatch);
    if (!mismatch) {
      EXPECT_EQ(mismatch.error().text(), "precompressed key count mismatch: keys=1 compressed=0");
    }
    a->close();
    // Queued messages are delivered before a close is reported, so an immediate closed result
    // proves that neither failed send left anything behind.
    auto end = co_await b->recv_raw();
    EXPECT_TRUE(!end && end.error().is_closed()) << "nothing else was sent";
    co_return 0;
  }());
}

}  // namespace
