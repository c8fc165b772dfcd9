#include "order/order.hpp"

#include "order/connected_sets.hpp"
#include "order/graph.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace molvex::order {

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

Csr reverse_csr(const Csr& csr, size_t node_count) {
  Csr out;
  out.ends.assign(node_count + 1, 0);
  for (uint32_t t : csr.targets) ++out.ends[t + 1];
  for (size_t v = 0; v < node_count; ++v) out.ends[v + 1] += out.ends[v];
  out.targets.resize(csr.targets.size());
  std::vector<uint32_t> cursor(out.ends.begin(), out.ends.end() - 1);
  for (size_t k = 0; k < node_count; ++k) {
    for (uint32_t t : csr.row(static_cast<uint32_t>(k))) out.targets[cursor[t]++] = static_cast<uint32_t>(k);
  }
  return out;
}


namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

struct Path {
  std::vector<uint32_t> nodes;
  uint32_t split_depth = 0;
};

// A leaf in a bucket, with its insertion number (see Orderer::buckets_).
struct Entry {
  uint64_t seq;
  uint32_t rank;  // the leaf's place in the sort-key order, kept here for the heap
  uint32_t node;
};
struct Bucket {
  std::vector<Entry> all;
  std::vector<Entry> frontier;
};

// One call of order_indexed: the prepared graph, the sort key and the walk.
class Orderer {
 public:
  Orderer(std::span<const std::string_view> keys, std::span<const uint32_t> dep_ends,
          std::span<const uint32_t> dep_targets, std::span<const uint8_t> is_task_in,
          std::span<const std::string_view> external_keys)
      : keys_(keys), dep_ends_(dep_ends), dep_targets_(dep_targets), is_task_in_(is_task_in), ext_(external_keys) {}

  OrderResult run() {
    if (keys_.size() != dep_ends_.size() || keys_.size() != is_task_in_.size()) {
      return OrderError::invalid(fmt::format("length mismatch: {} keys, {} dep ends, {} is_task flags", keys_.size(),
                                             dep_ends_.size(), is_task_in_.size()));
    }
    n_ = keys_.size();
    if (n_ == 0) return std::vector<uint64_t>{};
    if (dep_ends_[n_ - 1] != dep_targets_.size()) {
      return OrderError::invalid(
          fmt::format("dep_ends end at {} but there are {} dep targets", dep_ends_[n_ - 1], dep_targets_.size()));
    }
    const size_t total = n_ + ext_.size();
    if (total >= (uint64_t{1} << 32)) {
      return OrderError::invalid(fmt::format("{} nodes do not fit in 32-bit node ids", total));
    }
    node_count_ = static_cast<uint32_t>(total);
    if (auto err = sort_external_keys()) return std::move(*err);
    if (auto err = build_dependencies()) return std::move(*err);
    dependents_ = reverse_csr(deps_, node_count_);
    init_node_values();
    preprocess();
    reattach_unreachable_roots();
    rebuild_graph();
    if (auto err = count_weights()) return std::move(*err);
    compute_sets_and_key();
    if (auto err = walk()) return std::move(*err);
    priority_.resize(n_);
    return std::move(priority_);
  }

 private:
  // ---- input ----------------------------------------------------------

  std::string_view key_text(uint32_t v) const { return v < n_ ? keys_[v] : ext_[ext_by_rank_[v - n_]]; }

  std::optional<OrderError> sort_external_keys() {
    ext_by_rank_.resize(ext_.size());
    std::iota(ext_by_rank_.begin(), ext_by_rank_.end(), 0u);
    std::sort(ext_by_rank_.begin(), ext_by_rank_.end(),
              [&](uint32_t a, uint32_t b) { return ext_[a].compare(ext_[b]) < 0; });
    for (size_t r = 1; r < ext_by_rank_.size(); ++r) {
      if (ext_[ext_by_rank_[r - 1]] == ext_[ext_by_rank_[r]]) {
        return OrderError::invalid(fmt::format("duplicate external key: {}", ext_[ext_by_rank_[r]]));
      }
    }
    ext_rank_.resize(ext_.size());
    for (uint32_t r = 0; r < ext_by_rank_.size(); ++r) ext_rank_[ext_by_rank_[r]] = r;
    return std::nullopt;
  }

  std::optional<OrderError> build_dependencies() {
    deps_.ends.reserve(size_t{node_count_} + 1);
    deps_.ends.push_back(0);
    deps_.targets.reserve(dep_targets_.size());
    uint32_t start = 0;
    for (size_t i = 0; i < n_; ++i) {
      const uint32_t end = dep_ends_[i];
      if (end < start || end > dep_targets_.size()) {
        return OrderError::invalid(fmt::format("dep_ends not monotonic at task {}", i));
      }
      const size_t row_start = deps_.targets.size();
      for (uint32_t k = start; k < end; ++k) {
        uint32_t id = dep_targets_[k];
        if (id >= node_count_) {
          return OrderError::invalid(fmt::format("dep id {} out of range for {} nodes", id, node_count_));
        }
        if (id >= n_) id = static_cast<uint32_t>(n_) + ext_rank_[id - n_];
        deps_.targets.push_back(id);
      }
      // Rows usually arrive sorted without repeats; only the others are fixed.
      auto first = deps_.targets.begin() + static_cast<ptrdiff_t>(row_start);
      if (std::adjacent_find(first, deps_.targets.end(), std::greater_equal<uint32_t>()) != deps_.targets.end()) {
        std::sort(first, deps_.targets.end());
        deps_.targets.erase(std::unique(first, deps_.targets.end()), deps_.targets.end());
      }
      deps_.ends.push_back(static_cast<uint32_t>(deps_.targets.size()));
      start = end;
    }
    deps_.ends.resize(size_t{node_count_} + 1, static_cast<uint32_t>(deps_.targets.size()));
    return std::nullopt;
  }

  // ---- preparation ------------------------------------------------------

  void init_node_values() {
    const uint32_t N = node_count_;
    is_task_.assign(N, 0);
    for (size_t i = 0; i < n_; ++i) is_task_[i] = is_task_in_[i] ? 1 : 0;
    is_leaf_.assign(N, 0);
    is_root_.assign(N, 0);
    for (uint32_t v = 0; v < N; ++v) {
      if (dependents_.row_len(v) == 0) {
        is_leaf_[v] = 1;
        ++leaf_count_;
      }
      if (deps_.row_len(v) == 0) {
        is_root_[v] = 1;
        ++root_count_;
      }
    }
    priority_.assign(N, 0);
    in_result_.assign(N, 0);
    in_graph_.assign(N, 1);
    detached_.assign(N, 0);
    remaining_ = N;
  }

  // Passes of a leaf step and a root step until a leaf step removes nothing.
  // A node a step looked at and left alone stays alone in every later pass
  // (the counts it was judged on only fall, and its flags do not clear), so
  // each step looks only at the nodes flagged since that step last ran: a
  // chain that gives up one leaf per pass costs its length, not its length
  // times the graph.
  void preprocess() {
    const uint32_t N = node_count_;
    std::vector<uint32_t> live_dependents(N), undetached_deps(N);
    std::vector<uint32_t> leaves, roots, next_leaves, next_roots;
    for (uint32_t v = 0; v < N; ++v) {
      live_dependents[v] = dependents_.row_len(v);
      undetached_deps[v] = deps_.row_len(v);
      if (is_leaf_[v]) leaves.push_back(v);
      if (is_root_[v]) roots.push_back(v);
    }
    for (;;) {
      bool removed_any = false;
      next_leaves.clear();
      for (uint32_t c : leaves) {
        if (is_root_[c] || !is_leaf_[c]) continue;
        if (undetached_deps[c] < 2 || is_task_[c]) continue;
        priority_[c] = remaining_ - 1 - removed_leaf_count_;
        in_result_[c] = 1;
        is_leaf_[c] = 0;
        in_graph_[c] = 0;
        ++ordered_count_;
        ++removed_leaf_count_;
        --remaining_;
        --leaf_count_;
        for (uint32_t t : deps_.row(c)) {
          --live_dependents[t];
          if (detached_[t] || live_dependents[t] > 0) continue;
          if (!is_leaf_[t]) {
            is_leaf_[t] = 1;
            ++leaf_count_;
            next_leaves.push_back(t);
          }
        }
        removed_any = true;
      }

      next_roots.clear();
      for (uint32_t c : roots) {
        if (!is_root_[c] || is_leaf_[c] || is_task_[c]) continue;
        if (live_dependents[c] < 2) continue;
        in_graph_[c] = 0;
        is_root_[c] = 0;
        detached_[c] = 1;
        --remaining_;
        --root_count_;
        for (uint32_t t : deps_.row(c)) --live_dependents[t];
        for (uint32_t d : dependents_.row(c)) {
          --undetached_deps[d];
          if (!in_graph_[d]) continue;
          detached_edges_.emplace_back(d, c);
          if (undetached_deps[d] == 0 && !is_root_[d]) {
            is_root_[d] = 1;
            ++root_count_;
            next_roots.push_back(d);
          }
        }
      }
      if (!removed_any) break;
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
    for (uint32_t v = 0; v < node_count_; ++v) {
      if (!detached_[v]) continue;
      bool needed = false;
      for (uint32_t d : dependents_.row(v)) {
        if (in_graph_[d] || detached_[d]) {
          needed = true;
          break;
        }
      }
      if (needed) continue;
      detached_[v] = 0;
      in_graph_[v] = 1;
      is_root_[v] = 1;
      is_leaf_[v] = 1;
      ++remaining_;
      ++root_count_;
      ++leaf_count_;
    }
    // Per node, the detached roots it needs, in the order they were detached;
    // edges from removed leaves or to roots that rejoined the graph are dropped.
    det_ends_.assign(size_t{node_count_} + 1, 0);
    for (auto [d, c] : detached_edges_) {
      if (detached_[c] && (in_graph_[d] || detached_[d])) ++det_ends_[d + 1];
    }
    for (uint32_t v = 0; v < node_count_; ++v) det_ends_[v + 1] += det_ends_[v];
    det_targets_.resize(det_ends_[node_count_]);
    det_len_.assign(node_count_, 0);
    for (auto [d, c] : detached_edges_) {
      if (detached_[c] && (in_graph_[d] || detached_[d])) det_targets_[det_ends_[d] + det_len_[d]++] = c;
    }
    detached_edges_ = {};
  }

  void rebuild_graph() {
    if (remaining_ < node_count_) {
      Csr rebuilt;
      rebuilt.ends.reserve(size_t{node_count_} + 1);
      rebuilt.ends.push_back(0);
      rebuilt.targets.reserve(deps_.targets.size());
      for (uint32_t v = 0; v < node_count_; ++v) {
        if (in_graph_[v]) {
          for (uint32_t t : deps_.row(v)) {
            if (!detached_[t] && in_graph_[t]) rebuilt.targets.push_back(t);
          }
        }
        rebuilt.ends.push_back(static_cast<uint32_t>(rebuilt.targets.size()));
      }
      deps_ = std::move(rebuilt);
      dependents_ = reverse_csr(deps_, node_count_);
    }
    waiting_.resize(node_count_);
    for (uint32_t v = 0; v < node_count_; ++v) waiting_[v] = deps_.row_len(v);
  }

  std::optional<OrderError> count_weights() {
    const uint32_t N = node_count_;
    weight_.assign(N, 0);
    std::vector<uint32_t> pending(waiting_);
    std::vector<uint32_t> stack;
    uint64_t visited = 0;
    auto release_dependents = [&](uint32_t v) {
      for (uint32_t d : dependents_.row(v)) {
        if (--pending[d] == 0) stack.push_back(d);
      }
    };
    for (uint32_t v = 0; v < N; ++v) {
      if (!in_graph_[v] || deps_.row_len(v) != 0) continue;
      weight_[v] = 1;
      ++visited;
      release_dependents(v);
    }
    while (!stack.empty()) {
      uint32_t v = stack.back();
      stack.pop_back();
      uint64_t w = 1;
      for (uint32_t t : deps_.row(v)) {
        uint64_t add = weight_[t];
        w = (w > std::numeric_limits<uint64_t>::max() - add) ? std::numeric_limits<uint64_t>::max() : w + add;
      }
      weight_[v] = w;
      ++visited;
      release_dependents(v);
    }
    if (visited != remaining_) return OrderError::cycle(find_cycle());
    return std::nullopt;
  }

  std::vector<std::string> find_cycle() const {
    auto unreached = [&](uint32_t v) { return in_graph_[v] && weight_[v] == 0; };
    uint32_t u = kNone;
    for (uint32_t v = 0; v < node_count_; ++v) {
      if (unreached(v)) {
        u = v;
        break;
      }
    }
    if (u == kNone) return {"<unknown>"};
    std::vector<uint32_t> path{u};
    std::vector<uint32_t> position(node_count_, kNone);
    position[u] = 0;
    for (;;) {
      uint32_t next = kNone;
      for (uint32_t t : deps_.row(path.back())) {
        if (unreached(t)) {
          next = t;
          break;
        }
      }
      if (next == kNone) break;
      if (position[next] != kNone) {
        std::vector<std::string> keys;
        for (size_t i = position[next]; i < path.size(); ++i) keys.emplace_back(key_text(path[i]));
        keys.emplace_back(key_text(next));
        return keys;
      }
      position[next] = static_cast<uint32_t>(path.size());
      path.push_back(next);
    }
    std::vector<std::string> keys;
    for (uint32_t v : path) keys.emplace_back(key_text(v));
    return keys;
  }

  // ---- sets, sort key, leaves ---------------------------------------------

  // The sort key, ascending: dependency weight, dependency count, root set
  // size, then the larger root fan-out first, then the key text (bytes as
  // unsigned); the text is compared only when the four numbers tie.
  struct NodeKey {
    uint64_t weight;
    uint64_t prefix;   // the first eight bytes of the key text
    uint64_t prefix2;  // the next eight
    uint32_t dep_count;
    uint32_t root_set_size;
    uint32_t root_fanout;
  };
  int order_key(uint32_t a, uint32_t b) const { return compare_keys(node_key_[a], node_key_[b], a, b); }
  int compare_keys(const NodeKey& x, const NodeKey& y, uint32_t a, uint32_t b) const {
    if (x.weight != y.weight) return x.weight < y.weight ? -1 : 1;
    if (x.dep_count != y.dep_count) return x.dep_count < y.dep_count ? -1 : 1;
    if (x.root_set_size != y.root_set_size) return x.root_set_size < y.root_set_size ? -1 : 1;
    if (x.root_fanout != y.root_fanout) return x.root_fanout > y.root_fanout ? -1 : 1;
    if (x.prefix != y.prefix) return x.prefix < y.prefix ? -1 : 1;
    if (x.prefix2 != y.prefix2) return x.prefix2 < y.prefix2 ? -1 : 1;
    int c = key_text(a).compare(key_text(b));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }

  // The first sixteen bytes of each key text packed big-endian in two words
  // (zero-padded): differing prefixes order two texts as the texts themselves
  // do, so most ties on the numbers are settled without reaching the strings.
  // All the numbers of a node's sort key sit together, so that a comparison
  // reads one place per node.
  void compute_node_keys() {
    node_key_.resize(node_count_);
    for (uint32_t v = 0; v < node_count_; ++v) {
      std::string_view text = key_text(v);
      uint64_t prefix = 0, prefix2 = 0;
      for (size_t b = 0; b < 8; ++b) prefix = (prefix << 8) | (b < text.size() ? static_cast<uint8_t>(text[b]) : 0u);
      for (size_t b = 8; b < 16; ++b) prefix2 = (prefix2 << 8) | (b < text.size() ? static_cast<uint8_t>(text[b]) : 0u);
      node_key_[v] = NodeKey{weight_[v], prefix, prefix2, deps_.row_len(v), root_set_size_[v], root_fanout_[v]};
    }
  }
  bool key_less(uint32_t a, uint32_t b) const { return order_key(a, b) < 0; }

  Csr sorted_rows(const Csr& graph) const {
    Csr out = graph;
    for (uint32_t v = 0; v < node_count_; ++v) {
      auto first = out.targets.begin() + out.ends[v];
      auto last = out.targets.begin() + out.ends[v + 1];
      if (last - first <= 1) continue;
      if (last - first <= 16) {
        // Short rows, the usual case: a stable insertion sort, no buffer.
        for (auto it = first + 1; it != last; ++it) {
          uint32_t x = *it;
          auto hole = it;
          while (hole != first && key_less(x, *(hole - 1))) {
            *hole = *(hole - 1);
            --hole;
          }
          *hole = x;
        }
      } else {
        std::stable_sort(first, last, [&](uint32_t a, uint32_t b) { return key_less(a, b); });
      }
    }
    return out;
  }

  void compute_sets_and_key() {
    const uint32_t N = node_count_;
    // Both directions share the parts; every in-graph node was reached when
    // the weights were counted, so the reversed order serves the leaves.
    Parts parts = find_parts(deps_, dependents_, in_graph_);
    {
      RootCounts roots = count_roots(deps_, dependents_, parts);
      root_fanout_ = std::move(roots.weight);
      root_set_size_ = std::move(roots.size);
    }
    parts = reversed_parts(std::move(parts), dependents_, in_graph_);
    // The walk asks for the leaf set of root nodes only.
    leaves_ = sets_of(dependents_, deps_, in_graph_, is_root_, parts);
    leaves_.weight = {};
    compute_node_keys();

    // Every leaf, in ascending sort-key order. The walk compares leaves in
    // its buckets many times, so each leaf also gets its place in this order
    // as a rank (equal keys, equal rank): one integer comparison each time.
    // The keys are sorted as copies next to their ids rather than through
    // the ids, which keeps the sort in one stretch of memory; equal keys stay
    // in id order, as a stable sort of the ids would leave them.
    {
      std::vector<std::pair<NodeKey, uint32_t>> leaf_keys;
      for (uint32_t v = 0; v < N; ++v) {
        if (is_leaf_[v]) leaf_keys.emplace_back(node_key_[v], v);
      }
      std::sort(leaf_keys.begin(), leaf_keys.end(), [&](const auto& a, const auto& b) {
        const int c = compare_keys(a.first, b.first, a.second, b.second);
        return c != 0 ? c < 0 : a.second < b.second;
      });
      sorted_leaves_.resize(leaf_keys.size());
      leaf_rank_.assign(N, 0);
      for (size_t i = 0; i < leaf_keys.size(); ++i) {
        sorted_leaves_[i] = leaf_keys[i].second;
        if (i == 0) continue;
        const bool same = compare_keys(leaf_keys[i - 1].first, leaf_keys[i].first, leaf_keys[i - 1].second,
                                       leaf_keys[i].second) == 0;
        leaf_rank_[leaf_keys[i].second] = leaf_rank_[leaf_keys[i - 1].second] + (same ? 0 : 1);
      }
    }

    min_open_roots_ = max_open_roots_ = remaining_;
    open_root_count_.assign(N, 0);
    frontier_.assign(N, 0);
    seq_.assign(N, 0);
    // Counts never rise above a proper leaf's root set size, so the buckets
    // above the largest one would stay empty: they are not made.
    uint64_t largest = 1;
    for (uint32_t v = 0; v < N; ++v) {
      if (is_leaf_[v] && !is_root_[v]) largest = std::max<uint64_t>(largest, root_set_size_[v]);
    }
    buckets_.assign(largest + 1, {});
    live_.assign(largest + 1, 0);
    for (uint32_t v = 0; v < N; ++v) {
      if (!is_leaf_[v] || is_root_[v]) continue;
      proper_leaves_.push_back(v);
      uint64_t d = root_set_size_[v];
      min_open_roots_ = std::min(min_open_roots_, d);
      max_open_roots_ = std::max(max_open_roots_, d);
      open_root_count_[v] = d;
      bucket_push(d, v);
      ++live_[d];
      top_bucket_ = std::max(top_bucket_, d);
    }
    top_pushed_ = top_bucket_;
    if (!proper_leaves_.empty()) {
      std::vector<uint8_t> checked(leaves_.set_count(), 0);
      for (uint32_t v = 0; v < N && full_leaf_set_ == kNone; ++v) {
        if (!is_root_[v]) continue;  // only roots ask for their leaf set
        uint32_t s = leaves_.set_of[v];
        if (checked[s]) continue;
        checked[s] = 1;
        auto members = leaves_.set(s);
        if (std::equal(members.begin(), members.end(), proper_leaves_.begin(), proper_leaves_.end())) full_leaf_set_ = s;
      }
    }

    const double ratio = std::fabs(static_cast<double>(root_count_) - static_cast<double>(leaf_count_)) /
                         static_cast<double>(root_count_);
    largest_first_ = true;
    if (std::isfinite(ratio) && ratio < 0.8) {
      size_t reference = 0;
      for (uint32_t r = 0; r < N; ++r) {
        if (!is_root_[r]) continue;
        size_t s = leaves_.set(leaves_.set_of[r]).size();
        if (reference == 0) {
          reference = s;
        } else if (s != reference) {
          largest_first_ = false;
          break;
        }
      }
    }

    if (!largest_first_) std::reverse(sorted_leaves_.begin(), sorted_leaves_.end());

    deps_by_key_ = sorted_rows(deps_);
    dependents_by_key_ = sorted_rows(dependents_);
  }

  // ---- the walk ------------------------------------------------------------

  std::optional<OrderError> walk() {
    const uint32_t N = node_count_;
    explored_.assign(N, 0);
    parked_.assign(N, kNone);
    while (ordered_count_ < N) {
      uint32_t target = kNone;
      if (auto err = choose_target(target)) return err;
      walk_stack_.push_back(target);
      build_stack(target);
      pop_stack();
      if (!ready_list_.empty()) explore_ready();
    }
    return std::nullopt;
  }

  // Heap order: the top is the smallest sort key, the earliest entry on ties.
  bool entry_after(const Entry& a, const Entry& b) const {
    return a.rank > b.rank || (a.rank == b.rank && a.seq > b.seq);
  }
  void heap_push(std::vector<Entry>& heap, Entry e) {
    heap.push_back(e);
    std::push_heap(heap.begin(), heap.end(), [&](const Entry& a, const Entry& b) { return entry_after(a, b); });
  }
  void bucket_push(uint64_t b, uint32_t v) {
    seq_[v] = next_seq_++;
    heap_push(buckets_[b].all, {seq_[v], leaf_rank_[v], v});
    if (frontier_[v]) heap_push(buckets_[b].frontier, {seq_[v], leaf_rank_[v], v});
  }
  uint32_t bucket_best(std::vector<Entry>& heap, uint64_t c) {
    while (!heap.empty()) {
      const Entry& top = heap.front();
      if (is_leaf_[top.node] && open_root_count_[top.node] == c) return top.node;
      std::pop_heap(heap.begin(), heap.end(), [&](const Entry& a, const Entry& b) { return entry_after(a, b); });
      heap.pop_back();
    }
    return kNone;
  }

  std::optional<OrderError> choose_target(uint32_t& target) {
    while (top_bucket_ > 0 && live_[top_bucket_] == 0) --top_bucket_;
    uint64_t c = min_open_roots_;
    bool found = false;
    for (; c < max_open_roots_; ++c) {
      if (c > top_bucket_) {
        c = max_open_roots_;
        break;
      }
      if (c <= degree_offset_ || live_[c] == 0) continue;
      found = true;
      break;
    }
    min_open_roots_ = c;
    if (found && frontier_size_ > 0) {
      Bucket& bucket = buckets_[c];
      uint32_t best = bucket_best(bucket.frontier, c);
      if (best == kNone) best = bucket_best(bucket.all, c);
      if (best == kNone) return OrderError::invalid("non-empty candidate bucket");
      target = best;
      return std::nullopt;
    }
    if (sorted_leaves_.empty()) return OrderError::invalid("targets remain while tasks unordered");
    target = sorted_leaves_.back();
    sorted_leaves_.pop_back();
    return std::nullopt;
  }

  void build_stack(uint32_t target) {
    auto row = deps_.row(target);
    next_.assign(row.begin(), row.end());
    while (!next_.empty()) {
      uint32_t best = next_[0];
      for (size_t i = 1; i < next_.size(); ++i) {
        if (key_less(best, next_[i])) best = next_[i];
      }
      walk_stack_.push_back(best);
      next_.clear();
      for (uint32_t t : deps_.row(best)) {
        if (!in_result_[t]) next_.push_back(t);
      }
      walk_stack_.insert(walk_stack_.end(), next_.begin(), next_.end());
    }
  }

  bool has_parked(uint32_t v) const { return parked_[v] != kNone; }

  std::vector<Path> take_parked(uint32_t v) {
    uint32_t slot = parked_[v];
    parked_[v] = kNone;
    std::vector<Path> list = std::move(parked_pool_[slot]);
    parked_pool_[slot].clear();
    free_slots_.push_back(slot);
    return list;
  }

  void park(uint32_t v, std::vector<Path> list) {
    if (list.empty()) return;
    uint32_t slot;
    if (!free_slots_.empty()) {
      slot = free_slots_.back();
      free_slots_.pop_back();
    } else {
      slot = static_cast<uint32_t>(parked_pool_.size());
      parked_pool_.emplace_back();
    }
    parked_pool_[slot] = std::move(list);
    parked_[v] = slot;
  }

  void pop_stack() {
    backtracked_ = false;
    std::vector<uint32_t>& deps = pending_deps_;
    while (!walk_stack_.empty()) {
      uint32_t v = walk_stack_.back();
      walk_stack_.pop_back();
      if (in_result_[v]) continue;
      if (waiting_[v] > 0) {
        walk_stack_.push_back(v);
        deps.clear();
        for (uint32_t t : deps_by_key_.row(v)) {
          if (!in_result_[t]) deps.push_back(t);
        }
        size_t plain = 0;
        for (uint32_t t : deps) plain += has_parked(t) ? 0 : 1;
        if (plain >= 2) backtracked_ = true;
        for (uint32_t t : deps) {
          if (!has_parked(t)) walk_stack_.push_back(t);
        }
        for (uint32_t t : deps) {
          if (!has_parked(t)) continue;
          for (const Path& p : take_parked(t)) walk_stack_.insert(walk_stack_.end(), p.nodes.rbegin(), p.nodes.rend());
        }
        continue;
      }
      if (backtracked_ && !ready_list_.empty() && ready_list_.size() < walk_stack_.size()) explore_ready();
      place_node(v);
    }
  }

  void number(uint32_t v) {
    priority_[v] = next_priority_;
    in_result_[v] = 1;
    if (v < n_) ++next_priority_;
    ++ordered_count_;
  }

  // Numbers the detached roots y needs, the last detached first, each just
  // before y. A root that was itself detached after its own inputs were
  // (its inputs all shared data roots) gets those inputs numbered before it.
  void place_detached_inputs(uint32_t y) {
    if (det_len_[y] == 0) return;
    det_stack_.clear();
    det_stack_.push_back(y);
    while (!det_stack_.empty()) {
      uint32_t top = det_stack_.back();
      if (det_len_[top] > 0) {
        uint32_t d = det_targets_[det_ends_[top] + --det_len_[top]];
        if (!in_result_[d]) det_stack_.push_back(d);
        continue;
      }
      det_stack_.pop_back();
      if (top != y && !in_result_[top]) number(top);
    }
  }

  void place_node(uint32_t v) {
    chain_.clear();
    chain_.push_back(v);
    while (!chain_.empty()) {
      uint32_t y = chain_.back();
      chain_.pop_back();
      explored_[y] = 0;
      if (frontier_[y]) {
        frontier_[y] = 0;
        --frontier_size_;
      }
      is_leaf_[y] = 0;
      if (in_result_[y]) continue;
      place_detached_inputs(y);
      priority_[y] = next_priority_;
      in_result_[y] = 1;
      if (y < n_) ++next_priority_;
      if (is_root_[y]) leaf_upkeep(y);
      ++ordered_count_;
      auto dependents = dependents_.row(y);
      for (uint32_t d : dependents) {
        --waiting_[d];
        if (!frontier_[d]) {
          frontier_[d] = 1;
          ++frontier_size_;
          if (is_leaf_[d] && !is_root_[d]) heap_push(buckets_[open_root_count_[d]].frontier, {seq_[d], leaf_rank_[d], d});
        }
        if (waiting_[d] == 0) {
          if (dependents.size() == 1) {
            chain_.push_back(d);
          } else {
            ready_list_.push_back(d);
          }
        }
      }
    }
  }

  void leaf_upkeep(uint32_t y) {
    const uint32_t set = leaves_.set_of[y];
    if (full_leaf_set_ != kNone && set == full_leaf_set_) {
      ++degree_offset_;
      return;
    }
    if (degree_offset_ > 0) {
      for (uint64_t b = 0; b <= top_pushed_ && b < buckets_.size(); ++b) {
        buckets_[b].all.clear();
        buckets_[b].frontier.clear();
        live_[b] = 0;
      }
      top_bucket_ = 0;
      uint64_t smallest = kNoCount;
      for (uint32_t u : proper_leaves_) {
        if (!is_leaf_[u]) continue;
        uint64_t count = open_root_count_[u] > degree_offset_ ? open_root_count_[u] - degree_offset_ : 0;
        open_root_count_[u] = count;
        bucket_push(count, u);
        ++live_[count];
        smallest = std::min(smallest, count);
        top_bucket_ = std::max(top_bucket_, count);
      }
      top_pushed_ = top_bucket_;
      min_open_roots_ = smallest == kNoCount ? remaining_ : smallest;
    }
    for (uint32_t l : leaves_.set(set)) {
      if (!is_leaf_[l]) continue;
      const uint64_t b = open_root_count_[l];
      --live_[b];
      if (b <= 1) {
        // The leaf stays in its bucket (so it may still be picked there while
        // others keep the bucket live) but no longer counts.
        if (b == 1 && live_[1] == 0 && min_open_roots_ < max_open_roots_) {
          uint64_t c = min_open_roots_;
          while (c < max_open_roots_ && c <= top_bucket_ && live_[c] == 0) ++c;
          min_open_roots_ = c > top_bucket_ ? max_open_roots_ : c;
        }
        continue;
      }
      open_root_count_[l] = b - 1;
      bucket_push(b - 1, l);
      ++live_[b - 1];
      if (min_open_roots_ > b - 1) min_open_roots_ = b - 1;
    }
    degree_offset_ = 0;
  }

  // Places the nodes of a path in order, each only once all its dependencies
  // are placed: a node still waiting (possible only on a path merged from
  // several that a placement elsewhere made stale) is left for a later step.
  void place_path(const std::vector<uint32_t>& nodes) {
    for (uint32_t p : nodes) {
      if (in_result_[p]) continue;
      if (waiting_[p] == 0) {
        place_node(p);
      } else {
        explored_[p] = 0;
      }
    }
  }

  void explore_ready() {
    // Both buffers outlive the call: the walk explores many times.
    std::vector<uint32_t>& candidates = candidates_;
    std::deque<Path>& queue = explore_queue_;
    candidates.clear();
    while (!ready_list_.empty()) {
      candidates.swap(ready_list_);
      ready_list_.clear();
      while (!candidates.empty()) {
        uint32_t cand = candidates.back();
        candidates.pop_back();
        if (explored_[cand] || in_result_[cand]) continue;
        if (is_leaf_[cand]) {
          place_node(cand);
          continue;
        }
        queue.clear();
        Path start;
        start.nodes.reserve(8);  // paths grow a node at a time
        start.nodes.push_back(cand);
        queue.push_back(std::move(start));
        while (!queue.empty()) {
          Path path = std::move(queue.front());
          queue.pop_front();
          follow(std::move(path), queue);
        }
      }
    }
  }

  void follow(Path path, std::deque<Path>& queue) {
    for (;;) {
      const uint32_t cur = path.nodes.back();
      explored_[cur] = 1;
      const auto dependents = dependents_.row(cur);
      const uint32_t dep_count = deps_.row_len(cur);
      if (dependents.empty()) {
        if (waiting_[cur] >= 2) {
          explored_[cur] = 0;
        } else {
          place_path(path.nodes);
        }
        return;
      }
      if (path.nodes.size() == 1 || dep_count == 1) {
        if (dependents.size() == 1) {
          path.nodes.push_back(dependents[0]);
          continue;
        }
        for (uint32_t d : dependents_by_key_.row(cur)) {
          if (deps_.row_len(d) != 1) continue;
          Path branch;
          branch.split_depth = path.split_depth + 1;
          branch.nodes.reserve(path.nodes.size() + 8);
          branch.nodes.assign(path.nodes.begin(), path.nodes.end());
          branch.nodes.push_back(d);
          queue.push_back(std::move(branch));
        }
        return;
      }
      if (has_parked(cur)) {
        std::vector<Path> list = take_parked(cur);
        list.push_back(std::move(path));
        explored_[cur] = 0;
        if (list.size() < waiting_[cur]) {
          park(cur, std::move(list));
          return;
        }
        const uint32_t split_depth = list.back().split_depth;
        std::vector<Path> kept;
        for (Path& p : list) {
          if (!in_result_[p.nodes[p.nodes.size() - 2]]) kept.push_back(std::move(p));
        }
        if (kept.size() < waiting_[cur]) {
          park(cur, std::move(kept));
          return;
        }
        if (split_depth <= 1) {
          run_joined(std::move(kept));
        } else {
          Path joined{{}, split_depth - 1};
          for (const Path& p : kept) joined.nodes.insert(joined.nodes.end(), p.nodes.begin(), p.nodes.end());
          queue.push_back(std::move(joined));
        }
        return;
      }
      if (dep_count <= 1 || waiting_[cur] >= 2) {
        std::vector<Path> list;
        list.push_back(std::move(path));
        park(cur, std::move(list));
        explored_[cur] = 0;
      } else {
        place_path(path.nodes);
      }
      return;
    }
  }

  // The paths that complete a join are placed in turn; a path stops at its
  // first node that still waits and goes to the back of the queue. Should a
  // full round place nothing (no path can move: none of our test or fuzz
  // inputs gets there, but a path merged from several holds the join once per
  // part and could stop at it while its later parts hold what the join waits
  // for), the remaining nodes are placed in path order skipping the ones that
  // wait, until nothing changes; anything still left goes to the walk. The
  // run therefore always ends.
  void run_joined(std::vector<Path> kept) {
    std::deque<std::pair<Path, size_t>> run;
    for (Path& p : kept) run.emplace_back(std::move(p), 0);
    size_t stalled = 0;
    while (!run.empty() && stalled < run.size()) {
      auto [path, pos] = std::move(run.front());
      run.pop_front();
      bool progressed = false;
      bool blocked = false;
      for (; pos < path.nodes.size(); ++pos) {
        uint32_t p = path.nodes[pos];
        if (in_result_[p]) continue;
        if (waiting_[p] != 0) {
          blocked = true;
          break;
        }
        place_node(p);
        progressed = true;
      }
      if (progressed) {
        stalled = 0;
      } else if (blocked) {
        ++stalled;
      }
      if (blocked) run.emplace_back(std::move(path), pos);
    }
    for (bool progressed = !run.empty(); progressed;) {
      progressed = false;
      for (auto& [path, pos] : run) {
        for (size_t i = pos; i < path.nodes.size(); ++i) {
          uint32_t p = path.nodes[i];
          if (in_result_[p] || waiting_[p] != 0) continue;
          place_node(p);
          progressed = true;
        }
      }
    }
    for (auto& [path, pos] : run) {
      for (size_t i = pos; i < path.nodes.size(); ++i) {
        if (!in_result_[path.nodes[i]]) explored_[path.nodes[i]] = 0;
      }
    }
  }

  static constexpr uint64_t kNoCount = std::numeric_limits<uint64_t>::max();

  std::span<const std::string_view> keys_;
  std::span<const uint32_t> dep_ends_;
  std::span<const uint32_t> dep_targets_;
  std::span<const uint8_t> is_task_in_;
  std::span<const std::string_view> ext_;
  size_t n_ = 0;
  uint32_t node_count_ = 0;
  std::vector<uint32_t> ext_by_rank_, ext_rank_;

  Csr deps_, dependents_, deps_by_key_, dependents_by_key_;
  std::vector<uint8_t> is_task_, is_leaf_, is_root_, in_result_, in_graph_, detached_;
  std::vector<uint64_t> priority_;
  std::vector<std::pair<uint32_t, uint32_t>> detached_edges_;  // (dependent, detached root)
  std::vector<uint32_t> det_ends_, det_targets_, det_len_, det_stack_;
  uint64_t leaf_count_ = 0, root_count_ = 0, remaining_ = 0, removed_leaf_count_ = 0, ordered_count_ = 0;
  std::vector<uint32_t> waiting_;
  std::vector<uint64_t> weight_;

  std::vector<uint32_t> root_fanout_, root_set_size_, leaf_rank_;
  std::vector<NodeKey> node_key_;
  ConnectedSets leaves_;
  std::vector<uint32_t> proper_leaves_;
  std::vector<uint64_t> open_root_count_;
  // A bucket holds its entries twice, as two heaps ordered by sort key and
  // then by insertion: every entry, and the entries on the frontier. Taking
  // the smallest valid entry thus finds the same leaf as a scan of the bucket
  // in insertion order would, without going through every leaf of a large
  // bucket at each choice. An entry that fails the validity test (leaf placed,
  // or moved to a lower bucket) can never pass it again, so it is dropped
  // when it reaches the top.
  std::vector<Bucket> buckets_;
  std::vector<uint64_t> seq_;  // per node: insertion number of its current bucket entry
  uint64_t next_seq_ = 0;
  std::vector<uint64_t> live_;
  uint64_t min_open_roots_ = 0, max_open_roots_ = 0;
  // No bucket above this index holds an entry or a count: counts only move to
  // lower buckets between folds. Scans stop here instead of running on to
  // max_open_roots_ (the number of nodes), which made choosing a target cost
  // O(nodes) whenever no bucket was live.
  uint64_t top_bucket_ = 0;
  uint64_t top_pushed_ = 0;  // highest bucket that may hold entries, for folds
  uint32_t full_leaf_set_ = kNone;
  bool largest_first_ = true;
  std::vector<uint32_t> sorted_leaves_;

  uint64_t next_priority_ = 0;
  std::vector<uint32_t> walk_stack_, ready_list_, next_, chain_, candidates_, pending_deps_;
  std::deque<Path> explore_queue_;
  std::vector<uint8_t> frontier_, explored_;
  uint64_t frontier_size_ = 0;
  std::vector<uint32_t> parked_;  // slot in parked_pool_ or kNone
  std::vector<std::vector<Path>> parked_pool_;
  std::vector<uint32_t> free_slots_;
  uint64_t degree_offset_ = 0;
  bool backtracked_ = false;
};

}  // namespace

OrderResult order_indexed(std::span<const std::string_view> keys, std::span<const uint32_t> dep_ends,
                          std::span<const uint32_t> dep_targets, std::span<const uint8_t> is_task,
                          std::span<const std::string_view> external_keys) {
  return Orderer(keys, dep_ends, dep_targets, is_task, external_keys).run();
}

}  // namespace molvex::order
