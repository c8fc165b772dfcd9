// The heartbeat payload a worker sends once a second: memory, task counts,
// spill and transfer counters, measured rates, cgroup and allocator figures,
// and per-task-prefix transfer and spill rows with per-codec byte buckets.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/types/task_key.hpp"
#include "core/wire/wire.hpp"

namespace molvex {

// Codec index of a compressed container, in the payload compression's order.
enum class CodecIndex : uint8_t { Raw = 0, Lz4 = 1, Lz4Shuffle = 2, Zstd = 3, ZstdShuffle = 4 };
inline constexpr size_t kCodecCount = 5;
inline constexpr std::array<std::string_view, kCodecCount> kCodecNames = {"raw", "lz4", "lz4+shuffle", "zstd",
                                                                          "zstd+shuffle"};

// Reads the codec of a container from its own bytes (its 16-byte tag, and the
// mode byte after the shuffle tag); untagged forms are lz4.
CodecIndex codec_of_container(std::span<const uint8_t> container) noexcept;

struct CodecBuckets {
  std::array<uint64_t, kCodecCount> logical{};
  std::array<uint64_t, kCodecCount> wire{};
  std::array<uint64_t, kCodecCount> count{};

  // Counts one compressed buffer of `logical_len` bytes that produced `container`.
  void add(std::span<const uint8_t> container, uint64_t logical_len) noexcept;
  void merge(const CodecBuckets& other) noexcept;

  friend bool operator==(const CodecBuckets&, const CodecBuckets&) = default;
};
BOOST_DESCRIBE_STRUCT(CodecBuckets, (), (logical, wire, count))

// Transfer counters of one task prefix. The `_msgs` figures are fractional:
// each key of a message adds its share of that message.
struct TransferPrefixMetrics {
  double send_msgs = 0.0;
  uint64_t send_keys = 0;
  uint64_t send_logical_bytes = 0;
  uint64_t send_wire_bytes = 0;
  uint64_t send_serialize_ns = 0;
  uint64_t send_queue_ns = 0;
  uint64_t send_compress_ns = 0;
  uint64_t send_write_queue_ns = 0;
  uint64_t send_write_ns = 0;
  double recv_msgs = 0.0;
  uint64_t recv_keys = 0;
  uint64_t recv_logical_bytes = 0;
  uint64_t recv_wire_ns = 0;
  uint64_t recv_queue_ns = 0;
  uint64_t recv_decompress_ns = 0;
  uint64_t recv_deserialize_ns = 0;
  CodecBuckets codecs;

  friend bool operator==(const TransferPrefixMetrics&, const TransferPrefixMetrics&) = default;
};
BOOST_DESCRIBE_STRUCT(TransferPrefixMetrics, (),
                      (send_msgs, send_keys, send_logical_bytes, send_wire_bytes, send_serialize_ns, send_queue_ns,
                       send_compress_ns, send_write_queue_ns, send_write_ns, recv_msgs, recv_keys,
                       recv_logical_bytes, recv_wire_ns, recv_queue_ns, recv_decompress_ns, recv_deserialize_ns,
                       codecs))

// Spill counters of one task prefix.
struct SpillPrefixMetrics {
  uint64_t spill_keys = 0;
  uint64_t spill_logical_bytes = 0;
  uint64_t spill_disk_bytes = 0;
  uint64_t spill_serialize_ns = 0;
  uint64_t spill_compress_ns = 0;
  uint64_t spill_write_ns = 0;
  uint64_t unspill_keys = 0;
  uint64_t unspill_logical_bytes = 0;
  uint64_t unspill_read_ns = 0;
  uint64_t unspill_decompress_ns = 0;
  uint64_t unspill_deserialize_ns = 0;
  CodecBuckets codecs;

  friend bool operator==(const SpillPrefixMetrics&, const SpillPrefixMetrics&) = default;
};
BOOST_DESCRIBE_STRUCT(SpillPrefixMetrics, (),
                      (spill_keys, spill_logical_bytes, spill_disk_bytes, spill_serialize_ns, spill_compress_ns,
                       spill_write_ns, unspill_keys, unspill_logical_bytes, unspill_read_ns, unspill_decompress_ns,
                       unspill_deserialize_ns, codecs))

// Per-prefix rows as the heartbeat carries them: (prefix, row) in no
// meaningful order; consumers match rows by prefix.
using TransferPrefixRows = std::vector<std::pair<std::string, TransferPrefixMetrics>>;
using SpillPrefixRows = std::vector<std::pair<std::string, SpillPrefixMetrics>>;

// The fields of WorkerMetrics in wire order, listed once: they give the
// members, the wire codec and the debug form. (Too many fields for the
// struct-description macro.)
#define MOLVEX_WORKER_METRICS_FIELDS(X)                                                      \
  X(uint64_t, timestamp_ns)                                                                  \
  X(double, cpu_percent)                                                                     \
  X(uint64_t, memory_bytes)                                                                  \
  X(uint64_t, managed_memory_bytes)                                                          \
  X(uint64_t, data_count)                                                                    \
  X(double, gil_wait_pct)                                                                    \
  X(uint64_t, serialize_ns)                                                                  \
  X(uint64_t, deserialize_ns)                                                                \
  X(uint64_t, exec_call_ns)                                                                  \
  X(double, send_bandwidth)                                                                  \
  X(double, recv_bandwidth)                                                                  \
  X(double, external_send_bandwidth)                                                         \
  X(double, external_recv_bandwidth)                                                         \
  X(double, logical_send_bandwidth)                                                          \
  X(double, logical_recv_bandwidth)                                                          \
  X(double, spill_bandwidth)                                                                 \
  X(double, unspill_bandwidth)                                                               \
  X(double, device_write_bandwidth)                                                          \
  X(double, device_read_bandwidth)                                                           \
  X(uint64_t, spilled_count)                                                                 \
  X(uint64_t, spilled_bytes)                                                                 \
  X(uint64_t, spill_count)                                                                   \
  X(uint64_t, cumulative_spill_bytes)                                                        \
  X(uint64_t, cumulative_spill_compressed_bytes)                                             \
  X(uint64_t, spill_write_ns)                                                                \
  X(uint64_t, spill_fsync_ns)                                                                \
  X(uint64_t, unspill_count)                                                                 \
  X(uint64_t, unspill_bytes)                                                                 \
  X(uint64_t, unspill_compressed_bytes)                                                      \
  X(uint64_t, bytes_sent)                                                                    \
  X(uint64_t, bytes_received)                                                                \
  X(uint64_t, send_count)                                                                    \
  X(uint64_t, send_ns)                                                                       \
  X(uint64_t, recv_count)                                                                    \
  X(uint64_t, unspill_read_ns)                                                               \
  X(uint64_t, ready_count)                                                                   \
  X(uint64_t, executing_count)                                                               \
  X(uint64_t, waiting_on_disk_count)                                                         \
  X(uint64_t, waiting_count)                                                                 \
  X(bool, paused)                                                                            \
  X(bool, active_io)                                                                         \
  X(uint64_t, inbound_in_flight_bytes)                                                       \
  X(uint64_t, transfer_send_serialized_bytes)                                                \
  X(uint64_t, transfer_send_compressed_bytes)                                                \
  X(uint64_t, spill_serialized_bytes)                                                        \
  X(uint64_t, spill_compressed_bytes)                                                        \
  X(uint64_t, unspill_current_compressed_bytes)                                              \
  X(uint64_t, unspill_decompressed_bytes)                                                    \
  X(uint64_t, transient_memory_bytes)                                                        \
  X(uint64_t, cgroup_current_bytes)                                                          \
  X(uint64_t, cgroup_nonreclaimable_bytes)                                                   \
  X(uint64_t, cgroup_memory_max)                                                             \
  X(uint64_t, allocator_arena_bytes)                                                         \
  X(uint64_t, allocator_allocated_bytes)                                                     \
  X(uint64_t, allocator_free_bytes)                                                          \
  X(uint64_t, allocator_mmap_bytes)                                                          \
  X(uint64_t, allocator_releasable_top_bytes)                                                \
  X(uint64_t, keys_sent)                                                                     \
  X(uint64_t, wire_bytes_sent)                                                               \
  X(uint64_t, send_queue_ns)                                                                 \
  X(uint64_t, send_write_queue_ns)                                                           \
  X(uint64_t, compress_ns)                                                                   \
  X(uint64_t, recv_keys)                                                                     \
  X(uint64_t, recv_wire_ns)                                                                  \
  X(uint64_t, recv_queue_ns)                                                                 \
  X(uint64_t, decompress_ns)                                                                 \
  X(TransferPrefixRows, transfer_prefixes)                                                   \
  X(SpillPrefixRows, spill_prefixes)                                                         \
  X(uint64_t, error_log_count)

struct WorkerMetrics {
#define MOLVEX_WM_MEMBER(type, name) type name{};
  MOLVEX_WORKER_METRICS_FIELDS(MOLVEX_WM_MEMBER)
#undef MOLVEX_WM_MEMBER

  friend bool operator==(const WorkerMetrics&, const WorkerMetrics&) = default;
};

// Calls fn(name, field) for every field in wire order (works on const and
// non-const metrics).
template <class M, class Fn>
  requires std::is_same_v<std::remove_const_t<M>, WorkerMetrics>
void for_each_field(M& m, Fn&& fn) {
#define MOLVEX_WM_VISIT(type, name) fn(std::string_view(#name), m.name);
  MOLVEX_WORKER_METRICS_FIELDS(MOLVEX_WM_VISIT)
#undef MOLVEX_WM_VISIT
}

// Per-prefix rows of one kind (transfer or spill). At most 512 prefixes get a
// row of their own; later prefixes share the row "(other)", so a table never
// holds more than 513 rows and a worker running endless distinct prefixes
// cannot grow its heartbeat without bound.
template <class Row>
class PrefixTable {
 public:
  static constexpr size_t kMaxPrefixes = 512;
  static constexpr std::string_view kOtherRow = "(other)";

  // The row counting `prefix`, created when there is room.
  Row& row_for_prefix(std::string_view prefix) {
    if (auto it = rows_.find(prefix); it != rows_.end()) return it->second;
    if (rows_.size() >= kMaxPrefixes) prefix = kOtherRow;
    return rows_.try_emplace(std::string(prefix)).first->second;
  }
  // The row counting the task prefix of `key`.
  Row& row_for_key(std::string_view key) { return row_for_prefix(key_split(key)); }

  const Row* find(std::string_view prefix) const {
    auto it = rows_.find(prefix);
    return it == rows_.end() ? nullptr : &it->second;
  }
  size_t size() const noexcept { return rows_.size(); }
  void clear() noexcept { rows_.clear(); }

  // The rows as the heartbeat carries them; their order means nothing.
  std::vector<std::pair<std::string, Row>> rows() const { return {rows_.begin(), rows_.end()}; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Row, Hash, std::equal_to<>> rows_;
};

// Time measurements of one received batch, split over its keys.
struct RecvBatchTimes {
  uint64_t wire_ns = 0;
  uint64_t queue_ns = 0;
  uint64_t decompress_ns = 0;
  uint64_t deserialize_ns = 0;
};

// Time measurements of one sent message, split over its keys.
struct SendMessageTimes {
  uint64_t serialize_ns = 0;
  uint64_t queue_ns = 0;
  uint64_t compress_ns = 0;
  uint64_t write_queue_ns = 0;
  uint64_t write_ns = 0;
};

struct ReceivedKey {
  std::string_view key;
  uint64_t nbytes = 0;
};

struct SentKey {
  std::string_view key;
  uint64_t logical_bytes = 0;
  uint64_t wire_bytes = 0;
};

// Adds a batch of keys that arrived together: each key's share is its bytes
// over the batch's bytes (equal shares when the batch holds no bytes), so the
// rows of one batch add up to one message and to the batch's times.
void record_received_batch(PrefixTable<TransferPrefixMetrics>& table, std::span<const ReceivedKey> keys,
                           const RecvBatchTimes& times);

// Adds one sent message, split over its keys by uncompressed bytes.
void record_sent_message(PrefixTable<TransferPrefixMetrics>& table, std::span<const SentKey> keys,
                         const SendMessageTimes& times);

// A share of a time as an integer: truncated, negative as 0, beyond 64 bits
// as the largest value.
uint64_t share_of(double share, uint64_t total_ns) noexcept;

// The difference of two clock readings, 0 when it would be negative.
constexpr uint64_t elapsed_ns(uint64_t start_ns, uint64_t end_ns) noexcept {
  return end_ns > start_ns ? end_ns - start_ns : 0;
}

}  // namespace molvex

namespace molvex::wire {

constexpr size_t worker_metrics_min_size() {
  size_t n = 0;
#define MOLVEX_WM_MIN(type, name) n += min_size_v<type>;
  MOLVEX_WORKER_METRICS_FIELDS(MOLVEX_WM_MIN)
#undef MOLVEX_WM_MIN
  return n;
}

template <>
struct Codec<WorkerMetrics> {
  static constexpr size_t min_size = worker_metrics_min_size();
  static void encode(Writer& w, const WorkerMetrics& m) {
    for_each_field(m, [&](std::string_view, const auto& f) { encode_value(w, f); });
  }
  static void decode(Reader& r, WorkerMetrics& m) {
    for_each_field(m, [&](std::string_view, auto& f) {
      if (r.ok()) decode_value(r, f);
    });
  }
};

template <>
struct Debug<WorkerMetrics> {
  static void print(std::string& out, const WorkerMetrics& m) {
    out += "WorkerMetrics { ";
    bool first = true;
    for_each_field(m, [&](std::string_view name, const auto& f) {
      if (!first) out += ", ";
      first = false;
      out += name;
      out += ": ";
      debug_append(out, f);
    });
    out += " }";
  }
};

}  // namespace molvex::wire
