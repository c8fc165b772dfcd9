/*
 * Builds three reports from the scheduler state and writes them as JSON: pending transfers,
 * network counters per prefix, and network and spill counters joined by prefix. Each compute
 * function copies the names and numbers it needs into a report it hands to the caller, so the
 * matching write_json works without the state. While a report is computed, its lookup tables may
 * hold views into the state, which must therefore stay unchanged until the function returns.
 * Sorting comes before writing, and the JSON keeps the order of the report's vectors.
 */
#include "scheduler/observability/transfers.hpp"

#include <algorithm>
#include <limits>

#include <boost/unordered/unordered_flat_map.hpp>

#include "scheduler/observability/cluster.hpp"
#include "core/scheduler/reports.hpp"

namespace molvex::observability {

namespace {

// Multiplies and clamps to the int64_t range. The test on `b` must come first, because the cast
// would otherwise turn a large `b` negative. On overflow `b` is positive, so the sign of `a` picks
// the bound: 2^62 times 2 gives the maximum, -2^62 times 4 the minimum.
int64_t saturating_mul(int64_t a, uint64_t b) {
  int64_t out;
  if (b > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      __builtin_mul_overflow(a, static_cast<int64_t>(b), &out))
    return a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return out;
}

// Hashes the bytes rather than the pointers, so views of equal text in different storage find the
// same entry. The second hash is mixed with shifted bits of the first, since a plain xor would
// give 0 for every pair of equal strings.
struct PairHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept {
    size_t h = std::hash<std::string_view>{}(p.first);
    return h ^ (std::hash<std::string_view>{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

}  // namespace

// Folds the pending records into rows by data key and source. For example, one key of 100 bytes
// going from A to B with 1 send and to C with 2 sends becomes one row with two destinations,
// weight 3 and total_bytes 300. `limit` trims only the list of rows; both totals cover everything
// pending.
std::unique_ptr<TransfersReport> compute_transfers(const scheduler::SchedulerState& s, uint64_t limit) {
  auto r = std::make_unique<TransfersReport>();
  r->timestamp_ms = report_timestamp_ms();
  using Pair = std::pair<std::string_view, std::string_view>;
  // (data key, destination) -> the latest transfer_start time retained.
  boost::unordered_flat_map<Pair, uint64_t, PairHash> started;
  // The log is walked only if something is pending, as the start times serve no other purpose. A
  // repeated key and destination overwrites the earlier entry.
  if (!s.model().pending_transfers.empty()) {
    s.model().event_log.for_each([&](const scheduler::Event& e) {
      if (const auto* t = std::get_if<scheduler::ev::TransferStart>(&e.kind))
        started[Pair(t->key.view(), t->to_worker.view())] = e.timestamp_us;
    });
  }
  const uint64_t now_us = s.event_time_us();

  struct Row {
    TransferInfo info;
    uint64_t weight = 0;
    std::optional<uint64_t> oldest_us;
  };
  std::vector<Row> rows;
  // Holds indexes, not pointers, because `rows` reallocates as it grows.
  boost::unordered_flat_map<Pair, size_t, PairHash> row_of;  // (data key, source)
  for (const auto& [pair, pending] : s.model().pending_transfers) {
    // rows.size() is read before the new row is appended, so it is exactly the index that row will
    // get. A pair already present keeps its old index.
    auto [at, fresh] = row_of.try_emplace(Pair(pair.first.view(), pending.from_worker.view()), rows.size());
    if (fresh) {
      rows.emplace_back();
      // The task and the byte size come from the first record met for this key and source; later
      // records add only destinations, weight and start times.
      auto& info = rows.back().info;
      info.data_key = std::string(pair.first.view());
      info.from_worker = std::string(pending.from_worker.view());
      info.for_task = std::string(pending.for_task.view());
      info.nbytes = pending.nbytes;
    }
    auto& row = rows[at->second];
    // A record with zero sends still counts as one, so that its bytes appear in the totals.
    row.weight += pending.sends == 0 ? 1 : pending.sends;
    row.info.to_workers.emplace_back(pair.second.view());
    // Starts are looked up by destination although the row is grouped by source, so the row takes
    // the earliest start among its destinations. A destination without a retained start changes
    // nothing.
    if (auto st = started.find(Pair(pair.first.view(), pair.second.view())); st != started.end())
      row.oldest_us = row.oldest_us ? std::min(*row.oldest_us, st->second) : st->second;
  }
  uint64_t sum = 0;  // wrapping
  for (auto& row : rows) {
    std::sort(row.info.to_workers.begin(), row.info.to_workers.end());
    // A start at or after `now_us` gives age 0, where the unsigned subtraction would wrap to a
    // huge number. A start 1,500,000 us ago gives 1500 ms.
    if (row.oldest_us) row.info.oldest_age_ms = now_us > *row.oldest_us ? (now_us - *row.oldest_us) / 1000 : 0;
    row.info.total_bytes = saturating_mul(row.info.nbytes, row.weight);
    // Added as unsigned because signed overflow would be undefined behaviour; the sum is cast back
    // to signed below.
    sum += static_cast<uint64_t>(row.info.total_bytes);
  }
  // Must run before the cut below, so that `limit` keeps the rows with the most bytes. Equal rows
  // stay in the order they were first met.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.info.total_bytes > b.info.total_bytes; });
  r->total = s.model().pending_transfers.size();
  r->total_bytes = static_cast<int64_t>(sum);
  // Moves the infos out of `rows`, so nothing may read the rows after this.
  for (size_t i = 0; i < rows.size() && i < limit; ++i) r->transfers.push_back(std::move(rows[i].info));
  return r;
}

// "returned" counts rows while "total" counts key and destination pairs, so it can be the smaller
// one even when the limit cut nothing.
void TransfersReport::write_json(JsonWriter& w) const {
  w.begin_object()
      .field_u64("timestamp_ms", timestamp_ms)
      .field_u64("total", total)
      .field_u64("returned", transfers.size())
      .field_i64("total_bytes", total_bytes)
      .key("transfers")
      .begin_array();
  for (const auto& t : transfers) {
    w.begin_object().field("data_key", t.data_key).field("from_worker", t.from_worker).key("to_workers").begin_array();
    for (const auto& to : t.to_workers) w.string(to);
    w.end_array().field("for_task", t.for_task).field_i64("nbytes", t.nbytes).field_i64("total_bytes", t.total_bytes);
    if (t.oldest_age_ms) w.field_u64("oldest_age_ms", *t.oldest_age_ms);
    w.end_object();
  }
  w.end_array().end_object();
}

namespace {

// The three arrays are parallel: position i in each belongs to the codec at position i of
// kCodecNames.
void write_codecs(JsonWriter& w, const CodecBuckets& c) {
  auto array = [&](std::string_view name, const auto& values) {
    w.key(name).begin_array();
    for (uint64_t v : values) w.u64(v);
    w.end_array();
  };
  w.key("codecs").begin_object();
  array("logical", c.logical);
  array("wire", c.wire);
  array("count", c.count);
  w.end_object();
}

// The keys from "send_msgs" to "codecs", inside an object the caller opened.
void write_net(JsonWriter& w, const TransferPrefixMetrics& m) {
  w.field_f64("send_msgs", m.send_msgs)
      .field_u64("send_keys", m.send_keys)
      .field_u64("send_logical_bytes", m.send_logical_bytes)
      .field_u64("send_wire_bytes", m.send_wire_bytes)
      .field_u64("send_serialize_ns", m.send_serialize_ns)
      .field_u64("send_queue_ns", m.send_queue_ns)
      .field_u64("send_compress_ns", m.send_compress_ns)
      .field_u64("send_write_queue_ns", m.send_write_queue_ns)
      .field_u64("send_write_ns", m.send_write_ns)
      .field_f64("recv_msgs", m.recv_msgs)
      .field_u64("recv_keys", m.recv_keys)
      .field_u64("recv_logical_bytes", m.recv_logical_bytes)
      .field_u64("recv_wire_ns", m.recv_wire_ns)
      .field_u64("recv_queue_ns", m.recv_queue_ns)
      .field_u64("recv_decompress_ns", m.recv_decompress_ns)
      .field_u64("recv_deserialize_ns", m.recv_deserialize_ns);
  write_codecs(w, m.codecs);
}

// Opens and closes its own object, unlike write_net, so the caller writes only the key before it.
void write_disk(JsonWriter& w, const SpillPrefixMetrics& m) {
  w.begin_object()
      .field_u64("spill_keys", m.spill_keys)
      .field_u64("spill_logical_bytes", m.spill_logical_bytes)
      .field_u64("spill_disk_bytes", m.spill_disk_bytes)
      .field_u64("spill_serialize_ns", m.spill_serialize_ns)
      .field_u64("spill_compress_ns", m.spill_compress_ns)
      .field_u64("spill_write_ns", m.spill_write_ns)
      .field_u64("unspill_keys", m.unspill_keys)
      .field_u64("unspill_logical_bytes", m.unspill_logical_bytes)
      .field_u64("unspill_read_ns", m.unspill_read_ns)
      .field_u64("unspill_decompress_ns", m.unspill_decompress_ns)
      .field_u64("unspill_deserialize_ns", m.unspill_deserialize_ns);
  write_codecs(w, m.codecs);
  w.end_object();
}

scheduler::KeyMap<SpillPrefixMetrics> spill_prefix_totals(const scheduler::SchedulerState& s) {
  // Works on a copy, so adding the registered workers' counters leaves the retired totals in the
  // state untouched.
  scheduler::KeyMap<SpillPrefixMetrics> out = s.model().retired_spill_prefixes;
  for (const auto& [address, w] : s.model().workers)
    for (const auto& [prefix, m] : w.spill_prefixes) scheduler::add_prefix_metrics(out[TaskKey(prefix)], m);
  return out;
}

}  // namespace

std::unique_ptr<TransferPrefixesReport> compute_transfer_prefixes(const scheduler::SchedulerState& s) {
  auto r = std::make_unique<TransferPrefixesReport>();
  r->timestamp_ms = report_timestamp_ms();
  for (auto& [prefix, m] : scheduler::transfer_prefix_totals(s)) r->prefixes.emplace_back(std::string(prefix.view()), m);
  // Received bytes decide first and sent bytes only break ties: 10 received and 1 sent goes before
  // 5 received and 100 sent.
  std::stable_sort(r->prefixes.begin(), r->prefixes.end(), [](const auto& a, const auto& b) {
    if (a.second.recv_logical_bytes != b.second.recv_logical_bytes)
      return a.second.recv_logical_bytes > b.second.recv_logical_bytes;
    return a.second.send_logical_bytes > b.second.send_logical_bytes;
  });
  return r;
}

void TransferPrefixesReport::write_json(JsonWriter& w) const {
  w.begin_object().field_u64("timestamp_ms", timestamp_ms).key("prefixes").begin_array();
  for (const auto& [prefix, m] : prefixes) {
    w.begin_object().field("prefix", prefix);
    write_net(w, m);
    w.end_object();
  }
  w.end_array().end_object();
}

// Joins the network and spill totals so that a prefix found in either gets one row, with the
// absent side left empty.
std::unique_ptr<CompressionPrefixesReport> compute_compression_prefixes(const scheduler::SchedulerState& s) {
  auto r = std::make_unique<CompressionPrefixesReport>();
  r->timestamp_ms = report_timestamp_ms();
  auto net = scheduler::transfer_prefix_totals(s);
  auto disk = spill_prefix_totals(s);
  std::vector<std::string> names;
  for (const auto& [prefix, m] : net) names.emplace_back(prefix.view());
  // Only names missing from `net` are added, which keeps a prefix present in both maps from
  // getting two rows.
  for (const auto& [prefix, m] : disk)
    if (!net.contains(prefix)) names.emplace_back(prefix.view());
  // Fixes the order among rows of equal weight, since the sort by weight below is stable.
  std::sort(names.begin(), names.end());
  for (auto& name : names) {
    // `name` is moved from here, so the lookups below must use row.prefix.
    CompressionPrefixRow row{std::move(name), std::nullopt, std::nullopt};
    if (auto it = net.find(std::string_view(row.prefix)); it != net.end()) row.net = it->second;
    if (auto it = disk.find(std::string_view(row.prefix)); it != disk.end()) row.disk = it->second;
    r->prefixes.push_back(std::move(row));
  }
  // An absent side adds nothing: 40 sent and 10 received bytes with no spill counters weigh 50.
  auto weight = [](const CompressionPrefixRow& row) {
    uint64_t w = 0;
    if (row.net) w += row.net->send_logical_bytes + row.net->recv_logical_bytes;
    if (row.disk) w += row.disk->spill_logical_bytes + row.disk->unspill_logical_bytes;
    return w;
  };
  std::stable_sort(r->prefixes.begin(), r->prefixes.end(),
                   [&](const auto& a, const auto& b) { return weight(a) > weight(b); });
  return r;
}

void CompressionPrefixesReport::write_json(JsonWriter& w) const {
  w.begin_object().field_u64("timestamp_ms", timestamp_ms).key("codecs").begin_array();
  // Names the positions of the per-codec arrays once for all rows.
  for (auto name : kCodecNames) w.string(name);
  w.end_array().key("prefixes").begin_array();
  for (const auto& row : prefixes) {
    w.begin_object().field("prefix", row.prefix);
    // A side without counters is left out of the object instead of being written as null or zeros.
    if (row.net) {
      w.key("net").begin_object();
      write_net(w, *row.net);
      w.end_object();
    }
    if (row.disk) {
      w.key("disk");
      write_disk(w, *row.disk);
    }
    w.end_object();
  }
  w.end_array().end_object();
}

}  // namespace molvex::observability
