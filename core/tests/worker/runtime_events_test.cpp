// The runtime's own changes to the state, each through the one entry point.
#include "fixture.hpp"

namespace molvex::worker::testing {
namespace {

// Each test drives the state with events through feed, compares the instructions that come back as
// text, and then reads the state's fields. Where a test needs a condition that no event in it sets
// up, such as a memory limit or a recorded timing, it writes the field directly before feeding the
// event under test.
class RuntimeEvents : public WorkerTest {};

TEST_F(RuntimeEvents, MemorySamplePausesAndResumeStartsReadyTasks) {
  // Two slots, so that b is held back by the pause and not for want of a slot. When the resume
  // comes, a still holds one slot and b takes the other.
  make(2);
  st->memory_limit = 1000;
  EXPECT_EQ(feed(event::MemorySample{900, std::nullopt}), V{});
  EXPECT_TRUE(st->paused);
  EXPECT_EQ(feed(compute("a")), V{"Execute(a deps=[] id=0)"}) << "a paused, idle worker still runs one task";
  EXPECT_EQ(feed(compute("b")), V{}) << "a paused, busy worker starts nothing";
  // The resume itself starts the waiting task; nothing else would.
  EXPECT_EQ(feed(event::MemorySample{100, std::nullopt}), V{"Execute(b deps=[] id=1)"});
  EXPECT_FALSE(st->paused);
}

TEST_F(RuntimeEvents, CgroupReadingIsKeptWhole) {
  feed(event::MemorySample{std::nullopt, event::CgroupReading{5000, 300, 200}});
  EXPECT_EQ(st->cgroup_memory_max, std::optional<uint64_t>(5000));
  EXPECT_EQ(st->cgroup_current_bytes, 300u);
  EXPECT_EQ(st->cgroup_nonreclaimable_bytes, 200u);
  // A reading with no maximum has to clear the 5000 kept from before; leaving the old figure would
  // make the state go on using a limit that no longer holds.
  feed(event::MemorySample{std::nullopt, event::CgroupReading{std::nullopt, 1, 1}});
  EXPECT_FALSE(st->cgroup_memory_max.has_value());
}

TEST_F(RuntimeEvents, FailedReceiveToDiskAnswersTheWaitingClient) {
  feed(event::ReceiveToDiskStarted{keys({"x"})});
  EXPECT_TRUE(st->receiving_to_disk.count(TaskKey("x")));
  // A client asks while the value is on its way: it waits.
  EXPECT_EQ(feed(event::GetData{keys({"x"}), TaskKey("c")}), V{});
  // The failure must answer the waiting client as well as drop the mark, because no landing will
  // follow to do it.
  EXPECT_EQ(feed(event::ReceiveToDiskFailed{TaskKey("x")}), V{"SendDataForClients([x] -> c)"});
  EXPECT_FALSE(st->receiving_to_disk.count(TaskKey("x")));
}

TEST_F(RuntimeEvents, LostSpilledValueIsReportedAndFailsItsWaitingTask) {
  feed(received({{"a", 6000}}));
  st->memory_limit = 10000;
  st->process_memory_bytes = 9000;
  // With 9000 of 10000 bytes in use the check picks a, the one stored value, and its spill gets
  // the first file number, which is what spill_path(1, "a") names.
  auto io = describe_all(st->maybe_do_io());
  ASSERT_EQ(io.size(), 1u);
  feed(event::SpillComplete{TaskKey("a"), spill_path(1, "a")});
  auto lost = feed(event::ValueLost{TaskKey("a"), "file damaged"});
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost[0], "DeleteSpillFile(" + spill_path(1, "a") + ")");
  ASSERT_GE(lost.size(), 2u);
  // rfind with position 0 is a test for a prefix, so text after the reason may vary. The worker
  // names itself as both ends of the failed transfer, since the loss happened on its own disk.
  EXPECT_EQ(lost[1].rfind("TransferFailed([a] w1 -> w1: data not found on w1: file damaged", 0), 0u) << lost[1];
  EXPECT_TRUE(st->spilled.empty());
}

TEST_F(RuntimeEvents, LossOfAValueAlreadyFreedChangesNothing) {
  EXPECT_EQ(feed(event::ValueLost{TaskKey("never-held"), "gone"}), V{});
}

TEST_F(RuntimeEvents, InputTimingsTravelWithTheTaskAndFreedKeysLoseTheirs) {
  make(1);
  feed(received({{"d1", 8}, {"d2", 8}, {"orphan", 8}}));
  st->transfer_startstops[TaskKey("d1")] = Startstop{StartstopAction::Transfer, 1, 2};
  st->unspill_startstops[TaskKey("d1")] = Startstop{StartstopAction::Disk, 3, 4};
  st->transfer_startstops[TaskKey("orphan")] = Startstop{StartstopAction::Transfer, 5, 6};
  feed(compute("t", {}, {"d1", "d2"}));
  // handle_event is called directly because the test needs the message itself, not the text that
  // feed returns.
  Instructions out = st->handle_event(finished("t", 0));
  const auto& msg = std::get<instr::SendToScheduler>(out.at(0)).message;
  const auto& tf = std::get<sched_msg::TaskFinished>(msg);
  // Both entries come from d1, transfer first and disk read second. d2 has no timing and adds
  // none, and orphan is no input of t, so its timing stays until the key is freed.
  ASSERT_EQ(tf.startstops.size(), 2u);
  EXPECT_EQ(tf.startstops[0].action, StartstopAction::Transfer);
  EXPECT_EQ(tf.startstops[1].action, StartstopAction::Disk);
  EXPECT_FALSE(st->transfer_startstops.count(TaskKey("d1")));
  EXPECT_FALSE(st->unspill_startstops.count(TaskKey("d1")));
  feed(event::FreeKeys{keys({"orphan"})});
  EXPECT_TRUE(st->transfer_startstops.empty());
}

// A wide order leaves the dependents table large; a later order with one input must not
// shrink it back (and rehash it) only to grow it again.
TEST_F(WorkerTest, AnOrderWithFewInputsLeavesTheDependentsTableItsRoom) {
  ComputeTaskSpec wide;
  wide.key = TaskKey("wide");
  wide.run_spec = wire::SharedBytes(std::string_view("order"));
  std::vector<TaskKey> inputs;
  for (int i = 0; i < 200; ++i) inputs.emplace_back("in" + std::to_string(i));
  wide.dependencies = SharedKeys(std::move(inputs));
  feed(event::ComputeTask{std::move(wide)});
  ASSERT_GE(st->dependents.bucket_count(), 200u);
  feed(event::FreeKeys{keys({"wide"})});
  ASSERT_LT(st->dependents.size(), 10u);
  // The count is taken after the free, when the table is nearly empty but still has at least 200
  // buckets. That is the state in which sizing it for one input would shrink it.
  const size_t buckets = st->dependents.bucket_count();
  feed(compute("narrow", {}, {"x"}));
  EXPECT_EQ(st->dependents.bucket_count(), buckets);
}

}  // namespace
}  // namespace molvex::worker::testing
