/*
 * Turns the timestamps gathered for a transfer batch, a landing or a received frame into trace
 * spans. For a sent batch, the per-transfer stages come from the batch's own timings, while the
 * write's start and end come from the caller and are shared by all its transfers.
 */
#include "worker/transfer/spans.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/tracing/tracing.hpp"

namespace molvex::worker::transfer {

void record_send_spans(const CompressedTransfer& batch, uint64_t write_start, uint64_t write_end) {
  const auto& pre = batch.compressed;
  if (!tracing_enabled() || pre.total_raw_bytes == 0) return;
  auto keys_of = keys_per_transfer(batch);
  for (size_t i = 0; i < batch.timings.size(); ++i) {
    const auto& t = batch.timings[i];
    // Indexed by the same i as the timings, so keys_per_transfer must give one entry per timing,
    // in the same order.
    auto& keys = keys_of[i];
    auto meta = byte_metadata(t.logical_bytes, t.wire_bytes);
    record_span("tcp.send.queue", t.send_start_ns, t.compress_start_ns, t.logical_bytes, keys, meta);
    // Runs from this transfer's own compress end to the shared write start, so it shows how long
    // finished data waited.
    record_span("tcp.send.write_queue", t.compress_end_ns, write_start, t.logical_bytes, keys, meta);
    record_span("tcp.send.serialize", t.serialize_start_ns, t.serialize_end_ns, t.logical_bytes, keys);
    // Recorded last because it moves keys and meta away; the spans above still read them.
    record_span("tcp.send.compress", t.compress_start_ns, t.compress_end_ns, t.logical_bytes, std::move(keys),
                std::move(meta));
  }
  uint64_t wire = 0;
  for (uint64_t w : pre.wire_bytes) wire += w;
  record_span("tcp.send.write", write_start, write_end, pre.total_raw_bytes, batch.keys,
              byte_metadata(pre.total_raw_bytes, wire));
}

void record_deserialize_span(const std::vector<TaskKey>& keys, uint64_t declared_bytes, uint64_t start,
                             uint64_t end) {
  if (!tracing_enabled() || keys.empty()) return;
  record_span("worker.deserialize", start, end, declared_bytes, keys);
}

void record_recv_span(std::vector<TaskKey> keys, uint64_t logical_bytes, uint64_t start, uint64_t received) {
  if (!tracing_enabled()) return;
  record_span("worker.transfer.recv", start, received, logical_bytes, std::move(keys));
}

}  // namespace molvex::worker::transfer
