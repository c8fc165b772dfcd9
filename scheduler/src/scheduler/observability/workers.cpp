/*
 * Builds the list of workers and the detail report of one worker from the scheduler state, and
 * writes both as JSON. worker_progress flattens a worker's record and last heartbeat into a row
 * that both reports contain, and add_numbers sums such rows. The three field lists drive copying,
 * adding and writing alike, so a name in a list must exist in the heartbeat and in WorkerProgress.
 * Sets larger than kBreakdownLimit get no prefix counts and are not sorted as a whole.
 */
#include "scheduler/observability/workers.hpp"

#include <algorithm>

#include <boost/unordered/unordered_flat_map.hpp>

#include "scheduler/observability/cluster.hpp"

namespace molvex::observability {

// The unsigned heartbeat figures copied as they are, in row order after "waiting_count"
// (the ones before it are written out by hand because other fields sit between them).
#define MOLVEX_WP_TAIL(X)                 \
  X(inbound_in_flight_bytes)              \
  X(transfer_send_serialized_bytes)       \
  X(transfer_send_compressed_bytes)       \
  X(spill_serialized_bytes)               \
  X(spill_compressed_bytes)               \
  X(unspill_current_compressed_bytes)     \
  X(unspill_decompressed_bytes)           \
  X(transient_memory_bytes)               \
  X(allocator_arena_bytes)                \
  X(allocator_allocated_bytes)            \
  X(allocator_free_bytes)                 \
  X(allocator_mmap_bytes)                 \
  X(allocator_releasable_top_bytes)

// A name's place in a list is its place in the JSON. This group is written between "cpu_percent"
// and "processing".
#define MOLVEX_WP_HEAD(X) \
  X(memory_bytes)         \
  X(managed_memory_bytes) \
  X(data_count)

// Written between "tasks_with_data" and "paused". Moving a name between lists leaves copying and
// adding as they are but shifts the key in the output.
#define MOLVEX_WP_MID(X)  \
  X(spilled_count)        \
  X(spilled_bytes)        \
  X(spill_count)          \
  X(spill_write_ns)       \
  X(unspill_count)        \
  X(unspill_bytes)        \
  X(unspill_read_ns)      \
  X(ready_count)          \
  X(executing_count)      \
  X(waiting_on_disk_count) \
  X(waiting_count)

WorkerProgress worker_progress(const SchedWorkerState& w) {
  WorkerProgress r;
  const auto& hb = w.heartbeat;
  const size_t p = w.processing.size();
  const size_t h = w.has_what.size();
  // The two sets are weighed together: 30,000 processing and 30,000 held keys exceed the limit of
  // 50,000, so the row gets the truncated flag and no prefixes, while its counts stay exact.
  if (p + h <= kBreakdownLimit) {
    // Views serve as map keys so that text is copied once per prefix and not once per task.
    boost::unordered_flat_map<std::string_view, PrefixCounts> by_prefix;
    for (const auto& k : w.processing) ++by_prefix[key_split(k.view())].processing;
    for (const auto& k : w.has_what) ++by_prefix[key_split(k.view())].memory;
    r.prefixes.reserve(by_prefix.size());
    for (const auto& [name, counts] : by_prefix) r.prefixes.emplace_back(std::string(name), counts);
  } else {
    r.prefixes_truncated = true;
  }
  r.address = std::string(w.address.view());
  r.cpu_percent = hb.cpu_percent;
#define COPY(name) r.name = hb.name;
  MOLVEX_WP_HEAD(COPY)
  MOLVEX_WP_MID(COPY)
  MOLVEX_WP_TAIL(COPY)
#undef COPY
  r.processing = p;
  // Both fields take the size of has_what, so they are equal in every row built here.
  r.in_memory = h;
  r.tasks_with_data = h;
  // Occupancy, produced bytes and the memory limit come from the scheduler's own record of the
  // worker, not from its heartbeat.
  r.occupancy = w.occupancy;
  r.bytes_produced = w.bytes_produced;
  r.bytes_received = static_cast<int64_t>(hb.bytes_received);
  r.bytes_sent = static_cast<int64_t>(hb.bytes_sent);
  r.paused = hb.paused;
  r.active_io = hb.active_io;
  r.memory_limit = w.memory_limit;
  return r;
}

// cpu_percent is summed, not averaged, so the result can exceed what one worker reports. The
// prefixes of `o` are not merged, which means a summed row describes no breakdown of its own.
void WorkerProgress::add_numbers(const WorkerProgress& o) {
#define ADD(name) name += o.name;
  MOLVEX_WP_HEAD(ADD)
  MOLVEX_WP_MID(ADD)
  MOLVEX_WP_TAIL(ADD)
#undef ADD
  cpu_percent += o.cpu_percent;
  processing += o.processing;
  in_memory += o.in_memory;
  tasks_with_data += o.tasks_with_data;
  occupancy += o.occupancy;
  // The signed fields go through sat_add_i64 because plain signed overflow would be undefined; the
  // unsigned ones simply wrap.
  bytes_produced = scheduler::sat_add_i64(bytes_produced, o.bytes_produced);
  bytes_received = scheduler::sat_add_i64(bytes_received, o.bytes_received);
  bytes_sent = scheduler::sat_add_i64(bytes_sent, o.bytes_sent);
}

void WorkerProgress::write_json(JsonWriter& w) const {
  w.begin_object().field("address", address).field_f64("cpu_percent", cpu_percent);
// The member's name becomes the JSON key, so renaming a listed field also changes the output.
#define WRITE(name) w.field_u64(#name, name);
  MOLVEX_WP_HEAD(WRITE)
  w.field_u64("processing", processing)
      .field_u64("in_memory", in_memory)
      .field_f64("occupancy", occupancy)
      .field_i64("bytes_produced", bytes_produced)
      .field_i64("bytes_received", bytes_received)
      .field_i64("bytes_sent", bytes_sent)
      .field_u64("tasks_with_data", tasks_with_data);
  MOLVEX_WP_MID(WRITE)
  w.field_bool("paused", paused).field_bool("active_io", active_io);
  MOLVEX_WP_TAIL(WRITE)
#undef WRITE
  w.field_opt_u64("memory_limit", memory_limit).key("prefixes").begin_object();
  // Prefix names are unique because they were the keys of a map, so the object gets no duplicate
  // members.
  for (const auto& [name, c] : prefixes)
    w.key(name).begin_object().field_u64("processing", c.processing).field_u64("memory", c.memory).end_object();
  w.end_object().field_bool("prefixes_truncated", prefixes_truncated).end_object();
}

std::unique_ptr<WorkerListReport> compute_workers(const SchedulerState& s) {
  auto r = std::make_unique<WorkerListReport>();
  r->timestamp_ms = report_timestamp_ms();
  r->workers.reserve(s.model().workers.size());
  for (const auto& [addr, w] : s.model().workers) r->workers.push_back(worker_progress(w));
  // Sorting by address makes the list independent of the order in which the state iterates its
  // workers. The idle list keeps the order of its set.
  std::stable_sort(r->workers.begin(), r->workers.end(),
                   [](const WorkerProgress& a, const WorkerProgress& b) { return a.address < b.address; });
  r->idle.reserve(s.model().idle.size());
  for (const auto& a : s.model().idle) r->idle.emplace_back(a.view());
  return r;
}

void WorkerListReport::write_json(JsonWriter& w) const {
  w.begin_object().field_u64("timestamp_ms", timestamp_ms).key("idle").begin_array();
  for (const auto& a : idle) w.string(a);
  w.end_array().key("workers").begin_array();
  for (const auto& row : workers) row.write_json(w);
  w.end_array().end_object();
}

// `state` is a view, so the text behind `label` must outlive the row; the calls below pass string
// literals.
WorkerTaskRow worker_task_row(const SchedulerState& s, std::string_view key, std::string_view label) {
  WorkerTaskRow row;
  row.key = std::string(key);
  auto it = s.model().tasks.find(key);
  // The key can be listed for a worker and yet be absent from the task table. The row then keeps
  // its defaults, such as 0 bytes and a duration of -1.
  if (it == s.model().tasks.end()) {
    row.state = label;
    return row;
  }
  const auto& t = (*it).second;
  row.state = to_string(t.state);
  row.nbytes = t.nbytes;
  row.n_dependencies = t.dependencies->size();
  row.n_dependents = t.dependents.size();
  // A prefix_id outside the table leaves duration_avg at -1 instead of reading past the end.
  if (t.prefix_id < s.model().prefixes.size()) row.duration_avg = s.model().prefixes[t.prefix_id].duration_avg;
  return row;
}

void WorkerTaskRow::write_json(JsonWriter& w) const {
  w.begin_object()
      .field("key", key)
      .field("state", state)
      .field_i64("nbytes", nbytes)
      .field_u64("n_dependencies", n_dependencies)
      .field_u64("n_dependents", n_dependents)
      .field_f64("duration_avg", duration_avg)
      .end_object();
}

namespace {

// At most `limit` keys of `set`: all of them sorted by `less` when the set is small enough,
// else the first `limit` in iteration order, then sorted.
template <class Set, class Less>
std::vector<std::string_view> pick_keys(const Set& set, uint64_t limit, Less less) {
  // The views point into the keys of `set`, which must stay unchanged while the result is in use.
  std::vector<std::string_view> keys;
  if (set.size() <= kBreakdownLimit) {
    keys.reserve(set.size());
    for (const auto& k : set) keys.push_back(k.view());
    std::sort(keys.begin(), keys.end(), less);
    // Cutting after the sort gives the true first `limit` keys under `less`.
    if (keys.size() > limit) keys.resize(limit);
  } else {
    for (const auto& k : set) {
      // Tested before the push, so a limit of 0 yields nothing. With 60,000 keys and a limit of
      // 100 the result is the first 100 met, put in order, which need not be the 100 that `less`
      // ranks first.
      if (keys.size() >= limit) break;
      keys.push_back(k.view());
    }
    std::sort(keys.begin(), keys.end(), less);
  }
  return keys;
}

}  // namespace

// `limit` applies to each of the three lists separately, while the totals count every matching
// key, so a reader can tell when a list was cut.
std::unique_ptr<WorkerDetailReport> compute_worker_detail(const SchedulerState& s, std::string_view address,
                                                          uint64_t limit) {
  const SchedWorkerState* w = s.model().workers.find(address);
  if (!w) return nullptr;
  auto r = std::make_unique<WorkerDetailReport>();
  r->timestamp_ms = report_timestamp_ms();

  auto by_bytes = [](std::string_view a, std::string_view b) { return a < b; };
  for (auto k : pick_keys(w->processing, limit, by_bytes))
    r->processing.push_back(worker_task_row(s, k, "Processing"));
  r->processing_total = w->processing.size();

  // A key without a task counts as 0 bytes, the same figure its row will show.
  auto nbytes_of = [&s](std::string_view k) -> int64_t {
    auto it = s.model().tasks.find(k);
    return it == s.model().tasks.end() ? 0 : (*it).second.nbytes;
  };
  // Larger values come first and equal sizes fall back to the key, because std::sort does not keep
  // the order of equals. Sizes a=10, b=30, c=10 give b, a, c.
  auto by_size = [&](std::string_view a, std::string_view b) {
    int64_t na = nbytes_of(a), nb = nbytes_of(b);
    return na != nb ? na > nb : a < b;
  };
  for (auto k : pick_keys(w->has_what, limit, by_size)) r->in_memory.push_back(worker_task_row(s, k, "Memory"));
  r->in_memory_total = w->has_what.size();

  // The latest failure report per key decides whose failure it is.
  boost::unordered_flat_map<std::string_view, std::string_view> erred_on;
  // Failures on all workers are gathered before filtering by address, since a later report from
  // another worker must take the key away. A key that failed on A and then on B is listed for B
  // only.
  s.model().event_log.for_each([&](const scheduler::Event& e) {
    if (const auto* te = std::get_if<scheduler::ev::TaskErred>(&e.kind)) erred_on[te->key.view()] = te->worker.view();
  });
  std::vector<std::string_view> erred;
  for (const auto& [key, worker] : erred_on) {
    if (worker != address) continue;
    auto it = s.model().tasks.find(key);
    // The log may still hold failures of tasks that have since changed state or left the table;
    // only those erred now are listed.
    if (it != s.model().tasks.end() && (*it).second.state == scheduler::S::Erred) erred.push_back(key);
  }
  // Taken before the resize below, which would otherwise hide how many there are.
  r->erred_total = erred.size();
  std::sort(erred.begin(), erred.end());
  if (erred.size() > limit) erred.resize(limit);
  for (auto k : erred) r->erred.push_back(worker_task_row(s, k, "Erred"));

  r->worker = worker_progress(*w);
  return r;
}

void WorkerDetailReport::write_json(JsonWriter& w) const {
  w.begin_object().field_u64("timestamp_ms", timestamp_ms).key("worker");
  worker.write_json(w);
  w.field_u64("processing_total", processing_total)
      .field_u64("in_memory_total", in_memory_total)
      .field_u64("erred_total", erred_total);
  // Pairs each name with a pointer, so the loop copies no rows; this needs all three lists to have
  // the same type.
  for (auto [name, rows] : {std::pair{"processing", &processing}, {"in_memory", &in_memory}, {"erred", &erred}}) {
    w.key(name).begin_array();
    for (const auto& row : *rows) row.write_json(w);
    w.end_array();
  }
  w.end_object();
}

}  // namespace molvex::observability
