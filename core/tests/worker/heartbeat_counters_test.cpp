// The heartbeat payload and a worker's own counters live side by side in the worker:
// one translation unit sees both headers.
#include <gtest/gtest.h>

#include <type_traits>

#include "core/messages/message.hpp"
#include "core/metrics/metrics.hpp"

namespace molvex {
namespace {

static_assert(!std::is_same_v<WorkerMetrics, WorkerCounters>);
static_assert(std::is_same_v<decltype(sched_msg::Heartbeat::metrics), Boxed<WorkerMetrics>>);
// Every entry of an inbound batch is as large as the largest message: the heartbeat's payload
// stays out of line.
static_assert(sizeof(sched_msg::Heartbeat) <= 32);

TEST(HeartbeatAndCounters, CountersFeedAHeartbeatThatRoundTrips) {
  WorkerCounters counters;
  counters.tasks_executed.add(3);
  counters.tasks_failed.add(1);

  sched_msg::Heartbeat hb;
  hb.worker = WorkerAddress("tcp://127.0.0.1:4000");
  hb.metrics->executing_count = counters.tasks_executed.load();
  hb.metrics->error_log_count = counters.tasks_failed.load();

  const Message m = envelope::ToScheduler{sched_msg::Heartbeat{hb}};
  const DecodedMessage back = decode_message(encode_message(m));
  ASSERT_TRUE(back.ok()) << back.error;
  const auto* hb_back = std::get_if<sched_msg::Heartbeat>(&std::get<envelope::ToScheduler>(back.message).msg);
  ASSERT_NE(hb_back, nullptr);
  EXPECT_EQ(hb_back->metrics->executing_count, 3u);
  EXPECT_EQ(hb_back->metrics->error_log_count, 1u);
}

}  // namespace
}  // namespace molvex
