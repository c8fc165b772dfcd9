#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logs/capture.hpp"
#include "core/logs/log.hpp"
#include "scheduler/service/send_watchdog.hpp"
#include "scheduler/service/senders.hpp"

namespace molvex::service {
namespace {

// Completes the first `quick` sends at once; the one after waits, as a write to a peer that
// stopped reading does, until the connection is closed, and then fails.
class StallingComm final : public comm::Comm {
 public:
  explicit StallingComm(size_t quick) : quick_(quick) {
    auto [tx, rx] = async::channel<int>();
    closing_tx_ = std::move(tx);
    closing_rx_ = std::move(rx);
  }
  size_t started = 0;
  size_t completed = 0;
  // The sends started when close() was first called.
  std::optional<size_t> closed_after;

  comm::Task<void> send(Message) override { co_return comm::CommResult<void>(); }
  comm::Task<Message> recv() override { co_return comm::CommError::channel_closed(); }
  comm::Task<void> send_batch(std::vector<Message>) override {
    ++started;
    if (started <= quick_) {
      ++completed;
      co_return comm::CommResult<void>();
    }
    co_await closing_rx_.recv();
    co_return comm::CommError::channel_closed();
  }
  comm::Task<std::vector<Message>> recv_batch(size_t) override { co_return comm::CommError::channel_closed(); }
  void close() override {
    if (!closed_after) closed_after = started;
    closing_tx_ = {};
  }

 private:
  size_t quick_;
  async::Sender<int> closing_tx_;
  async::Receiver<int> closing_rx_;
};

OutboundMsg free_keys(int i) {
  return OutboundMsg(std::in_place_index<0>, WorkerMessage(worker_msg::FreeKeys{{TaskKey("k" + std::to_string(i))}}));
}

// Queues `n` messages 5 ms apart, so that the sender flushes each alone and the whole run
// lasts well past the 20 ms limit; then closes the queue.
boost::asio::awaitable<void> feed(async::Sender<OutboundMsg> tx, int n) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < n; ++i) {
    tx.send(free_keys(i));
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
}

TEST(SendWatchdog, OnlyASendThatOutlastsTheLimitClosesTheConnection) {
  struct Case {
    const char* name;
    size_t quick;  // sends that complete at once
    int sends;
    bool times_out;
  };
  const std::vector<Case> cases = {
      {"short sends spread over several limits", 8, 8, false},
      {"a stuck send after short ones", 8, 9, true},
      {"a stuck first send", 0, 1, true},
  };
  for (const auto& c : cases) {
    auto [layer, log_rx] = logs::LogCaptureLayer::create(LogSource::scheduler());
    logs::ThreadCaptureScope capture(layer);
    boost::asio::io_context io;
    auto comm = std::make_shared<StallingComm>(c.quick);
    auto [tx, rx] = async::channel<OutboundMsg>();
    auto [failure_tx, failure_rx] = async::channel<SendFailure>();
    SenderOptions options;
    options.worker_send_timeout = std::chrono::milliseconds(20);
    async::TaskHandle sender = async::spawn(io.get_executor(), peer_sender_loop(TaskKey("w"), std::move(rx), comm,
                                                                               failure_tx, options,
                                                                               std::make_shared<size_t>(0)));
    async::TaskHandle feeder = async::spawn(io.get_executor(), feed(std::move(tx), c.sends));
    // Both end on their own; the bound only stops a hang.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(sender.finished() && feeder.finished()) && std::chrono::steady_clock::now() < give_up)
      io.run_one_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(sender.finished()) << c.name;

    std::vector<std::string> warnings;
    log_rx.drain([&](LogEntry e) { warnings.push_back(e.message); });
    std::optional<SendFailure> failure;
    failure_rx.try_recv(failure);
    EXPECT_EQ(comm->completed, c.quick) << c.name;
    if (c.times_out) {
      // Closed while the stuck send was the one in progress.
      EXPECT_EQ(comm->closed_after, std::optional<size_t>(c.quick + 1)) << c.name;
      ASSERT_TRUE(failure) << c.name;
      EXPECT_EQ(failure->peer_id, TaskKey("w")) << c.name;
      EXPECT_EQ(failure->comm, comm) << c.name;
      EXPECT_EQ(warnings, std::vector<std::string>{"send_batch to worker w timed out after 20ms (lost 1 messages, "
                                                   "compute_tasks=[])"})
          << c.name;
    } else {
      EXPECT_EQ(comm->closed_after, std::nullopt) << c.name;
      EXPECT_FALSE(failure) << c.name;
      EXPECT_TRUE(warnings.empty()) << c.name;
    }
  }
}

TEST(SendWatchdog, SendsInARowArmTheTimerOnceAndAStoppedWatchdogClosesNothing) {
  boost::asio::io_context io;
  auto comm = std::make_shared<StallingComm>(0);
  {
    SendWatchdog watchdog(io.get_executor(), comm, std::chrono::milliseconds(1));
    for (int i = 0; i < 1000; ++i) {
      watchdog.begin();
      EXPECT_FALSE(watchdog.end());
    }
    EXPECT_EQ(watchdog.arms(), 1u);
    // A send left in progress when the watchdog goes (its sender was cancelled).
    watchdog.begin();
  }
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(comm->closed_after, std::nullopt);
}

}  // namespace
}  // namespace molvex::service
