#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "comm/server/admission.hpp"

namespace asio = boost::asio;
namespace comm = molvex::comm;
using namespace std::chrono_literals;
using Clock = comm::ListenerAdmission::Clock;

namespace {

// A connection that only notes whether it was closed.
struct FakeComm : comm::Comm {
  bool closed = false;
  comm::Task<void> send(molvex::Message) override { co_return comm::CommError::channel_closed(); }
  comm::Task<molvex::Message> recv() override { co_return comm::CommError::channel_closed(); }
  comm::Task<void> send_batch(std::vector<molvex::Message>) override { co_return comm::CommError::channel_closed(); }
  comm::Task<std::vector<molvex::Message>> recv_batch(size_t) override { co_return comm::CommError::channel_closed(); }
  void close() override { closed = true; }
};

asio::awaitable<void> wait_for_room(std::shared_ptr<comm::ListenerAdmission> adm, int* outcome) {
  *outcome = co_await adm->room();
}

std::shared_ptr<comm::ListenerAdmission> admission(size_t cap, Clock::duration grace) {
  return std::make_shared<comm::ListenerAdmission>("tcp://127.0.0.1:1", cap, 8, grace);
}

}  // namespace

// A burst of peers whose registrations are not read yet is not cut off: the oldest member
// of a full list is closed only once it has waited the grace, and until then the listener
// is told how long to hold off.
TEST(ListenerAdmission, AFullListClosesItsOldestOnlyAfterTheGrace) {
  auto adm = admission(2, 100ms);
  const Clock::time_point t0{};
  auto a = std::make_shared<FakeComm>(), b = std::make_shared<FakeComm>();
  auto wa = adm->admit(a, t0);
  auto wb = adm->admit(b, t0 + 10ms);

  EXPECT_EQ(adm->make_room(t0 + 40ms), 60ms);
  EXPECT_FALSE(a->closed);
  EXPECT_EQ(adm->waiting(), 2u);

  EXPECT_EQ(adm->make_room(t0 + 100ms), Clock::duration::zero());
  EXPECT_TRUE(a->closed);
  EXPECT_FALSE(b->closed);
  EXPECT_EQ(adm->waiting(), 1u);
  // The evicted connection's own settling later changes nothing.
  wa.settle();
  EXPECT_EQ(adm->waiting(), 1u);
}

TEST(ListenerAdmission, ARegisteringConnectionMakesRoomWithoutClosingAnyone) {
  auto adm = admission(1, 100ms);
  const Clock::time_point t0{};
  auto a = std::make_shared<FakeComm>();
  {
    auto wa = adm->admit(a, t0);
    EXPECT_EQ(adm->make_room(t0), 100ms);
  }  // settled as its reader moves on
  EXPECT_EQ(adm->make_room(t0), Clock::duration::zero());
  EXPECT_FALSE(a->closed);
  EXPECT_EQ(adm->waiting(), 0u);
}

// The accept loop's wait ends as soon as a waiting connection settles, long before the
// grace would (a grace of an hour here).
TEST(ListenerAdmission, TheWaitForRoomEndsWhenAWaitingConnectionSettles) {
  asio::io_context io;
  auto adm = admission(1, std::chrono::hours(1));
  auto a = std::make_shared<FakeComm>();
  auto wa = adm->admit(a);
  int outcome = -1;
  asio::co_spawn(io, wait_for_room(adm, &outcome), asio::detached);
  io.poll();
  EXPECT_EQ(outcome, -1);
  wa.settle();
  io.restart();
  io.poll();
  EXPECT_EQ(outcome, 1);
  EXPECT_FALSE(a->closed);
}
