// Builds order_indexed inputs from named nodes, so test graphs read like the
// drawings they come from.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/order/order.hpp"

namespace molvex::order::testing {

// Turns named nodes into the flat arrays order_indexed takes: build gives names numeric ids and
// packs the dependency lists end to end, and run passes views of the result on.
struct Node {
  std::string key;
  std::vector<std::string> deps;  // keys of tasks or of external keys
  bool task = true;
};

struct Inputs {
  std::vector<std::string> keys;
  std::vector<uint32_t> dep_ends;
  std::vector<uint32_t> dep_targets;
  std::vector<uint8_t> is_task;
  std::vector<std::string> external;

  OrderResult run() const {
    std::vector<std::string_view> k(keys.begin(), keys.end());
    std::vector<std::string_view> e(external.begin(), external.end());
    return order_indexed(k, dep_ends, dep_targets, is_task, e);
  }
};

inline Inputs build(const std::vector<Node>& nodes, const std::vector<std::string>& external = {}) {
  Inputs in;
  in.external = external;
  std::map<std::string, uint32_t> id;
  for (const Node& node : nodes) id.emplace(node.key, static_cast<uint32_t>(id.size()));
  // External ids follow the node ids: with two nodes, the first external key gets 2.
  for (size_t j = 0; j < external.size(); ++j) id.emplace(external[j], static_cast<uint32_t>(nodes.size() + j));
  for (const Node& node : nodes) {
    in.keys.push_back(node.key);
    // Ids exist before this loop, so a node may name a later one; at throws on an unknown name.
    for (const std::string& d : node.deps) in.dep_targets.push_back(id.at(d));
    // For a, b on a, c on b, the ends are 0, 1, 2.
    in.dep_ends.push_back(static_cast<uint32_t>(in.dep_targets.size()));
    in.is_task.push_back(node.task ? 1 : 0);
  }
  return in;
}

}  // namespace molvex::order::testing
