/*
 * Checks four pure pieces of the scheduler's inbound path by table and by exact text: splitting a
 * batch into handler chunks, refusing messages whose claimed sender does not match the connection,
 * formatting the counters line, and sorting accept errors into transient and permanent. The tests
 * need no sockets, event loop or clock, since the peer id and the current time are plain
 * arguments. Batches are spelled as strings of letters, which keeps the chunk cases readable.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comm/server/chunks.hpp"
#include "comm/server/identity.hpp"
#include "comm/server/inbound_counters.hpp"
#include "server/server_messages.hpp"

namespace comm = molvex::comm;
using molvex::Message;
using namespace molvex::testing;

namespace {

// 'U' is an UpdateGraph, 'H' a Heartbeat, 'Q' a query (a message of no interest).
std::vector<Message> batch_of(const std::string& kinds) {
  std::vector<Message> out;
  for (char k : kinds) out.push_back(k == 'U' ? update_graph("c") : k == 'H' ? heartbeat("w") : query(1));
  return out;
}

std::vector<size_t> sizes(const std::vector<std::vector<Message>>& chunks) {
  std::vector<size_t> out;
  for (auto& c : chunks) out.push_back(c.size());
  return out;
}

// A chunk closes when it holds ten messages or when the next message would be its second graph,
// whichever comes first. "QUQQUQ" gives {4, 2}: the first chunk takes QUQQ, and the second U opens
// a new one with the Q behind it. A graph needs no chunk of its own, so "QUQ" stays whole, and an
// empty batch gives no chunks rather than one empty chunk.
TEST(HandlerChunks, CutsAtTenAndBeforeASecondGraph) {
  struct Case {
    std::string kinds;
    std::vector<size_t> expected;
  };
  const std::vector<Case> cases = {
      {std::string(25, 'Q'), {10, 10, 5}},
      {"UHU", {2, 1}},
      {std::string(12, 'U'), std::vector<size_t>(12, 1)},
      {"", {}},
      {std::string(10, 'Q') + "U", {10, 1}},
      {"U" + std::string(10, 'Q'), {10, 1}},
      {"QUQQUQ", {4, 2}},
      {"QUQ", {3}},
      {std::string(10, 'Q'), {10}},
  };
  for (const auto& c : cases) {
    auto batch = batch_of(c.kinds);
    auto chunks = comm::handler_message_chunks(batch);
    EXPECT_EQ(sizes(chunks), c.expected) << c.kinds;
    // Order is kept across the cut.
    std::vector<Message> flat;
    for (auto& ch : chunks)
      for (auto& m : ch) flat.push_back(m);
    // The batch is read again after the split, so this also relies on the call having left it
    // unchanged.
    EXPECT_EQ(flat, batch) << c.kinds;
  }
}

TEST(PeerIdentity, FieldsNamingAnotherPeerAndSchedulerNoticesAreRefused) {
  using namespace molvex;
  auto tf = [](std::string w) {
    sched_msg::TaskFinished m;
    m.worker = WorkerAddress(w);
    return to_sched(std::move(m));
  };
  auto transfer_failed = [](std::string from, std::string to) {
    sched_msg::TransferFailed m;
    m.from_worker = WorkerAddress(from);
    m.to_worker = WorkerAddress(to);
    return to_sched(std::move(m));
  };
  auto desires = [](std::string c) { return to_sched(sched_msg::ClientDesires{{}, ClientId(c)}); };
  auto received = [](std::string from, std::string to) {
    return to_sched(sched_msg::DataReceived{{}, from, WorkerAddress(to)});
  };
  // The peer is the id the connection goes by, and the message is what arrives on it; allowed
  // means that no violation is reported.
  struct Case {
    const char* what;
    std::string peer;
    Message msg;
    bool allowed;
  };
  // A transfer failure passes when the peer is either end of the transfer, while received data
  // must name the peer as its receiver. The worker in a close order is a target and not a claimed
  // sender, so a client may name w1 there. Disconnect and closed notices are refused even when
  // they name the peer itself.
  const std::vector<Case> cases = {
      {"own heartbeat", "w1", heartbeat("w1"), true},
      {"heartbeat for another worker", "w1", heartbeat("w2"), false},
      {"own finished task", "w1", tf("w1"), true},
      {"finished task of another worker", "w1", tf("w2"), false},
      {"worker message from a client", "c1", tf("w1"), false},
      {"transfer failure reported by the receiver", "w1", transfer_failed("w2", "w1"), true},
      {"transfer failure reported by the sender", "w1", transfer_failed("w1", "w2"), true},
      {"transfer failure of two other workers", "w1", transfer_failed("w2", "w3"), false},
      {"data received by this worker from a client", "w1", received("client:c", "w1"), true},
      {"data received by another worker", "w1", received("w1", "w2"), false},
      {"own request", "c1", desires("c1"), true},
      {"request in another client's name", "c1", desires("c2"), false},
      {"graph in another client's name", "c1", update_graph("c2"), false},
      {"second registration under another address", "w1", reg_worker("w2"), false},
      {"re-registration", "w1", reg_worker("w1"), true},
      {"disconnect notice from the wire", "w1", to_sched(sched_msg::PeerDisconnected{"w1", "x"}), false},
      {"closed notice from the wire", "c1", to_sched(sched_msg::ClientClosed{ClientId("c1")}), false},
      {"query", "c1", query(3), true},
      {"close order for a named worker", "c1", to_sched(sched_msg::CloseWorker{WorkerAddress("w1"), "r"}), true},
  };
  for (const auto& c : cases) {
    // The result holds the reason for refusal, so an empty optional means the message may pass.
    auto why = comm::identity_violation(c.peer, c.msg);
    EXPECT_EQ(!why.has_value(), c.allowed) << c.what << ": " << why.value_or("");
  }
  // The reason quotes (and escapes) the claimed id; it never carries a payload.
  auto why = comm::identity_violation("w1", heartbeat("w\n2"));
  ASSERT_TRUE(why);
  // The doubled backslash makes the expected text hold a backslash and an n, where the id itself
  // held a real line break.
  EXPECT_EQ(*why, "Heartbeat whose worker is \"w\\n2\" arrived on the connection of \"w1\"");
}

// Stamps and the current time are in nanoseconds, and a stamp of 0 prints as never.
TEST(InboundLine, ExactTextWithAgesAndNever) {
  comm::InboundCounters c;
  EXPECT_EQ(comm::format_inbound_line(c, 5'000'000'000),
            "scheduler_inbound: active_connections=0 reader_tasks_started=0 reader_tasks_ended=0 recv_calls=0 "
            "recv_msgs=0 reader_forwarded=0 reader_tx_full=0 reader_tx_wait_ms=0 handler_batches=0 "
            "handler_chunks=0 handler_msgs=0 last_reader_recv_age=never last_reader_forward_age=never "
            "last_handler_start_age=never last_handler_finish_age=never\n");
  // The values are positional, nine counts and then four stamps, so reordering the struct's fields
  // would shift them. With now at 5 s, a stamp of 1 s prints 4.000s and one a nanosecond old
  // rounds to 0.000s. The last stamp lies 1 s ahead of now and must also print 0.000s, not a huge
  // wrapped difference.
  c = {3, 7, 4, 11, 250, 11, 11, 30, 250, 1'000'000'000, 2'500'000'000, 4'999'999'999, 6'000'000'000};
  EXPECT_EQ(comm::format_inbound_line(c, 5'000'000'000),
            "scheduler_inbound: active_connections=3 reader_tasks_started=7 reader_tasks_ended=4 recv_calls=11 "
            "recv_msgs=250 reader_forwarded=11 reader_tx_full=0 reader_tx_wait_ms=0 handler_batches=11 "
            "handler_chunks=30 handler_msgs=250 last_reader_recv_age=4.000s last_reader_forward_age=2.500s "
            "last_handler_start_age=0.000s last_handler_finish_age=0.000s\n");
}

// The decision rests on the error number inside the message text, whatever words stand before it.
// The number counts only in its complete form, so "(os error 24" without the closing bracket is
// permanent, as is an error with no number.
TEST(AcceptErrors, OnlyResourceAndAbortedHandshakeErrorsAreTransient) {
  EXPECT_TRUE(comm::is_transient_accept_error(comm::CommError::io("Too many open files (os error 24)")));
  EXPECT_TRUE(comm::is_transient_accept_error(comm::CommError::io("x (os error 23)")));   // ENFILE
  EXPECT_TRUE(comm::is_transient_accept_error(comm::CommError::io("x (os error 12)")));   // ENOMEM
  EXPECT_TRUE(comm::is_transient_accept_error(comm::CommError::io("x (os error 103)")));  // ECONNABORTED
  EXPECT_FALSE(comm::is_transient_accept_error(comm::CommError::io("Bad file descriptor (os error 9)")));
  EXPECT_FALSE(comm::is_transient_accept_error(comm::CommError::io("listener closed")));
  EXPECT_FALSE(comm::is_transient_accept_error(comm::CommError::io("(os error 24")));
  EXPECT_FALSE(comm::is_transient_accept_error(comm::CommError::channel_closed()));
}

}  // namespace
