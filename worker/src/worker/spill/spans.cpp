/*
 * Turns measured durations into trace spans after the fact. Each function reads the clock once and
 * places its spans backwards from that moment, so it belongs right after the last step it
 * describes. Where there are two steps, the first span ends exactly where the second begins.
 */
#include "worker/spill/spans.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tracing/tracing.hpp"

namespace molvex::worker::spill {

namespace {

// Clamps at 0, since an unsigned subtraction would wrap to a start far in the future.
uint64_t back(uint64_t t, uint64_t d) { return t > d ? t - d : 0; }

}  // namespace

void record_compress_span(const TaskKey& key, uint64_t compress_ns, uint64_t logical_bytes, uint64_t container_bytes) {
  if (!tracing_enabled()) return;
  uint64_t now = now_ns();
  record_span("worker.spill.compress", back(now, compress_ns), now, logical_bytes, {key},
              byte_metadata(logical_bytes, container_bytes));
}

void record_write_spans(const TaskKey& key, const WriteTimings& t, uint64_t logical_bytes, uint64_t container_bytes) {
  if (!tracing_enabled()) return;
  uint64_t now = now_ns();
  // With now = 1000, write_ns = 300 and mutex_wait_ns = 200, the wait runs from 500 to 700 and the
  // write from 700 to 1000.
  if (t.mutex_wait_ns > 0)
    record_span("worker.spill.mutex_wait", back(now, t.write_ns + t.mutex_wait_ns), back(now, t.write_ns),
                std::nullopt, {key});
  record_span("worker.spill.write", back(now, t.write_ns), now, logical_bytes, {key},
              byte_metadata(logical_bytes, container_bytes));
}

void record_read_spans(const TaskKey& key, uint64_t read_ns, uint64_t mutex_wait_ns, uint64_t file_bytes) {
  if (!tracing_enabled()) return;
  uint64_t now = now_ns();
  if (mutex_wait_ns > 0)
    record_span("worker.unspill.mutex_wait", back(now, read_ns + mutex_wait_ns), back(now, read_ns), std::nullopt,
                {key});
  record_span("worker.unspill.read", back(now, read_ns), now, file_bytes, {key},
              {{"compressed_bytes", std::to_string(file_bytes)}});
}

void record_decode_spans(const TaskKey& key, uint64_t decompress_ns, uint64_t deserialize_ns, uint64_t logical_bytes,
                         uint64_t file_bytes) {
  if (!tracing_enabled()) return;
  uint64_t now = now_ns();
  // Decompression comes first, so its span is pushed back by the deserialize time as well.
  record_span("worker.unspill.decompress", back(now, decompress_ns + deserialize_ns), back(now, deserialize_ns),
              logical_bytes, {key}, byte_metadata(logical_bytes, file_bytes));
  record_span("worker.unspill.deserialize", back(now, deserialize_ns), now, logical_bytes, {key});
}

}  // namespace molvex::worker::spill
