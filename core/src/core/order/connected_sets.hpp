// The roots (or, over the reversed graph, the leaves) each node connects to,
// as sets shared between nodes, and the counts the sort key takes from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/order/graph.hpp"

namespace molvex::order {

// Every distinct set exists once, so two nodes reach the same set exactly
// when their `set_of` ids are equal; set 0 is the empty set, held by the start
// nodes themselves and by every node outside the graph. The members of all
// sets sit one after another in one array.
struct ConnectedSets {
  std::vector<uint32_t> members;  // each set's members in ascending id order
  std::vector<size_t> offsets;    // set s is members[offsets[s] .. offsets[s+1]]
  std::vector<uint32_t> set_of;   // per node: its set id
  std::vector<uint32_t> weight;   // per node: largest fan-out toward the start nodes

  std::span<const uint32_t> set(uint32_t id) const {
    return std::span<const uint32_t>(members.data() + offsets[id], offsets[id + 1] - offsets[id]);
  }
  size_t set_count() const { return offsets.size() - 1; }
};

// How many start nodes each node connects to (0 for the start nodes
// themselves and for nodes outside the graph) and the fan-out weight.
struct RootCounts {
  std::vector<uint32_t> size;
  std::vector<uint32_t> weight;
};

// What the start nodes reach, split into weakly connected parts. A part with
// at most kMaskStarts start nodes numbers them in ascending id order, so a
// node's set fits one 64-bit mask whose bits, low to high, are its members in
// ascending order. Larger parts keep sets of ids.
inline constexpr uint32_t kMaskStarts = 64;

struct Parts {
  std::vector<uint32_t> order;      // every reached node, in topological order
  std::vector<uint32_t> part;       // per reached node: the smallest id of its part
  std::vector<uint32_t> starts_in;  // per part: its number of start nodes
  std::vector<uint64_t> mask;       // per start node of a small part: its bit
  std::vector<uint32_t> by_bit;     // per part: its start nodes from by_bit_at[part]
  std::vector<uint32_t> by_bit_at;

  bool small(uint32_t v) const { return starts_in[part[v]] <= kMaskStarts; }
};

// In all of these, first and second are a graph and its reverse; the start
// nodes are the in-graph nodes whose row in first is empty, and the graph
// must be acyclic with no row naming a node outside it.

Parts find_parts(const Csr& first, const Csr& second, std::span<const uint8_t> in_graph);
// The parts of the reversed graph, from those of the graph when every
// in-graph node was reached: the same parts, the order backwards, other
// start nodes.
Parts reversed_parts(Parts&& p, const Csr& reversed, std::span<const uint8_t> in_graph);

RootCounts count_roots(const Csr& first, const Csr& second, Parts& parts);
// The sets, with set_of filled in only where wanted[v] is non-zero (elsewhere
// it may be 0); weight is not filled in.
ConnectedSets sets_of(const Csr& first, const Csr& second, std::span<const uint8_t> in_graph,
                      std::span<const uint8_t> wanted, Parts& parts);

// The same, each finding its own parts.
ConnectedSets connecting_sets_of(const Csr& first, const Csr& second, std::span<const uint8_t> in_graph,
                                 std::span<const uint8_t> wanted);
RootCounts count_connecting_roots(const Csr& first, const Csr& second, std::span<const uint8_t> in_graph);

// Every node's set and weight, built directly: the reference the faster
// forms above are checked against.
ConnectedSets connecting_to_roots(const Csr& first, const Csr& second, std::span<const uint8_t> in_graph);

}  // namespace molvex::order
