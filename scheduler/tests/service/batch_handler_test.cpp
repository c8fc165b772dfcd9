// The inbound batch entry's own bookkeeping: what it counts as chunks arrive.
#include <memory>
#include <string>
#include <vector>

#include "metrics/metrics.hpp"
#include "scheduler/state.hpp"
#include "service/batch_handler.hpp"
#include "service_fixture.hpp"

namespace molvex::service {
namespace {

using testing::to_sched;

Message finished(const std::string& key) {
  sched_msg::TaskFinished f;
  f.key = TaskKey(key);
  f.worker = WorkerAddress("w1");
  f.nbytes = 8;
  return to_sched(std::move(f));
}

TEST(BatchHandler, CountsEachChunkAndTheMessagesAsThePeerSentThem) {
  BatchContext ctx{std::make_shared<scheduler::SchedulerState>(), nullptr, nullptr, nullptr, nullptr};
  const uint64_t messages = SCHEDULER_METRICS.messages_received.load();
  const uint64_t batches = SCHEDULER_METRICS.batches_received.load();

  // Three finish reports in a row are regrouped into one message before dispatch: all three
  // still count.
  std::vector<Message> three;
  for (const char* k : {"a", "b", "c"}) three.push_back(finished(k));
  handle_message_batch(ctx, PeerId("w1"), std::move(three), nullptr);
  EXPECT_EQ(SCHEDULER_METRICS.messages_received.load() - messages, 3u);
  EXPECT_EQ(SCHEDULER_METRICS.batches_received.load() - batches, 1u);

  std::vector<Message> one;
  one.push_back(to_sched(sched_msg::RegisterClient{ClientId("c1")}));
  handle_message_batch(ctx, PeerId("c1"), std::move(one), nullptr);
  EXPECT_EQ(SCHEDULER_METRICS.messages_received.load() - messages, 4u);
  EXPECT_EQ(SCHEDULER_METRICS.batches_received.load() - batches, 2u);
  EXPECT_TRUE(ctx.state->clients.contains(ClientId("c1"))) << "the chunk was still handled";
}

}  // namespace
}  // namespace molvex::service
