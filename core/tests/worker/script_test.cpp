// Event scripts: a worker state is fed a sequence of events and each step's instruction
// list is compared with the exact expected list. Every invariant is checked after every
// step. An expected line ending in "*" matches any line with that beginning.
#include <functional>

#include "fixture.hpp"

namespace molvex::worker::testing {
namespace {

using Action = std::function<Instructions(WorkerStateProbe&)>;

// One step of a script: what to do to the state, and the instructions it must return, as text and
// in order. An empty list is a check too: the step must then return nothing.
struct Step {
  Action action;
  std::vector<std::string> expect;
};

// Makes a step that feeds one event. The event sits behind a shared pointer because std::function
// needs a callable that can be copied, and because a const lambda can still move out of what the
// pointer refers to. Copies of a step therefore share one event, and the first run uses it up, so
// a step must not be run twice.
Step on(WorkerEvent ev, std::vector<std::string> expect) {
  auto shared = std::make_shared<WorkerEvent>(std::move(ev));
  return Step{[shared](WorkerStateProbe& st) { return st.handle_event(std::move(*shared)); }, std::move(expect)};
}
// Makes a step that asks for disk work directly, without an event. Scripts use it to start a spill
// at a known point, after the value is stored and before the next event.
Step io(std::vector<std::string> expect) {
  return Step{[](WorkerStateProbe& st) { return st.maybe_do_io(); }, std::move(expect)};
}
// Makes a step from a free-form action, for what the scripts do without an event: setting a field
// by hand or calling a method of the state.
Step act(Action a, std::vector<std::string> expect) { return Step{std::move(a), std::move(expect)}; }

// One case of the table: how the state is set up, the steps run on it in order, and a last look at
// its fields. The steps build on each other, so dispatch ids and spill file numbers in the
// expected lines depend on everything before them.
struct Script {
  const char* name;
  size_t nthreads;
  // Copied to the state as it stands, so an empty value means no limit. The scripts that start a
  // spill set 10000, against which a stored value of 6000 bytes is enough for one.
  std::optional<uint64_t> memory_limit;
  std::vector<Step> steps;
  // Runs once after the last step, for facts the instructions don't show, such as a task's state
  // or a byte count. It may be nullptr, and is then skipped.
  std::function<void(const WorkerStateProbe&)> after;
};

// Compares one expected line with one actual line. With a closing "*" the rest must be a prefix:
// "TaskErred(b: FATAL*" accepts any line beginning "TaskErred(b: FATAL". Without it the lines must
// be equal. The check for empty comes first because back() on an empty string is undefined.
bool line_matches(const std::string& want, const std::string& got) {
  if (!want.empty() && want.back() == '*') return got.rfind(want.substr(0, want.size() - 1), 0) == 0;
  return want == got;
}

// The event for a single file of n bytes that has arrived from the worker named peer and now lies
// at path.
event::DataReceivedOnDisk on_disk(const char* path, const char* key, int64_t n) {
  return event::DataReceivedOnDisk{{{path, TaskKey(key), n}}, TaskKey("peer")};
}

// The file of a state's first spill, when that spill is of key a. The number goes up with each
// spill started, including one that fails: in the script where a fails first, b is written under 2
// and the second try of a under 3.
const std::string P1a = spill_path(1, "a");

// Builds the whole table anew on each call. That matters because running a step uses up its event:
// a table kept between tests would hold spent events. A script's place in the list is its test
// parameter.
std::vector<Script> scripts() {
  return {
      {"compute, run and report", 1, {}, {
           on(compute("a"), {"Execute(a deps=[] id=0)"}),
           on(finished("a", 0), {"TaskFinished(a nbytes=8 released=[])"}),
       }, [](const WorkerStateProbe& st) {
         // The state keeps the task after reporting it, now as a holder of a value. Its 8 bytes
         // are the size given in the report, and they count as managed memory.
         EXPECT_EQ(st.tasks.at(TaskKey("a")).state, WorkerTaskState::Memory);
         EXPECT_EQ(st.managed_bytes, 8u);
       }},
      {"a run that raised is reported and its waiting client told", 1, {}, {
           on(compute("a"), {"Execute(a deps=[] id=0)"}),
           on(event::GetData{keys({"a"}), TaskKey("cl")}, {}),
           on(event::TaskErred{TaskKey("a"), {1, 2}, "Traceback: boom", 0},
              {"TaskErred(a: Traceback: boom)", "SendDataForClients([a] -> cl)"}),
       }, [](const WorkerStateProbe& st) {
         // The failed task stays in the table as Error, while its run is gone from executing, so
         // the slot is free for the next task.
         EXPECT_EQ(st.tasks.at(TaskKey("a")).state, WorkerTaskState::Error);
         EXPECT_TRUE(st.executing.empty());
       }},
      {"input arrives from a peer", 1, {}, {
           on(compute("b", {}, {"a"}), {}),
           on(received({{"a", 8}}), {"DataReceived([a] from peer)", "Execute(b deps=[a] id=0)"}),
           on(finished("b", 0), {"TaskFinished(b nbytes=8 released=[])"}),
       }, nullptr},
      {"ready queue: smallest priority first, ties in arrival order", 1, {}, {
           on(compute("x", {5, 0}), {"Execute(x deps=[] id=0)"}),
           on(compute("p", {5, 0}), {}),
           on(compute("q", {1, 0}), {}),
           on(compute("r", {1, 0}), {}),
           on(finished("x", 0), {"TaskFinished(x nbytes=8 released=[])", "Execute(q deps=[] id=1)"}),
           on(finished("q", 1), {"TaskFinished(q nbytes=8 released=[])", "Execute(r deps=[] id=2)"}),
           on(finished("r", 2), {"TaskFinished(r nbytes=8 released=[])", "Execute(p deps=[] id=3)"}),
       }, nullptr},
      {"a repeated compute order changes nothing", 1, {}, {
           on(compute("a"), {"Execute(a deps=[] id=0)"}),
           on(compute("a"), {}),
           on(finished("a", 0), {"TaskFinished(a nbytes=8 released=[])"}),
           on(compute("a"), {}),
       }, nullptr},
      {"release_on_complete frees only inputs nobody else needs", 1, {}, {
           on(received({{"a", 8}, {"b", 8}}), {"DataReceived([a,b] from peer)"}),
           on(compute("c", {}, {"a", "b"}, {"a", "b"}), {"Execute(c deps=[a,b] id=0)"}),
           on(compute("d", {}, {"b"}), {}),
           on(finished("c", 0), {"TaskFinished(c nbytes=8 released=[a])", "Execute(d deps=[b] id=1)"}),
       }, [](const WorkerStateProbe& st) {
         // c offers both inputs for release, but d still waits for b. Only a may go; dropping b as
         // well would leave d without its input just as the free slot reaches it.
         EXPECT_FALSE(st.data.count(TaskKey("a")));
         EXPECT_TRUE(st.data.count(TaskKey("b")));
       }},
      {"a free takes both the memory and the disk copy", 1, {}, {
           on(on_disk("/spill/r1.recv", "a", 2048), {"DataReceived([a] from peer)"}),
           on(received({{"a", 8}}), {"DataReceived([a] from peer)"}),
           on(event::FreeKeys{keys({"a"})}, {"DeleteSpillFile(/spill/r1.recv)"}),
       }, [](const WorkerStateProbe& st) {
         // The file's 2048 bytes were added to the spilled total when it landed. The free has to
         // take them off again along with both copies, or the total would drift upwards with each
         // such key.
         EXPECT_TRUE(st.data.empty());
         EXPECT_TRUE(st.spilled.empty());
         EXPECT_EQ(st.current_spilled_bytes, 0u);
       }},
      {"a received file for a key already held is deleted but reported", 1, {}, {
           on(received({{"a", 8}}), {"DataReceived([a] from peer)"}),
           on(on_disk("/spill/r.recv", "a", 8), {"DeleteSpillFile(/spill/r.recv)", "DataReceived([a] from peer)"}),
       }, nullptr},
      {"SendData passes through unchanged", 1, {}, {
           on(event::SendData{keys({"b", "a"}), TaskKey("w2")}, {"SendDataToWorker([b,a] -> w2)"}),
       }, nullptr},
      {"the report of a cancelled run restarts the newer order", 1, {}, {
           on(compute("a"), {"Execute(a deps=[] id=0)"}),
           on(event::CancelCompute{TaskKey("a")}, {}),
           on(compute("a"), {}),
           on(finished("a", 0), {"Execute(a deps=[] id=1)"}),
           on(finished("a", 1), {"TaskFinished(a nbytes=8 released=[])"}),
       }, nullptr},
      {"a run forgotten by ClearState cannot complete the newer run", 1, {}, {
           on(compute("a"), {"Execute(a deps=[] id=0)"}),
           on(event::ClearState{}, {"StateCleared(data=0 spilled=0)"}),
           on(compute("a"), {"Execute(a deps=[] id=1)"}),
           on(finished("a", 0), {}),
           on(event::TaskErred{TaskKey("a"), {}, "old", 0}, {}),
       }, [](const WorkerStateProbe& st) {
         // Both late reports carry id 0 while the current run has id 1. The key alone would match,
         // so the id is what keeps the old result and the old error away from the newer run.
         EXPECT_EQ(st.tasks.at(TaskKey("a")).state, WorkerTaskState::Executing);
         EXPECT_FALSE(st.data.count(TaskKey("a")));
       }},
      {"a cancelled run's result does not replace a value from a peer", 1, {}, {
           on(compute("a"), {"Execute(a deps=[] id=0)"}),
           on(event::CancelCompute{TaskKey("a")}, {}),
           on(received({{"a", 3}}), {"DataReceived([a] from peer)"}),
           on(finished("a", 0, 99), {}),
       }, [](const WorkerStateProbe& st) {
         // The peer's 3 bytes stay and the 99 of the cancelled run are dropped. The report still
         // has an effect: it ends the run, so executing is empty and the slot is given back.
         EXPECT_EQ(st.nbytes.at(TaskKey("a")), 3);
         EXPECT_TRUE(st.executing.empty());
       }},
      {"clients are answered from memory, from disk, later, or told it is missing", 1, {}, {
           on(received({{"a", 8}}), {"DataReceived([a] from peer)"}),
           on(on_disk("/spill/b.recv", "b", 8), {"DataReceived([b] from peer)"}),
           on(compute("c"), {"Execute(c deps=[] id=0)"}),
           on(event::GetData{keys({"b", "a", "c", "z"}), TaskKey("cl")},
              {"StreamSpilledForClient(b /spill/b.recv -> cl)", "SendDataForClients([a] -> cl)",
               "SendDataForClients([z] -> cl)"}),
           on(finished("c", 0), {"TaskFinished(c nbytes=8 released=[])", "SendDataForClients([c] -> cl)"}),
       }, nullptr},
      {"a waiting client is answered when the value comes from a peer", 1, {}, {
           on(compute("d", {}, {"e"}), {}),
           on(event::GetData{keys({"d"}), TaskKey("cl")}, {}),
           on(event::GetData{keys({"d"}), TaskKey("cl")}, {}),
           on(received({{"d", 8}}),
              {"DataReceived([d] from peer)", "SendDataForClients([d] -> cl)", "SendDataForClients([d] -> cl)"}),
       }, nullptr},
      {"a waiting client is told when the key is freed", 1, {}, {
           on(compute("f", {}, {"g"}), {}),
           on(event::GetData{keys({"f"}), TaskKey("cl")}, {}),
           on(event::FreeKeys{keys({"f"})}, {"SendDataForClients([f] -> cl)"}),
       }, [](const WorkerStateProbe& st) {
         // Freeing f drops both the waiting task and the client's request. The client gets its
         // answer at that moment, since nothing that would produce f is left.
         EXPECT_TRUE(st.pending_sends.empty());
         EXPECT_TRUE(st.waiting.empty());
       }},
      {"a Ready task whose input vanished errs and frees its slot", 1, {}, {
           on(compute("x"), {"Execute(x deps=[] id=0)"}),
           on(received({{"a", 8}}), {"DataReceived([a] from peer)"}),
           on(compute("b", {}, {"a"}), {}),
           on(compute("c"), {}),
           on(event::FreeKeys{keys({"a"})}, {}),
           on(finished("x", 0),
              {"TaskFinished(x nbytes=8 released=[])",
               "TaskErred(b: Worker invariant violation: task b was Ready but missing dependencies [\"a\"])",
               "Execute(c deps=[] id=1)"}),
       }, nullptr},
      {"ClearState keeps a value whose spill is in flight", 1, 10000, {
           on(received({{"a", 6000}}), {"DataReceived([a] from peer)"}),
           io({"SpillToDisk(a " + P1a + ")"}),
           on(event::ClearState{}, {"StateCleared(data=1 spilled=0)"}),
           on(event::SpillComplete{TaskKey("a"), P1a}, {"DeleteSpillFile(" + P1a + ")"}),
       }, [](const WorkerStateProbe& st) {
         // ClearState reports data=1 because the spill is still using a. The end of the spill
         // carries out the removal: the value goes, the file just written is deleted, and the
         // managed bytes return to zero.
         EXPECT_TRUE(st.data.empty());
         EXPECT_TRUE(st.spilled.empty());
         EXPECT_EQ(st.managed_bytes, 0u);
       }},
      {"spilled input is read back for a task that needs it", 1, 10000, {
           on(received({{"a", 6000}}), {"DataReceived([a] from peer)"}),
           io({"SpillToDisk(a " + P1a + ")"}),
           on(event::SpillComplete{TaskKey("a"), P1a}, {}),
           on(compute("b", {}, {"a"}), {"Unspill(a " + P1a + ")"}),
           on(event::UnspillComplete{TaskKey("a"), bytes_value(6000)},
              {"Execute(b deps=[a] id=0)", "DeleteSpillFile(" + P1a + ")"}),
       }, nullptr},
      {"a ready task whose input is spilled waits on disk", 1, 10000, {
           on(compute("x"), {"Execute(x deps=[] id=0)"}),
           on(received({{"a", 6000}}), {"DataReceived([a] from peer)"}),
           // No slot is free, so b's input is not protected and goes to disk.
           on(compute("b", {}, {"a"}), {"SpillToDisk(a " + P1a + ")"}),
           on(event::SpillComplete{TaskKey("a"), P1a}, {}),
           on(finished("x", 0, 8), {"TaskFinished(x nbytes=8 released=[])", "Unspill(a " + P1a + ")"}),
       }, [](const WorkerStateProbe& st) {
         // The end of x frees the slot for b, but a is on disk by then. So b is not executed; it
         // waits on disk with a as the missing input, and the step returns an Unspill instead of
         // an Execute.
         EXPECT_EQ(st.tasks.at(TaskKey("b")).state, WorkerTaskState::WaitingOnDisk);
         EXPECT_TRUE(st.tasks.at(TaskKey("b")).waiting_for_disk.count(TaskKey("a")));
       }},
      {"a value that fails to spill is not retried ahead of others", 1, 10000, {
           on(received({{"a", 6000}}), {"DataReceived([a] from peer)"}),
           io({"SpillToDisk(a " + P1a + ")"}),
           on(event::SpillFailed{TaskKey("a"), "disk says no"}, {}),
           on(received({{"b", 2000}}), {"DataReceived([b] from peer)"}),
           io({"SpillToDisk(b " + spill_path(2, "b") + ")"}),
           // A successful spill clears the failure mark: a may be tried again.
           on(event::SpillComplete{TaskKey("b"), spill_path(2, "b")}, {"SpillToDisk(a " + spill_path(3, "a") + ")"}),
       }, nullptr},
      {"an unspill that loses a needed value fails the task that needed it", 1, 10000, {
           on(received({{"a", 6000}}), {"DataReceived([a] from peer)"}),
           io({"SpillToDisk(a " + P1a + ")"}),
           on(event::SpillComplete{TaskKey("a"), P1a}, {}),
           on(compute("b", {}, {"a"}), {"Unspill(a " + P1a + ")"}),
           on(event::UnspillFailed{TaskKey("a"), "gone"},
              {"DeleteSpillFile(" + P1a + ")", "TransferFailed([a] w1 -> w1: data not found on w1: FATAL: Unspill failed*",
               "TaskErred(b: FATAL: Unspill failed for key 'a' with error: gone.*"}),
       }, [](const WorkerStateProbe& st) {
         // The value can't be read back and its file is deleted, so b could never run. It ends in
         // Error rather than waiting for an input that won't come, and a is no longer listed as
         // spilled.
         EXPECT_EQ(st.tasks.at(TaskKey("b")).state, WorkerTaskState::Error);
         EXPECT_TRUE(st.spilled.empty());
       }},
      {"a received file parked behind the key's spill lands when the spill ends", 1, 10000, {
           on(received({{"a", 6000}}), {"DataReceived([a] from peer)"}),
           io({"SpillToDisk(a " + P1a + ")"}),
           on(event::FreeKeys{keys({"a"})}, {}),
           on(on_disk("/spill/a.recv", "a", 6000), {}),
           on(event::SpillComplete{TaskKey("a"), P1a},
              {"DeleteSpillFile(" + P1a + ")", "DataReceived([a] from peer)"}),
       }, [](const WorkerStateProbe& st) {
         // The free applied to the old value, and the file from the peer arrived after it, so that
         // file is the one to keep. It could not be entered while the spill of the same key was
         // running; once the spill ends, the spill's own file is deleted and the parked one takes
         // its place.
         EXPECT_EQ(st.spilled.at(TaskKey("a")).path, "/spill/a.recv");
         EXPECT_TRUE(st.data.empty());
         EXPECT_TRUE(st.landed_while_freed.empty());
       }},
      {"a parked file is deleted when the key is freed again", 1, 10000, {
           on(received({{"a", 6000}}), {"DataReceived([a] from peer)"}),
           io({"SpillToDisk(a " + P1a + ")"}),
           on(event::FreeKeys{keys({"a"})}, {}),
           on(on_disk("/spill/a.recv", "a", 6000), {}),
           on(event::FreeKeys{keys({"a"})}, {"DeleteSpillFile(/spill/a.recv)"}),
           on(event::SpillComplete{TaskKey("a"), P1a}, {"DeleteSpillFile(" + P1a + ")"}),
       }, [](const WorkerStateProbe& st) {
         // The second free covers the parked file, which goes at once, while the spill's file has
         // to wait until the spill ends. Each file is deleted once, and no copy of a is left.
         EXPECT_TRUE(st.spilled.empty());
         EXPECT_TRUE(st.data.empty());
       }},
      {"a key stored again during its spill keeps the newer value", 1, 10000, {
           on(received({{"a", 6000}}), {"DataReceived([a] from peer)"}),
           io({"SpillToDisk(a " + P1a + ")"}),
           on(received({{"a", 100}}), {"DataReceived([a] from peer)"}),
           on(event::SpillComplete{TaskKey("a"), P1a}, {"DeleteSpillFile(" + P1a + ")"}),
       }, [](const WorkerStateProbe& st) {
         // The file holds the older value of 6000 bytes, so it is deleted when the spill
         // completes. Entering it would let a later read bring back a value that the one of 100
         // bytes has replaced.
         EXPECT_EQ(st.nbytes.at(TaskKey("a")), 100);
         EXPECT_TRUE(st.spilled.empty());
       }},
      {"a receive-to-disk freed in flight is deleted when it lands", 1, {}, {
           act([](WorkerStateProbe& st) {
             // Marks a as arriving on disk by hand. The mark is what makes the free in the next
             // step return nothing: there is no file to delete yet, so the deletion waits for the
             // landing.
             st.receiving_to_disk.insert(TaskKey("a"));
             return Instructions{};
           }, {}),
           on(event::FreeKeys{keys({"a"})}, {}),
           on(on_disk("/spill/a.recv", "a", 10), {"DeleteSpillFile(/spill/a.recv)"}),
       }, [](const WorkerStateProbe& st) { EXPECT_TRUE(st.spilled.empty()); }},
      {"a spill that supersedes an older on-disk copy deletes the older file", 1, 10000, {
           on(on_disk("/spill/a.recv", "a", 6000), {"DataReceived([a] from peer)"}),
           on(received({{"a", 6000}}), {"DataReceived([a] from peer)"}),
           io({"SpillToDisk(a " + P1a + ")"}),
           on(event::SpillComplete{TaskKey("a"), P1a}, {"DeleteSpillFile(/spill/a.recv)"}),
       }, [](const WorkerStateProbe& st) {
         // One copy counts, not two: the new file's 6000 bytes replace those of the older file. A
         // total of 12000 would mean the older copy was never taken off.
         EXPECT_EQ(st.spilled.at(TaskKey("a")).path, P1a);
         EXPECT_EQ(st.current_spilled_bytes, 6000u);
       }},
      {"a failed read-back of a freed key deletes its file", 1, 10000, {
           on(on_disk("/spill/a.recv", "a", 10), {"DataReceived([a] from peer)"}),
           on(compute("b", {}, {"a"}), {"Unspill(a /spill/a.recv)"}),
           on(event::CancelCompute{TaskKey("b")}, {}),
           on(event::FreeKeys{keys({"a"})}, {}),
           on(event::UnspillFailed{TaskKey("a"), "short read"}, {"DeleteSpillFile(/spill/a.recv)"}),
       }, [](const WorkerStateProbe& st) { EXPECT_TRUE(st.spilled.empty()); }},
      {"a free deferred behind a receive that fails is carried out", 1, {}, {
           on(received({{"a", 8}}), {"DataReceived([a] from peer)"}),
           act([](WorkerStateProbe& st) {
             // Unlike the script of a receive freed in flight, a is also held in memory here. The
             // mark makes the free wait, so the value stays until the receive ends; when it fails,
             // the waiting free must still be carried out.
             st.receiving_to_disk.insert(TaskKey("a"));
             return Instructions{};
           }, {}),
           on(event::FreeKeys{keys({"a"})}, {}),
           act([](WorkerStateProbe& st) { return st.receive_to_disk_failed(TaskKey("a")); }, {}),
       }, [](const WorkerStateProbe& st) {
         // No file ever landed, so there is nothing to delete and the failure returns no
         // instruction. What shows that the free took place is that the value is gone and the note
         // of the free with it.
         EXPECT_TRUE(st.data.empty());
         EXPECT_TRUE(st.freed_while_receiving.empty());
       }},
      {"a release of a finished task waits for its spill in flight", 1, 10000, {
           on(received({{"a", 6000}}), {"DataReceived([a] from peer)"}),
           io({"SpillToDisk(a " + P1a + ")"}),
           act([](WorkerStateProbe& st) {
             // Indexing creates the task with default contents, so the key has to be filled in by
             // hand. It turns the received value into that of a finished task without running one.
             st.tasks[TaskKey("a")].key = TaskKey("a");
             st.tasks[TaskKey("a")].state = WorkerTaskState::Memory;
             Instructions out;
             // Goes straight to the transition, which adds its instructions to out. The step
             // expects none: the spill is still using the value, so its removal has to wait for
             // SpillComplete.
             st.transition(TaskKey("a"), WorkerTaskState::Released, out);
             return out;
           }, {}),
           on(event::SpillComplete{TaskKey("a"), P1a}, {"DeleteSpillFile(" + P1a + ")"}),
       }, [](const WorkerStateProbe& st) {
         // Once the spill ends, the value and the file are both gone and no task record stays
         // behind.
         EXPECT_TRUE(st.tasks.empty());
         EXPECT_TRUE(st.data.empty());
       }},
      {"a paused worker starts a task once its last spill fails", 1, 10000, {
           on(received({{"a", 9000}}), {"DataReceived([a] from peer)"}),
           io({"SpillToDisk(a " + P1a + ")"}),
           on(compute("b"), {}),
           on(event::SpillFailed{TaskKey("a"), "disk full"}, {"Execute(b deps=[] id=0)"}),
       }, [](const WorkerStateProbe& st) { EXPECT_TRUE(st.paused); }},
      {"a task whose freed input comes back on disk is still woken by it", 1, {}, {
           on(compute("x"), {"Execute(x deps=[] id=0)"}),
           on(received({{"a", 8}}), {"DataReceived([a] from peer)"}),
           on(compute("b", {}, {"a", "c"}), {}),
           on(event::FreeKeys{keys({"a"})}, {}),
           on(on_disk("/spill/a.recv", "a", 8), {"DataReceived([a] from peer)"}),
           on(received({{"c", 8}}), {"DataReceived([c] from peer)"}),
           on(finished("x", 0), {"TaskFinished(x nbytes=8 released=[])", "Unspill(a /spill/a.recv)"}),
           on(event::UnspillComplete{TaskKey("a"), bytes_value(8)},
              {"Execute(b deps=[a,c] id=1)", "DeleteSpillFile(/spill/a.recv)"}),
       }, nullptr},
      {"paused: one task at a time, all slots again after resume", 2, 1000, {
           act([](WorkerStateProbe& st) {
             // 900 of 1000 bytes is enough to pause. Two slots are there, yet b and c stay queued
             // behind a, because a paused worker runs one task at a time.
             st.process_memory_bytes = 900;
             EXPECT_TRUE(st.update_pause_state());
             return Instructions{};
           }, {}),
           on(compute("a"), {"Execute(a deps=[] id=0)"}),
           on(compute("b"), {}),
           on(compute("c"), {}),
           act([](WorkerStateProbe& st) {
             st.process_memory_bytes = 700;
             // It returns true here as well as on pausing: the result tells that the pause state
             // changed, not that the worker is paused.
             EXPECT_TRUE(st.update_pause_state());
             // Ending the pause this way starts nothing by itself, so the queue is asked directly.
             // One task comes out, not two: a still holds one of the two slots, and c has to wait
             // until a finishes.
             return st.maybe_start_executing();
           }, {"Execute(b deps=[] id=1)"}),
           on(finished("a", 0), {"TaskFinished(a nbytes=8 released=[])", "Execute(c deps=[] id=2)"}),
       }, nullptr},
  };
}

// The parameter is an index into scripts(), not a script, so each test builds its own table and
// takes its entry from it.
class Scripts : public WorkerTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(Scripts, ExactInstructions) {
  // The script is moved out of a table built for this test, so its events are unused.
  Script s = std::move(scripts()[GetParam()]);
  SCOPED_TRACE(s.name);
  // The state has to be made first: the limit is a field of it, and one set before would be lost
  // with the state that make replaces.
  make(s.nthreads);
  st->memory_limit = s.memory_limit;
  for (size_t i = 0; i < s.steps.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "step " << i);
    std::vector<std::string> got = describe_all(s.steps[i].action(*st));
    // The invariants are checked before the lines are compared, so a step with the right
    // instructions still fails if it leaves the state inconsistent.
    check();
    const auto& want = s.steps[i].expect;
    // The sizes are compared first and same guards the loop, so want[j] is never read past its end
    // when a step returns more lines than expected.
    bool same = got.size() == want.size();
    for (size_t j = 0; same && j < got.size(); ++j) same = line_matches(want[j], got[j]);
    // A mismatch doesn't stop the script. The first step that fails is the one to look at, as
    // later ones may fail because of it.
    EXPECT_TRUE(same) << "want:\n  " << ::testing::PrintToString(want) << "\ngot:\n  " << ::testing::PrintToString(got);
  }
  if (s.after) s.after(*st);
}

// The range follows the size of the table, so a new script is run without a change here.
INSTANTIATE_TEST_SUITE_P(Worker, Scripts, ::testing::Range<size_t>(0, scripts().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string n = scripts()[info.param].name;
                           // GoogleTest allows letters, digits and underscores in these names, so
                           // each other character becomes an underscore: "compute, run and report"
                           // gives "compute__run_and_report". The results must be unique, so two
                           // scripts must not have names that differ in punctuation alone.
                           for (auto& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
}  // namespace molvex::worker::testing
