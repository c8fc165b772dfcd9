// The compressed-row graph the ordering works on, and its preparation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/order/order.hpp"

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

// A graph checked and prepared for the walk: the nodes numbered, non-task
// leaves and shared data roots set aside, the rows rebuilt without them, and
// the per-node values the sort key and the walk start from.
struct PreparedGraph {
  std::span<const std::string_view> keys;      // task i is node i
  std::span<const std::string_view> external;  // as given; node n + r is external[ext_by_rank[r]]
  std::vector<uint32_t> ext_by_rank;
  size_t n = 0;
  uint32_t node_count = 0;

  Csr deps, dependents;
  std::vector<uint8_t> is_task, is_leaf, is_root, in_result, in_graph, detached;
  std::vector<uint64_t> priority;
  // Per node, the detached data roots it needs, in the order they were
  // detached: det_targets[det_ends[v] .. det_ends[v] + det_len[v]].
  std::vector<uint32_t> det_ends, det_targets, det_len;
  uint64_t leaf_count = 0, root_count = 0, remaining = 0, removed_leaf_count = 0, ordered_count = 0;
  std::vector<uint32_t> waiting;  // dependencies still without a priority
  std::vector<uint64_t> weight;   // dependency weight: 1 plus the weights of all dependencies

  std::string_view key_text(uint32_t v) const { return v < n ? keys[v] : external[ext_by_rank[v - n]]; }
};

// Checks the input and prepares g from it; the error of the first check that
// fails, if any. An empty input leaves g.n at 0 and prepares nothing. The
// inputs are borrowed: they must outlive g.
std::optional<OrderError> prepare_graph(PreparedGraph& g, std::span<const std::string_view> keys,
                                        std::span<const uint32_t> dep_ends, std::span<const uint32_t> dep_targets,
                                        std::span<const uint8_t> is_task,
                                        std::span<const std::string_view> external_keys);

}  // namespace molvex::order
