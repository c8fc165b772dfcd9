/*
 * Turns durations already measured by the spill and unspill steps into trace spans. No start time
 * is passed in: each function reads the clock once and lays its spans backwards from that moment,
 * so it has to be called right after the step it describes. With tracing off they return before
 * reading the clock.
 */
#include "spill/spans.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tracing/tracing.hpp"

namespace molvex::worker::spill {

namespace {

// Stops at 0, so a duration longer than the clock reading cannot wrap.
uint64_t back(uint64_t t, uint64_t d) { return t > d ? t - d : 0; }

void emit(std::string_view name, const TaskKey& key, uint64_t start, uint64_t end, std::optional<uint64_t> count,
          std::vector<std::pair<std::string, std::string>> metadata) {
  SpanEvent e;
  e.span_id = next_span_id();
  e.name = name;
  e.start_ns = start;
  e.end_ns = end;
  e.count = count;
  e.keys.push_back(key);
  e.metadata = std::move(metadata);
  record_span(std::move(e));
}

}  // namespace

void record_compress_span(const TaskKey& key, uint64_t compress_ns, uint64_t logical_bytes, uint64_t container_bytes) {
  if (!tracing_enabled()) return;
  uint64_t now = now_ns();
  emit("worker.spill.compress", key, back(now, compress_ns), now, logical_bytes,
       byte_metadata(logical_bytes, container_bytes));
}

void record_write_spans(const TaskKey& key, const WriteTimings& t, uint64_t logical_bytes, uint64_t container_bytes) {
  if (!tracing_enabled()) return;
  uint64_t now = now_ns();
  // The wait came before the write, so it ends where the write starts: now 1000, write 300 and
  // wait 200 give 500 to 700 and 700 to 1000. An uncontended lock leaves no span.
  if (t.mutex_wait_ns > 0)
    emit("worker.spill.mutex_wait", key, back(now, t.write_ns + t.mutex_wait_ns), back(now, t.write_ns), std::nullopt,
         {});
  emit("worker.spill.write", key, back(now, t.write_ns), now, logical_bytes,
       byte_metadata(logical_bytes, container_bytes));
}

void record_read_spans(const TaskKey& key, uint64_t read_ns, uint64_t mutex_wait_ns, uint64_t file_bytes) {
  if (!tracing_enabled()) return;
  uint64_t now = now_ns();
  if (mutex_wait_ns > 0)
    emit("worker.unspill.mutex_wait", key, back(now, read_ns + mutex_wait_ns), back(now, read_ns), std::nullopt, {});
  emit("worker.unspill.read", key, back(now, read_ns), now, file_bytes,
       {{"compressed_bytes", std::to_string(file_bytes)}});
}

void record_decode_spans(const TaskKey& key, uint64_t decompress_ns, uint64_t deserialize_ns, uint64_t logical_bytes,
                         uint64_t file_bytes) {
  if (!tracing_enabled()) return;
  uint64_t now = now_ns();
  // Decompression ran first, so its span is pushed back by the deserialize time and the two meet
  // without a gap.
  emit("worker.unspill.decompress", key, back(now, decompress_ns + deserialize_ns), back(now, deserialize_ns),
       logical_bytes, byte_metadata(logical_bytes, file_bytes));
  emit("worker.unspill.deserialize", key, back(now, deserialize_ns), now, logical_bytes, {});
}

}  // namespace molvex::worker::spill
