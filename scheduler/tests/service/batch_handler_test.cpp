// The inbound batch entry's own bookkeeping: what it counts as chunks arrive.
#include <memory>
#include <string>
#include <vector>

#include "core/metrics/metrics.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/service/batch_handler.hpp"
#include "service_fixture.hpp"

namespace molvex::service {
namespace {

using testing::to_sched;

// The worker is fixed to w1, so reports built one after another share a worker and can be
// regrouped. The counting test sends them with no such worker registered and no such tasks known,
// because it looks only at the counters.
Message finished(const std::string& key) {
  sched_msg::TaskFinished f;
  f.key = TaskKey(key);
  f.worker = WorkerAddress("w1");
  f.nbytes = 8;
  return to_sched(std::move(f));
}

TEST(BatchHandler, CountsEachChunkAndTheMessagesAsThePeerSentThem) {
  BatchContext ctx{std::make_shared<scheduler::SchedulerState>(), nullptr, nullptr, nullptr, nullptr};
  // Both counters are read before the first chunk, and every later check is a difference from
  // these values, so the test does not depend on where the counters start.
  const uint64_t messages = ctx.state->model().metrics->messages_received.load();
  const uint64_t batches = ctx.state->model().metrics->batches_received.load();

  // Three finish reports in a row are regrouped into one message before dispatch: all three
  // still count.
  std::vector<Message> three;
  for (const char* k : {"a", "b", "c"}) three.push_back(finished(k));
  handle_message_batch(ctx, PeerId("w1"), std::move(three), nullptr);
  EXPECT_EQ(ctx.state->model().metrics->messages_received.load() - messages, 3u);
  EXPECT_EQ(ctx.state->model().metrics->batches_received.load() - batches, 1u);

  // The baselines are not read again, so the totals run on: 3 + 1 = 4 messages and 1 + 1 = 2
  // batches.
  std::vector<Message> one;
  one.push_back(to_sched(sched_msg::RegisterClient{ClientId("c1")}));
  handle_message_batch(ctx, PeerId("c1"), std::move(one), nullptr);
  EXPECT_EQ(ctx.state->model().metrics->messages_received.load() - messages, 4u);
  EXPECT_EQ(ctx.state->model().metrics->batches_received.load() - batches, 2u);
  EXPECT_TRUE(ctx.state->model().clients.contains(ClientId("c1"))) << "the chunk was still handled";
}


// The gauges a finish report refreshes agree with the tasks' states over several prefixes,
// from the running totals rather than a walk over the prefixes.
TEST(BatchHandler, FinishReportsRefreshTheStateGauges) {
  BatchContext ctx{std::make_shared<scheduler::SchedulerState>(), nullptr, nullptr, nullptr, nullptr};
  // Each message goes in as a chunk of its own, so the worker and the client are registered before
  // the graph arrives, and the graph is known before the finish reports.
  auto send = [&](const std::string& peer, Message m) {
    std::vector<Message> v;
    v.push_back(std::move(m));
    handle_message_batch(ctx, PeerId(peer), std::move(v), nullptr);
  };
  send("w1", testing::reg_worker("w1"));
  send("c1", to_sched(sched_msg::RegisterClient{ClientId("c1")}));
  std::vector<TaskSpec> tasks;
  std::vector<TaskKey> keys;
  for (const char* k : {"x-1", "x-2", "y-1", "y-2", "z-1"}) {
    tasks.push_back(testing::task(k));
    keys.emplace_back(k);
  }
  // z-2 depends on z-1, which is not reported finished, so the graph also holds a task that cannot
  // run yet.
  tasks.push_back(testing::task("z-2", {TaskKey("z-1")}));
  keys.emplace_back("z-2");
  send("c1", to_sched(sched_msg::UpdateGraph{std::move(tasks), std::move(keys), ClientId("c1")}));
  send("w1", finished("x-1"));
  send("w1", finished("y-2"));
  // The expected numbers come from walking the tasks themselves, one slot per state, indexed by
  // the enum's value. Of six tasks only x-1 and y-2 finish, which gives 2 in memory.
  uint64_t in[kSchedulerTaskStateCount] = {};
  for (const auto& [k, t] : ctx.state->model().tasks) ++in[static_cast<size_t>(t.state)];
  ASSERT_EQ(in[static_cast<size_t>(SchedulerTaskState::Memory)], 2u);
  // Without a task in this state, the processing comparison below could pass as 0 == 0.
  EXPECT_GT(in[static_cast<size_t>(SchedulerTaskState::Processing)], 0u);
  EXPECT_EQ(ctx.state->model().metrics->memory.load(), in[static_cast<size_t>(SchedulerTaskState::Memory)]);
  EXPECT_EQ(ctx.state->model().metrics->processing.load(), in[static_cast<size_t>(SchedulerTaskState::Processing)]);
  EXPECT_EQ(ctx.state->model().metrics->waiting.load(), in[static_cast<size_t>(SchedulerTaskState::Waiting)]);
  EXPECT_EQ(ctx.state->model().metrics->erred.load(), 0u);
}

}  // namespace
}  // namespace molvex::service
