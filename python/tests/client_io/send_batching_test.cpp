// The client's sender: batch limits, release merging, UpdateGraph alone, and the end after
// a failed send.
#include "python/client_io/send_batching.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <string>
#include <vector>

namespace molvex::client_io {
namespace {

namespace asio = boost::asio;

// A connection that records each batch, or refuses them all.
class RecordingComm final : public comm::Comm {
 public:
  // Read on each send_batch call; when set, the batch is refused and not recorded.
  bool fail = false;
  // One entry for each accepted send_batch call, in sending order, so the batch boundaries stay
  // visible.
  std::vector<std::vector<Message>> batches;
  // Goes through send_batch so that a single message is recorded as a batch of one and obeys fail
  // as well.
  comm::Task<void> send(Message msg) override {
    std::vector<Message> one;
    one.push_back(std::move(msg));
    co_return co_await send_batch(std::move(one));
  }
  comm::Task<Message> recv() override { co_return comm::CommError::channel_closed(); }
  comm::Task<void> send_batch(std::vector<Message> msgs) override {
    if (fail) co_return comm::CommError::io("boom");
    batches.push_back(std::move(msgs));
    co_return comm::CommResult<void>();
  }
  comm::Task<std::vector<Message>> recv_batch(size_t) override { co_return comm::CommError::channel_closed(); }
  void close() override {}
};

Message to_sched(SchedulerMessage m) { return Message{envelope::ToScheduler{std::move(m)}}; }
Message desire(int i) { return to_sched(sched_msg::ClientDesires{{TaskKey("k" + std::to_string(i))}, ClientId("c")}); }
// Keys are numbered from r0 in each call, so release(3) names r0, r1 and r2, and separate releases
// repeat names.
Message release(size_t n, const char* client = "c") {
  std::vector<TaskKey> keys;
  for (size_t i = 0; i < n; ++i) keys.emplace_back("r" + std::to_string(i));
  return to_sched(sched_msg::ClientReleasesKeys{std::move(keys), ClientId(client)});
}
Message update() { return to_sched(sched_msg::UpdateGraph{{}, {TaskKey("u")}, ClientId("c")}); }

// One word per message: "D" a desire, "U" an UpdateGraph, "R<n>" a release of n keys.
std::string shape(const Message& m) {
  const auto& sm = std::get<envelope::ToScheduler>(m).msg;
  if (auto* r = std::get_if<sched_msg::ClientReleasesKeys>(&sm)) return "R" + std::to_string(r->keys.size());
  if (std::holds_alternative<sched_msg::UpdateGraph>(sm)) return "U";
  // Whatever is neither a release nor an UpdateGraph counts as "D"; in these tests that is a
  // ClientDesires.
  return "D";
}

// Runs the sender over a queue that is filled and closed beforehand, so the batch boundaries
// depend on the sender's limits and not on timing. comm and comm_ref must be the same object: the
// sender writes through one and the summary is read from the other. Returns one line per recorded
// batch.
std::vector<std::string> run_queued(std::vector<Message> queued, RecordingComm& comm_ref,
                                    std::shared_ptr<RecordingComm> comm, SharedPtr shared = nullptr) {
  if (!shared) shared = std::make_shared<ClientShared>(ClientId("c"), async::Sender<Message>());
  auto [tx, rx] = async::channel<Message>();
  for (auto& m : queued) tx.send(std::move(m));
  tx.reset();  // closed once drained: the sender ends
  asio::io_context io;
  auto f = asio::co_spawn(io, run_sender(rx, comm, shared), asio::use_future);
  // co_spawn only schedules the coroutine; this call drives it to its end on the current thread.
  // Calling f.get() first would block for good, since nothing else runs io. Afterwards get
  // rethrows whatever the sender may have thrown.
  io.run();
  f.get();
  std::vector<std::string> out;
  for (const auto& b : comm_ref.batches) {
    std::string line;
    // Runs of plain messages are summarised as "D*n".
    size_t plain = 0;
    // Writes the pending run of plain messages and resets the count; a count of zero adds nothing.
    // The batch R2, desire, R2 becomes "R2 D*1 R2".
    auto flush = [&] {
      if (plain) line += (line.empty() ? "" : " ") + std::string("D*") + std::to_string(plain);
      plain = 0;
    };
    for (const auto& m : b) {
      std::string s = shape(m);
      if (s == "D") {
        ++plain;
        continue;
      }
      flush();
      line += (line.empty() ? "" : " ") + s;
    }
    // A batch that ends in plain messages still has an open run here. "D*100" is written by this
    // call alone.
    flush();
    out.push_back(line);
  }
  return out;
}

struct Case {
  const char* name;
  std::function<std::vector<Message>()> queued;
  std::vector<std::string> batches;
};

TEST(ClientSender, BatchesAsQueued) {
  const std::vector<Case> cases = {
      {"150 plain messages", [] {
         // A batch takes at most 100 plain messages, so 150 split into 100 and 50.
         std::vector<Message> v;
         for (int i = 0; i < 150; ++i) v.push_back(desire(i));
         return v;
       },
       {"D*100", "D*50"}},
      {"one release of 2500 keys", [] {
         // A release is cut at 1000 keys and each piece travels in its own batch: 1000 + 1000 +
         // 500.
         std::vector<Message> v;
         v.push_back(release(2500));
         return v;
       },
       {"R1000", "R1000", "R500"}},
      {"300 releases of one key merge", [] {
         // The queue holds more than 100 messages, yet one batch results, so the message limit
         // does not cut the run before merging. All 300 releases name r0, and R300 shows that
         // merging joins the key lists without removing duplicates.
         std::vector<Message> v;
         for (int i = 0; i < 300; ++i) v.push_back(release(1));
         return v;
       },
       {"R300"}},
      {"UpdateGraph alone between releases", [] {
         // The releases of 2 and 3 keys merge into R5. The UpdateGraph closes that batch, goes out
         // by itself, and the release after it starts a new one, so no release crosses the
         // UpdateGraph.
         std::vector<Message> v;
         v.push_back(release(2));
         v.push_back(release(3));
         v.push_back(update());
         v.push_back(release(4));
         return v;
       },
       {"R5", "U", "R4"}},
      {"UpdateGraph first is still alone", [] {
         std::vector<Message> v;
         v.push_back(update());
         v.push_back(desire(1));
         return v;
       },
       {"U", "D*1"}},
      {"an empty release sends nothing", [] {
         std::vector<Message> v;
         v.push_back(release(0));
         return v;
       },
       {}},
      {"releases of different clients stay apart", [] {
         std::vector<Message> v;
         // Merging requires the same client id. These two stay separate messages but may share a
         // batch.
         v.push_back(release(2, "c"));
         v.push_back(release(2, "d"));
         return v;
       },
       {"R2 R2"}},
      {"a plain message breaks a release run", [] {
         // Merging the two releases into R4 would move one of them past the desire, so the queued
         // order has to survive.
         std::vector<Message> v;
         v.push_back(release(2));
         v.push_back(desire(0));
         v.push_back(release(2));
         return v;
       },
       {"R2 D*1 R2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto comm = std::make_shared<RecordingComm>();
    EXPECT_EQ(run_queued(c.queued(), *comm, comm), c.batches);
  }
}

TEST(ClientSender, ReleasedKeysKeepTheirOrderAcrossBatches) {
  auto comm = std::make_shared<RecordingComm>();
  std::vector<Message> q;
  q.push_back(release(2500));
  run_queued(std::move(q), *comm, comm);
  std::vector<std::string> keys;
  for (const auto& b : comm->batches) {
    // Reading b[0] is enough, because a lone release of 2500 keys yields batches of one message
    // each.
    for (const auto& k : std::get<sched_msg::ClientReleasesKeys>(std::get<envelope::ToScheduler>(b[0]).msg).keys) {
      keys.push_back(k.str());
    }
  }
  ASSERT_EQ(keys.size(), 2500u);
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(keys[i], "r" + std::to_string(i));
}

TEST(ClientSender, AFailedSendCutsTheClientOff) {
  auto comm = std::make_shared<RecordingComm>();
  comm->fail = true;
  auto shared = std::make_shared<ClientShared>(ClientId("c"), async::Sender<Message>());
  // Registered before the failure, so that there is a slot for the disconnect to wake.
  SlotPtr slot = shared->register_future(TaskKey("a"));
  std::vector<Message> q;
  q.push_back(desire(0));
  // The returned summary is ignored, since refused batches are not recorded. The call itself shows
  // that the sender ends normally after the failed send, because f.get() would rethrow an
  // exception.
  run_queued(std::move(q), *comm, comm, shared);
  EXPECT_FALSE(shared->connected.load());
  EXPECT_TRUE(slot->signalled());
  EXPECT_EQ(shared->reason(), std::optional<std::string>("scheduler send failed: io error: boom"));
}

}  // namespace
}  // namespace molvex::client_io
