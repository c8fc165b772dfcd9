// The compressed-row graph the ordering works on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace molvex::order {

// Compressed sparse rows: row v is targets[ends[v] .. ends[v+1]].
struct Csr {
  std::vector<uint32_t> ends;
  std::vector<uint32_t> targets;

  std::span<const uint32_t> row(uint32_t v) const {
    return std::span<const uint32_t>(targets.data() + ends[v], ends[v + 1] - ends[v]);
  }
  uint32_t row_len(uint32_t v) const { return ends[v + 1] - ends[v]; }
};

// The reversed graph over the same nodes; every row lists its sources in
// ascending order.
Csr reverse_csr(const Csr& csr, size_t node_count);

}  // namespace molvex::order
