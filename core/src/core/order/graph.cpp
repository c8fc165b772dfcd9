// Input checks and graph preparation: ids to nodes, the rows, non-task
// leaves and data roots set aside, dependency weights and cycle reports.
#include "core/order/graph.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <utility>

#include <fmt/format.h>

namespace molvex::order {

// Turns borrowed task rows into the graph the walk starts from. prepare_graph() hands its spans to
// a Preparer, whose run() goes through fixed stages that share one PreparedGraph: checked rows,
// their reverse, per-node flags, the set-aside passes, then rebuilt rows and weights. Each stage
// relies on what the earlier ones left there. The first failing check ends the run and leaves the
// graph partly filled. A cycle is found only in the last stage, so the stages before it also run
// on cyclic input.
Csr reverse_csr(const Csr& csr, size_t node_count) {
  Csr out;
  out.ends.assign(node_count + 1, 0);
  // Counts go one slot up, so the running sum leaves each row's start at its own index: row
  // lengths 2, 0, 1 give ends 0, 2, 2, 3.
  for (uint32_t t : csr.targets) ++out.ends[t + 1];
  for (size_t v = 0; v < node_count; ++v) out.ends[v + 1] += out.ends[v];
  out.targets.resize(csr.targets.size());
  // The fill advances a copy of the row starts, because ends must still hold them afterwards.
  std::vector<uint32_t> cursor(out.ends.begin(), out.ends.end() - 1);
  for (size_t k = 0; k < node_count; ++k) {
    for (uint32_t t : csr.row(static_cast<uint32_t>(k))) out.targets[cursor[t]++] = static_cast<uint32_t>(k);
  }
  return out;
}

namespace {

// Stands for "no node". It can't collide with an id, since run() rejects totals of 2^32 or more
// and the highest id is therefore 2^32 - 2.
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// Meant for one run over a fresh PreparedGraph: the stages append to its rows and increment its
// counters without resetting them first.
class Preparer {
 public:
  Preparer(PreparedGraph& g, std::span<const uint32_t> dep_ends, std::span<const uint32_t> dep_targets,
           std::span<const uint8_t> is_task_in)
      : g_(g), dep_ends_(dep_ends), dep_targets_(dep_targets), is_task_in_(is_task_in) {}

  std::optional<OrderError> run() {
    if (g_.keys.size() != dep_ends_.size() || g_.keys.size() != is_task_in_.size()) {
      return OrderError::invalid(fmt::format("length mismatch: {} keys, {} dep ends, {} is_task flags",
                                             g_.keys.size(), dep_ends_.size(), is_task_in_.size()));
    }
    g_.n = g_.keys.size();
    // Must come before the next check, which reads the entry at n - 1. External keys aren't
    // checked for duplicates in this case.
    if (g_.n == 0) return std::nullopt;
    // dep_ends has no leading 0, so its last entry is the total. With the monotonic check in
    // build_dependencies(), this puts every target in exactly one row.
    if (dep_ends_[g_.n - 1] != dep_targets_.size()) {
      return OrderError::invalid(
          fmt::format("dep_ends end at {} but there are {} dep targets", dep_ends_[g_.n - 1], dep_targets_.size()));
    }
    const size_t total = g_.n + g_.external.size();
    if (total >= (uint64_t{1} << 32)) {
      return OrderError::invalid(fmt::format("{} nodes do not fit in 32-bit node ids", total));
    }
    g_.node_count = static_cast<uint32_t>(total);
    if (auto err = sort_external_keys()) return err;
    if (auto err = build_dependencies()) return err;
    g_.dependents = reverse_csr(g_.deps, g_.node_count);
    init_node_values();
    preprocess();
    reattach_unreachable_roots();
    rebuild_graph();
    return count_weights();
  }

 private:
  // Numbers external nodes by key rather than by position, so their ids don't depend on the order
  // the caller listed them in. Sorting also brings equal keys together for the duplicate check.
  // For "c", "a", "b", ext_by_rank is 1, 2, 0 and ext_rank_ is 2, 0, 1.
  std::optional<OrderError> sort_external_keys() {
    g_.ext_by_rank.resize(g_.external.size());
    std::iota(g_.ext_by_rank.begin(), g_.ext_by_rank.end(), 0u);
    std::sort(g_.ext_by_rank.begin(), g_.ext_by_rank.end(),
              [&](uint32_t a, uint32_t b) { return g_.external[a].compare(g_.external[b]) < 0; });
    for (size_t r = 1; r < g_.ext_by_rank.size(); ++r) {
      if (g_.external[g_.ext_by_rank[r - 1]] == g_.external[g_.ext_by_rank[r]]) {
        return OrderError::invalid(fmt::format("duplicate external key: {}", g_.external[g_.ext_by_rank[r]]));
      }
    }
    ext_rank_.resize(g_.external.size());
    for (uint32_t r = 0; r < g_.ext_by_rank.size(); ++r) ext_rank_[g_.ext_by_rank[r]] = r;
    return std::nullopt;
  }

  std::optional<OrderError> build_dependencies() {
    g_.deps.ends.reserve(size_t{g_.node_count} + 1);
    g_.deps.ends.push_back(0);
    g_.deps.targets.reserve(dep_targets_.size());
    uint32_t start = 0;
    for (size_t i = 0; i < g_.n; ++i) {
      const uint32_t end = dep_ends_[i];
      if (end < start || end > dep_targets_.size()) {
        return OrderError::invalid(fmt::format("dep_ends not monotonic at task {}", i));
      }
      // Taken from the output, not from start: earlier rows may have lost repeats, so the two
      // positions can differ.
      const size_t row_start = g_.deps.targets.size();
      for (uint32_t k = start; k < end; ++k) {
        uint32_t id = dep_targets_[k];
        if (id >= g_.node_count) {
          return OrderError::invalid(fmt::format("dep id {} out of range for {} nodes", id, g_.node_count));
        }
        // Translates a position in the caller's list to a rank. With n = 4 and the external keys
        // "c", "a", "b", id 4 ("c") becomes node 6. This can unsort a row that arrived sorted, so
        // the order is checked only after it.
        if (id >= g_.n) id = static_cast<uint32_t>(g_.n) + ext_rank_[id - g_.n];
        g_.deps.targets.push_back(id);
      }
      // Rows usually arrive sorted without repeats; only the others are fixed.
      auto first = g_.deps.targets.begin() + static_cast<ptrdiff_t>(row_start);
      // greater_equal catches a repeat as well as a descent: 3, 5, 5 is found through its last
      // pair.
      if (std::adjacent_find(first, g_.deps.targets.end(), std::greater_equal<uint32_t>()) != g_.deps.targets.end()) {
        std::sort(first, g_.deps.targets.end());
        g_.deps.targets.erase(std::unique(first, g_.deps.targets.end()), g_.deps.targets.end());
      }
      // The cast loses nothing, because run() has matched the number of targets to a 32-bit end.
      g_.deps.ends.push_back(static_cast<uint32_t>(g_.deps.targets.size()));
      start = end;
    }
    // External nodes have no dependencies, so their rows are all empty and end where the last
    // task's row does.
    g_.deps.ends.resize(size_t{g_.node_count} + 1, static_cast<uint32_t>(g_.deps.targets.size()));
    return std::nullopt;
  }

  // ---- preparation ------------------------------------------------------

  void init_node_values() {
    const uint32_t N = g_.node_count;
    g_.is_task.assign(N, 0);
    for (size_t i = 0; i < g_.n; ++i) g_.is_task[i] = is_task_in_[i] ? 1 : 0;
    g_.is_leaf.assign(N, 0);
    g_.is_root.assign(N, 0);
    for (uint32_t v = 0; v < N; ++v) {
      // A node without edges gets both flags, which keeps either step of preprocess() from taking
      // it.
      if (g_.dependents.row_len(v) == 0) {
        g_.is_leaf[v] = 1;
        ++g_.leaf_count;
      }
      if (g_.deps.row_len(v) == 0) {
        g_.is_root[v] = 1;
        ++g_.root_count;
      }
    }
    g_.priority.assign(N, 0);
    g_.in_result.assign(N, 0);
    g_.in_graph.assign(N, 1);
    g_.detached.assign(N, 0);
    g_.remaining = N;
  }

  // Passes of a leaf step and a root step until a leaf step removes nothing.
  // A node a step looked at and left alone stays alone in every later pass
  // (the counts it was judged on only fall, and its flags do not clear), so
  // each step looks only at the nodes flagged since that step last ran: a
  // chain that gives up one leaf per pass costs its length, not its length
  // times the graph.
  void preprocess() {
    const uint32_t N = g_.node_count;
    std::vector<uint32_t> live_dependents(N), undetached_deps(N);
    std::vector<uint32_t> leaves, roots, next_leaves, next_roots;
    for (uint32_t v = 0; v < N; ++v) {
      live_dependents[v] = g_.dependents.row_len(v);
      undetached_deps[v] = g_.deps.row_len(v);
      if (g_.is_leaf[v]) leaves.push_back(v);
      if (g_.is_root[v]) roots.push_back(v);
    }
    for (;;) {
      bool removed_any = false;
      next_leaves.clear();
      for (uint32_t c : leaves) {
        if (g_.is_root[c] || !g_.is_leaf[c]) continue;
        if (undetached_deps[c] < 2 || g_.is_task[c]) continue;
        g_.priority[c] = g_.remaining - 1 - g_.removed_leaf_count;
        g_.in_result[c] = 1;
        g_.is_leaf[c] = 0;
        g_.in_graph[c] = 0;
        ++g_.ordered_count;
        ++g_.removed_leaf_count;
        --g_.remaining;
        --g_.leaf_count;
        for (uint32_t t : g_.deps.row(c)) {
          --live_dependents[t];
          // A dependency becomes a leaf when its last live dependent goes. It is queued for the
          // next pass, not judged in this one.
          if (g_.detached[t] || live_dependents[t] > 0) continue;
          if (!g_.is_leaf[t]) {
            g_.is_leaf[t] = 1;
            ++g_.leaf_count;
            next_leaves.push_back(t);
          }
        }
        removed_any = true;
      }

      next_roots.clear();
      for (uint32_t c : roots) {
        if (!g_.is_root[c] || g_.is_leaf[c] || g_.is_task[c]) continue;
        // Only data shared by at least two live dependents is detached; with a single dependent it
        // stays in the graph.
        if (live_dependents[c] < 2) continue;
        g_.in_graph[c] = 0;
        g_.is_root[c] = 0;
        g_.detached[c] = 1;
        --g_.remaining;
        --g_.root_count;
        for (uint32_t t : g_.deps.row(c)) --live_dependents[t];
        for (uint32_t d : g_.dependents.row(c)) {
          --undetached_deps[d];
          // The count falls for every dependent, but an edge is recorded only for one still in the
          // graph. That node may yet be removed or detached, so the edges are filtered again
          // later.
          if (!g_.in_graph[d]) continue;
          detached_edges_.emplace_back(d, c);
          if (undetached_deps[d] == 0 && !g_.is_root[d]) {
            g_.is_root[d] = 1;
            ++g_.root_count;
            next_roots.push_back(d);
          }
        }
      }
      // Tested after the root step, so the last pass still detaches roots. A node that becomes a
      // root in that pass keeps its flag but isn't tried itself.
      if (!removed_any) break;
      // Nodes were queued in the order their neighbours went. Sorting restores ascending ids,
      // which fixes the order of removal and detachment.
      std::sort(next_leaves.begin(), next_leaves.end());
      std::sort(next_roots.begin(), next_roots.end());
      leaves.swap(next_leaves);
      roots.swap(next_roots);
    }
  }

  // A detached data root is numbered when the first node needing it is
  // placed. If every node needing it was later removed as a non-task leaf,
  // nothing would ever place it and the walk could not finish, so such a root
  // rejoins the graph as an isolated node and is ordered like one. A root
  // whose dependents were themselves detached is placed with them instead.
  void reattach_unreachable_roots() {
    for (uint32_t v = 0; v < g_.node_count; ++v) {
      if (!g_.detached[v]) continue;
      bool needed = false;
      // Needs the full rows, so this has to run before rebuild_graph() drops the edges of removed
      // leaves.
      for (uint32_t d : g_.dependents.row(v)) {
        // Rejoining swaps detached for in_graph, so the test on a node's dependents gives the same
        // answer whichever root is visited first.
        if (g_.in_graph[d] || g_.detached[d]) {
          needed = true;
          break;
        }
      }
      if (needed) continue;
      g_.detached[v] = 0;
      g_.in_graph[v] = 1;
      g_.is_root[v] = 1;
      g_.is_leaf[v] = 1;
      ++g_.remaining;
      ++g_.root_count;
      ++g_.leaf_count;
    }
    // Per node, the detached roots it needs, in the order they were detached;
    // edges from removed leaves or to roots that rejoined the graph are dropped.
    g_.det_ends.assign(size_t{g_.node_count} + 1, 0);
    // Both loops over the edges must use the same condition, or the fill would run past the slots
    // counted here.
    for (auto [d, c] : detached_edges_) {
      if (g_.detached[c] && (g_.in_graph[d] || g_.detached[d])) ++g_.det_ends[d + 1];
    }
    for (uint32_t v = 0; v < g_.node_count; ++v) g_.det_ends[v + 1] += g_.det_ends[v];
    g_.det_targets.resize(g_.det_ends[g_.node_count]);
    g_.det_len.assign(g_.node_count, 0);
    for (auto [d, c] : detached_edges_) {
      // det_len serves as the fill cursor and ends up as the row's length.
      if (g_.detached[c] && (g_.in_graph[d] || g_.detached[d])) g_.det_targets[g_.det_ends[d] + g_.det_len[d]++] = c;
    }
    detached_edges_ = {};
  }

  void rebuild_graph() {
    if (g_.remaining < g_.node_count) {
      Csr rebuilt;
      rebuilt.ends.reserve(size_t{g_.node_count} + 1);
      rebuilt.ends.push_back(0);
      rebuilt.targets.reserve(g_.deps.targets.size());
      for (uint32_t v = 0; v < g_.node_count; ++v) {
        // Nodes set aside keep an empty row, so node ids stay valid as indexes.
        if (g_.in_graph[v]) {
          for (uint32_t t : g_.deps.row(v)) {
            if (!g_.detached[t] && g_.in_graph[t]) rebuilt.targets.push_back(t);
          }
        }
        rebuilt.ends.push_back(static_cast<uint32_t>(rebuilt.targets.size()));
      }
      g_.deps = std::move(rebuilt);
      g_.dependents = reverse_csr(g_.deps, g_.node_count);
    }
    g_.waiting.resize(g_.node_count);
    // Taken from the rebuilt rows, so detached roots never hold a node back.
    for (uint32_t v = 0; v < g_.node_count; ++v) g_.waiting[v] = g_.deps.row_len(v);
  }

  // Visits a node once all its dependencies have weights. Shared dependencies count once per path:
  // in a diamond the root weighs 1, the two middle nodes 2 each and the top 1 + 2 + 2 = 5.
  std::optional<OrderError> count_weights() {
    const uint32_t N = g_.node_count;
    g_.weight.assign(N, 0);
    // A copy, because the walk needs waiting untouched.
    std::vector<uint32_t> pending(g_.waiting);
    std::vector<uint32_t> stack;
    uint64_t visited = 0;
    auto release_dependents = [&](uint32_t v) {
      for (uint32_t d : g_.dependents.row(v)) {
        if (--pending[d] == 0) stack.push_back(d);
      }
    };
    for (uint32_t v = 0; v < N; ++v) {
      if (!g_.in_graph[v] || g_.deps.row_len(v) != 0) continue;
      g_.weight[v] = 1;
      ++visited;
      release_dependents(v);
    }
    while (!stack.empty()) {
      uint32_t v = stack.back();
      stack.pop_back();
      uint64_t w = 1;
      for (uint32_t t : g_.deps.row(v)) {
        uint64_t add = g_.weight[t];
        // Path counts can double at every level, so the sum stops at the maximum instead of
        // wrapping round to a small weight.
        w = (w > std::numeric_limits<uint64_t>::max() - add) ? std::numeric_limits<uint64_t>::max() : w + add;
      }
      g_.weight[v] = w;
      ++visited;
      release_dependents(v);
    }
    // Nodes on a cycle, or depending on one, never reach zero pending and are missing from the
    // count.
    if (visited != g_.remaining) return OrderError::cycle(find_cycle());
    return std::nullopt;
  }

  std::vector<std::string> find_cycle() const {
    // Every visited node weighs at least 1, so a zero weight marks the ones left over.
    auto unreached = [&](uint32_t v) { return g_.in_graph[v] && g_.weight[v] == 0; };
    uint32_t u = kNone;
    for (uint32_t v = 0; v < g_.node_count; ++v) {
      if (unreached(v)) {
        u = v;
        break;
      }
    }
    if (u == kNone) return {"<unknown>"};
    std::vector<uint32_t> path{u};
    std::vector<uint32_t> position(g_.node_count, kNone);
    position[u] = 0;
    for (;;) {
      uint32_t next = kNone;
      for (uint32_t t : g_.deps.row(path.back())) {
        if (unreached(t)) {
          next = t;
          break;
        }
      }
      if (next == kNone) break;
      // The start may only lead into the cycle, so the keys before the repeated node are dropped:
      // path 7, 3, 5 followed by 3 reports 3, 5, 3.
      if (position[next] != kNone) {
        std::vector<std::string> keys;
        for (size_t i = position[next]; i < path.size(); ++i) keys.emplace_back(g_.key_text(path[i]));
        keys.emplace_back(g_.key_text(next));
        return keys;
      }
      position[next] = static_cast<uint32_t>(path.size());
      path.push_back(next);
    }
    std::vector<std::string> keys;
    for (uint32_t v : path) keys.emplace_back(g_.key_text(v));
    return keys;
  }

  PreparedGraph& g_;
  std::span<const uint32_t> dep_ends_;
  std::span<const uint32_t> dep_targets_;
  std::span<const uint8_t> is_task_in_;
  // The inverse of ext_by_rank: from a position in the caller's list to its rank.
  std::vector<uint32_t> ext_rank_;
  std::vector<std::pair<uint32_t, uint32_t>> detached_edges_;  // (dependent, detached root)
};

}  // namespace

std::optional<OrderError> prepare_graph(PreparedGraph& g, std::span<const std::string_view> keys,
                                        std::span<const uint32_t> dep_ends, std::span<const uint32_t> dep_targets,
                                        std::span<const uint8_t> is_task,
                                        std::span<const std::string_view> external_keys) {
  // Both spans are set before run(), which takes the node counts from them.
  g.keys = keys;
  g.external = external_keys;
  return Preparer(g, dep_ends, dep_targets, is_task).run();
}

}  // namespace molvex::order
