// The event log ring, event times, the key filter, the task stream and client phases.
#include "fixture.hpp"
#include "core/scheduler/test_access.hpp"

namespace molvex::scheduler::testing {
namespace {

using ::testing::ElementsAre;

// Checks what the scheduler records about its own work: the bounded event log with its times, the
// task stream, and the phase a client has open. Events get in through batches that change task
// states or through append_event directly, and are read back from the model. The log's capacity is
// given when the scheduler is built, so tests that need another one call make() before adding
// anything. Times come from the fixture's hand-set clock and count from the scheduler's
// construction.
class Events : public SchedulerTest {};

TEST_F(Events, LogKeepsTheNewestEventsInOrderAndCountsAll) {
  // Room for three events and five state changes: a and b are overwritten, c, d and e remain. The
  // total still says 5, so total minus size gives the number lost, 5 - 3 = 2.
  make(3);
  for (auto k : {"a", "b", "c", "d", "e"}) add_task(k);
  run({{"a", S::Erred}, {"b", S::Erred}, {"c", S::Erred}, {"d", S::Erred}, {"e", S::Erred}});
  std::vector<std::string> keys;
  for (const auto& e : events_of<ev::Transition>()) keys.push_back(e.key.str());
  EXPECT_THAT(keys, ElementsAre("c", "d", "e"));
  EXPECT_EQ(st->model().event_log_total, 5u);
  EXPECT_EQ(st->model().event_log.size(), 3u);

  make(1);
  st->append_event(ev::WorkerAdded{TaskKey("w1")});
  st->append_event(ev::WorkerRemoved{TaskKey("w1")});
  ASSERT_EQ(st->model().event_log.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ev::WorkerRemoved>(st->model().event_log.front().kind));
  EXPECT_EQ(st->model().event_log_total, 2u);
}

TEST_F(Events, HugeCapacityGrowsWithUseInsteadOfReservingUpFront) {
  // 2^60 events could not be reserved in memory. The capacity is kept as asked while the room
  // starts at no more than 4096 entries; the 10000 appends below go past that, so the log has to
  // grow.
  make(uint64_t{1} << 60);
  EXPECT_EQ(st->model().event_log_capacity, uint64_t{1} << 60);
  EXPECT_LE(st->model().event_log.room(), 4096u);
  for (int i = 0; i < 10000; ++i) st->append_event(ev::WorkerAdded{TaskKey("w")});
  EXPECT_EQ(st->model().event_log.size(), 10000u);
}

TEST_F(Events, TimesAreMicrosecondsSinceCreationAndZeroBeforeIt) {
  // 2'500'999 ns is 2500.999 microseconds, cut down to 2500. The step back of 10'000'000 then
  // leaves the clock 7'499'001 ns before the creation time, and the result is held at 0 instead of
  // wrapping round.
  t.mono += 2'500'999;
  st->append_event(ev::WorkerAdded{TaskKey("w1")});
  t.mono -= 10'000'000;
  st->append_event(ev::WorkerAdded{TaskKey("w2")});
  EXPECT_EQ(st->model().event_log[0].timestamp_us, 2500u);
  EXPECT_EQ(st->model().event_log[1].timestamp_us, 0u);
}

TEST_F(Events, SettingTheSameStateRecordsNothing) {
  add_task("a");
  machine_steps(*st).set_task_state(TaskKey("a"), S::Released);
  EXPECT_EQ(st->model().event_log_total, 0u);
  machine_steps(*st).set_task_state(TaskKey("a"), S::Waiting);
  EXPECT_EQ(events_of<ev::Transition>(), (std::vector<ev::Transition>{{TaskKey("a"), S::Released, S::Waiting}}));
}

TEST_F(Events, KeyFilterAndKindTexts) {
  const TaskKey a("a"), b("b"), w("w");
  struct Case {
    EventKind kind;
    const char* text;
    std::vector<const char*> involved;
  };
  const std::vector<Case> cases = {
      {ev::Transition{a, S::Released, S::Waiting}, "transition", {"a"}},
      {ev::Placed{a, w, NoDeps{}}, "placed", {"a"}},
      {ev::TransferStart{a, w, w, 1, b}, "transfer_start", {"a", "b"}},
      {ev::TransferStart{a, w, w, 1, std::nullopt}, "transfer_start", {"a"}},
      {ev::TransferComplete{a, w, b}, "transfer_complete", {"a", "b"}},
      {ev::TransferFailed{a, w, w, "r"}, "transfer_failed", {"a"}},
      {ev::TaskCompleted{a, w, 1, 1}, "task_completed", {"a"}},
      {ev::TaskErred{a, w}, "task_erred", {"a"}},
      {ev::DepsErred{a, b}, "deps_erred", {"a", "b"}},
      {ev::WorkerAdded{w}, "worker_added", {}},
      {ev::WorkerRemoved{w}, "worker_removed", {}},
      {ev::DataFreed{a, w}, "data_freed", {"a"}},
      {ev::ClientEvent{TaskKey("c"), "k", a, {}}, "client_event", {"a"}},
      {ev::ClientEvent{TaskKey("c"), "k", std::nullopt, {}}, "client_event", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_text(c.kind), c.text);
    for (auto k : {"a", "b", "w", "c"}) {
      // Each kind is asked about all four names, so wrong matches show up too: w as a worker and c
      // as a client must not count, while b counts wherever an event names it as a second task.
      bool expected = std::find_if(c.involved.begin(), c.involved.end(),
                                   [&](const char* x) { return std::string_view(x) == k; }) != c.involved.end();
      EXPECT_EQ(involves_key(c.kind, k), expected) << c.text << " " << k;
    }
  }
}

TEST_F(Events, TaskStreamDropsTheOldestAndDrainsOnce) {
  TaskStreamBuffer& s = writable_model(*st).task_stream;
  EXPECT_TRUE(s.drain().empty());
  // Runs to max_len inclusive, one event more than fits, so t0 is pushed out and t1 becomes the
  // oldest.
  for (size_t i = 0; i <= TaskStreamBuffer::max_len; ++i)
    s.record(TaskStreamEvent{TaskKey(fmt::format("t{}", i)), TaskKey("w"), {}, std::nullopt, i, false});
  auto first = s.drain();
  ASSERT_EQ(first.size(), TaskStreamBuffer::max_len);
  EXPECT_EQ(first.front().key, TaskKey("t1"));
  EXPECT_EQ(first.back().key, TaskKey(fmt::format("t{}", TaskStreamBuffer::max_len)));
  EXPECT_TRUE(s.drain().empty());
}

TEST_F(Events, ClientPhasesOpenAndCloseByNameAndTraceId) {
  using Meta = std::vector<std::pair<std::string, std::string>>;
  const TaskKey c("c1");
  auto phase = [&]() -> const ActiveClientPhase* {
    auto it = st->model().active_client_phases.find(c);
    return it == st->model().active_client_phases.end() ? nullptr : &it->second;
  };
  st->update_active_client_phase(c, "client_phase_start", std::nullopt, Meta{{"phase", "load"}, {"trace_id", "+42"}});
  ASSERT_NE(phase(), nullptr);
  EXPECT_EQ(phase()->trace_id, 42u);
  EXPECT_EQ(phase()->start_ns, 0u);
  // None of these may close the phase: the right name with id 7 instead of 42, a wrong name, and
  // the right id without a name.
  for (const Meta& m : {Meta{{"phase", "load"}, {"trace_id", "7"}}, Meta{{"phase", "other"}}, Meta{{"trace_id", "42"}}}) {
    st->update_active_client_phase(c, "client_phase_end", std::nullopt, m);
    EXPECT_NE(phase(), nullptr);
  }
  st->update_active_client_phase(c, "something_else", std::nullopt, Meta{{"phase", "load"}});
  EXPECT_NE(phase(), nullptr);
  // The name alone is enough when the end gives no trace id, although the open phase has 42.
  st->update_active_client_phase(c, "client_phase_end", std::nullopt, Meta{{"phase", "load"}});
  EXPECT_EQ(phase(), nullptr);

  // Unreadable trace ids read as 0; a second start replaces the first.
  for (const char* bad : {"-5", "", "+", "-", "12a", "18446744073709551616"}) {
    st->update_active_client_phase(c, "client_phase_start", TaskKey("k"),
                                   Meta{{"phase", "p"}, {"trace_id", bad}, {"start_ns", "9"}});
    ASSERT_NE(phase(), nullptr);
    EXPECT_EQ(phase()->trace_id, 0u) << bad;
    EXPECT_EQ(phase()->start_ns, 9u);
    EXPECT_EQ(phase()->key, TaskKey("k"));
  }
}

}  // namespace
}  // namespace molvex::scheduler::testing
