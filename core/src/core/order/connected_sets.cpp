// Connected sets in flat arrays. Unions are found by content in an
// open-addressing table, so equal sets are stored once; a union of many sets
// is made in one merge, never by folding the sets in one at a time.
#include "core/order/connected_sets.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace molvex::order {

namespace {

constexpr uint32_t kNoList = 0xffffffffu;
// A node of a large part whose set is not gathered (yet).
constexpr uint32_t kLazy = 0xfffffffeu;

uint64_t hash_members(std::span<const uint32_t> v) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ v.size();
  for (uint32_t x : v) {
    h ^= x + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdull;
  }
  // Final avalanche, so that the low bits the table indexes by depend on all.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

// Unions already formed, found by content: open addressing over set ids.
class UnionTable {
 public:
  static constexpr uint32_t kEmpty = 0xffffffffu;

  // The id of a set with these members, or kEmpty.
  uint32_t find(const ConnectedSets& sets, std::span<const uint32_t> members, uint64_t hash) const {
    if (slots_.empty()) return kEmpty;
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      uint32_t id = slots_[i];
      if (id == kEmpty) return kEmpty;
      if (hashes_[i] != hash) continue;
      auto other = sets.set(id);
      if (other.size() == members.size() && std::equal(other.begin(), other.end(), members.begin())) return id;
    }
  }

  void insert(uint32_t id, uint64_t hash) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place(id, hash);
    ++count_;
  }

 private:
  void place(uint32_t id, uint64_t hash) {
    size_t i = hash & mask_;
    while (slots_[i] != kEmpty) i = (i + 1) & mask_;
    slots_[i] = id;
    hashes_[i] = hash;
  }
  void grow() {
    std::vector<uint32_t> old_slots = std::move(slots_);
    std::vector<uint64_t> old_hashes = std::move(hashes_);
    size_t size = old_slots.empty() ? 1024 : old_slots.size() * 2;
    slots_.assign(size, kEmpty);
    hashes_.assign(size, 0);
    mask_ = size - 1;
    for (size_t i = 0; i < old_slots.size(); ++i) {
      if (old_slots[i] != kEmpty) place(old_slots[i], old_hashes[i]);
    }
  }
  std::vector<uint32_t> slots_;
  std::vector<uint64_t> hashes_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

// Whether every member of small is in big, both ascending without repeats. A
// set far smaller than the other looks each member up by binary search from
// where the last one was found: a node that joins its own input to a set
// reaching the whole graph (x - x.mean()) then costs the logarithm of that
// set, not its size.
bool is_subset(std::span<const uint32_t> small, std::span<const uint32_t> big) {
  if (small.size() > big.size()) return false;
  if (small.size() * 16 < big.size()) {
    auto it = big.begin();
    for (uint32_t x : small) {
      it = std::lower_bound(it, big.end(), x);
      if (it == big.end() || *it != x) return false;
      ++it;
    }
    return true;
  }
  size_t j = 0;
  for (uint32_t x : small) {
    while (j < big.size() && big[j] < x) ++j;
    if (j == big.size() || big[j] != x) return false;
    ++j;
  }
  return true;
}

// Makes the sets of one direction into `sets`. Every set exists once: a
// union equal to a set already made takes that set's id.
class SetBuilder {
 public:
  explicit SetBuilder(ConnectedSets& sets) : sets_(sets) {}

  // A start node's own set. It needs no lookup: a union has two members or more.
  uint32_t add_start(uint32_t s) { return append(std::span<const uint32_t>(&s, 1)); }

  // Collects the distinct sets of one node's children, in the order first met.
  void begin() {
    ++round_;
    distinct_.clear();
  }
  // Notes a child's set; false if this node already met it.
  bool note(uint32_t id) {
    if (id >= stamp_.size()) stamp_.resize(std::max<size_t>(id + 1, sets_.set_count() * 2), 0);
    if (stamp_[id] == round_) return false;
    stamp_[id] = round_;
    distinct_.push_back(id);
    return true;
  }
  bool none_noted() const { return distinct_.empty(); }

  // The union of the sets noted since begin(). When the largest holds all
  // the others it is the union; otherwise the others are gathered, sorted
  // and merged with it in one pass.
  uint32_t union_of_noted() {
    if (distinct_.size() == 1) return distinct_[0];
    const std::span<const uint32_t> members = merge_noted();
    return covered_ ? distinct_[largest_] : intern(members);
  }

  // Only the size of that union, with nothing stored.
  size_t union_size_of_noted() { return merge_noted().size(); }

  // The set with these members: ascending, without repeats, two or more.
  uint32_t intern(std::span<const uint32_t> members) {
    const uint64_t hash = hash_members(members);
    uint32_t id = unions_.find(sets_, members, hash);
    if (id == UnionTable::kEmpty) {
      id = append(members);
      unions_.insert(id, hash);
    }
    return id;
  }

 private:
  // The members of the union of the noted sets: the largest set itself when
  // it holds the others, else merged_.
  std::span<const uint32_t> merge_noted() {
    covered_ = true;
    if (distinct_.size() == 1) {
      largest_ = 0;
      return sets_.set(distinct_[0]);
    }
    size_t big = 0;
    for (size_t i = 1; i < distinct_.size(); ++i) {
      if (sets_.set(distinct_[i]).size() > sets_.set(distinct_[big]).size()) big = i;
    }
    largest_ = big;
    const auto large = sets_.set(distinct_[big]);
    bool covered = true;
    for (size_t i = 0; i < distinct_.size() && covered; ++i) {
      if (i != big) covered = is_subset(sets_.set(distinct_[i]), large);
    }
    if (covered) return large;
    covered_ = false;
    rest_.clear();
    for (size_t i = 0; i < distinct_.size(); ++i) {
      if (i == big) continue;
      auto other = sets_.set(distinct_[i]);
      rest_.insert(rest_.end(), other.begin(), other.end());
    }
    if (distinct_.size() > 2) {
      std::sort(rest_.begin(), rest_.end());
      rest_.erase(std::unique(rest_.begin(), rest_.end()), rest_.end());
    }
    merged_.clear();
    std::set_union(large.begin(), large.end(), rest_.begin(), rest_.end(), std::back_inserter(merged_));
    return merged_;
  }

  uint32_t append(std::span<const uint32_t> members) {
    sets_.members.insert(sets_.members.end(), members.begin(), members.end());
    sets_.offsets.push_back(sets_.members.size());
    return static_cast<uint32_t>(sets_.offsets.size() - 2);
  }

  ConnectedSets& sets_;
  UnionTable unions_;
  std::vector<uint32_t> stamp_;  // per set: the last round that noted it
  uint32_t round_ = 0;
  size_t largest_ = 0;   // index in distinct_ of the largest set noted
  bool covered_ = true;  // whether that set holds all the others
  std::vector<uint32_t> distinct_, rest_, merged_;
};

// The nodes of the parts with more start nodes than a mask holds, visited in
// topological order. A node whose children form a tree (each child leads
// only to this node, and so on up to the start nodes) reaches disjoint sets
// through them: its count is their sum, and its set is gathered only when a
// node outside the tree, or the caller, needs the members. So a reduction
// or a broadcast builds no set per node, and a chain with a leaf of its own
// at every link builds one set at its far end, not one per link.
class LargeSets {
 public:
  LargeSets(const Csr& first, const Csr& second, ConnectedSets& sets)
      : first_(first), second_(second), sets_(sets), builder_(sets) {
    const size_t node_count = first.ends.size() - 1;
    set_of_.assign(node_count, 0);
    size_.assign(node_count, 0);
    tree_.assign(node_count, 0);
  }

  // Visits v after all its children. Given weight, the caller counts: weight[v]
  // is filled in, and a node that no other node reads gets only its size.
  void visit(uint32_t v, std::vector<uint32_t>* weight) {
    const auto children = first_.row(v);
    if (children.empty()) {
      set_of_[v] = builder_.add_start(v);
      size_[v] = 1;
      tree_[v] = 1;
      if (weight) (*weight)[v] = second_.row_len(v);
      return;
    }
    bool is_tree = true;
    for (uint32_t c : children) {
      if (!tree_[c] || second_.row_len(c) != 1) {
        is_tree = false;
        break;
      }
    }
    uint32_t w = 0;
    if (is_tree) {
      uint32_t count = 0;
      for (uint32_t c : children) {
        count += size_[c];
        if (weight) w = std::max(w, (*weight)[c]);
      }
      tree_[v] = 1;
      set_of_[v] = kLazy;
      size_[v] = count;
      if (weight) (*weight)[v] = w;
      return;
    }
    builder_.begin();
    for (uint32_t c : children) {
      if (set_of_[c] == kLazy) gather(c);
      if (builder_.note(set_of_[c]) && weight) w = std::max(w, (*weight)[c]);
    }
    if (weight) (*weight)[v] = w;
    if (weight && second_.row_len(v) == 0) {
      // Counting only, and no node reads this set: its size is enough.
      size_[v] = static_cast<uint32_t>(builder_.union_size_of_noted());
      return;
    }
    set_of_[v] = builder_.union_of_noted();
    size_[v] = static_cast<uint32_t>(sets_.set(set_of_[v]).size());
  }

  uint32_t size(uint32_t v) const { return size_[v]; }

  // v's set, gathered now if it was left lazy.
  uint32_t set_of(uint32_t v) {
    if (set_of_[v] == kLazy) gather(v);
    return set_of_[v];
  }

 private:
  // The members of a lazy node's set: the start nodes of its tree, and the
  // members of any node in it whose set was already gathered.
  void gather(uint32_t c) {
    members_.clear();
    stack_.assign(1, c);
    while (!stack_.empty()) {
      const uint32_t t = stack_.back();
      stack_.pop_back();
      if (set_of_[t] != kLazy) {
        auto set = sets_.set(set_of_[t]);
        members_.insert(members_.end(), set.begin(), set.end());
        continue;
      }
      auto row = first_.row(t);
      stack_.insert(stack_.end(), row.begin(), row.end());
    }
    if (members_.size() == 1) {
      set_of_[c] = set_of_[members_[0]];
      return;
    }
    std::sort(members_.begin(), members_.end());
    set_of_[c] = builder_.intern(members_);
  }

  const Csr& first_;
  const Csr& second_;
  ConnectedSets& sets_;
  SetBuilder builder_;
  std::vector<uint32_t> set_of_, size_;
  std::vector<uint8_t> tree_;
  std::vector<uint32_t> members_, stack_;
};

}  // namespace

ConnectedSets connecting_to_roots(const Csr& first, const Csr& second, std::span<const uint8_t> in_graph) {
  const uint32_t node_count = static_cast<uint32_t>(first.ends.size() - 1);
  ConnectedSets out;
  out.offsets = {0, 0};  // set 0: the shared empty set
  out.set_of.assign(node_count, 0);
  out.weight.assign(node_count, 0);
  SetBuilder builder(out);
  std::vector<uint32_t> pending(node_count);
  for (uint32_t v = 0; v < node_count; ++v) pending[v] = first.row_len(v);
  std::vector<uint8_t> handled(node_count, 0);
  std::vector<uint32_t> stack;
  std::vector<uint32_t> starts;

  for (uint32_t s = 0; s < node_count; ++s) {
    if (!in_graph[s] || first.row_len(s) != 0) continue;
    starts.push_back(s);
    handled[s] = 1;
    out.set_of[s] = builder.add_start(s);
    out.weight[s] = second.row_len(s);
    for (uint32_t c : second.row(s)) {
      if (--pending[c] == 0) stack.push_back(c);
    }
  }
  while (!stack.empty()) {
    uint32_t v = stack.back();
    stack.pop_back();
    if (handled[v]) continue;
    handled[v] = 1;
    for (uint32_t p : second.row(v)) {
      if (--pending[p] == 0) stack.push_back(p);
    }
    builder.begin();
    uint32_t weight = 0;
    for (uint32_t c : first.row(v)) {
      if (builder.note(out.set_of[c])) weight = std::max(weight, out.weight[c]);
    }
    out.weight[v] = weight;
    if (builder.none_noted()) continue;  // unreachable for a node with dependencies
    out.set_of[v] = builder.union_of_noted();
  }
  for (uint32_t s : starts) out.set_of[s] = 0;
  return out;
}

namespace {

// Numbers the start nodes of every part in ascending id order.
void number_starts(Parts& p, const Csr& first, std::span<const uint8_t> in_graph) {
  const uint32_t node_count = static_cast<uint32_t>(first.ends.size() - 1);
  std::vector<uint32_t> starts;
  for (uint32_t v = 0; v < node_count; ++v) {
    if (in_graph[v] && first.row_len(v) == 0) starts.push_back(v);
  }
  p.starts_in.assign(node_count, 0);
  p.mask.assign(node_count, 0);
  for (uint32_t v : starts) ++p.starts_in[p.part[v]];
  p.by_bit_at.assign(node_count, kNoList);
  size_t listed = 0;
  for (uint32_t v : starts) {
    const uint32_t q = p.part[v];
    if (p.starts_in[q] <= kMaskStarts && p.by_bit_at[q] == kNoList) {
      p.by_bit_at[q] = static_cast<uint32_t>(listed);
      listed += p.starts_in[q];
    }
  }
  p.by_bit.resize(listed);
  std::vector<uint32_t> filled(listed ? node_count : 0, 0);
  for (uint32_t v : starts) {
    const uint32_t q = p.part[v];
    if (p.starts_in[q] > kMaskStarts) continue;
    const uint32_t bit = filled[q]++;
    p.mask[v] = uint64_t{1} << bit;
    p.by_bit[p.by_bit_at[q] + bit] = v;
  }
}

}  // namespace

Parts find_parts(const Csr& first, const Csr& second, std::span<const uint8_t> in_graph) {
  const uint32_t node_count = static_cast<uint32_t>(first.ends.size() - 1);
  Parts p;
  {
    p.order.resize(node_count);
    size_t filled = 0;
    std::vector<uint32_t> pending(node_count);
    for (uint32_t v = 0; v < node_count; ++v) {
      pending[v] = first.row_len(v);
      if (in_graph[v] && pending[v] == 0) p.order[filled++] = v;
    }
    for (size_t head = 0; head < filled; ++head) {
      for (uint32_t c : second.row(p.order[head])) {
        if (--pending[c] == 0) p.order[filled++] = c;
      }
    }
    p.order.resize(filled);
  }
  // Each part is labelled by its smallest id: a search from every
  // unlabelled reached node in id order, over the edges between reached nodes.
  std::vector<uint32_t>& part = p.part;
  constexpr uint32_t kUnseen = 0xffffffffu, kOutside = 0xfffffffeu;
  part.assign(node_count, kOutside);
  for (uint32_t v : p.order) part[v] = kUnseen;
  std::vector<uint32_t> search;
  for (uint32_t v = 0; v < node_count; ++v) {
    if (part[v] != kUnseen) continue;
    part[v] = v;
    search.assign(1, v);
    while (!search.empty()) {
      const uint32_t u = search.back();
      search.pop_back();
      for (uint32_t w : first.row(u)) {
        if (part[w] == kUnseen) {
          part[w] = v;
          search.push_back(w);
        }
      }
      for (uint32_t w : second.row(u)) {
        if (part[w] == kUnseen) {
          part[w] = v;
          search.push_back(w);
        }
      }
    }
  }
  for (uint32_t& q : part) {
    if (q == kOutside) q = 0;
  }
  number_starts(p, first, in_graph);
  return p;
}

Parts reversed_parts(Parts&& p, const Csr& reversed, std::span<const uint8_t> in_graph) {
  std::reverse(p.order.begin(), p.order.end());
  number_starts(p, reversed, in_graph);
  return std::move(p);
}

ConnectedSets sets_of(const Csr& first, const Csr& second, std::span<const uint8_t> in_graph,
                      std::span<const uint8_t> wanted, Parts& parts) {
  const uint32_t node_count = static_cast<uint32_t>(first.ends.size() - 1);
  ConnectedSets out;
  out.offsets = {0, 0};
  out.set_of.assign(node_count, 0);
  // Parts with many start nodes keep sets of ids, made only where needed;
  // the others keep masks and make a set only for the wanted nodes.
  bool any_large = false;
  for (uint32_t v : parts.order) {
    if (!parts.small(v) && in_graph[v]) {
      any_large = true;
      break;
    }
  }
  if (any_large) {
    LargeSets large(first, second, out);
    for (uint32_t v : parts.order) {
      if (!parts.small(v)) large.visit(v, nullptr);
    }
    // Children before parents, so a wanted node inside another's tree is
    // gathered once and then taken whole.
    for (uint32_t v : parts.order) {
      if (!parts.small(v) && wanted[v] && first.row_len(v) != 0) out.set_of[v] = large.set_of(v);
    }
  }
  std::vector<uint64_t>& mask = parts.mask;
  struct MaskKey {
    uint32_t part;
    uint64_t mask;
    bool operator==(const MaskKey&) const = default;
  };
  struct MaskHash {
    size_t operator()(const MaskKey& k) const {
      uint64_t h = (k.mask ^ (uint64_t{k.part} * 0x9e3779b97f4a7c15ull)) * 0xff51afd7ed558ccdull;
      return static_cast<size_t>(h ^ (h >> 32));
    }
  };
  std::unordered_map<MaskKey, uint32_t, MaskHash> ids;
  for (uint32_t v : parts.order) {
    if (!parts.small(v)) continue;
    auto children = first.row(v);
    if (children.empty()) continue;  // a start node keeps the empty set
    uint64_t m = 0;
    for (uint32_t c : children) m |= mask[c];
    mask[v] = m;
    if (!wanted[v]) continue;
    const uint32_t q = parts.part[v];
    auto [it, inserted] = ids.try_emplace(MaskKey{q, m}, 0);
    if (inserted) {
      const uint32_t* by_bit = parts.by_bit.data() + parts.by_bit_at[q];
      for (uint64_t rest = m; rest != 0; rest &= rest - 1) out.members.push_back(by_bit[std::countr_zero(rest)]);
      out.offsets.push_back(out.members.size());
      it->second = static_cast<uint32_t>(out.offsets.size() - 2);
    }
    out.set_of[v] = it->second;
  }
  return out;
}

RootCounts count_roots(const Csr& first, const Csr& second, Parts& parts) {
  const uint32_t node_count = static_cast<uint32_t>(first.ends.size() - 1);
  RootCounts out;
  out.size.assign(node_count, 0);
  out.weight.assign(node_count, 0);
  std::vector<uint64_t>& mask = parts.mask;
  ConnectedSets sets;
  sets.offsets = {0, 0};
  std::optional<LargeSets> large;
  std::vector<uint64_t> distinct_masks;
  std::unordered_set<uint64_t> seen_masks;
  for (uint32_t v : parts.order) {
    if (!parts.small(v)) {
      if (!large) large.emplace(first, second, sets);
      large->visit(v, &out.weight);
      out.size[v] = large->size(v);
      continue;
    }
    auto children = first.row(v);
    if (children.empty()) {
      out.size[v] = 1;
      out.weight[v] = second.row_len(v);
      continue;
    }
    // The fan-out of the first child through which each distinct set is met.
    uint32_t weight = 0;
    uint64_t m = 0;
    distinct_masks.clear();
    const bool wide = children.size() > 32;
    if (wide) seen_masks.clear();
    for (uint32_t c : children) {
      m |= mask[c];
      const bool met = wide ? !seen_masks.insert(mask[c]).second
                            : std::find(distinct_masks.begin(), distinct_masks.end(), mask[c]) != distinct_masks.end();
      if (met) continue;
      if (!wide) distinct_masks.push_back(mask[c]);
      weight = std::max(weight, out.weight[c]);
    }
    mask[v] = m;
    out.size[v] = static_cast<uint32_t>(std::popcount(m));
    out.weight[v] = weight;
  }
  for (uint32_t v : parts.order) {
    if (first.row_len(v) == 0) out.size[v] = 0;
  }
  return out;
}

ConnectedSets connecting_sets_of(const Csr& first, const Csr& second, std::span<const uint8_t> in_graph,
                                 std::span<const uint8_t> wanted) {
  Parts parts = find_parts(first, second, in_graph);
  return sets_of(first, second, in_graph, wanted, parts);
}

RootCounts count_connecting_roots(const Csr& first, const Csr& second, std::span<const uint8_t> in_graph) {
  Parts parts = find_parts(first, second, in_graph);
  return count_roots(first, second, parts);
}

}  // namespace molvex::order
