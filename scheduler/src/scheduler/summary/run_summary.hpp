// The periodic run summary printed to standard error while a scheduler works.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/summary/console.hpp"

namespace molvex::summary {

// The state of the summary between blocks; the clock is passed in, so that a pass can be
// driven with any readings.
class RunSummary {
 public:
  RunSummary(const SummaryCounters& at_start, uint64_t start_monotonic_ns)
      : last_(at_start), start_ns_(start_monotonic_ns), last_block_ns_(start_monotonic_ns) {}

  // One pass a period: the lines of a block (each ending in a line feed), or nothing
  // while no task completed and no transfer failed since the last block. Rates and shares
  // cover the whole time since the last block.
  std::optional<std::vector<std::string>> pass(const SummaryCounters& now, uint64_t now_monotonic_ns,
                                               std::string_view address);

 private:
  SummaryCounters last_;
  uint64_t start_ns_;
  uint64_t last_block_ns_;
};

}  // namespace molvex::summary
