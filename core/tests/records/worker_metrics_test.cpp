/*
 * Checks the worker metrics record and the bookkeeping that fills its per-prefix rows. The first
 * tests fix byte offsets, field order and row sizes. The later ones follow the data inwards: a
 * task key is reduced to its prefix, the prefix picks a row in a capped table, and a batch's times
 * are split over the rows by each key's bytes. The last tests cover how a compressed container's
 * leading tag chooses the codec bucket it is counted in.
 */
#include "core/records/worker_metrics.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <iterator>
#include <set>
#include <type_traits>

namespace molvex {
namespace {

using wire::Bytes;

// Copies the bytes because offsets such as 314 are not multiples of 8. The value is read in the
// host's byte order, and the caller must leave 8 bytes after offset.
uint64_t u64_at(const Bytes& b, size_t offset) {
  uint64_t v;
  std::memcpy(&v, b.data() + offset, 8);
  return v;
}

TEST(WorkerMetricsWire, EmptyIs538BytesWithFlagsInPlace) {
  WorkerMetrics m;
  // 39 * 8 + 2 + 25 * 8 + 2 * 8 + 8 = 538, and a default record is zero throughout.
  EXPECT_EQ(wire::encode(m), Bytes(538, 0));

  // 39 eight-byte numbers, then the two flags, then 25 more numbers, the two
  // list counts and the error count.
  m.waiting_count = 0x1111;
  m.paused = true;
  m.active_io = true;
  m.inbound_in_flight_bytes = 0x2222;
  m.decompress_ns = 0x3333;
  m.error_log_count = 0x4444;
  m.cpu_percent = 1.5;
  Bytes b = wire::encode(m);
  ASSERT_EQ(b.size(), 538u);
  // The last of the 39 leading numbers, at 304; the flags take 312 and 313, so later numbers start
  // at 314.
  EXPECT_EQ(u64_at(b, 38 * 8), 0x1111u);
  EXPECT_EQ(b[312], 1);
  EXPECT_EQ(b[313], 1);
  EXPECT_EQ(u64_at(b, 314), 0x2222u);
  EXPECT_EQ(u64_at(b, 314 + 24 * 8), 0x3333u);
  EXPECT_EQ(u64_at(b, 314 + 25 * 8), 0u) << "transfer row count";
  EXPECT_EQ(u64_at(b, 314 + 26 * 8), 0u) << "spill row count";
  // This offset holds only while both lists are empty, because rows are written inline and push
  // the error count back.
  EXPECT_EQ(u64_at(b, 530), 0x4444u);
  double cpu;
  std::memcpy(&cpu, b.data() + 8, 8);
  EXPECT_EQ(cpu, 1.5);
}

// The 69 fields by name and kind, in the order of the heartbeat's field table: a number
// ('u'), a float ('f'), a flag ('b') or a list of prefix rows ('l').
TEST(WorkerMetricsWire, FieldCountAndOrder) {
  struct Field {
    std::string_view name;
    char kind;
  };
  // A new field needs an entry at its own position here, and both counts of 69 below raised.
  const Field expected[] = {
      {"timestamp_ns", 'u'},
      {"cpu_percent", 'f'},
      {"memory_bytes", 'u'},
      {"managed_memory_bytes", 'u'},
      {"data_count", 'u'},
      {"gil_wait_pct", 'f'},
      {"serialize_ns", 'u'},
      {"deserialize_ns", 'u'},
      {"exec_call_ns", 'u'},
      {"send_bandwidth", 'f'},
      {"recv_bandwidth", 'f'},
      {"external_send_bandwidth", 'f'},
      {"external_recv_bandwidth", 'f'},
      {"logical_send_bandwidth", 'f'},
      {"logical_recv_bandwidth", 'f'},
      {"spill_bandwidth", 'f'},
      {"unspill_bandwidth", 'f'},
      {"device_write_bandwidth", 'f'},
      {"device_read_bandwidth", 'f'},
      {"spilled_count", 'u'},
      {"spilled_bytes", 'u'},
      {"spill_count", 'u'},
      {"cumulative_spill_bytes", 'u'},
      {"cumulative_spill_compressed_bytes", 'u'},
      {"spill_write_ns", 'u'},
      {"spill_fsync_ns", 'u'},
      {"unspill_count", 'u'},
      {"unspill_bytes", 'u'},
      {"unspill_compressed_bytes", 'u'},
      {"bytes_sent", 'u'},
      {"bytes_received", 'u'},
      {"send_count", 'u'},
      {"send_ns", 'u'},
      {"recv_count", 'u'},
      {"unspill_read_ns", 'u'},
      {"ready_count", 'u'},
      {"executing_count", 'u'},
      {"waiting_on_disk_count", 'u'},
      {"waiting_count", 'u'},
      {"paused", 'b'},
      {"active_io", 'b'},
      {"inbound_in_flight_bytes", 'u'},
      {"transfer_send_serialized_bytes", 'u'},
      {"transfer_send_compressed_bytes", 'u'},
      {"spill_serialized_bytes", 'u'},
      {"spill_compressed_bytes", 'u'},
      {"unspill_current_compressed_bytes", 'u'},
      {"unspill_decompressed_bytes", 'u'},
      {"transient_memory_bytes", 'u'},
      {"cgroup_current_bytes", 'u'},
      {"cgroup_nonreclaimable_bytes", 'u'},
      {"cgroup_memory_max", 'u'},
      {"allocator_arena_bytes", 'u'},
      {"allocator_allocated_bytes", 'u'},
      {"allocator_free_bytes", 'u'},
      {"allocator_mmap_bytes", 'u'},
      {"allocator_releasable_top_bytes", 'u'},
      {"keys_sent", 'u'},
      {"wire_bytes_sent", 'u'},
      {"send_queue_ns", 'u'},
      {"send_write_queue_ns", 'u'},
      {"compress_ns", 'u'},
      {"recv_keys", 'u'},
      {"recv_wire_ns", 'u'},
      {"recv_queue_ns", 'u'},
      {"decompress_ns", 'u'},
      {"transfer_prefixes", 'l'},
      {"spill_prefixes", 'l'},
      {"error_log_count", 'u'},
  };
  std::vector<Field> got;
  const WorkerMetrics m{};
  for_each_field(m, [&](std::string_view name, const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    // Whatever is not a double, bool or uint64_t is labelled a list, so a field of another number
    // type would show up as 'l'.
    char kind = std::is_same_v<F, double> ? 'f' : std::is_same_v<F, bool> ? 'b' : std::is_same_v<F, uint64_t> ? 'u' : 'l';
    got.push_back({name, kind});
  });
  // Both sizes are asserted before the loop, which indexes the two lists together and would
  // otherwise run past the shorter one.
  ASSERT_EQ(got.size(), 69u);
  ASSERT_EQ(std::size(expected), 69u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, expected[i].name) << "field " << i + 1;
    EXPECT_EQ(got[i].kind, expected[i].kind) << expected[i].name;
  }
}

TEST(WorkerMetricsWire, PrefixRows) {
  TransferPrefixMetrics t;
  t.send_msgs = 0.5;
  t.recv_deserialize_ns = 9;
  t.codecs.count[4] = 7;
  Bytes row = wire::encode(t);
  // 16 numbers and 15 bucket values, 31 * 8 = 248. The bucket values are three runs of five, so
  // count[4] is the very last, at 240.
  ASSERT_EQ(row.size(), 248u);
  EXPECT_EQ(u64_at(row, 15 * 8), 9u);
  EXPECT_EQ(u64_at(row, 16 * 8 + 14 * 8), 7u) << "last bucket value";

  EXPECT_EQ(wire::encode(SpillPrefixMetrics{}).size(), 11u * 8 + 15 * 8);

  // A row of the list carries its prefix first.
  WorkerMetrics m;
  m.transfer_prefixes.emplace_back("inc", t);
  Bytes b = wire::encode(m);
  // The row adds an eight-byte prefix length, the 3 letters and 248 bytes of metrics.
  ASSERT_EQ(b.size(), 538u + 8 + 3 + 248);
  EXPECT_EQ(u64_at(b, 314 + 25 * 8), 1u);
  // With a row present, this place holds the length of "inc"; in an empty record it is the spill
  // row count.
  EXPECT_EQ(u64_at(b, 314 + 26 * 8), 3u);
  EXPECT_EQ(std::string(b.begin() + 314 + 27 * 8, b.begin() + 314 + 27 * 8 + 3), "inc");
}

TEST(PrefixTable, CapsAt512PrefixesPlusOther) {
  PrefixTable<SpillPrefixMetrics> table;
  // Each key loses its "-1" and leaves a prefix of its own, p0x to p511x, which fills the table
  // exactly.
  for (int i = 0; i < 512; ++i) table.row_for_key("p" + std::to_string(i) + "x-1").spill_keys += 1;
  ASSERT_EQ(table.size(), 512u);
  // The overflow row does not exist until a prefix is turned away.
  EXPECT_EQ(table.find("(other)"), nullptr);

  // With 512 prefixes held, both new ones are added to "(other)", which makes row 513 and explains
  // its count of 2.
  table.row_for_key("newcomer-1").spill_keys += 1;
  table.row_for_key("another-2").spill_keys += 1;
  table.row_for_key("p7x-9").spill_keys += 1;  // an existing prefix keeps its row
  EXPECT_EQ(table.size(), 513u);
  ASSERT_NE(table.find("(other)"), nullptr);
  EXPECT_EQ(table.find("(other)")->spill_keys, 2u);
  EXPECT_EQ(table.find("p7x")->spill_keys, 2u);
  EXPECT_EQ(table.find("newcomer"), nullptr);

  for (int i = 0; i < 1000; ++i) table.row_for_key("more" + std::to_string(i) + "-0");
  EXPECT_EQ(table.size(), 513u);
  auto rows = table.rows();
  std::set<std::string> prefixes;
  for (auto& [p, r] : rows) prefixes.insert(p);
  // Distinct names equal the row count, so no prefix is listed twice.
  EXPECT_EQ(prefixes.size(), 513u);
}

TEST(PrefixTable, RowsAreKeyedByTaskPrefix) {
  PrefixTable<TransferPrefixMetrics> table;
  // A tuple-style key and a plain one give the same prefix, load-data, and so add to one row.
  table.row_for_key("('load-data-3', 0)").recv_keys += 1;
  table.row_for_key("load-data-7").recv_keys += 1;
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.find("load-data")->recv_keys, 2u);
}

TEST(TransferSplit, ReceivedBatchSharesByBytes) {
  struct Case {
    const char* name;
    std::vector<ReceivedKey> keys;
    std::vector<double> msgs;
    std::vector<uint64_t> wire_ns;
  };
  // Shares are bytes over total: 300 of 400 is 0.75, or 750 of 1000 ns. With no bytes at all that
  // would be 0 / 0, so the keys share equally.
  const Case cases[] = {
      {"300 and 100 bytes", {{"a-1", 300}, {"b-1", 100}}, {0.75, 0.25}, {750, 250}},
      {"no bytes", {{"a-1", 0}, {"b-1", 0}}, {0.5, 0.5}, {500, 500}},
      {"one key", {{"a-1", 10}}, {1.0}, {1000}},
  };
  for (const auto& c : cases) {
    // A fresh table for each case, because rows add up and the prefixes repeat between cases.
    PrefixTable<TransferPrefixMetrics> table;
    record_received_batch(table, c.keys, RecvBatchTimes{1000, 40, 8, 4});
    for (size_t i = 0; i < c.keys.size(); ++i) {
      // find takes a prefix, not a task key, so the key has to be split first.
      const auto* row = table.find(key_split(c.keys[i].key));
      ASSERT_NE(row, nullptr) << c.name;
      EXPECT_DOUBLE_EQ(row->recv_msgs, c.msgs[i]) << c.name;
      EXPECT_EQ(row->recv_wire_ns, c.wire_ns[i]) << c.name;
      EXPECT_EQ(row->recv_keys, 1u) << c.name;
      EXPECT_EQ(row->recv_logical_bytes, c.keys[i].nbytes) << c.name;
    }
  }
  PrefixTable<TransferPrefixMetrics> table;
  record_received_batch(table, std::vector<ReceivedKey>{{"a-1", 300}, {"b-1", 100}}, RecvBatchTimes{1000, 40, 8, 4});
  // The remaining times are split by the same shares: 0.75 * 40 = 30, 0.25 * 8 = 2 and 0.25 * 4 =
  // 1.
  EXPECT_EQ(table.find("a")->recv_queue_ns, 30u);
  EXPECT_EQ(table.find("b")->recv_decompress_ns, 2u);
  EXPECT_EQ(table.find("b")->recv_deserialize_ns, 1u);
}

TEST(TransferSplit, SentMessageSharesByUncompressedBytes) {
  PrefixTable<TransferPrefixMetrics> table;
  // Each key has its uncompressed size, then its wire size. The first sets the shares: x has 600 +
  // 200 of 1000, so 0.8, although it makes up only 150 of the 350 wire bytes.
  std::vector<SentKey> keys = {{"x-1", 600, 100}, {"x-2", 200, 50}, {"y-1", 200, 200}};
  record_sent_message(table, keys, SendMessageTimes{1000, 2000, 3000, 4000, 5000});
  const auto* x = table.find("x");
  const auto* y = table.find("y");
  ASSERT_TRUE(x && y);
  // The fractions of one message add up to 1, so summing send_msgs over rows still counts
  // messages.
  EXPECT_DOUBLE_EQ(x->send_msgs + y->send_msgs, 1.0);
  EXPECT_DOUBLE_EQ(x->send_msgs, 0.8);
  EXPECT_EQ(x->send_keys, 2u);
  EXPECT_EQ(x->send_logical_bytes, 800u);
  EXPECT_EQ(x->send_wire_bytes, 150u);
  EXPECT_EQ(y->send_serialize_ns, 200u);
  EXPECT_EQ(y->send_write_ns, 1000u);
  EXPECT_EQ(x->send_write_queue_ns, 3200u);
}

TEST(TransferSplit, ShareConversion) {
  // 0.25 * 1001 is 250.25. Negative and NaN shares give 0 and oversized ones the maximum, since
  // converting such doubles straight to an integer is undefined in C++.
  EXPECT_EQ(share_of(0.25, 1001), 250u) << "truncated";
  EXPECT_EQ(share_of(-0.5, 1000), 0u);
  EXPECT_EQ(share_of(std::nan(""), 1000), 0u);
  EXPECT_EQ(share_of(4.0, std::numeric_limits<uint64_t>::max()), std::numeric_limits<uint64_t>::max());
  // An end before its start gives 0, where unsigned subtraction would wrap to a huge time.
  EXPECT_EQ(elapsed_ns(10, 5), 0u);
  EXPECT_EQ(elapsed_ns(5, 10), 5u);
}

// Builds a container of total bytes: a 16-byte tag field padded with zeros, the mode at byte 16 if
// there is room, then filler. The tag must fit in 16 bytes or it would run into the mode.
Bytes tagged(std::string_view tag, size_t total, uint8_t mode = 0) {
  Bytes b(total, 0xEE);
  std::memset(b.data(), 0, std::min<size_t>(16, total));
  std::memcpy(b.data(), tag.data(), std::min(tag.size(), total));
  if (total > 16) b[16] = mode;
  return b;
}

TEST(CodecBuckets, ContainerClassification) {
  struct Case {
    const char* name;
    Bytes container;
    CodecIndex expected;
  };
  // Lz4 is the fallback for anything too short for a tag or without a known one. For the shuffle
  // tag, just mode 1 means zstd; a missing mode or another value such as 7 counts as lz4.
  const Case cases[] = {
      {"short", Bytes(15, 0), CodecIndex::Lz4},
      {"shuffle tag alone", tagged("MOLVEX_SHUF_V1", 16), CodecIndex::Lz4Shuffle},
      {"shuffle mode 1", tagged("MOLVEX_SHUF_V1", 40, 1), CodecIndex::ZstdShuffle},
      {"shuffle mode 0", tagged("MOLVEX_SHUF_V1", 40, 0), CodecIndex::Lz4Shuffle},
      {"shuffle mode 7", tagged("MOLVEX_SHUF_V1", 40, 7), CodecIndex::Lz4Shuffle},
      {"zstd", tagged("MOLVEX_ZSTD_V1", 40), CodecIndex::Zstd},
      {"raw", tagged("MOLVEX_RAW_V3", 40), CodecIndex::Raw},
      {"raw tag without padding", [] {
         Bytes b = tagged("MOLVEX_RAW_V3", 40);
         // The tag text has 13 characters, so this spoils the first padding byte and shows that
         // the zeros are part of the match.
         b[13] = 'X';
         return b;
       }(), CodecIndex::Lz4},
      {"untagged lz4", Bytes(64, 0x11), CodecIndex::Lz4},
  };
  for (const auto& c : cases) EXPECT_EQ(codec_of_container(c.container), c.expected) << c.name;
}

TEST(CodecBuckets, AddCountsIntoTheContainersCodec) {
  CodecBuckets b;
  // Wire bytes come from the container's own length, 300, and logical bytes from the argument,
  // 1000.
  b.add(tagged("MOLVEX_ZSTD_V1", 300), 1000);
  EXPECT_EQ(b.logical[3], 1000u);
  EXPECT_EQ(b.wire[3], 300u);
  EXPECT_EQ(b.count[3], 1u);
  // Eight bytes can't hold a tag, so this goes to the Lz4 bucket, index 1.
  b.add(Bytes(8, 0), 20);
  EXPECT_EQ(b.count[1], 1u);
  EXPECT_EQ(b.wire[1], 8u);
  CodecBuckets total;
  total.merge(b);
  // Merging adds and does not replace, so a second merge doubles the figures.
  total.merge(b);
  EXPECT_EQ(total.logical[3], 2000u);
  EXPECT_EQ(total.count[1], 2u);
}

}  // namespace
}  // namespace molvex
