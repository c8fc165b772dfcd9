// "/transfers" (the worker-to-worker transfers ordered and not yet seen completed, one row
// per data key and source), "/transfers/prefixes" and "/compression/prefixes" (the
// per-prefix network and spill counters the workers report, with their per-codec bytes).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scheduler/observability/request.hpp"
#include "core/records/worker_metrics.hpp"
#include "core/scheduler/state.hpp"

namespace molvex::observability {

// The payload codecs in the order of every per-codec array.
inline constexpr std::array<std::string_view, 5> kCodecNames{"raw", "lz4", "lz4+shuffle", "zstd", "zstd+shuffle"};

struct TransferInfo {
  std::string data_key;
  std::string from_worker;
  std::vector<std::string> to_workers;  // ascending bytes
  std::string for_task;
  int64_t nbytes = 0;
  int64_t total_bytes = 0;
  std::optional<uint64_t> oldest_age_ms;  // left out when no start is retained
};

struct TransfersReport final : Report {
  uint64_t timestamp_ms = 0;
  uint64_t total = 0;        // pending records, one per data key and destination
  int64_t total_bytes = 0;   // over every row, before the limit
  std::vector<TransferInfo> transfers;
  void write_json(JsonWriter& w) const override;
};

struct TransferPrefixesReport final : Report {
  uint64_t timestamp_ms = 0;
  std::vector<std::pair<std::string, TransferPrefixMetrics>> prefixes;
  void write_json(JsonWriter& w) const override;
};

struct CompressionPrefixRow {
  std::string prefix;
  std::optional<TransferPrefixMetrics> net;
  std::optional<SpillPrefixMetrics> disk;
};

struct CompressionPrefixesReport final : Report {
  uint64_t timestamp_ms = 0;
  std::vector<CompressionPrefixRow> prefixes;
  void write_json(JsonWriter& w) const override;
};

std::unique_ptr<TransfersReport> compute_transfers(const scheduler::SchedulerState& state, uint64_t limit);
std::unique_ptr<TransferPrefixesReport> compute_transfer_prefixes(const scheduler::SchedulerState& state);
std::unique_ptr<CompressionPrefixesReport> compute_compression_prefixes(const scheduler::SchedulerState& state);

}  // namespace molvex::observability
