// A spill file that the runtime is reading is not deleted under it: the deletion waits for
// the last reader's SpillReadDone.
#include "fixture.hpp"

namespace molvex::worker::testing {
namespace {

event::DataReceivedOnDisk landed(const char* path, const char* key) {
  return event::DataReceivedOnDisk{{{path, TaskKey(key), 8}}, TaskKey("peer")};
}
event::SpillReadDone read_done(const char* path) { return event::SpillReadDone{path}; }

TEST_F(WorkerTest, AStreamedFileIsDeletedOnlyAfterItsReadEnds) {
  feed(landed("/spill/b.recv", "b"));
  EXPECT_EQ(feed(event::GetData{keys({"b"}), TaskKey("cl")}), V{"StreamSpilledForClient(b /spill/b.recv -> cl)"});
  // Read back for a task while the client's read may not even have opened the file.
  EXPECT_EQ(feed(compute("c", {}, {"b"})), V{"Unspill(b /spill/b.recv)"});
  auto back = feed(event::UnspillComplete{TaskKey("b"), bytes_value()});
  EXPECT_EQ(std::count(back.begin(), back.end(), "DeleteSpillFile(/spill/b.recv)"), 0) << ::testing::PrintToString(back);
  EXPECT_EQ(std::count(back.begin(), back.end(), "Execute(c deps=[b] id=0)"), 1) << ::testing::PrintToString(back);
  EXPECT_EQ(feed(read_done("/spill/b.recv")), V{"DeleteSpillFile(/spill/b.recv)"});
  EXPECT_TRUE(st->spill_file_readers.empty());
  EXPECT_TRUE(st->delete_after_read.empty());
}

TEST_F(WorkerTest, TheLastOfSeveralReadersReleasesTheDeletion) {
  feed(landed("/spill/b.recv", "b"));
  feed(event::GetData{keys({"b"}), TaskKey("c1")});
  feed(event::GetData{keys({"b"}), TaskKey("c2")});
  // The runtime reads the file itself for a third (a push to a peer).
  ASSERT_TRUE(st->begin_reading_spilled(TaskKey("b")).has_value());
  EXPECT_EQ(feed(event::FreeKeys{keys({"b"})}), V{});
  EXPECT_EQ(feed(read_done("/spill/b.recv")), V{});
  EXPECT_EQ(feed(event::ClearState{}), V{"StateCleared(data=0 spilled=0)"});  // reads outlive it
  EXPECT_EQ(feed(read_done("/spill/b.recv")), V{});
  EXPECT_EQ(feed(read_done("/spill/b.recv")), V{"DeleteSpillFile(/spill/b.recv)"});
  // A stray report changes nothing.
  EXPECT_EQ(feed(read_done("/spill/b.recv")), V{});
  EXPECT_EQ(feed(read_done("/spill/other")), V{});
}

TEST_F(WorkerTest, AFileNobodyReadsIsDeletedAtOnce) {
  feed(landed("/spill/b.recv", "b"));
  feed(landed("/spill/d.recv", "d"));
  feed(event::GetData{keys({"d"}), TaskKey("cl")});
  EXPECT_EQ(feed(event::FreeKeys{keys({"b", "d"})}), V{"DeleteSpillFile(/spill/b.recv)"});
  EXPECT_EQ(feed(read_done("/spill/d.recv")), V{"DeleteSpillFile(/spill/d.recv)"});
}

}  // namespace
}  // namespace molvex::worker::testing
