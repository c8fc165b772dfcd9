// What the runtime learns from the state or hands it besides plain events: the figures that
// travel with the events ending a spill, an unspill or a receive; the start of a landing;
// the look-ups behind the values it sends.
#include "fixture.hpp"

namespace molvex::worker::testing {
namespace {

class RuntimeCalls : public WorkerTest {
 protected:
  // The startstops the TaskFinished of a task over `deps` reports.
  std::vector<Startstop> startstops_of_a_run_over(std::initializer_list<const char*> deps) {
    feed(compute("t", {}, deps));
    Instructions out = st->handle_event(finished("t", st->next_dispatch_id - 1));
    check();
    const auto& msg = std::get<instr::SendToScheduler>(out.at(0)).message;
    return std::get<sched_msg::TaskFinished>(msg).startstops;
  }
};

TEST_F(RuntimeCalls, ASampleLeftToTheIoCheckStartsNoSpill) {
  for (bool decide_io : {true, false}) {
    make();
    feed(received({{"a", 6000}}));
    st->memory_limit = 10000;
    auto out = feed(event::MemorySample{9000, std::nullopt, decide_io});
    EXPECT_EQ(out, decide_io ? V{"SpillToDisk(a " + spill_path(1, "a") + ")"} : V{}) << decide_io;
    EXPECT_EQ(st->process_memory_bytes, 9000u);
  }
  // The check the heartbeat then nudges makes the decision.
  EXPECT_EQ(feed(event::IoCheck{}), V{"SpillToDisk(a " + spill_path(1, "a") + ")"});
}

TEST_F(RuntimeCalls, SpillAndUnspillFiguresAreCountedAndTheReadTimesTheTask) {
  feed(received({{"a", 6000}}));
  st->memory_limit = 10000;
  st->process_memory_bytes = 9000;
  ASSERT_EQ(feed(event::IoCheck{}).size(), 1u);
  SpillFigures written{6000, 2000, 1, 2, 3, 4, {}};
  feed(event::SpillComplete{TaskKey("a"), spill_path(1, "a"), written});
  EXPECT_EQ(st->spill_count, 1u);
  EXPECT_EQ(st->spill_bytes, 6000u);
  EXPECT_EQ(st->spill_compressed_bytes, 2000u);
  EXPECT_EQ(st->fsync_ns, 4u);
  EXPECT_EQ(st->spill_prefixes.at("a").spill_disk_bytes, 2000u);

  st->process_memory_bytes = 0;
  ASSERT_EQ(feed(compute("t", {}, {"a"})), V{"Unspill(a " + spill_path(1, "a") + ")"});
  UnspillFigures read{6000, 2000, 10, 20, 30, /*started*/ 100, /*completed*/ 200};
  feed(event::UnspillComplete{TaskKey("a"), bytes_value(), read});
  EXPECT_EQ(st->unspill_count, 1u);
  EXPECT_EQ(st->read_ns, 10u);
  EXPECT_EQ(st->spill_prefixes.at("a").unspill_deserialize_ns, 30u);

  Instructions out = st->handle_event(finished("t", 0));
  const auto& tf = std::get<sched_msg::TaskFinished>(std::get<instr::SendToScheduler>(out.at(0)).message);
  ASSERT_EQ(tf.startstops.size(), 1u);
  EXPECT_EQ(tf.startstops[0].action, StartstopAction::Disk);
  EXPECT_EQ(tf.startstops[0].start_ns, 100u);
  EXPECT_EQ(tf.startstops[0].stop_ns, 200u);
}

TEST_F(RuntimeCalls, AReceiveCountsOnceAndTimesEveryKeyOfTheTransfer) {
  // One value of the transfer did not decode: it is timed, but not stored.
  auto ev = received({{"d1", 8}});
  ev.figures = ReceiveFigures{keys({"d1", "bad"}), 16, 5, 6, 7, 8, /*start*/ 40, /*received*/ 50};
  feed(std::move(ev));
  EXPECT_EQ(st->recv_count, 1u);
  EXPECT_EQ(st->recv_keys, 2u);
  EXPECT_EQ(st->recv_bytes, 16u);
  EXPECT_EQ(st->recv_wire_ns, 5u);
  EXPECT_EQ(st->recv_deserialize_ns, 8u);
  EXPECT_TRUE(st->transfer_startstops.count(TaskKey("bad")));
  auto timed = startstops_of_a_run_over({"d1"});
  ASSERT_EQ(timed.size(), 1u);
  EXPECT_EQ(timed[0].action, StartstopAction::Transfer);
  EXPECT_EQ(timed[0].start_ns, 40u);
  EXPECT_EQ(timed[0].stop_ns, 50u);

  // Values a client scattered through the scheduler are no transfer: nothing is counted.
  feed(received({{"s", 8}}));
  EXPECT_EQ(st->recv_count, 1u);
  EXPECT_FALSE(st->transfer_startstops.count(TaskKey("s")));
}

TEST_F(RuntimeCalls, ALandingUnderPressureNamesAFilePerKeyAndMarksThemArriving) {
  st->memory_limit = 1000;
  // Room to spare: the values go into memory and nothing is marked.
  EXPECT_TRUE(st->begin_landing(keys({"x", "y"}), 100, 0).empty());
  EXPECT_TRUE(st->receiving_to_disk.empty());
  // The bytes still arriving count against the limit.
  auto paths = st->begin_landing(keys({"x", "y"}), 100, 700);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(paths[0], paths[1]);
  EXPECT_EQ(paths[0].parent_path(), std::filesystem::path("/spill"));
  EXPECT_EQ(st->receiving_to_disk.size(), 2u);
  check();
}

TEST_F(RuntimeCalls, ALandingTakesTheResidentSizeOfTheMomentAndAppliesThePauseRule) {
  st->memory_limit = 1000;
  st->begin_landing(keys({"x"}), 900, 0);
  EXPECT_TRUE(st->paused);
  EXPECT_EQ(st->process_memory_bytes, 900u);
  st->begin_landing(keys({"x"}), 0, 0);  // no reading: the last figure stands
  EXPECT_EQ(st->process_memory_bytes, 900u);
  EXPECT_TRUE(st->paused);
}

TEST_F(RuntimeCalls, ALandingWithoutASpillDirectoryStaysInMemory) {
  make(1, /*with_spill_dir=*/false);
  st->memory_limit = 1000;
  EXPECT_TRUE(st->begin_landing(keys({"x"}), 990, 0).empty());
  EXPECT_TRUE(st->receiving_to_disk.empty());
}

TEST_F(RuntimeCalls, AFileLandingCountsTheWrittenFilesAndReleasesTheFailedKeys) {
  st->memory_limit = 1000;
  auto paths = st->begin_landing(keys({"x", "y"}), 900, 0);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(feed(event::GetData{keys({"y"}), TaskKey("c")}), V{}) << "y is on its way";

  event::DataReceivedOnDisk landed;
  landed.from_worker = TaskKey("peer");
  landed.files.push_back({paths[0], TaskKey("x"), 8, SpillFigures{8, 4, 0, 0, 0, 0, {}}});
  landed.figures = ReceiveFigures{keys({"x", "y"}), 16, 1, 0, 0, 0, 1, 2};
  landed.failed = keys({"y"});
  auto out = feed(std::move(landed));
  EXPECT_EQ(std::count(out.begin(), out.end(), "SendDataForClients([y] -> c)"), 1) << ::testing::PrintToString(out);
  EXPECT_TRUE(st->receiving_to_disk.empty());
  EXPECT_TRUE(st->spilled.count(TaskKey("x")));
  EXPECT_EQ(st->recv_count, 1u);
  EXPECT_EQ(st->recv_to_disk_count, 1u);
  EXPECT_EQ(st->recv_to_disk_bytes, 8u);
  EXPECT_EQ(st->spill_count, 1u);
}

TEST_F(RuntimeCalls, LookUpsFindAValueWhereItIsAndAReadHoldsItsFile) {
  feed(received({{"m", 8}}));
  feed(event::DataReceivedOnDisk{{{"/spill/d.recv", TaskKey("d"), 5}}, TaskKey("peer")});
  ASSERT_NE(st->value_in_memory(TaskKey("m")), nullptr);
  EXPECT_EQ(st->stored_size(TaskKey("m")), std::optional<int64_t>(8));
  EXPECT_EQ(st->value_in_memory(TaskKey("d")), nullptr);
  EXPECT_FALSE(st->begin_reading_spilled(TaskKey("m")).has_value());
  EXPECT_FALSE(st->begin_reading_spilled(TaskKey("none")).has_value());

  auto file = st->begin_reading_spilled(TaskKey("d"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->path, std::filesystem::path("/spill/d.recv"));
  EXPECT_EQ(file->nbytes, 5);
  EXPECT_EQ(feed(event::FreeKeys{keys({"d"})}), V{}) << "the file is being read";
  EXPECT_EQ(feed(event::SpillReadDone{file->path}), V{"DeleteSpillFile(/spill/d.recv)"});
}

TEST_F(RuntimeCalls, ARunIsLiveOnlyUnderItsOwnDispatch) {
  feed(compute("a"));
  EXPECT_EQ(st->run_state(TaskKey("a"), 0), std::optional(WorkerTaskState::Executing));
  EXPECT_FALSE(st->run_state(TaskKey("a"), 1).has_value());
  EXPECT_FALSE(st->run_state(TaskKey("other"), 0).has_value());
  feed(event::CancelCompute{TaskKey("a")});
  // A cancelled run still reports under its id: its slot is given back when it ends.
  EXPECT_EQ(st->run_state(TaskKey("a"), 0), std::optional(WorkerTaskState::Released));
  EXPECT_EQ(st->trace_of(TaskKey("a")).trace_id, 7u);
  EXPECT_EQ(st->trace_of(TaskKey("other")).trace_id, 0u);
}

}  // namespace
}  // namespace molvex::worker::testing
