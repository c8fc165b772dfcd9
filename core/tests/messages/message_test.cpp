/*
 * Pins the message wire format from both directions: fixed messages against fixed hex, malformed
 * bodies against exact error texts, and generated messages through encoding and back. `hex` turns
 * the spaced tables into bytes, and `msgtest::Gen` supplies the varied values for the round trips.
 * Decoding reports failure through the result's `ok()` and `error`, so the tests check `ok()`
 * before they look into a decoded message. The remaining tests cover what a copy shares, the debug
 * text and the variant names.
 */
#include "core/messages/message.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "messages/generate.hpp"

namespace {

using namespace molvex;
using wire::Bytes;

// Pairs up hex digits and skips every other character, so the tables can be spaced by field. "6b"
// gives 6 * 16 + 11 = 107. An odd digit left at the end is dropped.
Bytes hex(std::string_view text) {
  Bytes out;
  // -1 means that no high digit is waiting for its partner.
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Writes two lowercase digits per byte without spaces. Comparing two such strings makes a failed
// check print readable hex, whatever the spacing in the table.
std::string to_hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t x : b) s += fmt::format("{:02x}", x);
  return s;
}

// One message and its full encoding. `bytes` is hex text for `hex`, grouped by field, and `name`
// is printed when a check fails.
struct Golden {
  const char* name;
  Message message;
  const char* bytes;
};

// Variant indices take 4 bytes and lengths 8, both little-endian, and an option starts with a
// one-byte marker. RegisterClient("abc") is envelope index 0, message index 12 (0c), length 3 and
// three letters: 4 + 4 + 8 + 3 = 19 bytes. Moving an alternative within its variant changes its
// index and so breaks these bytes.
TEST(MessageEncoding, GoldenBytes) {
  // In envelopes with a recipient, the address comes before the inner message index. Widths follow
  // the field: LogLevel::Warn is the 4-byte index 3, while the minimum level in QueryLogs is a
  // single byte after its marker. The priority (0, -1) is 8 bytes of zero followed by the 4 bytes
  // ffffffff.
  const std::vector<Golden> cases = {
      {"RegisterClient, the 19-byte example", envelope::ToScheduler{sched_msg::RegisterClient{ClientId("abc")}},
       "00000000 0c000000 0300000000000000 616263"},
      {"QueryAllTaskStates with query id 1", envelope::ToScheduler{sched_msg::QueryAllTaskStates{1}},
       "00000000 11000000 0100000000000000"},
      {"RegisterWorker without options carries three zero markers",
       envelope::ToScheduler{sched_msg::RegisterWorker{WorkerAddress("w"), 2, 1024, std::nullopt, std::nullopt, std::nullopt}},
       "00000000 0b000000 0100000000000000 77 0200000000000000 0004000000000000 00 00 00"},
      {"RegisterWorker with every option",
       envelope::ToScheduler{sched_msg::RegisterWorker{WorkerAddress("w"), 1, 0, 5, "m5", "x"}},
       "00000000 0b000000 0100000000000000 77 0100000000000000 0000000000000000 01 0500000000000000"
       " 01 0200000000000000 6d35 01 0100000000000000 78"},
      {"QuerySchedulerState with empty keys and both flags",
       envelope::ToScheduler{sched_msg::QuerySchedulerState{7, {}, true, true}},
       "00000000 13000000 0700000000000000 0000000000000000 01 01"},
      {"PeerDisconnected", envelope::ToScheduler{sched_msg::PeerDisconnected{"c", ""}},
       "00000000 14000000 0100000000000000 63 0000000000000000"},
      {"LogsResponse with one entry from a worker",
       envelope::ToScheduler{sched_msg::LogsResponse{
           1, WorkerAddress("w"), {LogEntry{2, LogLevel::Warn, "t", "", LogSource::worker("w")}}, 9}},
       "00000000 15000000 0100000000000000 0100000000000000 77 0100000000000000"
       " 0200000000000000 03000000 0100000000000000 74 0000000000000000 01000000 0100000000000000 77"
       " 0900000000000000"},
      {"SpansResponse with one span",
       envelope::ToScheduler{sched_msg::SpansResponse{
           1, WorkerAddress("w"), {SpanEventWire{1, 2, 3, "s", 4, 5, std::nullopt, {"k"}, {{"a", "b"}}}}, 0}},
       "00000000 16000000 0100000000000000 0100000000000000 77 0100000000000000"
       " 0100000000000000 0200000000000000 0300000000000000 0100000000000000 73 0400000000000000"
       " 0500000000000000 00 0100000000000000 0100000000000000 6b 0100000000000000"
       " 0100000000000000 61 0100000000000000 62 0000000000000000"},
      {"QuerySpans with an empty filter", envelope::ToWorker{WorkerAddress("a"), worker_msg::QuerySpans{5, SpanFilter{}}},
       "01000000 0100000000000000 61 0a000000 0500000000000000 00 00 00 00 00 00 00"},
      {"ClearState to worker a:1", envelope::ToWorker{WorkerAddress("a:1"), worker_msg::ClearState{}},
       "01000000 0300000000000000 613a31 06000000"},
      {"FreeKeys", envelope::ToWorker{WorkerAddress("a"), worker_msg::FreeKeys{{TaskKey("k"), TaskKey("l")}}},
       "01000000 0100000000000000 61 03000000 0200000000000000 0100000000000000 6b 0100000000000000 6c"},
      {"QueryLogs without a minimum level",
       envelope::ToWorker{WorkerAddress("a"), worker_msg::QueryLogs{1, std::nullopt, std::nullopt, std::nullopt, 50}},
       "01000000 0100000000000000 61 09000000 0100000000000000 00 00 00 3200000000000000"},
      {"QueryLogs at level 2", envelope::ToWorker{WorkerAddress("a"), worker_msg::QueryLogs{1, 2, "x", 9, 50}},
       "01000000 0100000000000000 61 09000000 0100000000000000 01 02 01 0100000000000000 78"
       " 01 0900000000000000 3200000000000000"},
      {"ClusterRestarted to a client", envelope::ToClient{ClientId("c1"), client_msg::ClusterRestarted{}},
       "02000000 0200000000000000 6331 07000000"},
      {"SubmissionFailed with fallback",
       envelope::ToClient{ClientId("c"), client_msg::SubmissionFailed{3, wire::SharedBytes(std::string_view("no")), true}},
       "02000000 0100000000000000 63 08000000 0300000000000000 0200000000000000 6e6f 01"},
      {"TaskState for an unknown key", envelope::QueryResponse{query_resp::TaskState{4, TaskKey("k"), std::nullopt}},
       "03000000 00000000 0400000000000000 0100000000000000 6b 00"},
      {"TaskState for a known key", envelope::QueryResponse{query_resp::TaskState{4, TaskKey("k"), "Memory"}},
       "03000000 00000000 0400000000000000 0100000000000000 6b 01 0600000000000000 4d656d6f7279"},
      {"GetData between workers", envelope::PeerData{peer_msg::GetData{{TaskKey("k")}}},
       "04000000 00000000 0100000000000000 0100000000000000 6b"},
      {"GetDataResponse with one entry",
       envelope::PeerData{peer_msg::GetDataResponse{{{TaskKey("k"), wire::SharedBytes(Bytes{1, 2})}}}},
       "04000000 01000000 0100000000000000 0100000000000000 6b 0200000000000000 0102"},
      {"ComputeTask priority (0, -1)",
       envelope::ToWorker{WorkerAddress("a"), worker_msg::ComputeTask{TaskKey("k"), {0, -1}, {}, SharedKeys{}, {1, 2}, {}}},
       "01000000 0100000000000000 61 00000000 0100000000000000 6b 0000000000000000 ffffffff"
       " 0000000000000000 0000000000000000 0100000000000000 0200000000000000 0000000000000000"},
  };
  for (const auto& c : cases) {
    const Bytes expected = hex(c.bytes);
    const Bytes got = encode_message(c.message);
    EXPECT_EQ(to_hex(got), to_hex(expected)) << c.name;
    // The size pass is held against the table and not against `got`, so it is checked apart from
    // the encoder.
    EXPECT_EQ(encoded_message_size(c.message), expected.size()) << c.name;
    // Decodes the bytes from the table, not the encoder's output, so a mistake made alike in both
    // directions still shows.
    auto back = decode_message(expected);
    // A failed decode ends the whole test here, because the checks below need a message. Later
    // cases are then not run.
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error;
    EXPECT_EQ(back.message, c.message) << c.name;
    EXPECT_EQ(back.consumed, expected.size()) << c.name;
  }
  EXPECT_EQ(encode_message(envelope::ToScheduler{sched_msg::RegisterClient{ClientId("abc")}}).size(), 19u);
}

// A malformed body as hex text, and the complete error text that decoding it must give.
struct BadInput {
  const char* name;
  const char* bytes;
  const char* error;
};

// The texts are compared in full, so rewording an error in the decoder means changing this table
// too.
TEST(MessageDecoding, RejectsBadInputWithTheExactText) {
  // An index error needs valid bytes up to the bad index, which is why the worker and client cases
  // carry an address first. 1b is 27, one past the last scheduler index, 26. The counts of 2^40
  // must end as a plain end of file: a decoder that first reserved room for the claimed count
  // would ask for a terabyte or more. In the UTF-8 cases, ff can never occur, while e2 opens a
  // three-byte character that the string cuts short.
  const std::vector<BadInput> cases = {
      {"empty body", "", "io error: unexpected end of file"},
      {"three bytes", "000000", "io error: unexpected end of file"},
      {"envelope index 5", "05000000", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"scheduler index 27", "00000000 1b000000", "invalid value: integer `27`, expected variant index 0 <= i < 27"},
      {"worker index 11", "01000000 0100000000000000 61 0b000000",
       "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {"client index 9", "02000000 0100000000000000 63 09000000",
       "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {"query response index 4", "03000000 04000000",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"peer data index 2", "04000000 02000000", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"startstop action 5",
       "00000000 05000000 0000000000000000 0000000000000000 0000000000000000 0000000000000000 0000000000000000"
       " 0000000000000000 0100000000000000 05000000",
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"log source index 2",
       "00000000 15000000 0100000000000000 0100000000000000 77 0100000000000000"
       " 0200000000000000 03000000 0100000000000000 74 0000000000000000 02000000",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"log level 5",
       "00000000 15000000 0100000000000000 0100000000000000 77 0100000000000000 0200000000000000 05000000",
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"client id longer than the body", "00000000 0c000000 0400000000000000 616263",
       "io error: unexpected end of file"},
      {"client id length 2^63", "00000000 0c000000 0000000000000080", "io error: unexpected end of file"},
      {"client id not UTF-8", "00000000 0c000000 0300000000000000 61ff63",
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"client id cut inside a character", "00000000 0c000000 0200000000000000 61e2",
       "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
      {"bool byte 2", "00000000 13000000 0700000000000000 0000000000000000 02 01",
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"option marker 2", "00000000 0b000000 0100000000000000 77 0200000000000000 0004000000000000 02",
       "tag for enum is not valid, found 2"},
      {"key list count 2^40", "01000000 0100000000000000 61 03000000 0000000000010000",
       "io error: unexpected end of file"},
      {"map count 2^40", "04000000 01000000 0000000000010000 0100000000000000 6b", "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    auto r = decode_message(hex(c.bytes));
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
}

// A key's length is kept in 32 bits: a longer one in a body is a decoding error, not an
// exception out of the decoder. The body is mapped, not filled: only its first page is written.
TEST(MessageDecoding, KeyOfFourGibibytesIsAnError) {
  // 2^32 is one more than the largest length that fits in 32 bits, 4294967295.
  const size_t key_len = size_t{1} << 32;
  // Envelope index, message index and the 8-byte string length.
  const size_t header = 4 + 4 + 8;
  const size_t total = header + key_len;
  // Untouched anonymous pages read as zero, and MAP_NORESERVE asks for no swap space to be set
  // aside, so the huge body costs address space rather than memory.
  void* mem = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // Skipping returns at once, and nothing has been mapped that would need releasing.
  if (mem == MAP_FAILED) GTEST_SKIP() << "cannot map 4 GiB of address space";
  auto* body = static_cast<uint8_t*>(mem);
  const Bytes start = hex("00000000 0c000000 0000000001000000");  // RegisterClient, length 2^32
  std::memcpy(body, start.data(), start.size());
  DecodedMessage r;
  // The span really covers the claimed length. With a shorter one the decoder would report the end
  // of the file, and the limit on key length would not be tested.
  EXPECT_NO_THROW(r = decode_message(std::span<const uint8_t>(body, total)));
  EXPECT_EQ(r.error, "string of 4294967296 bytes is longer than the 4294967295 bytes allowed here");
  // EXPECT checks do not return early, so the mapping is released even when one of them fails.
  munmap(mem, total);
}

// The body claims two entries, both with key "k", holding 01 and then 02. Decoding accepts the
// duplicate, and the map ends with the single value 02.
TEST(MessageDecoding, RepeatedKeyInGetDataResponseKeepsTheLaterValue) {
  auto r = decode_message(hex("04000000 01000000 0200000000000000 0100000000000000 6b 0100000000000000 01"
                              " 0100000000000000 6b 0100000000000000 02"));
  ASSERT_TRUE(r.ok()) << r.error;
  // Refers into `r`, which has to stay alive while `data` is used.
  const auto& data = std::get<peer_msg::GetDataResponse>(std::get<envelope::PeerData>(r.message).msg).data;
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data.at(TaskKey("k")).to_vector(), Bytes{2});
}

// Nothing separates the messages in a batch, so `consumed` is the only way to find where the next
// one starts.
TEST(MessageDecoding, IgnoresBytesAfterACompleteMessageAndReadsBatchesInSequence) {
  Message a = envelope::ToScheduler{sched_msg::RegisterClient{ClientId("abc")}};
  Message b = envelope::ToWorker{WorkerAddress("w"), worker_msg::Close{"bye"}};
  Bytes batch;
  encode_message_append(batch, a);
  encode_message_append(batch, b);
  EXPECT_EQ(batch.size(), encoded_message_size(a) + encoded_message_size(b));

  // Is given the whole batch; the bytes of the second message must be neither an error nor counted
  // as consumed.
  auto first = decode_message(batch);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.message, a);
  EXPECT_EQ(first.consumed, 19u);
  // Starts at offset 19, directly after the first message.
  auto second = decode_message(std::span<const uint8_t>(batch).subspan(first.consumed));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.message, b);
}

// Every variant of every message enum, filled with varied values, survives encode then decode; every
// proper prefix of its encoding fails as truncated; and the size pass matches the bytes written.
template <class Enum, class Wrap>
void round_trip_every_variant(Wrap wrap, int seeds) {
  // Taken from the variant type itself, so a new alternative is covered without a change here.
  constexpr size_t n = std::variant_size_v<typename Enum::variant_type>;
  for (size_t index = 0; index < n; ++index) {
    for (int seed = 0; seed < seeds; ++seed) {
      // Gives each pair of index and seed its own generator, as long as `seeds` stays below
      // 1000003: index 1 starts at 1000003, index 2 at 2000006. A failure can be repeated from the
      // pair alone.
      msgtest::Gen gen(index * 1000003 + static_cast<uint64_t>(seed));
      Enum inner;
      // The cast yields a reference to the variant inside `inner`, so the chosen alternative is
      // set in `inner` and not in a copy.
      gen.fill_variant(static_cast<typename Enum::variant_type&>(inner), index);
      // `wrap` receives the same generator, so an envelope's address also varies with the seed.
      Message m = wrap(gen, std::move(inner));
      const Bytes bytes = encode_message(m);
      // ASSERT returns from this function only. The calling test still goes on to the next enum.
      ASSERT_EQ(bytes.size(), encoded_message_size(m));
      auto back = decode_message(bytes);
      ASSERT_TRUE(back.ok()) << back.error << " in " << debug_string(m);
      ASSERT_EQ(back.message, m) << debug_string(m) << "\n vs " << debug_string(back.message);
      // Hash-map entries may come out in another order, so compare lengths, not bytes.
      ASSERT_EQ(encode_message(back.message).size(), bytes.size());
      // Trying all prefixes decodes from the start once per byte, so the work grows with the
      // square of the length. Three seeds per variant keep that affordable.
      if (seed < 3) {
        // Runs from the empty body to one byte short of the full message. A cut inside a string
        // must also read as an end of file: its length is checked against the remaining bytes
        // before its text is checked as UTF-8.
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
          auto partial = decode_message(std::span<const uint8_t>(bytes.data(), cut));
          ASSERT_EQ(partial.error, "io error: unexpected end of file") << cut << " of " << debug_string(m);
        }
      }
    }
  }
}

// Each call names one message enum and says how to put it into its envelope. A new message enum
// needs a call of its own here, whereas a new alternative in one of these does not.
TEST(MessageRoundTrip, EveryVariantOfEveryEnum) {
  const int seeds = 40;
  round_trip_every_variant<SchedulerMessage>(
      [](msgtest::Gen&, SchedulerMessage m) { return Message(envelope::ToScheduler{std::move(m)}); }, seeds);
  // This envelope also carries an address, drawn as a TaskKey, so it gets the same varied text as
  // other keys, including the empty string.
  round_trip_every_variant<WorkerMessage>(
      [](msgtest::Gen& g, WorkerMessage m) { return Message(envelope::ToWorker{g.make<TaskKey>(), std::move(m)}); },
      seeds);
  round_trip_every_variant<ClientMessage>(
      [](msgtest::Gen& g, ClientMessage m) { return Message(envelope::ToClient{g.make<TaskKey>(), std::move(m)}); },
      seeds);
  round_trip_every_variant<SchedulerQueryResponse>(
      [](msgtest::Gen&, SchedulerQueryResponse m) { return Message(envelope::QueryResponse{std::move(m)}); }, seeds);
  round_trip_every_variant<WorkerDataMessage>(
      [](msgtest::Gen&, WorkerDataMessage m) { return Message(envelope::PeerData{std::move(m)}); }, seeds);
}

// A TaskResult's value travels as header and buffers alone. The decoded value therefore differs
// from `v`, and the fields are compared one by one instead of the whole messages. The generator
// fills only those two fields for the same reason.
TEST(MessageRoundTrip, ZeroCopyPartsOfAValueAreNotCarried) {
  SerializedValue v;
  v.header = {1, 2};
  v.buffers = {{3}, {4, 5}};
  // Set to something non-empty so that finding it empty after decoding shows it was left out of
  // the encoding.
  v.buffer_itemsizes = {8, 1};
  Message m = envelope::ToClient{ClientId("c"), client_msg::TaskResult{TaskKey("k"), v}};
  auto back = decode_message(encode_message(m));
  ASSERT_TRUE(back.ok());
  const auto& got = std::get<client_msg::TaskResult>(std::get<envelope::ToClient>(back.message).msg).value;
  EXPECT_EQ(got.header, v.header);
  EXPECT_EQ(got.buffers, v.buffers);
  EXPECT_TRUE(got.buffer_itemsizes.empty());
  EXPECT_TRUE(got.zero_copy_buffers.empty());
}

// Copying a message must not duplicate its keys or byte strings. Shared keys show in the owner
// count, shared bytes in the address of their data.
TEST(MessageCopy, CopiesShareKeysAndByteStrings) {
  TaskKey key("shared-key");
  wire::SharedBytes run_bytes(std::string_view("run run_bytes bytes"));
  Message m = envelope::ToWorker{WorkerAddress("w"), worker_msg::ComputeTask{key, {}, run_bytes, SharedKeys{{key}}, {}, {}}};
  // Read after the message is built, because the message already holds references to the key. Any
  // later rise comes from the copy.
  const auto key_owners = key.use_count();
  Message copy = m;
  EXPECT_GT(key.use_count(), key_owners);
  const auto& task = std::get<worker_msg::ComputeTask>(std::get<envelope::ToWorker>(copy).msg);
  // The same address means that the local value, the message and its copy all refer to one buffer.
  EXPECT_EQ(task.run_spec.data(), run_bytes.data());
}

// Envelopes holding only a message print it in parentheses, while those with a recipient print
// named fields in braces. A message without fields is just its name, options read Some(...) or
// None, and keys and text are quoted. The strings are compared whole, so renaming or reordering a
// field changes them.
TEST(MessageDebug, PrintsNamesFieldsAndWrappedValues) {
  EXPECT_EQ(debug_string(Message(envelope::ToScheduler{sched_msg::RegisterClient{ClientId("abc")}})),
            "ToScheduler(RegisterClient { client: \"abc\" })");
  EXPECT_EQ(debug_string(Message(envelope::ToWorker{WorkerAddress("a:1"), worker_msg::ClearState{}})),
            "ToWorker { worker: \"a:1\", msg: ClearState }");
  EXPECT_EQ(debug_string(Message(envelope::ToClient{ClientId("c"), client_msg::KeysInMemory{{TaskKey("x"), TaskKey("y")}}})),
            "ToClient { client: \"c\", msg: KeysInMemory { keys: [\"x\", \"y\"] } }");
  EXPECT_EQ(debug_string(Message(envelope::QueryResponse{query_resp::TaskState{1, TaskKey("k"), std::nullopt}})),
            "QueryResponse(TaskState { query_id: 1, key: \"k\", state: None })");
  EXPECT_EQ(debug_string(SchedulerMessage(sched_msg::RegisterWorker{WorkerAddress("w"), 2, 3, 4, std::nullopt, "dump"})),
            "RegisterWorker { address: \"w\", nthreads: 2, memory_bytes: 3, memory_limit: Some(4), "
            "instance_type: None, prior_death: Some(\"dump\") }");
  EXPECT_EQ(debug_string(WorkerMessage(worker_msg::QueryLogs{1, 2, std::nullopt, std::nullopt, 5})),
            "QueryLogs { query_id: 1, min_level: Some(2), target_contains: None, since_ns: None, limit: 5 }");
  EXPECT_EQ(debug_string(SchedulerMessage(sched_msg::LogsResponse{
                1, WorkerAddress("w"), {LogEntry{2, LogLevel::Warn, "t", "m", LogSource::worker("w")}}, 1})),
            "LogsResponse { query_id: 1, worker: \"w\", logs: [LogEntry { timestamp_ns: 2, level: Warn, target: \"t\", "
            "message: \"m\", source: Worker { address: \"w\" } }], total_in_buffer: 1 }");
  EXPECT_EQ(debug_string(WorkerMessage(worker_msg::QuerySpans{1, SpanFilter{{"x"}, {}, {}, {}, {}, 3, {}}})),
            "QuerySpans { query_id: 1, filter: SpanFilter { name_prefix: Some(\"x\"), min_duration_ns: None, "
            "task_key: None, start_ns: None, end_ns: None, limit: Some(3), min_span_id: None } }");
  EXPECT_EQ(debug_string(SchedulerMessage(sched_msg::SubmitExpression{{}, {3, 42}, 1, ClientId("c")})),
            "SubmitExpression { expr: [], output_key_fingerprint: OutputKeyFingerprint { count: 3, digest: 42 }, "
            "submission_id: 1, client: \"c\" }");
}

// `kind_name` gives the outer alternative and `inner_kind_name` the message within the envelope.
// The payloads are mostly left at their defaults, since the names depend only on which alternative
// is held.
TEST(MessageKinds, NamesTheVariantsWithoutTheirPayload) {
  Message m = envelope::ToScheduler{sched_msg::UpdateGraph{}};
  EXPECT_EQ(kind_name(m), "ToScheduler");
  EXPECT_EQ(inner_kind_name(m), "UpdateGraph");
  EXPECT_EQ(inner_kind_name(Message(envelope::ToClient{ClientId("c"), client_msg::TaskErred{}})), "TaskErred");
  EXPECT_EQ(inner_kind_name(Message(envelope::PeerData{peer_msg::GetDataResponse{}})), "GetDataResponse");
  // `kind_name` also takes an inner enum directly, and then gives that enum's own alternative.
  EXPECT_EQ(kind_name(SchedulerQueryResponse(query_resp::SchedulerState{})), "SchedulerState");
  // The id is read through the wrapper, without the caller naming the alternative it holds.
  EXPECT_EQ(SchedulerQueryResponse(query_resp::DumpState{9, ""}).query_id(), 9u);
}

}  // namespace
