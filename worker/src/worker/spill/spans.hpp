// The timing spans of the spill and unspill pipelines. Each ends "now" on the span clock
// and reaches back by the measured durations; nothing is recorded while tracing is off.
#pragma once

#include <cstdint>

#include "worker/spill/spill_file.hpp"
#include "core/types/task_key.hpp"

namespace molvex::worker::spill {

// "worker.spill.compress".
void record_compress_span(const TaskKey& key, uint64_t compress_ns, uint64_t logical_bytes, uint64_t container_bytes);
// "worker.spill.mutex_wait" (when there was a wait) and "worker.spill.write".
void record_write_spans(const TaskKey& key, const WriteTimings& t, uint64_t logical_bytes, uint64_t container_bytes);
// "worker.unspill.mutex_wait" (when there was a wait) and "worker.unspill.read".
void record_read_spans(const TaskKey& key, uint64_t read_ns, uint64_t mutex_wait_ns, uint64_t file_bytes);
// "worker.unspill.decompress" and "worker.unspill.deserialize".
void record_decode_spans(const TaskKey& key, uint64_t decompress_ns, uint64_t deserialize_ns, uint64_t logical_bytes,
                         uint64_t file_bytes);

}  // namespace molvex::worker::spill
