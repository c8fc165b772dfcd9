// The entry point: prepare the graph, walk it, hand back the tasks' numbers.
#include "core/order/order.hpp"

#include <utility>

#include "core/order/graph.hpp"
#include "core/order/walk.hpp"

namespace molvex::order {

// Runs preparation and then the walk over one PreparedGraph, passing on the first error, which
// display() turns into text.
std::string OrderError::display() const {
  switch (kind_) {
    case Kind::Cycle: {
      std::string text = "Cycle detected between the following keys:";
      for (const std::string& key : cycle_) {
        text += "\n  -> ";
        text += key;
      }
      return text;
    }
    case Kind::Invalid:
      return "order(): " + detail_;
    case Kind::DuplicateTaskKey:
      return "duplicate task key: " + detail_;
  }
  return detail_;
}

OrderResult order_indexed(std::span<const std::string_view> keys, std::span<const uint32_t> dep_ends,
                          std::span<const uint32_t> dep_targets, std::span<const uint8_t> is_task,
                          std::span<const std::string_view> external_keys) {
  PreparedGraph g;
  if (auto err = prepare_graph(g, keys, dep_ends, dep_targets, is_task, external_keys)) return std::move(*err);
  // With no tasks nothing was prepared, so the walk must not run; external keys alone give an
  // empty result.
  if (g.n == 0) return std::vector<uint64_t>{};
  if (auto err = walk_graph(g)) return std::move(*err);
  // External nodes are numbered from n upward, so cutting the array to n drops exactly their
  // entries.
  g.priority.resize(g.n);
  return std::move(g.priority);
}

}  // namespace molvex::order
