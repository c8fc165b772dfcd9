/*
 * Pins the wire bytes, debug text and JSON of the record types, then checks sharing between copies
 * and behaviour on damaged input. Expected bytes are built by hand from le, str and cat, so a
 * layout change shows up even when encoder and decoder change together. The typed suite covers
 * what fixed examples cannot: it sends random values of each listed type through encode, decode
 * and truncation. The huge-count test works on raw bytes, because no real value could produce such
 * a count.
 */
#include "core/records/task_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "records/random_fill.hpp"
#include "core/records/worker_metrics.hpp"
#include "values/alloc_probe.hpp"

MOLVEX_DEFINE_ALLOC_PROBE()

namespace molvex {
namespace {

using wire::Bytes;

// Emits the low width bytes of v, least significant first, and drops the rest: le(0x0102, 4) is 02
// 01 00 00. Keep width at 8 or less, since a larger one would shift a 64-bit value by 64 or more.
Bytes le(uint64_t v, int width = 8) {
  Bytes out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}
// An eight-byte length, then the bytes with no terminator. It also stands in for byte blobs such
// as run_spec, but a literal with a zero byte inside would be cut there on its way to string_view.
Bytes str(std::string_view s) {
  Bytes out = le(s.size());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TaskRecordsWire, StartstopIsTwentyBytes) {
  Startstop s{StartstopAction::Transfer, 0x0102, 0x0304};
  // The action takes four bytes and the two times eight each, 4 + 8 + 8 = 20, so no padding
  // follows the action.
  EXPECT_EQ(wire::encode(s), cat({le(2, 4), le(0x0102), le(0x0304)}));
}

TEST(TaskRecordsWire, PriorityIsTwelveBytes) {
  EXPECT_EQ(wire::encode(Priority{0, -1}), cat({le(0), le(0xFFFFFFFF, 4)}));
}

TEST(TaskRecordsWire, TaskSpecRestrictions) {
  TaskSpec t;
  t.key = TaskKey("k");
  t.run_spec = wire::SharedBytes(Bytes{1, 2});
  t.dependencies = {TaskKey("d")};
  t.priority = {5, -2};
  t.trace_ctx = {7, 8};
  const Bytes head = cat({str("k"), str("\x01\x02"), le(1), str("d"), le(5), le(static_cast<uint32_t>(-2), 4)});
  const Bytes trace = cat({le(7), le(8)});
  // An absent optional is a single 0 byte with no count after it. The trace context comes next, so
  // an extra or lost byte would shift it and fail the comparison.
  EXPECT_EQ(wire::encode(t), cat({head, Bytes{0}, trace}));
  // Present but empty is a different value from absent: flag 1, then a count of 0.
  t.worker_restrictions.emplace();
  EXPECT_EQ(wire::encode(t), cat({head, Bytes{1}, le(0), trace}));
  t.worker_restrictions->push_back(WorkerAddress("w:1"));
  EXPECT_EQ(wire::encode(t), cat({head, Bytes{1}, le(1), str("w:1"), trace}));
}

TEST(TaskRecordsWire, ComputeTaskSpecPutsPrioritySecond) {
  ComputeTaskSpec c;
  c.key = TaskKey("x");
  c.priority = {1, 2};
  c.run_spec = wire::SharedBytes(Bytes{9});
  c.dependencies = SharedKeys(std::vector<TaskKey>{TaskKey("a"), TaskKey("b")});
  c.trace_ctx = {3, 4};
  c.release_on_complete = {TaskKey("a")};
  // The priority follows the key here, while TaskSpec puts it after the dependencies, so the two
  // layouts can't be swapped. The shared wrappers leave no mark in the bytes: dependencies are a
  // plain count and keys.
  EXPECT_EQ(wire::encode(c), cat({str("x"), le(1), le(2, 4), str("\x09"), le(2), str("a"), str("b"), le(3), le(4),
                                  le(1), str("a")}));
}

TEST(TaskRecordsWire, TaskFinishedSpecWithEmptyLists) {
  TaskFinishedSpec f;
  f.key = TaskKey("t");
  f.nbytes = -1;
  f.trace_ctx = {1, 2};
  f.thread_id = 3;
  // An nbytes of -1 is written as eight FF bytes. The two closing zeros are the counts of the
  // empty lists.
  EXPECT_EQ(wire::encode(f), cat({str("t"), le(~uint64_t{0}), le(1), le(2), le(3), le(0), le(0)}));
}

TEST(TaskRecordsWire, StartstopActionIndexOutOfRange) {
  for (uint32_t action = 0; action < kStartstopActionCount; ++action) {
    Bytes b = cat({le(action, 4), le(10), le(20)});
    auto r = wire::decode<Startstop>(b);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(static_cast<uint32_t>(r.value.action), action);
    EXPECT_EQ(wire::encode(r.value), b);
  }
  // The first index past the valid range. Both the 5 sent and the 5 in the message are literals,
  // so adding an action means changing them here.
  auto bad = wire::decode<Startstop>(cat({le(5, 4), le(10), le(20)}));
  EXPECT_EQ(bad.error, "invalid value: integer `5`, expected variant index 0 <= i < 5");
}

TEST(TaskRecordsWire, DebugForms) {
  EXPECT_EQ(wire::debug_string(OutputKeyFingerprint{3, 42}), "OutputKeyFingerprint { count: 3, digest: 42 }");
  Startstop s{StartstopAction::Disk, 1, 2};
  EXPECT_EQ(wire::debug_string(s), "Startstop { action: Disk, start_ns: 1, stop_ns: 2 }");
  ClientEventWire e{"phase", std::nullopt, {{"n", "1"}}};
  EXPECT_EQ(wire::debug_string(e), R"(ClientEventWire { kind: "phase", key: None, metadata: [("n", "1")] })");
  // A quote inside a key must come out escaped, or the key's end could not be told from its
  // content.
  e.key = TaskKey("k\"1");
  EXPECT_EQ(wire::debug_string(e), R"(ClientEventWire { kind: "phase", key: Some("k\"1"), metadata: [("n", "1")] })");
}

// The length prefix keeps key boundaries in the digest: {"a", "b"} and {"ab"} join to the same
// text yet differ. Order counts too, as {"b", "a"} shows.
TEST(OutputKeyFingerprint, FnvOfLengthPrefixedKeys) {
  struct Case {
    std::vector<std::string_view> keys;
    uint64_t digest;
  };
  const Case cases[] = {
      {{}, 0xcbf29ce484222325ull},
      {{"a"}, 0x529a4ddc8ff56bbfull},
      {{"a", "b"}, 0x41c80da72d0aec94ull},
      {{"b", "a"}, 0x81421a65d9916976ull},
      {{"ab"}, 0x9c6001d328a94690ull},
  };
  for (const auto& c : cases) {
    auto fp = output_key_fingerprint(std::span<const std::string_view>(c.keys));
    EXPECT_EQ(fp.count, c.keys.size());
    EXPECT_EQ(fp.digest, c.digest) << c.keys.size();
    // Client and scheduler hold keys differently; both forms agree.
    std::vector<TaskKey> keys(c.keys.begin(), c.keys.end());
    EXPECT_EQ(output_key_fingerprint(std::span<const TaskKey>(keys)), fp);
  }
}

TEST(OutputKeyFingerprint, MismatchText) {
  EXPECT_EQ(fingerprint_mismatch_text({2, 10}, {3, 11}),
            "expression output-key fingerprint mismatch: client requested OutputKeyFingerprint { count: 2, digest: "
            "10 }, scheduler derived OutputKeyFingerprint { count: 3, digest: 11 }; falling back");
}

TEST(ClientMetricsPoint, Json) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double cpu;
    const char* json;
  };
  // JSON has no NaN or infinity, so these become null and the text still parses.
  const Case cases[] = {
      {12.5, R"({"timestamp_ns":5,"cpu_percent":12.5,"memory_bytes":1024})"},
      {0.1, R"({"timestamp_ns":5,"cpu_percent":0.1,"memory_bytes":1024})"},
      {std::nan(""), R"({"timestamp_ns":5,"cpu_percent":null,"memory_bytes":1024})"},
      {inf, R"({"timestamp_ns":5,"cpu_percent":null,"memory_bytes":1024})"},
      {-inf, R"({"timestamp_ns":5,"cpu_percent":null,"memory_bytes":1024})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(ClientMetricsPoint{5, c.cpu, 1024}), c.json);
  // The text reads back to the same double.
  const double awkward = 1.0 / 3.0;
  std::string j = to_json(ClientMetricsPoint{0, awkward, 0});
  // The searched text is 14 characters long, so at lands on the first digit; stod then stops at
  // the comma.
  auto at = j.find("\"cpu_percent\":") + 14;
  EXPECT_EQ(std::stod(j.substr(at)), awkward);
}

TEST(WorkerStateInfo, LastSeenNeverNegative) {
  // The earlier moment comes first. When it lies after the second, the result is held at 0.0.
  EXPECT_EQ(seconds_since(2'000'000'000, 1'000'000'000), 0.0);
  EXPECT_DOUBLE_EQ(seconds_since(1'000'000'000, 3'500'000'000), 2.5);
}

TEST(SharedRecords, CopiesShareTheirSharedFields) {
  ComputeTaskSpec c;
  c.run_spec = wire::SharedBytes(Bytes(100, 1));
  c.dependencies = SharedKeys(std::vector<TaskKey>{TaskKey("a")});
  ComputeTaskSpec copy = c;
  // Addresses are compared, not contents, because equal contents would also pass after a deep
  // copy.
  EXPECT_EQ(copy.run_spec.data(), c.run_spec.data());
  EXPECT_EQ(&copy.dependencies.get(), &c.dependencies.get());
  // Exactly c and copy hold the list; a further hidden holder would make this fail.
  EXPECT_EQ(c.dependencies.use_count(), 2);
  // A decoded record owns fresh storage.
  auto decoded = wire::decode<ComputeTaskSpec>(wire::encode(c));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value, c);
  EXPECT_NE(&decoded.value.dependencies.get(), &c.dependencies.get());
}

// Every record survives encode and decode, the size pass matches the bytes
// written, and every cut short body fails with the truncation error.
template <class T>
class RecordRoundTrip : public ::testing::Test {};
using RecordTypes =
    ::testing::Types<TraceContext, TaskSpec, ComputeTaskSpec, Startstop, TaskFinishedSpec, ScatterDataSpec,
                     DataForClientSpec, OutputKeyFingerprint, ClientEventWire, ClientMetricsPoint, TaskStateInfo,
                     WorkerStateInfo, SchedulerStateInfo, CodecBuckets, TransferPrefixMetrics, SpillPrefixMetrics,
                     WorkerMetrics, SerializedValue>;
// A type added to the list needs a fill overload as well as encode, decode, equality and
// debug_string support.
TYPED_TEST_SUITE(RecordRoundTrip, RecordTypes);

TYPED_TEST(RecordRoundTrip, EncodeDecodeAndTruncate) {
  // The fixed seed gives each run the same values, so a failure can be repeated.
  testing::Rng rng(0x5eed);
  for (int iter = 0; iter < 60; ++iter) {
    TypeParam v{};
    testing::fill(v, rng);
    Bytes b = wire::encode(v);
    EXPECT_EQ(wire::encoded_size(v), b.size());
    auto r = wire::decode<TypeParam>(b);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.consumed, b.size());
    EXPECT_TRUE(r.value == v) << wire::debug_string(v);
    // Trailing bytes are ignored.
    Bytes longer = b;
    longer.push_back(0xAB);
    EXPECT_TRUE(wire::decode<TypeParam>(longer).value == v);
    // Cutting decodes once per byte of the body, so only the first 10 of the 60 values go through
    // it.
    if (iter < 10) {
      // Starts at 0, the empty body, and stops one byte short of the whole.
      for (size_t cut = 0; cut < b.size(); ++cut) {
        auto t = wire::decode<TypeParam>(std::span<const uint8_t>(b.data(), cut));
        ASSERT_EQ(t.error, "io error: unexpected end of file") << "cut at " << cut;
      }
    }
  }
}

// A list count of 2^40 anywhere in a record fails cleanly without sizing an
// allocation by the count. Each case first shows that its count sits where the
// list's count belongs: the same bytes with a count of 1 decode to one item.
TEST(TaskRecordsWire, HugeCountsFailWithoutLargeAllocations) {
  // The common result of three different decodes, which lets Case hold them as one function
  // pointer type. The lambdas below must stay free of captures to convert to it.
  struct Decoded {
    std::string error;
    size_t items = 0;
  };
  struct Case {
    const char* name;
    Bytes before;  // the fields ahead of the list's count
    Bytes item;    // one list item
    Bytes after;   // the fields after the list
    Decoded (*decode)(std::span<const uint8_t>);
  };
  auto finished = [](std::span<const uint8_t> b) {
    auto r = wire::decode<TaskFinishedSpec>(b);
    return Decoded{r.error, r.value.startstops.size()};
  };
  auto state = [](std::span<const uint8_t> b) {
    auto r = wire::decode<SchedulerStateInfo>(b);
    return Decoded{r.error, r.value.tasks.size()};
  };
  auto metrics = [](std::span<const uint8_t> b) {
    auto r = wire::decode<WorkerMetrics>(b);
    return Decoded{r.error, r.value.transfer_prefixes.size()};
  };
  // A task row: key, state, five empty key lists, no worker, nbytes.
  const Bytes task_row = cat({str("k"), str("Memory"), le(0), le(0), le(0), le(0), le(0), Bytes{0}, le(0)});
  // 39 numbers, two flags and 25 more numbers come before the transfer rows.
  const Bytes ahead_of_transfer_rows(39 * 8 + 2 + 25 * 8, 0);
  // The size comes from encoding a default row, so this item follows the struct if it gains
  // fields.
  const Bytes transfer_row = cat({str("p"), Bytes(wire::encode(TransferPrefixMetrics{}).size(), 0)});
  const Case cases[] = {
      {"startstops", cat({str("t"), le(0), le(0), le(0), le(0)}), cat({le(2, 4), le(0), le(0)}), le(0), finished},
      {"task rows", {}, task_row, cat({le(0), le(0), le(0), le(0)}), state},
      {"transfer prefix rows", ahead_of_transfer_rows, transfer_row, cat({le(0), le(0)}), metrics},
  };
  const uint64_t huge = uint64_t{1} << 40;
  for (const auto& c : cases) {
    const Bytes one = cat({c.before, le(1), c.item, c.after});
    const Decoded ok = c.decode(one);
    // Stops the test here, since the huge-count check proves nothing if the count sits in the
    // wrong place.
    ASSERT_EQ(ok.error, "") << c.name;
    EXPECT_EQ(ok.items, 1u) << c.name;

    testing::AllocProbe probe;
    // One whole item follows the count, so the decoder gets through it and runs out of bytes at
    // the second. The small buffers built by cat fall under the probe too, hence a limit of 1 MiB
    // and not zero.
    EXPECT_EQ(c.decode(cat({c.before, le(huge), c.item})).error, "io error: unexpected end of file") << c.name;
    EXPECT_LT(probe.largest(), size_t{1} << 20) << c.name;
  }
}

}  // namespace
}  // namespace molvex
