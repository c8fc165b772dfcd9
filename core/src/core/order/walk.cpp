// The sort key and the walk. All state is per-node flags and counts, bucket
// heaps, stacks and queues owned by one call; nothing recurses.
#include "core/order/walk.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

#include "core/order/connected_sets.hpp"

namespace molvex::order {

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

struct Path {
  std::vector<uint32_t> nodes;
  uint32_t split_depth = 0;
};

// A leaf in a bucket, with its insertion number (see Walker::buckets_).
struct Entry {
  uint64_t seq;
  uint32_t rank;  // the leaf's place in the sort-key order, kept here for the heap
  uint32_t node;
};
struct Bucket {
  std::vector<Entry> all;
  std::vector<Entry> frontier;
};

// One walk over a prepared graph.
class Walker {
 public:
  explicit Walker(PreparedGraph& g) : g_(g) {}

  std::optional<OrderError> run() {
    compute_sets_and_key();
    return walk();
  }

 private:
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
    int c = g_.key_text(a).compare(g_.key_text(b));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }

  // The first sixteen bytes of each key text packed big-endian in two words
  // (zero-padded): differing prefixes order two texts as the texts themselves
  // do, so most ties on the numbers are settled without reaching the strings.
  // All the numbers of a node's sort key sit together, so that a comparison
  // reads one place per node.
  void compute_node_keys() {
    node_key_.resize(g_.node_count);
    for (uint32_t v = 0; v < g_.node_count; ++v) {
      std::string_view text = g_.key_text(v);
      unsigned char bytes[16] = {};
      if (!text.empty()) std::memcpy(bytes, text.data(), std::min<size_t>(text.size(), 16));
      uint64_t prefix = 0, prefix2 = 0;
      for (size_t b = 0; b < 8; ++b) prefix = (prefix << 8) | bytes[b];
      for (size_t b = 8; b < 16; ++b) prefix2 = (prefix2 << 8) | bytes[b];
      node_key_[v] = NodeKey{g_.weight[v], prefix, prefix2, g_.deps.row_len(v), root_set_size_[v], root_fanout_[v]};
    }
  }
  bool key_less(uint32_t a, uint32_t b) const { return order_key(a, b) < 0; }

  // The rows of a graph, each in ascending sort-key order. The ends are the
  // graph's own; the targets are copied only when some row needs sorting.
  struct SortedRows {
    const Csr* graph = nullptr;
    std::vector<uint32_t> targets;  // empty: the graph's rows are already in order

    std::span<const uint32_t> row(uint32_t v) const {
      const uint32_t* base = targets.empty() ? graph->targets.data() : targets.data();
      return std::span<const uint32_t>(base + graph->ends[v], graph->ends[v + 1] - graph->ends[v]);
    }
  };

  // Needs sorted_leaves_ still in ascending key order.
  SortedRows sorted_rows(const Csr& graph) {
    SortedRows out;
    out.graph = &graph;
    uint32_t v = 0;
    while (v < g_.node_count && graph.row_len(v) <= 1) ++v;
    if (v == g_.node_count) return out;
    out.targets = graph.targets;
    for (; v < g_.node_count; ++v) {
      auto first = out.targets.begin() + graph.ends[v];
      auto last = out.targets.begin() + graph.ends[v + 1];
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
      } else if (std::all_of(first, last, [&](uint32_t t) { return g_.is_leaf[t] != 0; })) {
        // A long row of leaves (the outputs of a broadcast). Rows list their
        // nodes in ascending id order, and the sorted leaves hold equal keys
        // in id order, so the row in key order is the sorted leaves that are
        // in the row: when the row is a good part of all leaves, picking
        // them out beats sorting it.
        const size_t len = static_cast<size_t>(last - first);
        if (len * 8 >= sorted_leaves_.size()) {
          if (row_mark_.empty()) row_mark_.assign(g_.node_count, 0);
          for (auto it = first; it != last; ++it) row_mark_[*it] = 1;
          auto out_it = first;
          for (uint32_t leaf : sorted_leaves_) {
            if (row_mark_[leaf]) {
              row_mark_[leaf] = 0;
              *out_it++ = leaf;
            }
          }
        } else {
          std::stable_sort(first, last, [&](uint32_t a, uint32_t b) { return leaf_rank_[a] < leaf_rank_[b]; });
        }
      } else {
        std::stable_sort(first, last, [&](uint32_t a, uint32_t b) { return key_less(a, b); });
      }
    }
    return out;
  }

  // Every leaf, in ascending sort-key order, into sorted_leaves_. The walk
  // compares leaves in its buckets many times, so each leaf also gets its
  // place in this order as a rank (equal keys, equal rank): one integer
  // comparison each time. Equal keys stay in id order.
  void rank_leaves() {
    const uint32_t N = g_.node_count;
    leaf_rank_.assign(N, 0);
    // The four numbers of the key fit one word on almost every graph: each
    // field takes the bits its largest value among the leaves needs, the
    // fan-out stored as its distance below the largest (larger first).
    uint64_t max_weight = 0;
    uint32_t max_deps = 0, max_size = 0, max_fanout = 0;
    size_t count = 0;
    for (uint32_t v = 0; v < N; ++v) {
      if (!g_.is_leaf[v]) continue;
      const NodeKey& k = node_key_[v];
      max_weight = std::max(max_weight, k.weight);
      max_deps = std::max(max_deps, k.dep_count);
      max_size = std::max(max_size, k.root_set_size);
      max_fanout = std::max(max_fanout, k.root_fanout);
      ++count;
    }
    const int deps_bits = std::bit_width(max_deps), size_bits = std::bit_width(max_size),
              fanout_bits = std::bit_width(max_fanout);
    if (std::bit_width(max_weight) + deps_bits + size_bits + fanout_bits > 64) {
      rank_leaves_by_comparison();
      return;
    }
    std::vector<PackedKey> keys(count), spare;
    size_t i = 0;
    for (uint32_t v = 0; v < N; ++v) {
      if (!g_.is_leaf[v]) continue;
      const NodeKey& k = node_key_[v];
      uint64_t major = k.weight;
      major = (major << deps_bits) | k.dep_count;
      major = (major << size_bits) | k.root_set_size;
      major = (major << fanout_bits) | (max_fanout - k.root_fanout);
      keys[i++] = PackedKey{major, k.prefix, k.prefix2, v};
    }
    const auto words_less = [](const PackedKey& a, const PackedKey& b) {
      if (a.major != b.major) return a.major < b.major;
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return a.prefix2 < b.prefix2;
    };
    // Leaves often arrive in key order already (weights rising with the id),
    // which costs one pass.
    if (!std::is_sorted(keys.begin(), keys.end(), words_less)) radix_sort(keys, spare);
    spare = {};
    // Keys whose three words tie are told apart by their texts (past the
    // sixteenth byte, or by length); the sort was stable, so they sit in id
    // order and the stable sort of each run keeps that order on equal texts.
    const auto text_less = [&](const PackedKey& a, const PackedKey& b) {
      return g_.key_text(a.node).compare(g_.key_text(b.node)) < 0;
    };
    for (size_t lo = 0; lo < keys.size();) {
      size_t hi = lo + 1;
      while (hi < keys.size() && !words_less(keys[hi - 1], keys[hi])) ++hi;
      if (hi - lo > 1) std::stable_sort(keys.begin() + static_cast<ptrdiff_t>(lo), keys.begin() + static_cast<ptrdiff_t>(hi), text_less);
      lo = hi;
    }
    sorted_leaves_.resize(count);
    for (size_t j = 0; j < count; ++j) {
      sorted_leaves_[j] = keys[j].node;
      if (j == 0) continue;
      const bool same = !words_less(keys[j - 1], keys[j]) && g_.key_text(keys[j - 1].node) == g_.key_text(keys[j].node);
      leaf_rank_[keys[j].node] = leaf_rank_[keys[j - 1].node] + (same ? 0 : 1);
    }
  }

  // A leaf's key as three words compared in turn, then its id.
  struct PackedKey {
    uint64_t major, prefix, prefix2;
    uint32_t node;
  };

  // Least significant byte first over prefix2, prefix and major, one stable
  // counting pass per byte; a byte that is the same in every key needs no pass.
  static void radix_sort(std::vector<PackedKey>& keys, std::vector<PackedKey>& spare) {
    constexpr int kBytes = 24;
    const auto byte_of = [](const PackedKey& k, int b) -> uint8_t {
      const uint64_t w = b < 8 ? k.prefix2 : (b < 16 ? k.prefix : k.major);
      return static_cast<uint8_t>(w >> (8 * (b % 8)));
    };
    if (keys.empty()) return;
    uint64_t varies[3] = {0, 0, 0};
    for (const PackedKey& k : keys) {
      varies[0] |= k.prefix2 ^ keys[0].prefix2;
      varies[1] |= k.prefix ^ keys[0].prefix;
      varies[2] |= k.major ^ keys[0].major;
    }
    spare.resize(keys.size());
    std::array<uint32_t, 256> counts;
    for (int b = 0; b < kBytes; ++b) {
      if (static_cast<uint8_t>(varies[b / 8] >> (8 * (b % 8))) == 0) continue;
      counts.fill(0);
      for (const PackedKey& k : keys) ++counts[byte_of(k, b)];
      uint32_t sum = 0;
      for (uint32_t& x : counts) {
        const uint32_t here = x;
        x = sum;
        sum += here;
      }
      for (const PackedKey& k : keys) spare[counts[byte_of(k, b)]++] = k;
      keys.swap(spare);
    }
  }

  // The general form, for keys whose numbers do not fit one word.
  void rank_leaves_by_comparison() {
    const uint32_t N = g_.node_count;
    // The keys are sorted as copies next to their ids rather than through
    // the ids, which keeps the sort in one stretch of memory; equal keys stay
    // in id order.
    std::vector<std::pair<NodeKey, uint32_t>> leaf_keys;
    for (uint32_t v = 0; v < N; ++v) {
      if (g_.is_leaf[v]) leaf_keys.emplace_back(node_key_[v], v);
    }
    // A merge sort: a quicksort met inputs (decimal key texts in id order)
    // that drove it to its heap-sort fallback.
    const auto less = [&](const auto& a, const auto& b) {
      return compare_keys(a.first, b.first, a.second, b.second) < 0;
    };
    if (!std::is_sorted(leaf_keys.begin(), leaf_keys.end(), less)) {
      std::stable_sort(leaf_keys.begin(), leaf_keys.end(), less);
    }
    sorted_leaves_.resize(leaf_keys.size());
    for (size_t i = 0; i < leaf_keys.size(); ++i) {
      sorted_leaves_[i] = leaf_keys[i].second;
      if (i == 0) continue;
      const bool same = compare_keys(leaf_keys[i - 1].first, leaf_keys[i].first, leaf_keys[i - 1].second,
                                     leaf_keys[i].second) == 0;
      leaf_rank_[leaf_keys[i].second] = leaf_rank_[leaf_keys[i - 1].second] + (same ? 0 : 1);
    }
  }

  void compute_sets_and_key() {
    const uint32_t N = g_.node_count;
    // Both directions share the parts; every in-graph node was reached when
    // the weights were counted, so the reversed order serves the leaves.
    Parts parts = find_parts(g_.deps, g_.dependents, g_.in_graph);
    {
      RootCounts roots = count_roots(g_.deps, g_.dependents, parts);
      root_fanout_ = std::move(roots.weight);
      root_set_size_ = std::move(roots.size);
    }
    parts = reversed_parts(std::move(parts), g_.dependents, g_.in_graph);
    // The walk asks for the leaf set of root nodes only.
    leaves_ = sets_of(g_.dependents, g_.deps, g_.in_graph, g_.is_root, parts);
    leaves_.weight = {};
    compute_node_keys();

    rank_leaves();

    min_open_roots_ = max_open_roots_ = g_.remaining;
    open_root_count_.assign(N, 0);
    frontier_.assign(N, 0);
    seq_.assign(N, 0);
    // Counts never rise above a proper leaf's root set size, so the buckets
    // above the largest one would stay empty: they are not made.
    uint64_t largest = 1;
    for (uint32_t v = 0; v < N; ++v) {
      if (g_.is_leaf[v] && !g_.is_root[v]) largest = std::max<uint64_t>(largest, root_set_size_[v]);
    }
    buckets_.assign(largest + 1, {});
    live_.assign(largest + 1, 0);
    for (uint32_t v = 0; v < N; ++v) {
      if (!g_.is_leaf[v] || g_.is_root[v]) continue;
      proper_leaves_.push_back(v);
      uint64_t d = root_set_size_[v];
      min_open_roots_ = std::min(min_open_roots_, d);
      max_open_roots_ = std::max(max_open_roots_, d);
      open_root_count_[v] = d;
      bucket_append(d, v);
      ++live_[d];
      top_bucket_ = std::max(top_bucket_, d);
    }
    top_pushed_ = top_bucket_;
    heapify_buckets();
    if (!proper_leaves_.empty()) {
      std::vector<uint8_t> checked(leaves_.set_count(), 0);
      for (uint32_t v = 0; v < N && full_leaf_set_ == kNone; ++v) {
        if (!g_.is_root[v]) continue;  // only roots ask for their leaf set
        uint32_t s = leaves_.set_of[v];
        if (checked[s]) continue;
        checked[s] = 1;
        auto members = leaves_.set(s);
        if (std::equal(members.begin(), members.end(), proper_leaves_.begin(), proper_leaves_.end())) full_leaf_set_ = s;
      }
    }

    const double ratio = std::fabs(static_cast<double>(g_.root_count) - static_cast<double>(g_.leaf_count)) /
                         static_cast<double>(g_.root_count);
    largest_first_ = true;
    if (std::isfinite(ratio) && ratio < 0.8) {
      size_t reference = 0;
      for (uint32_t r = 0; r < N; ++r) {
        if (!g_.is_root[r]) continue;
        size_t s = leaves_.set(leaves_.set_of[r]).size();
        if (reference == 0) {
          reference = s;
        } else if (s != reference) {
          largest_first_ = false;
          break;
        }
      }
    }

    deps_by_key_ = sorted_rows(g_.deps);
    dependents_by_key_ = sorted_rows(g_.dependents);
    row_mark_ = {};
    if (!largest_first_) std::reverse(sorted_leaves_.begin(), sorted_leaves_.end());
  }

  // ---- the walk ------------------------------------------------------------

  std::optional<OrderError> walk() {
    const uint32_t N = g_.node_count;
    explored_.assign(N, 0);
    parked_.assign(N, kNone);
    while (g_.ordered_count < N) {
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
  // Filling many entries at once: appended as they come, then each bucket
  // made a heap in one pass. Entries are ordered totally (insertion numbers
  // differ), so the heaps give up the same entries as pushes one by one would.
  void bucket_append(uint64_t b, uint32_t v) {
    seq_[v] = next_seq_++;
    buckets_[b].all.push_back({seq_[v], leaf_rank_[v], v});
    if (frontier_[v]) buckets_[b].frontier.push_back({seq_[v], leaf_rank_[v], v});
  }
  void heapify_buckets() {
    const auto after = [&](const Entry& a, const Entry& b) { return entry_after(a, b); };
    for (uint64_t b = 0; b <= top_pushed_ && b < buckets_.size(); ++b) {
      std::make_heap(buckets_[b].all.begin(), buckets_[b].all.end(), after);
      std::make_heap(buckets_[b].frontier.begin(), buckets_[b].frontier.end(), after);
    }
  }
  uint32_t bucket_best(std::vector<Entry>& heap, uint64_t c) {
    while (!heap.empty()) {
      const Entry& top = heap.front();
      if (g_.is_leaf[top.node] && open_root_count_[top.node] == c) return top.node;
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
    auto row = g_.deps.row(target);
    next_.assign(row.begin(), row.end());
    while (!next_.empty()) {
      uint32_t best = next_[0];
      for (size_t i = 1; i < next_.size(); ++i) {
        if (key_less(best, next_[i])) best = next_[i];
      }
      walk_stack_.push_back(best);
      next_.clear();
      for (uint32_t t : g_.deps.row(best)) {
        if (!g_.in_result[t]) next_.push_back(t);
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
      if (g_.in_result[v]) continue;
      if (g_.waiting[v] > 0) {
        walk_stack_.push_back(v);
        deps.clear();
        for (uint32_t t : deps_by_key_.row(v)) {
          if (!g_.in_result[t]) deps.push_back(t);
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
    g_.priority[v] = next_priority_;
    g_.in_result[v] = 1;
    if (v < g_.n) ++next_priority_;
    ++g_.ordered_count;
  }

  // Numbers the detached roots y needs, the last detached first, each just
  // before y. A root that was itself detached after its own inputs were
  // (its inputs all shared data roots) gets those inputs numbered before it.
  void place_detached_inputs(uint32_t y) {
    if (g_.det_len[y] == 0) return;
    det_stack_.clear();
    det_stack_.push_back(y);
    while (!det_stack_.empty()) {
      uint32_t top = det_stack_.back();
      if (g_.det_len[top] > 0) {
        uint32_t d = g_.det_targets[g_.det_ends[top] + --g_.det_len[top]];
        if (!g_.in_result[d]) det_stack_.push_back(d);
        continue;
      }
      det_stack_.pop_back();
      if (top != y && !g_.in_result[top]) number(top);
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
      g_.is_leaf[y] = 0;
      if (g_.in_result[y]) continue;
      place_detached_inputs(y);
      g_.priority[y] = next_priority_;
      g_.in_result[y] = 1;
      if (y < g_.n) ++next_priority_;
      if (g_.is_root[y]) leaf_upkeep(y);
      ++g_.ordered_count;
      auto dependents = g_.dependents.row(y);
      for (uint32_t d : dependents) {
        --g_.waiting[d];
        if (!frontier_[d]) {
          frontier_[d] = 1;
          ++frontier_size_;
          if (g_.is_leaf[d] && !g_.is_root[d]) heap_push(buckets_[open_root_count_[d]].frontier, {seq_[d], leaf_rank_[d], d});
        }
        if (g_.waiting[d] == 0) {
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
        if (!g_.is_leaf[u]) continue;
        uint64_t count = open_root_count_[u] > degree_offset_ ? open_root_count_[u] - degree_offset_ : 0;
        open_root_count_[u] = count;
        bucket_append(count, u);
        ++live_[count];
        smallest = std::min(smallest, count);
        top_bucket_ = std::max(top_bucket_, count);
      }
      top_pushed_ = top_bucket_;
      heapify_buckets();
      min_open_roots_ = smallest == kNoCount ? g_.remaining : smallest;
    }
    for (uint32_t l : leaves_.set(set)) {
      if (!g_.is_leaf[l]) continue;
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
      if (g_.in_result[p]) continue;
      if (g_.waiting[p] == 0) {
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
        if (explored_[cand] || g_.in_result[cand]) continue;
        if (g_.is_leaf[cand]) {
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
      const auto dependents = g_.dependents.row(cur);
      const uint32_t dep_count = g_.deps.row_len(cur);
      if (dependents.empty()) {
        if (g_.waiting[cur] >= 2) {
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
          if (g_.deps.row_len(d) != 1) continue;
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
        if (list.size() < g_.waiting[cur]) {
          park(cur, std::move(list));
          return;
        }
        const uint32_t split_depth = list.back().split_depth;
        std::vector<Path> kept;
        for (Path& p : list) {
          if (!g_.in_result[p.nodes[p.nodes.size() - 2]]) kept.push_back(std::move(p));
        }
        if (kept.size() < g_.waiting[cur]) {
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
      if (dep_count <= 1 || g_.waiting[cur] >= 2) {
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
        if (g_.in_result[p]) continue;
        if (g_.waiting[p] != 0) {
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
          if (g_.in_result[p] || g_.waiting[p] != 0) continue;
          place_node(p);
          progressed = true;
        }
      }
    }
    for (auto& [path, pos] : run) {
      for (size_t i = pos; i < path.nodes.size(); ++i) {
        if (!g_.in_result[path.nodes[i]]) explored_[path.nodes[i]] = 0;
      }
    }
  }

  static constexpr uint64_t kNoCount = std::numeric_limits<uint64_t>::max();

  PreparedGraph& g_;
  SortedRows deps_by_key_, dependents_by_key_;
  std::vector<uint8_t> row_mark_;
  std::vector<uint32_t> det_stack_;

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

std::optional<OrderError> walk_graph(PreparedGraph& g) { return Walker(g).run(); }

}  // namespace molvex::order
