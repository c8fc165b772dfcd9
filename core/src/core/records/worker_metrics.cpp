/*
 * Tells which codec produced a compressed container by looking at its leading bytes, and turns the
 * measurements of whole messages into per-prefix counters. A batch of keys goes through one
 * splitter, which gives each key a fraction of the batch; the two record functions scale the
 * batch's times by that fraction and add the results to the key's row in the caller's table.
 * Nothing here locks, so the caller must keep other threads off the table and buckets meanwhile.
 */
#include "core/records/worker_metrics.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace molvex {
namespace {

constexpr size_t kTagLen = 16;

// A 16-byte NUL-padded container tag.
bool has_tag(std::span<const uint8_t> c, std::string_view tag) noexcept {
  if (c.size() < kTagLen) return false;
  uint8_t padded[kTagLen] = {};
  // The tag must fit in 16 bytes, or this copy overruns the array; the longest one used here has
  // 14.
  std::memcpy(padded, tag.data(), tag.size());
  // Comparing the padding too means a longer tag that merely starts with this one does not match.
  return std::memcmp(c.data(), padded, kTagLen) == 0;
}

template <class Item, class Bytes, class Fn>
void split_by_bytes(std::span<const Item> items, Bytes bytes_of, Fn&& add) {
  if (items.empty()) return;
  double total = 0.0;
  for (const Item& it : items) total += static_cast<double>(bytes_of(it));
  for (const Item& it : items) {
    // Keys of 300 and 100 bytes get 0.75 and 0.25; four keys of 0 bytes get 0.25 each, which
    // avoids dividing by zero.
    double share = total > 0.0 ? static_cast<double>(bytes_of(it)) / total : 1.0 / static_cast<double>(items.size());
    add(it, share);
  }
}

}  // namespace

CodecIndex codec_of_container(std::span<const uint8_t> c) noexcept {
  if (c.size() < kTagLen) return CodecIndex::Lz4;
  if (has_tag(c, "MOLVEX_SHUF_V1")) {
    // A container that ends right after its tag has no mode byte to read.
    if (c.size() == kTagLen) return CodecIndex::Lz4Shuffle;
    return c[kTagLen] == 1 ? CodecIndex::ZstdShuffle : CodecIndex::Lz4Shuffle;
  }
  if (has_tag(c, "MOLVEX_ZSTD_V1")) return CodecIndex::Zstd;
  if (has_tag(c, "MOLVEX_RAW_V3")) return CodecIndex::Raw;
  return CodecIndex::Lz4;
}

void CodecBuckets::add(std::span<const uint8_t> container, uint64_t logical_len) noexcept {
  const size_t i = static_cast<size_t>(codec_of_container(container));
  logical[i] += logical_len;
  wire[i] += container.size();
  count[i] += 1;
}

void CodecBuckets::merge(const CodecBuckets& other) noexcept {
  for (size_t i = 0; i < kCodecCount; ++i) {
    logical[i] += other.logical[i];
    wire[i] += other.wire[i];
    count[i] += other.count[i];
  }
}

uint64_t share_of(double share, uint64_t total_ns) noexcept {
  double v = share * static_cast<double>(total_ns);
  if (!(v > 0.0)) return 0;  // negative or NaN
  // 2^64 is the first double past the range.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  // Truncation can lose a few nanoseconds per batch: three equal shares of 100 give 33 each, 99
  // together.
  return static_cast<uint64_t>(v);
}

void record_received_batch(PrefixTable<TransferPrefixMetrics>& table, std::span<const ReceivedKey> keys,
                           const RecvBatchTimes& t) {
  split_by_bytes(keys, [](const ReceivedKey& k) { return k.nbytes; }, [&](const ReceivedKey& k, double share) {
    // Keys with the same prefix land in the same row, so their shares add up there.
    TransferPrefixMetrics& row = table.row_for_key(k.key);
    row.recv_msgs += share;
    row.recv_keys += 1;
    row.recv_logical_bytes += k.nbytes;
    row.recv_wire_ns += share_of(share, t.wire_ns);
    row.recv_queue_ns += share_of(share, t.queue_ns);
    row.recv_decompress_ns += share_of(share, t.decompress_ns);
    row.recv_deserialize_ns += share_of(share, t.deserialize_ns);
  });
}

void record_sent_message(PrefixTable<TransferPrefixMetrics>& table, std::span<const SentKey> keys,
                         const SendMessageTimes& t) {
  // Only the times and the message count are split; wire bytes are already known per key and are
  // added as they are.
  split_by_bytes(keys, [](const SentKey& k) { return k.logical_bytes; }, [&](const SentKey& k, double share) {
    TransferPrefixMetrics& row = table.row_for_key(k.key);
    row.send_msgs += share;
    row.send_keys += 1;
    row.send_logical_bytes += k.logical_bytes;
    row.send_wire_bytes += k.wire_bytes;
    row.send_serialize_ns += share_of(share, t.serialize_ns);
    row.send_queue_ns += share_of(share, t.queue_ns);
    row.send_compress_ns += share_of(share, t.compress_ns);
    row.send_write_queue_ns += share_of(share, t.write_queue_ns);
    row.send_write_ns += share_of(share, t.write_ns);
  });
}

}  // namespace molvex
