// Per-task-prefix rows of the heartbeat kept in plain maps: at most 512 prefixes get a
// row of their own, every later new prefix shares "(other)".
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "core/records/worker_metrics.hpp"

namespace molvex::worker {

template <class Row>
Row& prefix_entry(std::unordered_map<std::string, Row>& rows, std::string_view prefix) {
  if (auto it = rows.find(std::string(prefix)); it != rows.end()) return it->second;
  if (rows.size() >= PrefixTable<Row>::kMaxPrefixes) prefix = PrefixTable<Row>::kOtherRow;
  return rows.try_emplace(std::string(prefix)).first->second;
}

inline TransferPrefixMetrics& transfer_prefix_entry(std::unordered_map<std::string, TransferPrefixMetrics>& rows,
                                                    std::string_view prefix) {
  return prefix_entry(rows, prefix);
}
inline SpillPrefixMetrics& spill_prefix_entry(std::unordered_map<std::string, SpillPrefixMetrics>& rows,
                                              std::string_view prefix) {
  return prefix_entry(rows, prefix);
}

}  // namespace molvex::worker
