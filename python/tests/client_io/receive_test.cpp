// Inbound batches applied to the client's shared state, and the per-key registration of
// the Futures that share a slot.
#include "python/client_io/receive.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace molvex::client_io {
namespace {

using namespace std::chrono_literals;

// Addresses the payload to client "c", the id that Fixture gives its shared state.
Message to_client(ClientMessage m) { return Message{envelope::ToClient{ClientId("c"), std::move(m)}}; }
// The text goes into the header alone and the other members keep their defaults, so stored can
// rebuild the string from the header.
SerializedValue value_of(const std::string& s) {
  SerializedValue v;
  v.header = wire::Bytes(s.begin(), s.end());
  return v;
}
Message result(const char* key, const std::string& v) { return to_client(client_msg::TaskResult{TaskKey(key), value_of(v)}); }
Message erred(const char* key, const char* exc) {
  return to_client(client_msg::TaskErred{TaskKey(key), wire::SharedBytes(std::string_view(exc))});
}
Message restarted() { return to_client(client_msg::ClusterRestarted{}); }

// Each Fixture owns a separate ClientShared. apply runs apply_batch on the calling thread, so a
// test may inspect the state as soon as it returns.
struct Fixture {
  SharedPtr shared = std::make_shared<ClientShared>(ClientId("c"), async::Sender<Message>());
  void apply(std::vector<Message> batch) { apply_batch(*shared, std::move(batch)); }
  // Gives nullopt for a key without an outcome, the text for a value, and "error:" plus the
  // payload for a failure, so erred("c", "C") reads back as "error:C". The lock is held until the
  // returned string has been built, because the iterator points into the shared map.
  std::optional<std::string> stored(const char* key) {
    std::lock_guard l(shared->results_m);
    auto it = shared->results.find(TaskKey(key));
    if (it == shared->results.end()) return std::nullopt;
    if (auto* v = std::get_if<SerializedValue>(it->second.get())) return std::string(v->header.begin(), v->header.end());
    return "error:" + std::string(std::get<ErrorPayload>(*it->second).bytes.view());
  }
};

TEST(ClientReceive, OutcomesFollowMessageOrderAroundARestart) {
  struct Case {
    const char* name;
    // A captureless lambda converts to this pointer. Building the messages on demand lets apply
    // consume a fresh vector although the table itself is const.
    std::vector<Message> (*batch)();
    std::optional<std::string> a;
    uint64_t epoch;
  };
  // The first two rows send a result and a restart in opposite orders, so handling all restarts
  // first, or all last, would fail one of them. The epoch column counts restarts: 1, 1 and 0.
  const std::vector<Case> cases = {
      {"value, then restart: the value belonged to the old cluster",
       [] { return std::vector<Message>{result("a", "old"), restarted()}; }, std::nullopt, 1},
      {"restart, then value: the value is new", [] { return std::vector<Message>{restarted(), result("a", "new")}; },
       "new", 1},
      {"two values for one key: the later wins",
       [] { return std::vector<Message>{result("a", "1"), result("a", "2")}; }, "2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.apply(c.batch());
    EXPECT_EQ(f.stored("a"), c.a);
    EXPECT_EQ(f.shared->restart_epoch.load(), c.epoch);
  }
}

TEST(ClientReceive, ARestartEmptiesEarlierBatchesAndTheFirstError) {
  Fixture f;
  std::vector<Message> first;
  first.push_back(result("a", "1"));
  first.push_back(erred("b", "boom"));
  f.apply(std::move(first));
  // Without this check the final EXPECT_FALSE would also pass if the error had never been
  // recorded.
  ASSERT_TRUE(f.shared->first_error);
  std::vector<Message> second;
  second.push_back(restarted());
  f.apply(std::move(second));
  EXPECT_EQ(f.stored("a"), std::nullopt);
  EXPECT_FALSE(f.shared->first_error);
}

TEST(ClientReceive, FirstErrorKeepsTheEarliestUntilEmptied) {
  Fixture f;
  std::vector<Message> b1;
  // Error a precedes b inside one batch and c arrives in a later one, so both ways of overwriting
  // the first error are tried. The later error must still be stored under its own key.
  b1.push_back(erred("a", "A"));
  b1.push_back(erred("b", "B"));
  f.apply(std::move(b1));
  std::vector<Message> b2;
  b2.push_back(erred("c", "C"));
  f.apply(std::move(b2));
  ASSERT_TRUE(f.shared->first_error);
  EXPECT_EQ(f.shared->first_error->first, TaskKey("a"));
  EXPECT_EQ(f.stored("c"), std::optional<std::string>("error:C"));
}

TEST(ClientReceive, NoticesSignalRegisteredSlotsAndBumpTheBatchOnce) {
  Fixture f;
  SlotPtr a = f.shared->register_future(TaskKey("a"));
  SlotPtr b = f.shared->register_future(TaskKey("b"));
  // Read after both registrations, so the comparison at the end measures the batch alone.
  const uint64_t gen = f.shared->batch_generation_now();
  std::vector<Message> batch;
  batch.push_back(to_client(client_msg::KeyInMemory{TaskKey("a")}));
  // No Future is registered for this key, so the notice has no slot to signal. Two notices in one
  // batch must still move the generation from gen to gen + 1, not gen + 2.
  batch.push_back(to_client(client_msg::KeyInMemory{TaskKey("nobody")}));
  f.apply(std::move(batch));
  EXPECT_TRUE(a->signalled());
  // The batch never named b, which shows that signalling goes by key and is not a broadcast.
  EXPECT_FALSE(b->signalled());
  EXPECT_EQ(f.shared->batch_generation_now(), gen + 1);
}

TEST(ClientReceive, AQueryAnswerCompletesItsWaiterWithoutABatchBump) {
  Fixture f;
  auto [tx, rx] = reply_channel<SchedulerQueryResponse>();
  // The id 7 is what ties the waiter to its answer: the DumpState reply below carries the same
  // number.
  f.shared->pending_queries.emplace(7, std::move(tx));
  const uint64_t gen = f.shared->batch_generation_now();
  std::vector<Message> batch;
  batch.push_back(Message{envelope::QueryResponse{SchedulerQueryResponse{query_resp::DumpState{7, "dump"}}}});
  f.apply(std::move(batch));
  std::optional<SchedulerQueryResponse> got;
  // A zero timeout is enough because apply has already returned; the answer must be in the channel
  // by now.
  ASSERT_EQ(rx.wait_for(0ms, got), ReplyWait::Value);
  EXPECT_EQ(std::get<query_resp::DumpState>(got->variant()).dump, "dump");
  EXPECT_EQ(f.shared->batch_generation_now(), gen);
  // An answered query must also leave the map, or its entry would stay behind.
  EXPECT_TRUE(f.shared->pending_queries.empty());
}

TEST(ClientReceive, LateCompletionOfAnAbandonedRestartResetsTheClient) {
  Fixture f;
  std::vector<Message> b1;
  b1.push_back(result("a", "1"));
  f.apply(std::move(b1));
  // Id 3 is placed in the abandoned set by hand and has no entry in pending_restarts, so the reset
  // has to come from this set.
  f.shared->abandoned_restarts.insert(3);
  std::vector<Message> b2;
  b2.push_back(to_client(client_msg::RestartComplete{3}));
  f.apply(std::move(b2));
  EXPECT_EQ(f.shared->restart_epoch.load(), 1u);
  EXPECT_EQ(f.stored("a"), std::nullopt);
  // An id nobody asked for changes nothing.
  std::vector<Message> b3;
  b3.push_back(to_client(client_msg::RestartComplete{99}));
  f.apply(std::move(b3));
  // Still 1, the count left by id 3. A completion that reset the client regardless of its id would
  // give 2.
  EXPECT_EQ(f.shared->restart_epoch.load(), 1u);
}

TEST(ClientReceive, SubmissionRepliesReachTheirWaiter) {
  Fixture f;
  auto [ok_tx, ok_rx] = reply_channel<SubmissionReply>();
  auto [bad_tx, bad_rx] = reply_channel<SubmissionReply>();
  // Two waiters with different ids are answered in one batch, one with success and one with
  // failure, so a mixed-up id would show in the results.
  f.shared->pending_submissions.emplace(1, std::move(ok_tx));
  f.shared->pending_submissions.emplace(2, std::move(bad_tx));
  std::vector<Message> batch;
  batch.push_back(to_client(client_msg::SubmissionIngested{1}));
  batch.push_back(to_client(client_msg::SubmissionFailed{2, wire::SharedBytes(std::string_view("nope")), true}));
  batch.push_back(to_client(client_msg::SubmissionFailed{5, {}, false}));  // nobody waits
  f.apply(std::move(batch));
  // SubmissionReply is itself optional-like, so there are two layers: the outer optional is filled
  // when a reply arrives, and the inner one holds a value when the submission failed.
  std::optional<SubmissionReply> ok, bad;
  ASSERT_EQ(ok_rx.wait_for(0ms, ok), ReplyWait::Value);
  EXPECT_FALSE(ok->has_value());
  ASSERT_EQ(bad_rx.wait_for(0ms, bad), ReplyWait::Value);
  ASSERT_TRUE(bad->has_value());
  EXPECT_TRUE((*bad)->fallback);
  EXPECT_EQ((*bad)->exception.view(), "nope");
}

TEST(ClientRegistration, FuturesOfOneKeyShareASlotAndReleaseOnce) {
  Fixture f;
  SlotPtr s1 = f.shared->register_future(TaskKey("k"));
  SlotPtr s2 = f.shared->register_future(TaskKey("k"));
  // Registering a key again returns the existing slot, and the key now needs two releases. The
  // first returns false and keeps the value; the second returns true and removes both the stored
  // value and the registration.
  EXPECT_EQ(s1, s2);
  std::vector<Message> b;
  b.push_back(result("k", "v"));
  f.apply(std::move(b));
  EXPECT_FALSE(f.shared->unregister_future(TaskKey("k"), s1)) << "the other Future still needs the value";
  EXPECT_EQ(f.stored("k"), std::optional<std::string>("v"));
  EXPECT_TRUE(f.shared->unregister_future(TaskKey("k"), s2));
  EXPECT_EQ(f.stored("k"), std::nullopt);
  EXPECT_TRUE(f.shared->futures.empty());
}

TEST(ClientRegistration, AFutureOfAnEarlierEpochNeverReleasesTheNewRegistration) {
  Fixture f;
  SlotPtr old_slot = f.shared->register_future(TaskKey("k"));
  // The restart drops the registration of k, so registering the key again creates a different
  // slot.
  f.shared->apply_restart();
  SlotPtr new_slot = f.shared->register_future(TaskKey("k"));
  EXPECT_NE(old_slot, new_slot);
  // The key alone would match the new registration. Passing the slot lets unregister_future see
  // that the caller belongs to the earlier one and leave the entry in place.
  EXPECT_FALSE(f.shared->unregister_future(TaskKey("k"), old_slot));
  EXPECT_EQ(f.shared->futures.count(TaskKey("k")), 1u);
  EXPECT_TRUE(f.shared->unregister_future(TaskKey("k"), new_slot));
}

TEST(ClientDisconnect, WakesSlotsAndDropsEveryPendingReply) {
  Fixture f;
  SlotPtr s = f.shared->register_future(TaskKey("k"));
  auto [qtx, qrx] = reply_channel<SchedulerQueryResponse>();
  auto [rtx, rrx] = reply_channel<RestartDone>();
  auto [stx, srx] = reply_channel<SubmissionReply>();
  // The three maps have separate id spaces, so 1 can be used in each.
  f.shared->pending_queries.emplace(1, std::move(qtx));
  f.shared->pending_restarts.emplace(1, std::move(rtx));
  f.shared->pending_submissions.emplace(1, std::move(stx));
  f.shared->mark_disconnected();
  EXPECT_FALSE(f.shared->connected.load());
  EXPECT_TRUE(s->signalled());
  std::optional<SchedulerQueryResponse> q;
  std::optional<RestartDone> r;
  std::optional<SubmissionReply> sub;
  // The sending ends were moved into the pending maps, so a waiter learns of the disconnect by
  // finding its channel closed. The wait has to report Closed even with a zero timeout.
  EXPECT_EQ(qrx.wait_for(0ms, q), ReplyWait::Closed);
  EXPECT_EQ(rrx.wait_for(0ms, r), ReplyWait::Closed);
  EXPECT_EQ(srx.wait_for(0ms, sub), ReplyWait::Closed);
}

}  // namespace
}  // namespace molvex::client_io
