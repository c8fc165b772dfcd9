// The scheduler's whole in-memory model: tasks, workers, clients, prefixes, the queues of
// held-back root tasks, the data transfers in flight, the event log and the task stream;
// and every operation that changes it. One instance per scheduler, owned by the scheduler
// thread and never locked: nothing here sleeps, spawns threads or does I/O, and time comes
// only from the clock handed in. Every operation returns the messages its caller must send,
// grouped per client and per worker.
//
// The model's data is private to the machine. Everyone else reads it through model(), a
// const view, and changes it only through the message handlers (handlers.hpp) and the
// public operations of SchedulerState. Only the shared handles of the model (`n_tasks`,
// `total_tasks_seen`, `n_workers`, `last_active`, `worker_count_signal`) are read from
// other threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/collections/heap_set.hpp"
#include "core/collections/lazy.hpp"
#include "core/logs/capture.hpp"
#include "core/logs/log_buffer.hpp"
#include "core/messages/peer_messages.hpp"
#include "core/records/shared.hpp"
#include "core/records/task_records.hpp"
#include "core/metrics/metrics.hpp"
#include "core/records/worker_metrics.hpp"
#include "core/scheduler/settings.hpp"
#include "core/scheduler/bounded_ring.hpp"
#include "core/scheduler/events.hpp"
#include "core/scheduler/ordered_map.hpp"
#include "core/scheduler/outbox.hpp"
#include "core/scheduler/task_table.hpp"
#include "core/types/task_key.hpp"
#include "core/wire/wire.hpp"

namespace molvex {
struct SerializedValue;
}

namespace molvex::scheduler {

using S = SchedulerTaskState;

// Open-addressing tables (no allocation per entry). Entries may move when a table grows and
// erasing never moves the others, so references into a table stay valid until the next
// insertion into that same table.
using KeySet = boost::unordered_flat_set<TaskKey, TaskKeyHash, TaskKeyEq>;
template <class V>
using KeyMap = boost::unordered_flat_map<TaskKey, V, TaskKeyHash, TaskKeyEq>;

// ---- saturating arithmetic: no counter or sum of the model ever goes below 0
inline uint64_t sat_sub(uint64_t a, uint64_t b) noexcept { return a > b ? a - b : 0; }
inline uint32_t sat_sub32(uint32_t a, uint32_t b) noexcept { return a > b ? a - b : 0; }
inline double sat_sub(double a, double b) noexcept {
  double r = a - b;
  return r > 0.0 ? r : 0.0;
}
// a - b, never below 0 and never overflowing.
inline int64_t sat_sub_i64(int64_t a, int64_t b) noexcept {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) r = b < 0 ? std::numeric_limits<int64_t>::max() : 0;
  return r > 0 ? r : 0;
}
inline int64_t sat_add_i64(int64_t a, int64_t b) noexcept {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    r = b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}
inline int64_t sat_mul_i64(int64_t a, int64_t b) noexcept {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r))
    r = (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}

inline constexpr Priority kLastPriority{std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::max()};

// A failure's pickled exception and traceback text, own or inherited. Boxed: most tasks
// never fail, and an empty box costs one pointer.
struct TaskError {
  std::optional<wire::SharedBytes> exception;
  std::optional<Shared<std::string>> traceback;
};

struct TaskState {
  TaskKey key;
  SharedKeys dependencies;  // as submitted, first occurrence of each kept
  LazySet<TaskKey> dependents;
  LazySet<TaskKey> waiting_on;
  LazySet<TaskKey> waiters;
  LazySet<ClientId> who_wants;
  LazySet<WorkerAddress> who_has;
  LazySet<ClientId> desires_result;
  LazyMap<ClientId, WorkerAddress> pending_data_requests;
  std::optional<WorkerAddress> processing_on;
  wire::SharedBytes run_spec_bytes;  // meaningful only with has_run_spec
  std::unique_ptr<std::vector<WorkerAddress>> worker_restrictions;  // null: any worker
  LazySet<WorkerAddress> deliver_to;
  std::unique_ptr<TaskError> error;
  Priority priority_value;  // meaningful only with has_priority
  int64_t nbytes = 0;
  TraceContext trace_ctx;
  double duration_estimate = 0.0;
  int64_t nbytes_estimate = 0;
  uint32_t prefix_id = 0;
  // Where the engine's current pass holds this task's recommendation (pass id, position).
  uint32_t rec_pass = 0;
  uint32_t rec_slot = 0;
  bool many_dependents = false;
  bool has_priority = false;
  bool has_run_spec = false;
  SchedulerTaskState state = S::Released;

  std::optional<Priority> priority() const {
    return has_priority ? std::optional<Priority>(priority_value) : std::nullopt;
  }
  void set_priority(std::optional<Priority> p) {
    has_priority = p.has_value();
    priority_value = p.value_or(Priority{});
  }
  // The order recommendations run in: tasks without a priority last.
  Priority sort_priority() const { return has_priority ? priority_value : kLastPriority; }
  const wire::SharedBytes* run_spec() const { return has_run_spec ? &run_spec_bytes : nullptr; }
  void set_run_spec(std::optional<wire::SharedBytes> spec) {
    has_run_spec = spec.has_value();
    run_spec_bytes = spec ? std::move(*spec) : wire::SharedBytes();
  }
  const wire::SharedBytes* exception() const { return error && error->exception ? &*error->exception : nullptr; }
  const Shared<std::string>* traceback() const { return error && error->traceback ? &*error->traceback : nullptr; }
  void set_exception(std::optional<wire::SharedBytes> e);
  void set_traceback(std::optional<Shared<std::string>> t);
  void clear_error() { error.reset(); }
  // Someone still needs the value: a client wants it or asked for it, or a dependent waits.
  bool still_wanted() const { return !who_wants.empty() || !desires_result.empty() || !waiters.empty(); }
};

// One transfer order parked until its destination has room.
struct DeferredSend {
  WorkerAddress from_worker;
  TaskKey key;
  TaskKey for_task;  // the data key itself when the order named no dependent
  int64_t nbytes = 0;
  friend bool operator==(const DeferredSend&, const DeferredSend&) = default;
};
using OutboundQueue = std::deque<DeferredSend>;

// The figures of a worker's latest heartbeat; its per-prefix rows live in the record itself.
// The scheduler also raises `bytes_sent` and `bytes_received` between heartbeats as it orders
// and confirms transfers; `reported_bytes_sent` keeps the worker's own latest figure.
struct HeartbeatFigures : WorkerMetrics {
  uint64_t reported_bytes_sent = 0;
};

// Thresholds with how many workers sit at each. Workers alike share one entry, so an update
// walks a tree of the distinct thresholds, not one node per worker, and allocates only when
// a new threshold appears.
class CountedThresholds {
 public:
  using Handle = std::map<double, uint64_t>::iterator;
  // A worker's threshold moves with every task it starts or finishes, so entries come and go
  // all the time: their nodes are kept for reuse rather than freed and allocated again.
  Handle add(double t) {
    Handle h = counts_.lower_bound(t);
    if (h == counts_.end() || h->first != t) {
      if (spare_.empty()) {
        h = counts_.emplace_hint(h, t, 0);
      } else {
        auto node = std::move(spare_.back());
        spare_.pop_back();
        node.key() = t;
        node.mapped() = 0;
        h = counts_.insert(h, std::move(node));
      }
    }
    ++h->second;
    ++total_;
    return h;
  }
  void remove(Handle h) {
    --total_;
    if (--h->second != 0) return;
    if (spare_.size() < kSpareNodes)
      spare_.push_back(counts_.extract(h));
    else
      counts_.erase(h);
  }
  bool empty() const { return counts_.empty(); }
  double least() const { return counts_.begin()->first; }
  // Workers counted, kept as they come and go.
  size_t total() const { return total_; }
  size_t distinct() const { return counts_.size(); }
  const std::map<double, uint64_t>& counts() const { return counts_; }

 private:
  static constexpr size_t kSpareNodes = 16;
  std::map<double, uint64_t> counts_;
  std::vector<std::map<double, uint64_t>::node_type> spare_;
  size_t total_ = 0;
};

// One worker's place in the scheduler's index of free root-task slots: under each slot rule,
// the least multiplier at which it has a free slot (+inf: none at any finite multiplier),
// and the inputs those were worked out from, so that an update that changes none of them
// costs nothing.
struct RootishSlotEntry {
  CountedThresholds::Handle by_processing, by_runnable;
  double factor = 0.0;  // memory factor; 1 when the thread rule applies
  uint64_t threads = 0;
  uint64_t running = 0;   // tasks processing
  uint64_t runnable = 0;  // of those, not held back by inputs or a waiting queue
  bool indexed = false;
  bool has_limit = false;  // memory_limit set when last indexed
  bool memory_rule = false;
};

// For each slot rule, the thresholds of every indexed worker; the cluster has a free slot at
// multiplier m exactly when the smallest is at most m.
struct RootishSlotIndex {
  CountedThresholds by_processing, by_runnable;
  size_t indexed = 0;
  size_t with_limit = 0;
  double gate_fraction = 0.0;  // the one the thresholds were worked out with
  // Under the thread rule a threshold depends only on the thread count and the tasks counted,
  // and is finite only below twice the threads: the ones worked out so far, per thread count
  // (NaN: not yet), up to kThreadRuleMemo tasks.
  static constexpr size_t kThreadRuleMemo = 4096;
  static constexpr size_t kThreadCountsMemo = 64;
  boost::unordered_flat_map<uint64_t, std::vector<double>> thread_rule_thresholds;
};

struct SchedWorkerState {
  WorkerAddress address;
  std::optional<std::string> instance_type;
  KeySet processing;
  KeySet has_what;
  TransferPrefixRows transfer_prefixes;  // per-prefix figures of the latest heartbeat
  SpillPrefixRows spill_prefixes;
  OutboundQueue outbound;
  uint64_t nthreads = 0;
  uint64_t memory_total = 0;
  std::optional<uint64_t> memory_limit;
  uint64_t last_seen = 0;  // monotonic nanoseconds of the latest heartbeat
  uint64_t processing_unrunnable = 0;
  double occupancy = 0.0;
  int64_t expected_bytes = 0;
  int64_t held_bytes = 0;
  int64_t bytes_produced = 0;
  int64_t pending_in = 0;
  uint64_t pending_count = 0;
  int64_t outbound_bytes = 0;
  HeartbeatFigures heartbeat;
  RootishSlotEntry rootish_slots;  // kept by SchedulerState::index_rootish_slots
};

// Takes the orders from `source` parked in the worker's outbound queue (only those of `key`,
// when given) out of it, with their bytes; how many there were. Updating the worker's slots
// is the caller's part.
size_t drop_parked_sends(SchedWorkerState& ws, const WorkerAddress& source, const TaskKey* key = nullptr);

// The registered workers, indexed from the first entry (see OrderedMap).
using WorkerTable = OrderedMap<WorkerAddress, SchedWorkerState, TaskKeyHash, TaskKeyEq, 0>;

struct SchedClientState {
  ClientId client;
  KeySet wants_what;
};

struct PrefixState {
  TaskKey name;
  KeyMap<uint64_t> dependents;  // dependent prefix name -> links from this prefix to it
  double duration_avg = -1.0;
  uint32_t state_counts[kSchedulerTaskStateCount] = {};
  int64_t bytes_in_memory = 0;
  double cumulative_duration = 0.0;
  int64_t cumulative_nbytes = 0;
};

struct PendingTransfer {
  TaskKey for_task;
  WorkerAddress from_worker;
  int64_t nbytes = 0;
  uint64_t sends = 1;
};

// A key whose sends to one destination keep failing (time-outs aside): how many failed one
// after another, and the retry held back until its back-off has passed.
struct TransferRetry {
  uint32_t failures = 0;
  bool held = false;  // a retry waits for `due_ns`
  uint64_t due_ns = 0;  // span clock
  WorkerAddress from;  // the holder the held retry asks
  std::optional<TaskKey> for_task;
};

// Failed sends of a pair before the source's copy is given up as undeliverable; from the
// second failure on, each retry waits twice as long as the one before, from 100 ms.
inline constexpr uint32_t kTransferAttempts = 6;
inline constexpr uint64_t kTransferBackoffNs = 100'000'000;

struct PendingRestart {
  ClientId client;
  KeySet workers;
  uint64_t request_id = 0;
};

// (data key, destination) of a transfer order.
using TransferKey = std::pair<TaskKey, WorkerAddress>;

// What a failure report did to the order it names.
enum class PendingOutcome {
  StillPending,  // another send of the pair is still in flight
  Retired,       // the order is gone, or there was none
  Stale,         // the order names another source: nothing changed
};
struct TransferKeyHash {
  size_t operator()(const TransferKey& k) const noexcept {
    size_t h = k.first.hash();
    return h ^ (k.second.hash() + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// ---- output maps

// Task key -> target state. Inserting a key that is present replaces its target; the key
// keeps the place of its first insertion, so a batch replays in the same order whatever the
// hashing. Inserting is a plain append: the engine folds repeated keys when it drains.
class Recommendations {
 public:
  using Entry = std::pair<TaskKey, SchedulerTaskState>;
  void insert(const TaskKey& key, SchedulerTaskState target) { entries_.emplace_back(key, target); }
  // The target the key would run with. The insertions are indexed by key as lookups come:
  // each is looked at once however many lookups follow, and a map nobody looks into (most
  // of them) pays nothing.
  std::optional<SchedulerTaskState> get(std::string_view key) const {
    for (; indexed_ < entries_.size(); ++indexed_, ++examined_)
      latest_.insert_or_assign(entries_[indexed_].first, entries_[indexed_].second);
    auto it = latest_.find(key);
    if (it == latest_.end()) return std::nullopt;
    return it->second;
  }
  // Each key once, in first-insertion order, with its latest target.
  std::vector<Entry> distinct() const {
    std::vector<Entry> out;
    KeyMap<size_t> at;
    for (const auto& e : entries_) {
      auto [it, fresh] = at.try_emplace(e.first, out.size());
      if (fresh)
        out.push_back(e);
      else
        out[it->second].second = e.second;
    }
    return out;
  }
  bool empty() const noexcept { return entries_.empty(); }
  // Insertions so far, repeated keys counted each time.
  size_t insertions() const noexcept { return entries_.size(); }
  // Insertions looked at by lookups so far (the cost of `get`, for tests).
  size_t examined() const noexcept { return examined_; }
  void reserve(size_t n) { entries_.reserve(n); }
  // Moves every insertion out, in order, into `out`; the map takes over `out`'s storage,
  // so draining in a loop allocates once.
  void drain_into(std::vector<Entry>& out) {
    out.clear();
    out.swap(entries_);
    latest_.clear();
    indexed_ = 0;
  }

 private:
  std::vector<Entry> entries_;
  mutable KeyMap<SchedulerTaskState> latest_;
  mutable size_t indexed_ = 0;
  mutable size_t examined_ = 0;
};

// ---- handles read by other threads

struct LastActive {
  void store(uint64_t monotonic_ns) {
    std::lock_guard<std::mutex> g(mutex_);
    value_ = monotonic_ns;
  }
  std::optional<uint64_t> load() const {
    std::lock_guard<std::mutex> g(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<uint64_t> value_;
};

// The worker count with a condition variable notified on every change.
struct WorkerCountSignal {
  void set(uint64_t n) {
    {
      std::lock_guard<std::mutex> g(mutex);
      count = n;
    }
    changed.notify_all();
  }
  uint64_t load() const {
    std::lock_guard<std::mutex> g(mutex);
    return count;
  }
  mutable std::mutex mutex;
  std::condition_variable changed;
  uint64_t count = 0;
};

// Where the state machine gets time. The default reads the process clocks; tests hand in
// their own.
struct SchedulerClock {
  std::function<uint64_t()> monotonic_ns;  // any monotonic origin
  std::function<uint64_t()> wall_ns;       // since the Unix epoch; 0 before it
  std::function<uint64_t()> span_ns;       // the span clock (transfer leases)
  static SchedulerClock system();
};

// What a scheduler is built with: its clock, its settings and its metrics table.
struct SchedulerContext {
  SchedulerClock clock = SchedulerClock::system();
  SchedulerSettings settings = SchedulerSettings::from_config();
  std::shared_ptr<SchedulerMetrics> metrics;  // none: a fresh table of its own
};

inline constexpr size_t kDefaultEventLogCapacity = 200000;
inline constexpr size_t kTimeseriesBound = 3000;

// The data of the scheduler model. Only the machine (SchedulerState, its handlers and its
// reports) changes it; everyone else reads it through SchedulerState::model().
struct SchedulerModel {
  explicit SchedulerModel(SchedulerContext context);
  SchedulerModel(const SchedulerModel&) = delete;
  SchedulerModel& operator=(const SchedulerModel&) = delete;

  // ---- the model, in declaration order
  TaskTable<TaskState> tasks;
  WorkerTable workers;
  KeyMap<SchedClientState> clients;
  HeapSet<TaskKey> queued;
  boost::unordered_flat_map<uint32_t, HeapSet<TaskKey>> prefix_queues;
  // The head priority of every non-empty prefix queue, in order, so that a pull finds the
  // best queued task without looking at every prefix; kept by push_queued, discard_queued
  // and the pulls (refresh_queue_head).
  std::set<std::pair<Priority, uint32_t>> queue_heads;
  boost::unordered_flat_map<uint32_t, Priority> queue_head_of;
  // The entries of `queue_heads` a pull for a worker without room must still look at: every
  // head but a Queued rootish task alone at its priority in its queue, which such a pull
  // leaves where it is. Without it, a cluster of busy workers walks every prefix on every
  // report, which is quadratic when each task is its own prefix (keys like ('x', 0)). It may
  // hold settled heads too (they cost a look); it never lacks a restless one.
  std::set<std::pair<Priority, uint32_t>> restless_heads;
  OrderedSet<WorkerAddress> idle;
  TaskStreamBuffer task_stream;
  KeyMap<BoundedRing<ClientMetricsPoint>> client_timeseries;
  KeyMap<ActiveClientPhase> active_client_phases;
  std::vector<PrefixState> prefixes;
  KeyMap<uint32_t> prefix_ids;
  BoundedRing<Event> event_log;
  LogBuffer log_buffer;
  boost::unordered_flat_map<TransferKey, PendingTransfer, TransferKeyHash> pending_transfers;
  boost::unordered_flat_map<TransferKey, uint64_t, TransferKeyHash> transfer_leases;
  // Pairs whose sends failed and have not since succeeded; a held retry counts as the
  // pair's transfer until it is sent or dropped.
  boost::unordered_flat_map<TransferKey, TransferRetry, TransferKeyHash> transfer_retries;
  // Data key -> destinations that may have an entry in `pending_transfers` (a superset:
  // an entry erased elsewhere leaves its destination here until the key is dropped), so
  // per-key work never walks every worker.
  KeyMap<std::vector<WorkerAddress>> transfer_destinations;
  std::vector<PendingRestart> pending_restarts;
  // Transfer and spill figures folded in from workers that left, per prefix name.
  KeyMap<TransferPrefixMetrics> retired_transfer_prefixes;
  KeyMap<SpillPrefixMetrics> retired_spill_prefixes;
  std::shared_ptr<LastActive> last_active = std::make_shared<LastActive>();
  std::shared_ptr<std::atomic<uint64_t>> n_tasks = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> total_tasks_seen = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> n_workers = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<WorkerCountSignal> worker_count_signal = std::make_shared<WorkerCountSignal>();
  std::optional<std::string> cloud;
  std::optional<std::string> region;
  std::optional<std::string> instance_type;
  KeyMap<WorkerAddress> pulled_for;
  // The workers registered through membership, by the multiplier from which each has a free
  // root-task slot. Every change of an input of a worker's slots (threads, memory limit and
  // projected memory, processing, unrunnable and waiting counts) re-indexes the worker.
  RootishSlotIndex rootish_index;
  // Indexes that spare whole-table scans. Entries may be stale (the task moved on or is
  // gone); readers check each one and drop it.
  // Tasks left Waiting with nothing to wait for because no worker could take them.
  KeySet ready_waiting;
  // Tasks some client asked to be sent (non-empty `desires_result`).
  KeySet result_requests;

  // ---- plain fields
  uint64_t start_time;  // monotonic nanoseconds at construction
  uint64_t event_log_capacity;
  uint64_t event_log_total = 0;
  uint64_t graph_submissions = 0;
  uint64_t worker_error_log_lines = 0;
  uint64_t total_threads = 0;
  // The prefixes' state counts summed, kept as they change: the gauges read them after every
  // report of finished tasks, which must not cost a walk over every prefix.
  uint64_t state_totals[kSchedulerTaskStateCount] = {};
  double total_occupancy = 0.0;
  // Workers whose processing set is not empty: with none or one of them the cluster's total
  // occupancy is known exactly without summing the workers.
  uint64_t busy_workers = 0;
  int64_t total_pending_bytes = 0;
  uint64_t speculate_depth;
  std::optional<uint64_t> transfer_credit_count;  // none: no limit
  bool made_progress = false;
  uint64_t spread_counter = 0;
  // Workers looked at by root-task slot checks and placement decisions: the per-task work
  // that must not grow with the cluster.
  uint64_t workers_visited = 0;
  // Prefix queue heads looked at by pulls: the per-pull work that must not grow faster than
  // the prefixes with queued tasks.
  uint64_t queue_heads_visited = 0;
  uint64_t last_lease_sweep_ns = 0;

  const SchedulerSettings settings;
  // Time each single transition of the hot pairs too.
  bool detailed_timers;
  SchedulerClock clock;
  // This scheduler's own figures; the readers on other threads (Prometheus, the console)
  // hold the table, which outlives the state for them.
  const std::shared_ptr<SchedulerMetrics> metrics;
};

struct SchedulerTestAccess;

// Makes a pull for a worker without room look at prefix `pid`'s head again: its task may no
// longer be rootish (it lost a dependent).
void mark_queue_head_restless(SchedulerModel& st, uint32_t pid);

class SchedulerState : private SchedulerModel {
 public:
  explicit SchedulerState(SchedulerContext context);
  // The configuration's settings, with another event log capacity when one is given (0
  // gives the configured one).
  explicit SchedulerState(SchedulerClock clock = SchedulerClock::system(),
                          std::optional<uint64_t> event_log_capacity = std::nullopt);
  SchedulerState(const SchedulerState&) = delete;
  SchedulerState& operator=(const SchedulerState&) = delete;

  // The whole model, read-only: observability, reports and queries read it here; every
  // change goes through the operations below or the message handlers.
  const SchedulerModel& model() const noexcept { return *this; }

  // ---- failure: a broken invariant stops this scheduler, never the process
  // Set once a batch's validation failed: "Scheduler state validation failed: " and the
  // violation. From then on `transitions` does nothing and returns nothing; the service
  // stops the scheduler and reports the text to its owner.
  const std::optional<std::string>& fatal_error() const noexcept { return fatal_error_; }
  bool stopped() const noexcept { return fatal_error_.has_value(); }

  // ---- events
  // Microseconds since construction by the monotonic clock; 0 when it reads earlier.
  uint64_t event_time_us() const;
  void append_event(EventKind&& kind);
  void append_event(EventKind&& kind, uint64_t timestamp_us);
  void update_active_client_phase(const ClientId& client, std::string_view kind, const std::optional<TaskKey>& key,
                                  const std::vector<std::pair<std::string, std::string>>& metadata);

  // ---- what clients and the host report, kept for observability
  // The phase a client announced (or the scheduler opened for it) replaces its current one;
  // clearing drops it.
  void set_client_phase(const ClientId& client, ActiveClientPhase phase);
  void clear_client_phase(const ClientId& client);
  // Appends resource samples to the client's history. A client without a history gets one
  // while fewer than `max_histories` clients have one; false when the samples were dropped.
  bool record_client_metrics(const ClientId& client, const std::vector<ClientMetricsPoint>& points,
                             size_t max_histories);
  // The cloud placement the host found; only the first one found is kept.
  void set_cloud_placement(std::optional<std::string> provider, std::optional<std::string> region,
                           std::optional<std::string> instance_type);
  // Moves the log records waiting in `rx` into the log buffer; how many there were.
  size_t drain_logs(logs::LogReceiver& rx) { return logs::drain_into(rx, log_buffer); }
  // Every task stream record, oldest first; the stream is left empty.
  std::vector<TaskStreamEvent> drain_task_stream() { return task_stream.drain(); }

  // A client registered; a known client keeps its record.
  void add_client(const ClientId& client);

  // ---- transfer reports and the tick
  // One TransferFailed report or one expired lease. Runs its own recommendations.
  Outboxes handle_transfer_failed(const std::vector<TaskKey>& keys, const WorkerAddress& source,
                                  const WorkerAddress& destination, std::string_view reason);
  // Fails the orders whose lease is at least `timeout_ns` old by the span clock (none: expiry
  // off), each (source, destination) as one TransferFailed with lease_timeout_reason, and
  // drops leases no order waits on any more. Scans at most once per `scan_interval_ns`.
  Outboxes expire_transfer_leases(std::optional<uint64_t> timeout_ns, uint64_t scan_interval_ns);
  // Sends the held retries whose back-off has passed (the service calls it from its tick
  // and after every batch) and forgets failure counts of pairs that no longer matter.
  Outboxes send_held_transfers();

  // ---- questions about the model; they change nothing
  // Near the root of its graph: no inputs, or a wide fan-out for its fan-in.
  bool is_rootish(const TaskState& ts) const;
  // How many rootish tasks of the prefix a thread may hold.
  double effective_multiplier(uint32_t prefix_id) const;
  // Free rootish slots over every registered worker, by a scan: 0 holds a rootish task back.
  uint64_t cluster_free_rootish_slots(double m) const;
  // The index's answer; none when it cannot give one (a worker not indexed, a multiplier
  // that is not finite, thresholds worked out with another gate fraction).
  std::optional<bool> indexed_free_rootish_slot(double m) const;
  // The thresholds the worker would have now: (by processing, by runnable).
  std::pair<double, double> rootish_slot_thresholds(const SchedWorkerState& ws) const;
  uint64_t worker_free_rootish_slots(const SchedWorkerState& w, double m, bool all_paused) const;
  // The `all_paused` flag for a pull towards this worker: it is paused and idle, and so is
  // every other registered worker.
  bool all_paused_for(const WorkerAddress& worker) const;
  // An input a placed task still needs moved to its worker.
  struct InputMove {
    WorkerAddress source;
    TaskKey key;
    int64_t nbytes;
  };
  // The move that brings an input in memory elsewhere to `w`; none when the input is not in
  // memory, already there, or already ordered there.
  std::optional<InputMove> input_move(const TaskState& input, const WorkerAddress& w) const;
  // Appends up to four workers, starting one position further on at each decision.
  void push_spread_sample(uint64_t counter, std::vector<uint32_t>& positions) const;
  // Whether an order of n bytes to the destination would be sent now rather than parked.
  bool has_room(const WorkerAddress& destination, int64_t nbytes) const;
  // Whether a retry of the pair waits out its back-off.
  bool transfer_held(const TransferKey& pair) const {
    if (transfer_retries.empty()) return false;
    auto it = transfer_retries.find(pair);
    return it != transfer_retries.end() && it->second.held;
  }
  // Merges each worker's consecutive SendData orders to one destination within the caps.
  void merge_send_data(WorkerOutbox& workers) const;

 private:
  // The message handlers are the machine's entry points and change the model directly.
  friend Outboxes handle_update_graph(SchedulerState&, const ClientId&, std::vector<TaskSpec>,
                                      const std::vector<TaskKey>&);
  friend Outboxes handle_scatter_data(SchedulerState&, const ClientId&, std::vector<ScatterDataSpec>,
                                      const std::optional<std::vector<WorkerAddress>>&);
  friend Outboxes handle_tasks_finished(SchedulerState&, const WorkerAddress&, std::vector<TaskFinishedSpec>);
  friend Outboxes handle_task_erred(SchedulerState&, const TaskKey&, const WorkerAddress&, wire::SharedBytes,
                                    std::string_view);
  friend Outboxes handle_data_received(SchedulerState&, const std::vector<TaskKey>&, const WorkerAddress&,
                                       const WorkerAddress&);
  friend Outboxes handle_client_desires(SchedulerState&, const ClientId&, const std::vector<TaskKey>&);
  friend Outboxes handle_data_for_client(SchedulerState&, const TaskKey&, SerializedValue, const ClientId&,
                                         const TraceContext&);
  friend Outboxes handle_client_releases_keys(SchedulerState&, const ClientId&, const std::vector<TaskKey>&);
  friend Outboxes handle_restart(SchedulerState&, const ClientId&, uint64_t);
  friend Outboxes handle_state_cleared(SchedulerState&, const WorkerAddress&, uint64_t, uint64_t);
  friend ClientOutbox complete_restarts_no_longer_waiting_on(SchedulerState&, const WorkerAddress&);
  friend Outboxes add_worker_with_transitions(SchedulerState&, const WorkerAddress&, uint64_t, uint64_t,
                                              std::optional<uint64_t>, std::optional<std::string>);
  friend Outboxes handle_heartbeat(SchedulerState&, const WorkerAddress&, WorkerMetrics);
  friend Outboxes remove_worker(SchedulerState&, const WorkerAddress&);
  friend Outboxes remove_client(SchedulerState&, const ClientId&);
  friend void maybe_release_queued_hook(SchedulerState&, Recommendations&);
  friend void pull_for_worker_hook(SchedulerState&, const WorkerAddress&, Recommendations&, uint64_t);
  friend void speculative_release_hook(SchedulerState&, const TaskKey&, const WorkerAddress&, Recommendations&,
                                       ClientOutbox&, WorkerOutbox&);
  // Tests that need a state no event sequence reaches cheaply (defined with the tests only).
  friend struct SchedulerTestAccess;

  // ---- the steps of the machine, run by its handlers and operations
  // ---- workers, clients, prefixes
  void refresh_idle(const WorkerAddress& address);
  // Takes a task's `duration` off the occupancy of `ws` (whose processing set no longer holds
  // it) and of the cluster.
  void release_occupancy(SchedWorkerState& ws, double duration);
  // Every change of a worker's processing set goes through these, which keep busy_workers.
  void add_processing(SchedWorkerState& ws, const TaskKey& key);
  void erase_processing(SchedWorkerState& ws, const TaskKey& key);
  // Sets total_occupancy exactly when at most one worker is busy (0, or that worker's own
  // figure); with more it leaves the running total alone.
  void settle_total_occupancy();
  uint32_t get_or_create_prefix(std::string_view key);

  // ---- the transition engine
  Outboxes transitions(Recommendations recs);
  void transition_into(const TaskKey& key, SchedulerTaskState target, Recommendations& recs,
                       ClientOutbox& clients, WorkerOutbox& workers);
  void set_task_state(const TaskKey& key, SchedulerTaskState next);
  // One more, or one fewer (never below 0), task of prefix `pid` in state `s`, in the
  // prefix's count and in the cluster total.
  void count_in_state(uint32_t pid, SchedulerTaskState s);
  void uncount_in_state(uint32_t pid, SchedulerTaskState s);

  // ---- release, memory and error handlers
  void released_to_waiting(const TaskKey& key, Recommendations& recs);
  void released_to_erred(const TaskKey& key, Recommendations& recs, ClientOutbox& clients);
  void waiting_to_memory(const TaskKey& key, Recommendations& recs, ClientOutbox& clients, WorkerOutbox& workers);
  void waiting_to_erred(const TaskKey& key, Recommendations& recs, ClientOutbox& clients);
  void queued_to_released(const TaskKey& key, Recommendations& recs);
  void queued_to_erred(const TaskKey& key, Recommendations& recs, ClientOutbox& clients);
  void processing_to_memory(const TaskKey& key, Recommendations& recs, ClientOutbox& clients,
                            WorkerOutbox& workers);
  void processing_to_released(const TaskKey& key, Recommendations& recs, WorkerOutbox& workers);
  void processing_to_erred(const TaskKey& key, Recommendations& recs, ClientOutbox& clients,
                           WorkerOutbox& workers);
  void memory_to_released(const TaskKey& key, Recommendations& recs, WorkerOutbox& workers);
  void memory_to_erred(const TaskKey& key, Recommendations& recs, ClientOutbox& clients, WorkerOutbox& workers);
  void erred_to_released(const TaskKey& key, Recommendations& recs, WorkerOutbox& workers);

  // Shared steps.
  void detach_from_dependencies(const TaskKey& key, Recommendations& recs);
  void notify_dependents_and_clients(const TaskKey& key, Recommendations& recs, ClientOutbox& clients,
                                     WorkerOutbox& workers);
  void propagate_error(const TaskKey& key, Recommendations& recs, ClientOutbox& clients);
  // Removes the record and, depth-first in dependency order, every released dependency that
  // nothing refers to any more. Runs over a work list: chains of any length.
  void forget_task(const TaskKey& key, Recommendations& recs, WorkerOutbox& workers);
  void release_if_unneeded(const TaskKey& dep, Recommendations& recs);

  // ---- root-task queues
  void push_queued(const TaskKey& key, Priority priority);
  void discard_queued(const TaskKey& key);
  // Whether `cluster_free_rootish_slots(m)` is above 0, from the index when every worker is
  // in it, by a scan otherwise.
  bool any_free_rootish_slot(double m);
  // Puts the worker's thresholds in line with its current figures, indexing it if it was
  // not (membership does, when the worker joins).
  void index_rootish_slots(SchedWorkerState& ws);
  // The same for a worker already indexed; call after any change of its figures.
  void update_rootish_slots(SchedWorkerState& ws) {
    if (ws.rootish_slots.indexed) index_rootish_slots(ws);
  }
  // Undoes the in-flight accounting of `sends` orders of `nbytes` each: the destination's
  // (when still registered) and the cluster's.
  void uncount_in_flight(SchedWorkerState* destination, int64_t nbytes, uint64_t sends);
  void unindex_rootish_slots(SchedWorkerState& ws);
  // Moves up to max(nthreads, 1, refill) queued tasks towards the worker: recommendations,
  // and `pulled_for` for the rootish ones. `refill` is the number of tasks the worker has just
  // finished: a report that freed more slots than the worker has threads (its sender put
  // several finishes into one batch) must be able to fill them all again. Held to the
  // thread count alone, a single-threaded worker whose two tasks were reported together would
  // run one task at a time from then on, idle for a whole round trip after each.
  void pull_for_worker(const WorkerAddress& worker, bool all_paused, Recommendations& recs, uint64_t refill = 0) {
    pull_towards(worker, all_paused, recs, refill);
  }
  void maybe_release_queued(Recommendations& recs);
  // What one pull did: whether it touched the queues or the recommendations, and whether it
  // looked at every prefix head without finding room for any of their tasks.
  enum class PullOutcome { Changed, Untouched, NoRoomAnywhere };
  PullOutcome pull_towards(const WorkerAddress& worker, bool all_paused, Recommendations& recs, uint64_t refill = 0);
  // Whether the worker has no free root-task slot at any prefix's multiplier.
  bool no_rootish_room(const SchedWorkerState& ws, bool all_paused) const;

  // ---- worker choice and speculative placement (filled in by their own files)
  void waiting_to_processing(const TaskKey& key, WorkerOutbox& workers);
  // The cheapest candidate for the task by the placement objective; none without one.
  const SchedWorkerState* decide_worker(const TaskState& ts);
  void maybe_speculate_dependent(const TaskKey& key, const WorkerAddress& worker, WorkerOutbox& workers);
  std::vector<TaskKey> compute_release_on_complete(const TaskKey& key, const SharedKeys& dependencies,
                                                   const WorkerAddress& worker);

  // ---- transfer orders
  void issue_or_defer_send(const WorkerAddress& source, const TaskKey& key, int64_t nbytes,
                           const WorkerAddress& destination, const std::optional<TaskKey>& for_task,
                           WorkerOutbox& workers);
  void emit_send_now(const WorkerAddress& source, const TaskKey& key, int64_t nbytes,
                     const WorkerAddress& destination, const std::optional<TaskKey>& for_task,
                     WorkerOutbox& workers);
  void drop_pending_transfer(const TaskKey& key, const WorkerAddress& destination, WorkerOutbox& workers);
  // Every order of the key, to any destination, registered or not.
  void drop_pending_transfers_of(const TaskKey& key, WorkerOutbox& workers);
  void drain_outbound(const WorkerAddress& destination, WorkerOutbox& workers);
  // Removes the pair's entry and its lease, nothing else (the caller settles the counters).
  void erase_pending_transfer(const TransferKey& pair);
  std::pair<std::optional<TaskKey>, PendingOutcome> take_current_pending_transfer(const TaskKey& key,
                                                                                  const WorkerAddress& source,
                                                                                  const WorkerAddress& destination);
  // The worker no longer holds the key's value.
  void process_speculative_release(const TaskKey& key, const WorkerAddress& worker, Recommendations& recs,
                                   ClientOutbox& clients, WorkerOutbox& workers);


  TaskState* find_task(const TaskKey& key) {
    auto it = tasks.find(key);
    return it == tasks.end() ? nullptr : &it->second;
  }
  void transition_pair(TaskState& ts, const TaskKey& key, SchedulerTaskState target, Recommendations& recs,
                       ClientOutbox& clients, WorkerOutbox& workers);
  // The handlers of the hot pairs on a record already found.
  void set_state(TaskState& ts, SchedulerTaskState next);
  // `push_queued` on a record already found.
  void push_queued(const TaskState& ts, Priority priority);
  // Puts prefix `pid`'s entry in `queue_heads` in line with its queue's head (none when the
  // queue is gone or empty), and in `restless_heads` as that head now stands.
  void refresh_queue_head(uint32_t pid);
  void reassess_queue_head(uint32_t pid);
  // Files prefix `pid`'s head `top`, at priority `at`, as settled or restless.
  void settle_queue_head(uint32_t pid, const Priority& at, const HeapSet<TaskKey>& q, const TaskKey& top);
  // Hands a ready task to `worker`: Processing there with its estimates charged, the compute
  // order, a GetData for each client that asked for the result early, then the input moves.
  // A speculative assignment counts as unrunnable on the worker until its input lands, and
  // leaves a client's earlier request where it is.
  void assign_to_worker(TaskState& ts, const WorkerAddress& worker, const std::vector<InputMove>& moves,
                        bool speculative, WorkerOutbox& outbox);
  void released_to_waiting(TaskState& ts, Recommendations& recs);
  void waiting_to_processing(TaskState& ts, WorkerOutbox& workers);
  void processing_to_memory(TaskState& ts, Recommendations& recs, ClientOutbox& clients, WorkerOutbox& workers);
  // Forgets the task when it is Released and nothing refers to it.
  void forget_if_unreferenced(const TaskKey& key, Recommendations& recs, WorkerOutbox& workers);
  // Forgets one record: its pull, its state count, the links its inputs (and their prefixes)
  // keep to it, its transfer orders; returns its dependencies (empty when it had none).
  std::optional<SharedKeys> forget_one(const TaskKey& key, WorkerOutbox& workers);
  // A former holder's copy is gone: its bookkeeping, the event and the FreeKeys order.
  void free_replicas(const TaskKey& key, int64_t nbytes, const LazySet<WorkerAddress>& holders,
                     WorkerOutbox& workers);
  // Undoes an assignment on a worker that is still registered.
  void unassign(SchedWorkerState& ws, const TaskKey& key, bool was_unrunnable, double duration, int64_t nbytes_est);
  // The pending transfer of (key, destination) is confirmed by a report from `source`.
  // Returns its for_task, or nothing when there was no order from that source.
  std::optional<TaskKey> retire_transfer(const TaskKey& key, const WorkerAddress& source,
                                         const WorkerAddress& destination);
  // Settles a removed order's counters: drops its parked entries (true when there were
  // some) or undoes its in-flight accounting, `sends` times.
  bool retire_order(const TaskKey& key, const WorkerAddress& destination, const PendingTransfer& entry,
                    bool had_lease);
  // The source's copy could not be sent after every attempt: it stops counting (and the
  // source is told to free it), as a lost copy would; another holder is asked, or the
  // value is computed again.
  void give_up_undeliverable(const TaskKey& key, const WorkerAddress& source, const WorkerAddress& destination,
                             const std::optional<TaskKey>& for_task, Recommendations& recs, Outboxes& out);
  // After a time-out, the same source is asked again while the first order still counts.
  void resend_same_source(const TaskKey& key, const WorkerAddress& source, const WorkerAddress& destination,
                          int64_t nbytes, WorkerOutbox& workers);
  void mark_progress();
  bool awaited_at(const TaskState& ts, const WorkerAddress& worker) const;

  std::optional<std::string> fatal_error_;
  // Raised whenever a task record is erased: a record found before a change of it may be
  // gone (records never move while they live).
  uint64_t erase_epoch_ = 0;
  uint32_t pass_id_ = 0;
};

// "transfer timed out after 1.500s without DataReceived or TransferFailed"
std::string lease_timeout_reason(uint64_t timeout_ns);

// Process-wide: run the full invariant check after every batch of transitions.
inline std::atomic<bool> VALIDATE_ENABLED{false};

}  // namespace molvex::scheduler
