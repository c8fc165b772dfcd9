// The ordering walk: the sort key, the leaf order and the walk that gives
// every node of a prepared graph its priority.
#pragma once

#include <optional>

#include "core/order/graph.hpp"
#include "core/order/order.hpp"

namespace molvex::order {

// Fills g.priority for every node; the graph must have passed prepare_graph
// with at least one task.
std::optional<OrderError> walk_graph(PreparedGraph& g);

}  // namespace molvex::order
