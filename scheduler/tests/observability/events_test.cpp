/*
 * Fills the scheduler's event log with known events and times, then checks two ways of reading it.
 * compute_events lists events newest first, narrowed by key, worker, kind and time and cut by a
 * limit; compute_story lists the events of one key oldest first. The log has a fixed capacity,
 * given to the state's constructor, and overwrites its oldest entries, so the counts in both
 * reports tell what was seen, what is held and what was lost. The last test reaches the same
 * reports through their HTTP routes.
 */
#include <gtest/gtest.h>

#include "scheduler/observability/events.hpp"
#include "state_fixture.hpp"

namespace molvex::observability {
namespace {

using namespace testing;
using T = SchedulerTaskState;
namespace ev = scheduler::ev;

// One event of every kind, at times 10, 20, ... 120, about "k-1" where a key is involved.
void every_kind(SchedulerState& st) {
  // The key, the second key and the two workers are reused across the events on purpose, so a
  // filter has to look at the right field of each kind. A log for these events needs room for at
  // least 12, or the first ones are lost.
  TaskKey k("k-1"), d("d-1");
  WorkerAddress a("tcp://a:1"), b("tcp://b:2");
  uint64_t t = 0;
  st.append_event(ev::Transition{k, T::Released, T::Waiting}, t += 10);
  // The three numbers come back in the story as deps_local 1, deps_total 2 and local_bytes 300.
  // The event list shows only the reason, data_locality.
  st.append_event(ev::Placed{k, a, scheduler::DataLocality{1, 2, 300}}, t += 10);
  st.append_event(ev::TransferStart{d, b, a, 40, k}, t += 10);
  // The empty optional leaves no field behind: the row at 40 names the key and the receiving
  // worker only. That is why the filter for worker b does not find it.
  st.append_event(ev::TransferComplete{d, a, std::nullopt}, t += 10);
  // The quotes in the reason check that text from a peer is escaped in the JSON.
  st.append_event(ev::TransferFailed{d, b, a, "peer \"gone\""}, t += 10);
  st.append_event(ev::TaskCompleted{k, a, 7, 99}, t += 10);
  st.append_event(ev::TaskErred{k, b}, t += 10);
  // The key of this event is x-1, and k-1 appears only as the cause. A query for k-1 must find it
  // all the same.
  st.append_event(ev::DepsErred{TaskKey("x-1"), k}, t += 10);
  st.append_event(ev::WorkerAdded{a}, t += 10);
  st.append_event(ev::WorkerRemoved{b}, t += 10);
  st.append_event(ev::DataFreed{k, a}, t += 10);
  st.append_event(ev::ClientEvent{ClientId("c1"), "phase", k, {{"n", "v\n"}}}, t += 10);
}

TEST(EventsReport, EveryKindGolden) {
  SchedulerState st(scheduler::SchedulerClock::system(), 100);
  // A capacity of 100 holds all 12 events, so the dropped count stays 0 and any missing row is due
  // to the query.
  every_kind(st);
  EXPECT_EQ(
      json_of(*compute_events(st, EventsQuery{})),
      R"({"timestamp_ms":0,"events":[)"
      R"({"timestamp_us":120,"kind":"client_event","key":"k-1","client":"c1","client_event_kind":"phase","metadata":[["n","v\n"]]},)"
      R"({"timestamp_us":110,"kind":"data_freed","key":"k-1","worker":"tcp://a:1"},)"
      R"({"timestamp_us":100,"kind":"worker_removed","worker":"tcp://b:2"},)"
      R"({"timestamp_us":90,"kind":"worker_added","worker":"tcp://a:1"},)"
      R"({"timestamp_us":80,"kind":"deps_erred","key":"x-1","cause_key":"k-1"},)"
      R"({"timestamp_us":70,"kind":"task_erred","key":"k-1","worker":"tcp://b:2"},)"
      R"({"timestamp_us":60,"kind":"task_completed","key":"k-1","worker":"tcp://a:1","nbytes":99,"duration_us":7},)"
      R"({"timestamp_us":50,"kind":"transfer_failed","key":"d-1","from_worker":"tcp://b:2","to_worker":"tcp://a:1","reason":"peer \"gone\""},)"
      R"({"timestamp_us":40,"kind":"transfer_complete","key":"d-1","to_worker":"tcp://a:1"},)"
      R"({"timestamp_us":30,"kind":"transfer_start","key":"d-1","from_worker":"tcp://b:2","to_worker":"tcp://a:1","nbytes":40,"for_task":"k-1"},)"
      R"({"timestamp_us":20,"kind":"placed","key":"k-1","worker":"tcp://a:1","reason":"data_locality"},)"
      R"({"timestamp_us":10,"kind":"transition","key":"k-1","from_state":"Released","to_state":"Waiting"}],)"
      R"("total_matching":12,"event_log_total":12,"event_log_retained":12,"event_log_capacity":100,"event_log_dropped":0})");
}

TEST(EventsReport, Filters) {
  SchedulerState st(scheduler::SchedulerClock::system(), 100);
  every_kind(st);
  struct Case {
    const char* name;
    EventsQuery q;
    std::vector<uint64_t> times;  // of the rows, newest first
    // Counts the matches before the limit is applied, so it can be larger than the number of rows.
    uint64_t total;
  };
  // An argument left out becomes an empty optional, which means no filter. That differs from a
  // given value of 0: a limit of 0 returns no rows, while no limit falls back to the default.
  auto q = [](std::optional<std::string> key, std::optional<std::string> worker, std::optional<std::string> kind,
              std::optional<uint64_t> since = {}, std::optional<uint64_t> limit = {}) {
    return EventsQuery{std::move(key), std::move(worker), std::move(kind), since, limit};
  };
  // Filters combine by "and", while the pieces of a kind list combine by "or". In the last case
  // k-1 selects 120, 110, 80, 70, 60, 30, 20 and 10; worker a leaves 110, 60, 30 and 20; the kinds
  // "task" and "placed" leave 60 and 20, and both are past 15. Each piece is matched as a prefix
  // after trimming, so "task" finds task_completed and task_erred.
  const Case cases[] = {
      {"key: for_task and cause_key count, worker events never", q("k-1", {}, {}),
       {120, 110, 80, 70, 60, 30, 20, 10}, 8},
      {"key of moved data", q("d-1", {}, {}), {50, 40, 30}, 3},
      {"kind prefix, any case", q({}, {}, " Transfer "), {50, 40, 30}, 3},
      {"two pieces with blanks", q({}, {}, "transfer_start , placed"), {30, 20}, 2},
      {"task", q({}, {}, "task"), {70, 60}, 2},
      {"empty kind selects all", q({}, {}, ""), {120, 110, 100, 90, 80, 70, 60, 50, 40, 30, 20, 10}, 12},
      {"no kind matches", q({}, {}, "nothing"), {}, 0},
      {"worker: receiver of a completion only", q({}, "tcp://b:2", {}), {100, 70, 50, 30}, 4},
      {"worker a", q({}, "tcp://a:1", {}), {110, 90, 60, 50, 40, 30, 20}, 7},
      {"since is inclusive", q({}, {}, {}, 110), {120, 110}, 2},
      {"since past everything", q({}, {}, {}, 121), {}, 0},
      {"limit keeps the newest", q({}, {}, {}, {}, 2), {120, 110}, 12},
      {"limit 0", q({}, {}, {}, {}, 0), {}, 12},
      {"all filters", q("k-1", "tcp://a:1", "task,placed", 15), {60, 20}, 2},
  };
  for (const auto& c : cases) {
    auto r = compute_events(st, c.q);
    std::vector<uint64_t> times;
    for (const auto& e : r->events) times.push_back(e.timestamp_us);
    // Comparing the whole list of times checks the selection and the newest-first order together,
    // since the 12 times are distinct.
    EXPECT_EQ(times, c.times) << c.name;
    EXPECT_EQ(r->total_matching, c.total) << c.name;
  }
}

TEST(EventsReport, LimitDefaultCapAndWrappedLog) {
  SchedulerState st(scheduler::SchedulerClock::system(), 3000);
  // The time equals the index, so after 3500 appends to a log of 3000 the held times are 500 to
  // 3499.
  for (uint64_t i = 0; i < 3500; ++i) st.append_event(ev::WorkerAdded{WorkerAddress("w")}, i);
  EXPECT_EQ(compute_events(st, EventsQuery{})->events.size(), 200u);
  // Asks for more than the cap: 5000 is cut to 2000 rows without an error. total_matching is still
  // 3000, everything the log holds, and not the 3500 ever appended.
  auto capped = compute_events(st, EventsQuery{{}, {}, {}, {}, 5000});
  ASSERT_EQ(capped->events.size(), 2000u);
  EXPECT_EQ(capped->events.front().timestamp_us, 3499u);
  EXPECT_EQ(capped->total_matching, 3000u);
  std::string json = json_of(*capped);
  EXPECT_NE(json.find(R"("event_log_total":3500,"event_log_retained":3000,"event_log_capacity":3000,"event_log_dropped":500})"),
            std::string::npos);
}

TEST(StoryReport, EveryDetailKindGolden) {
  SchedulerState st(scheduler::SchedulerClock::system(), 100);
  every_kind(st);
  // A placement without dependencies has a reason but no locality numbers, so its details hold
  // just the worker and no_deps.
  st.append_event(ev::Placed{TaskKey("k-1"), WorkerAddress("w"), scheduler::NoDeps{}}, 130);
  // Empty metadata is left out of the details instead of being written as an empty list.
  st.append_event(ev::ClientEvent{ClientId("c2"), "bare", TaskKey("k-1"), {}}, 140);
  // The story takes in events that mention k-1 in a second field: the transfer at 30 made for it
  // and the failure at 80 it caused. The events at 40 and 50 concern d-1 alone, and those at 90
  // and 100 have no key. The closing counts describe the whole log, 12 + 2 = 14, and not the 10
  // rows shown.
  EXPECT_EQ(json_of(*compute_story(st, "k-1")),
            R"({"timestamp_ms":0,"key":"k-1","events":[)"
            R"({"timestamp_us":10,"event_type":"transition","details":{"from_state":"Released","to_state":"Waiting"}},)"
            R"({"timestamp_us":20,"event_type":"placed","details":{"worker":"tcp://a:1","reason":"data_locality","deps_local":1,"deps_total":2,"local_bytes":300}},)"
            R"({"timestamp_us":30,"event_type":"transfer_start","details":{"key":"d-1","from_worker":"tcp://b:2","to_worker":"tcp://a:1","nbytes":40,"for_task":"k-1"}},)"
            R"({"timestamp_us":60,"event_type":"task_completed","details":{"worker":"tcp://a:1","duration_us":7,"nbytes":99}},)"
            R"({"timestamp_us":70,"event_type":"task_erred","details":{"worker":"tcp://b:2"}},)"
            R"({"timestamp_us":80,"event_type":"deps_erred","details":{"cause_key":"k-1"}},)"
            R"({"timestamp_us":110,"event_type":"data_freed","details":{"worker":"tcp://a:1"}},)"
            R"({"timestamp_us":120,"event_type":"client_event","details":{"client":"c1","client_event_kind":"phase","metadata":[["n","v\n"]]}},)"
            R"({"timestamp_us":130,"event_type":"placed","details":{"worker":"w","reason":"no_deps"}},)"
            R"({"timestamp_us":140,"event_type":"client_event","details":{"client":"c2","client_event_kind":"bare"}}],)"
            R"("total_events_in_log":14,"event_log_retained":14,"event_log_capacity":100,"event_log_dropped":0})");
  // The transfer kinds of the moved data, with and without a for-task and a failure text.
  EXPECT_EQ(json_of(*compute_story(st, "d-1")),
            R"({"timestamp_ms":0,"key":"d-1","events":[)"
            R"({"timestamp_us":30,"event_type":"transfer_start","details":{"key":"d-1","from_worker":"tcp://b:2","to_worker":"tcp://a:1","nbytes":40,"for_task":"k-1"}},)"
            R"({"timestamp_us":40,"event_type":"transfer_complete","details":{"key":"d-1","to_worker":"tcp://a:1"}},)"
            R"({"timestamp_us":50,"event_type":"transfer_failed","details":{"key":"d-1","from_worker":"tcp://b:2","to_worker":"tcp://a:1","reason":"peer \"gone\""}}],)"
            R"("total_events_in_log":14,"event_log_retained":14,"event_log_capacity":100,"event_log_dropped":0})");
}

TEST(StoryReport, WrappedLogStartsAtOldestRetained) {
  SchedulerState st(scheduler::SchedulerClock::system(), 4);
  // Six events go into four places, so times 0 and 1 are overwritten and the story begins at 2.
  for (int i = 0; i < 6; ++i) st.append_event(ev::Transition{TaskKey("k"), T::Released, T::Waiting}, i);
  auto r = compute_story(st, "k");
  ASSERT_EQ(r->events.size(), 4u);
  EXPECT_EQ(r->events.front().timestamp_us, 2u);
  EXPECT_NE(json_of(*r).find(R"("total_events_in_log":6,"event_log_retained":4,"event_log_capacity":4,"event_log_dropped":2})"),
            std::string::npos);
}

TEST(EventRoutes, StoryAndEventsAnswered) {
  ApiFixture f;
  f.state.append_event(ev::TaskErred{TaskKey("a/b"), WorkerAddress("w")}, 5);
  // A key the log does not know is answered with an empty story and status 200, not with an error.
  auto story = f.get("/story/never-seen");
  EXPECT_EQ(story.status, 200u);
  EXPECT_EQ(boost::json::parse(story.body).at("events"), boost::json::array());
  // The encoded slash has to stay part of the key: a path decoded before it is split would end the
  // key at "a" and find nothing.
  auto slash = boost::json::parse(f.get("/story/a%2Fb").body);
  EXPECT_EQ(slash.at("events").as_array().size(), 1u);
  auto events = boost::json::parse(f.get("/events", "kind=task_erred&worker=w&limit=1").body);
  EXPECT_EQ(events.at("total_matching"), 1);
  // A negative time is refused with 400 and is not wrapped into a huge unsigned number.
  EXPECT_EQ(f.get("/events", "since_us=-1").status, 400u);
}

}  // namespace
}  // namespace molvex::observability
