// Merging of a batch's transfer orders: consecutive SendData orders of one worker to one
// destination become one, within the key and byte caps, never across another message.

#include "fixture.hpp"
#include "core/scheduler/test_access.hpp"

namespace molvex::scheduler::testing {
namespace {

using ::testing::ElementsAre;

constexpr int64_t KiB = 1024;

struct Order {
  const char* keys;  // comma-separated; empty: a FreeKeys message instead
  const char* to;
};

class Merge : public SchedulerTest {
 protected:
  // Queues all orders for w1 in the given sequence and calls the merge step alone, without running
  // a batch, so the result depends only on the orders and the recorded sizes.
  std::vector<std::string> merge(std::vector<Order> orders) {
    WorkerOutbox box;
    for (const auto& o : orders) {
      std::vector<TaskKey> keys;
      std::string_view rest = o.keys;
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        keys.emplace_back(rest.substr(0, comma));
        // Without a comma, substr(0, npos) above has taken the whole remainder, and the empty view
        // ends the loop. "a,b" gives a, then b.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      // The empty destination is what selects FreeKeys; the keys are then the ones that message
      // carries.
      if (std::string_view(o.to).empty())
        box.push(TaskKey("w1"), worker_msg::FreeKeys{std::move(keys)});
      else
        box.push(TaskKey("w1"), worker_msg::SendData{std::move(keys), TaskKey(o.to)});
    }
    st->merge_send_data(box);
    return lines(box);
  }
  // Sets the size on the task record without giving any worker a replica. A key never passed here,
  // such as ghost below, has no known size.
  void sized(std::string_view key, int64_t nbytes) { add_task(key).nbytes = nbytes; }
};

TEST_F(Merge, OrdersToOneDestinationMergeWithinTheCaps) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, int64_t>> sizes;
    std::vector<Order> orders;
    std::vector<std::string> expected;
  };
  // Sums are checked against 1024 KiB. For the split order, a and b make 800 and stay together,
  // while c would make 1200 and starts a new order. The cap is inclusive: neg and ghost count as
  // 0, so full, at exactly 1024 KiB, still joins them.
  const std::vector<Case> cases = {
      {"two of 600 KiB exceed 1 MiB together",
       {{"a", 600 * KiB}, {"b", 600 * KiB}},
       {{"a", "w2"}, {"b", "w2"}},
       {"w1: SendData [a] -> w2", "w1: SendData [b] -> w2"}},
      {"two of 100 KiB merge",
       {{"a", 100 * KiB}, {"b", 100 * KiB}},
       {{"a", "w2"}, {"b", "w2"}},
       {"w1: SendData [a, b] -> w2"}},
      {"another message in between keeps both orders",
       {{"a", 1}, {"b", 1}},
       {{"a", "w2"}, {"x", ""}, {"b", "w2"}},
       {"w1: SendData [a] -> w2", "w1: FreeKeys [x]", "w1: SendData [b] -> w2"}},
      {"a key above the byte cap is an order of its own",
       {{"s", 10}, {"big", 2048 * KiB}, {"t", 10}},
       {{"s", "w2"}, {"big", "w2"}, {"t", "w2"}},
       {"w1: SendData [s] -> w2", "w1: SendData [big] -> w2", "w1: SendData [t] -> w2"}},
      {"only consecutive orders to the same destination merge",
       {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}},
       {{"a", "w2"}, {"b", "w3"}, {"c", "w2"}, {"d", "w2"}},
       {"w1: SendData [a] -> w2", "w1: SendData [b] -> w3", "w1: SendData [c, d] -> w2"}},
      {"negative and unknown sizes count as 0",
       {{"neg", -5}, {"full", 1024 * KiB}},
       {{"neg", "w2"}, {"ghost", "w2"}, {"full", "w2"}},
       {"w1: SendData [neg, ghost, full] -> w2"}},
      {"multi-key orders are split and regrouped in key order",
       {{"a", 400 * KiB}, {"b", 400 * KiB}, {"c", 400 * KiB}},
       {{"a,b", "w2"}, {"c", "w2"}},
       {"w1: SendData [a, b] -> w2", "w1: SendData [c] -> w2"}},
  };
  for (const auto& c : cases) {
    // Key names recur with other sizes (a is 600 KiB, then 100 KiB), so each case needs a state of
    // its own.
    make();
    for (auto& [k, n] : c.sizes) sized(k, n);
    EXPECT_EQ(merge(c.orders), c.expected) << c.name;
  }
}

TEST_F(Merge, PendingTransferSizeComesBeforeTheTaskSize) {
  sized("a", 10);
  sized("b", 200 * KiB);
  // By task sizes, 10 bytes and 200 KiB would fit in one order. The pending entry for a towards w2
  // says 900 KiB, and 900 + 200 = 1100 KiB exceeds the cap.
  writable_model(*st).pending_transfers.insert_or_assign(TransferKey{TaskKey("a"), TaskKey("w2")},
                                         PendingTransfer{TaskKey("a"), TaskKey("w1"), 900 * KiB, 1});
  EXPECT_THAT(merge({{"a", "w2"}, {"b", "w2"}}), ElementsAre("w1: SendData [a] -> w2", "w1: SendData [b] -> w2"));
}

TEST_F(Merge, KeyCapFromTheSettings) {
  SchedulerSettings settings = SchedulerSettings::from_config();
  settings.senddata_max_keys = 2;
  // The state is rebuilt with the changed settings before any task is added. One-byte keys keep
  // the byte cap out of play, so five keys split 2, 2, 1.
  make(settings);
  for (auto k : {"a", "b", "c", "d", "e"}) sized(k, 1);
  auto got = merge({{"a", "w2"}, {"b", "w2"}, {"c", "w2"}, {"d", "w2"}, {"e", "w2"}});
  EXPECT_THAT(got, ElementsAre("w1: SendData [a, b] -> w2", "w1: SendData [c, d] -> w2", "w1: SendData [e] -> w2"));
}

TEST_F(Merge, BatchMergesTheOrdersItIssued) {
  add_worker("w1");
  add_worker("w2");
  add_task("a");
  add_task("b");
  hold("a", {"w1"}, 100);
  hold("b", {"w1"}, 100);
  add_task("x", {"a", "b"});
  // Pins x to w2 while both inputs are on w1, which forces two transfers.
  task("x").worker_restrictions = std::make_unique<std::vector<WorkerAddress>>(1, TaskKey("w2"));
  Outboxes out = run({{"x", S::Waiting}});
  EXPECT_THAT(lines(out.workers), ElementsAre("w2: ComputeTask x", "w1: SendData [a, b] -> w2"));
  // Merging changes only the messages: one SendData goes out, but each key remains a pending
  // transfer with its own start event.
  EXPECT_EQ(worker("w2").pending_count, 2u);
  EXPECT_EQ(events_of<ev::TransferStart>().size(), 2u);
}

}  // namespace
}  // namespace molvex::scheduler::testing
