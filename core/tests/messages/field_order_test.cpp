// Byte-exact encodings of the messages whose records nest other records: the expected bytes are
// written out field by field from the message tables, not taken from the encoder, so a field out
// of order fails here even though it would still round-trip. Every field of one type carries a
// value of its own, so two swapped fields show.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/messages/message.hpp"

namespace molvex {
namespace {

using wire::Bytes;

// Builds an expected body by hand: little-endian numbers, counted texts, option markers.
class Expect {
 public:
  // Each writer returns the builder, so a chain of calls reads in the order of the bytes.
  Expect& u8(uint8_t v) { return raw(&v, 1); }
  Expect& u32(uint32_t v) { return raw(&v, 4); }
  Expect& i32(int32_t v) { return raw(&v, 4); }
  Expect& u64(uint64_t v) { return raw(&v, 8); }
  Expect& i64(int64_t v) { return raw(&v, 8); }
  // Written as its bit pattern: 0.5 is 0x3fe0000000000000, which gives six zero bytes, then e0 and
  // 3f.
  Expect& f64(double v) { return u64(std::bit_cast<uint64_t>(v)); }
  Expect& count(uint64_t n) { return u64(n); }
  // A 64-bit length and then the characters without a terminator, so "t" takes nine bytes: 01,
  // seven zeros, 74.
  Expect& text(std::string_view s) { return count(s.size()).raw(s.data(), s.size()); }
  // An empty list still writes its count, eight zero bytes.
  Expect& bytes(std::initializer_list<uint8_t> b) { return count(b.size()).raw(std::data(b), b.size()); }
  // An absent option is this single byte. After some() the caller must append the value itself.
  Expect& none() { return u8(0); }
  Expect& some() { return u8(1); }
  // Serves for worker and client lists too, since those ids are also written as counted texts.
  Expect& keys(std::initializer_list<std::string_view> ks) {
    count(ks.size());
    for (auto k : ks) text(k);
    return *this;
  }
  // Returns a reference into the builder. In the table the bytes are copied into the Case before
  // the temporary Expect is destroyed.
  const Bytes& done() const { return out_; }

 private:
  // Copies the value as it lies in memory, so the numbers come out little-endian on a
  // little-endian host.
  Expect& raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
    return *this;
  }
  Bytes out_;
};

std::string hex(std::span<const uint8_t> b) {
  std::string s;
  // Puts a space before every eighth byte except the first, which makes the position of a mismatch
  // easy to count.
  for (size_t i = 0; i < b.size(); ++i) s += fmt::format("{}{:02x}", i && i % 8 == 0 ? " " : "", b[i]);
  return s;
}

// Builds a payload from its header and buffers. Either may be empty, and the cases use both forms
// to show that empty parts still write a count.
SerializedValue value(wire::Bytes header, std::vector<wire::Bytes> buffers) {
  SerializedValue v;
  v.header = std::move(header);
  v.buffers = std::move(buffers);
  return v;
}

struct Case {
  const char* name;
  Message message;
  Bytes expected;
};

TEST(MessageFieldOrder, EncodingsMatchTheHandBuiltBytes) {
  TaskSpec task;
  task.key = TaskKey("t");
  task.run_spec = wire::SharedBytes(Bytes{0x01, 0x02});
  task.dependencies = {TaskKey("d")};
  // The two parts have different widths, eight bytes and then four. The negative one checks the
  // sign: -3 becomes fd followed by seven ff bytes.
  task.priority = {-3, 4};
  // An optional list, so a marker byte comes before its count.
  task.worker_restrictions = std::vector<WorkerAddress>{WorkerAddress("r")};
  task.trace_ctx = {5, 6};

  sched_msg::TaskFinished finished;
  // Members are set by name here, so this setup does not depend on their order in the struct; the
  // expected bytes alone fix the order.
  finished.key = TaskKey("k");
  finished.worker = WorkerAddress("w");
  finished.nbytes = -2;
  finished.trace_ctx = {3, 4};
  finished.thread_id = 7;
  finished.startstops = {Startstop{StartstopAction::Transfer, 8, 9}};
  finished.released_keys = {TaskKey("r")};

  // Initialised by position. The 6 fills an optional field, which is why the expected bytes have a
  // marker just before it.
  SpanEventWire span{1, 2, 3, "s", 4, 5, 6, {"k"}, {{"a", "b"}}};
  ClientEventWire event{"e", TaskKey("q"), {{"m", "n"}}};

  TaskStateInfo task_row;
  task_row.key = TaskKey("k");
  task_row.state = "Memory";
  task_row.who_wants = {ClientId("c")};
  task_row.who_has = {WorkerAddress("h")};
  task_row.waiters = {TaskKey("x")};
  task_row.dependencies = {TaskKey("d")};
  task_row.dependents = {TaskKey("e")};
  // Optional as well: the expected row has a marker between the dependents and "p".
  task_row.processing_on = WorkerAddress("p");
  task_row.nbytes = -5;
  // The fractions 0.5 and 0.25 are exact in binary, so their bytes can be compared without
  // rounding.
  WorkerStateInfo worker_row{WorkerAddress("w"), {TaskKey("p")}, {TaskKey("h")}, 2, 0.5, 11, 12, 13, 14, 15, 16, 0.25};

  // The first u32 selects the envelope: 0 to the scheduler, 1 to a worker, 2 to a client, 3 for a
  // query response. The next u32 selects the message, but worker and client envelopes put the
  // recipient's text between the two.
  const Case cases[] = {
      {"UpdateGraph",
       envelope::ToScheduler{sched_msg::UpdateGraph{{task}, {TaskKey("t")}, ClientId("c")}},
       Expect()
           .u32(0).u32(0)  // ToScheduler, UpdateGraph
           .count(1)       // tasks
           .text("t").bytes({0x01, 0x02}).keys({"d"}).i64(-3).i32(4).some().keys({"r"}).u64(5).u64(6)
           .keys({"t"})  // keys
           .text("c")    // client
           .done()},
      {"TaskFinished carries the worker second",
       envelope::ToScheduler{finished},
       Expect()
           .u32(0).u32(5)
           .text("k").text("w").i64(-2).u64(3).u64(4).u64(7)
           .count(1).u32(2).u64(8).u64(9)  // startstops: Transfer, start, stop
           .keys({"r"})
           .done()},
      {"ScatterData to chosen workers",
       envelope::ToScheduler{sched_msg::ScatterData{
           {ScatterDataSpec{TaskKey("k"), value({0xaa}, {{0xbb, 0xcc}}), 9}},
           ClientId("c"),
           std::vector<WorkerAddress>{WorkerAddress("w")}}},
       Expect()
           .u32(0).u32(2)
           .count(1).text("k").bytes({0xaa}).count(1).bytes({0xbb, 0xcc}).i64(9)
           .text("c")
           .some().keys({"w"})
           .done()},
      {"ScatterData to any worker",
       envelope::ToScheduler{sched_msg::ScatterData{{}, ClientId("c"), std::nullopt}},
       Expect().u32(0).u32(2).count(0).text("c").none().done()},
      {"DataReceived",
       envelope::ToScheduler{sched_msg::DataReceived{{TaskKey("k")}, "client:c", WorkerAddress("w")}},
       Expect().u32(0).u32(23).keys({"k"}).text("client:c").text("w").done()},
      {"TransferFailed",
       envelope::ToScheduler{
           sched_msg::TransferFailed{{TaskKey("k")}, WorkerAddress("a"), WorkerAddress("b"), "gone"}},
       Expect().u32(0).u32(24).keys({"k"}).text("a").text("b").text("gone").done()},
      {"ClientTelemetry",
       envelope::ToScheduler{
           sched_msg::ClientTelemetry{ClientId("c"), {span}, {event}, {ClientMetricsPoint{7, 1.5, 8}}}},
       Expect()
           .u32(0).u32(26)
           .text("c")
           .count(1)  // spans
           .u64(1).u64(2).u64(3).text("s").u64(4).u64(5).some().u64(6).keys({"k"}).count(1).text("a").text("b")
           .count(1)  // events
           .text("e").some().text("q").count(1).text("m").text("n")
           .count(1)  // metrics
           .u64(7).f64(1.5).u64(8)
           .done()},
      {"ReceiveData",
       envelope::ToWorker{WorkerAddress("w"),
                          worker_msg::ReceiveData{{{TaskKey("k"), value({0x01}, {{0x02}, {}}), 3}}, "v", 10, 11}},
       Expect()
           .u32(1).text("w").u32(8)
           .count(1).text("k").bytes({0x01}).count(2).bytes({0x02}).bytes({}).i64(3)
           .text("v").u64(10).u64(11)
           .done()},
      {"TaskResults",
       envelope::ToClient{ClientId("c"),
                          client_msg::TaskResults{{{TaskKey("k"), value({0x01}, {})},
                                                   {TaskKey("l"), value({}, {{0x02}})}}}},
       Expect()
           .u32(2).text("c").u32(4)
           .count(2)
           .text("k").bytes({0x01}).count(0)
           .text("l").bytes({}).count(1).bytes({0x02})
           .done()},
      {"AllTaskStates",
       envelope::QueryResponse{query_resp::AllTaskStates{2, {{TaskKey("k"), "Memory"}}}},
       Expect().u32(3).u32(1).u64(2).count(1).text("k").text("Memory").done()},
      {"SchedulerState with one task row and one worker row",
       envelope::QueryResponse{
           query_resp::SchedulerState{1, SchedulerStateInfo{{task_row}, {worker_row}, 1, 2, 100}}},
       Expect()
           .u32(3).u32(3).u64(1)
           .count(1)  // tasks
           .text("k").text("Memory").keys({"c"}).keys({"h"}).keys({"x"}).keys({"d"}).keys({"e"})
           .some().text("p").i64(-5)
           .count(1)  // workers
           .text("w").keys({"p"}).keys({"h"}).u64(2).f64(0.5).u64(11).u64(12).u64(13).u64(14).u64(15).u64(16)
           .f64(0.25)
           .u64(1).u64(2).u64(100)  // n_workers, total_threads, total_memory
           .done()},
  };
  for (const auto& c : cases) {
    // Comparing hex text rather than raw vectors makes a failure readable.
    const Bytes got = encode_message(c.message);
    EXPECT_EQ(hex(got), hex(c.expected)) << c.name;
    // Decodes the hand-built bytes, not the encoder's output, so a mistake shared by encoder and
    // decoder cannot cancel itself out.
    const DecodedMessage back = decode_message(c.expected);
    // A failed decode leaves no message worth comparing, so the test ends here and later cases do
    // not run.
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error;
    // The decoder must use up the whole body; a smaller number would mean that trailing fields
    // were left unread.
    EXPECT_EQ(back.consumed, c.expected.size()) << c.name;
    EXPECT_EQ(back.message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace molvex
