// The whole task state of one worker and the operations that change it. The structure
// is owned by the worker runtime behind one mutex; nothing here locks, sleeps or does
// I/O. Every operation takes the state as it is and returns the instructions the
// runtime must carry out, in order.
//
// What the runtime does with it:
//  - feeds every event to `handle_event` and carries out the returned list;
//  - echoes the `dispatch_id` of each Execute in the TaskFinished or TaskErred of that
//    run, and hands the run's value over inside TaskFinished (a report from a run that is
//    no longer the live one is recognised by it and dropped);
//  - starts every landing of peer data with `begin_landing`, which decides whether the
//    values go into memory or straight into files, and then feeds DataReceived or
//    DataReceivedOnDisk (naming the keys whose files could not be written);
//  - feeds its memory samples as MemorySample, and its I/O check as IoCheck;
//  - feeds SpillReadDone when it has read a spill file named by StreamSpilledForClient, or
//    one it began reading with `begin_reading_spilled`: a file is never deleted while a
//    reader may still be opening it;
//  - reads values to send with `value_in_memory` under the same lock hold, and everything
//    else it reports through `inspect()`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/logs/log_buffer.hpp"
#include "core/types/task_key.hpp"
#include "core/worker/events.hpp"
#include "core/worker/ready_queue.hpp"
#include "core/worker/settings.hpp"
#include "core/worker/vocab.hpp"

namespace molvex::worker {

// Open-addressing tables: no allocation per entry. Entries may move when a table grows,
// so nothing keeps a reference into one across an insertion into that same table.
using KeySet = boost::unordered_flat_set<TaskKey, TaskKeyHash, TaskKeyEq>;
template <class V>
using KeyMap = boost::unordered_flat_map<TaskKey, V, TaskKeyHash, TaskKeyEq>;

// Membership and removal that skip the hashing when the container is empty, as most of
// the in-flight and deferral sets are most of the time.
template <class C>
[[gnu::always_inline]] inline bool contains(const C& c, const TaskKey& k) {
  return !c.empty() && c.find(k) != c.end();
}
template <class C>
[[gnu::always_inline]] inline bool erase_key(C& c, const TaskKey& k) {
  return !c.empty() && c.erase(k) > 0;
}

// Pending state changes: one target per key, a later insert replaces an earlier one.
using WorkerRecommendations = KeyMap<WorkerTaskState>;

inline constexpr size_t kSpillSlots = 4;
inline constexpr size_t kUnspillSlots = 8;
inline constexpr int64_t kMinSpillBytes = 1024;
inline constexpr double kProcessGate = 0.6;

struct WorkerTaskData {
  TaskKey key;
  WorkerTaskState state = WorkerTaskState::Released;
  std::optional<Priority> priority;
  KeySet dependencies;
  KeySet waiting_for_data;
  KeySet waiting_for_disk;
  KeySet release_on_complete;
  std::optional<wire::SharedBytes> run_spec;  // none: never ordered, or cancelled
  TraceContext trace_ctx;
  uint64_t dispatch_id = 0;
  std::optional<int64_t> nbytes;

  Priority queue_priority() const { return priority.value_or(Priority{}); }
  // Not finished, and not a remainder of a cancelled run: its inputs are still needed.
  bool will_run() const {
    switch (state) {
      case WorkerTaskState::Waiting:
      case WorkerTaskState::WaitingOnDisk:
      case WorkerTaskState::Ready:
      case WorkerTaskState::Executing:
        return true;
      case WorkerTaskState::Released:
        return run_spec.has_value();
      default:
        return false;
    }
  }
};

struct SpilledEntry {
  std::filesystem::path path;
  int64_t nbytes = 0;
};

// A received file that landed while a free of its key waited behind the key's own
// spill or unspill; it is applied or deleted when that I/O ends.
struct DeferredLanding {
  std::filesystem::path path;
  int64_t nbytes = 0;
  TaskKey from_worker;
};

// One finished timing span; a key only when the span is about one task.
struct SpanRecord {
  std::string_view name;
  uint64_t trace_id = 0;
  uint64_t parent_span_id = 0;
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
  TaskKey key;  // empty when the span is not about one task
};

// Where the state machine gets time and records spans. The defaults use the process
// clocks and span collector; tests hand in their own.
struct WorkerClock {
  std::function<uint64_t()> wall_ns;  // nanoseconds since the Unix epoch, wall clock
  std::function<uint64_t()> span_ns;  // the span clock
  std::function<void(const SpanRecord&)> record_span;
  std::function<void()> discard_spans;  // drops every span collected so far
  std::function<bool()> recording;      // whether spans are kept at all
  static WorkerClock system();
};

// Memory pressure as the fraction of the tightest limit in use; none without a limit.
struct MemoryFigures {
  std::optional<uint64_t> memory_limit;
  std::optional<uint64_t> cgroup_memory_max;
  uint64_t managed_bytes = 0;
  uint64_t process_memory_bytes = 0;
  uint64_t cgroup_nonreclaimable_bytes = 0;
};
std::optional<double> memory_pressure(const MemoryFigures& m, uint64_t extra = 0);

uint64_t saturating_add(uint64_t a, uint64_t b);
// A set of keys as log lines print it: {"a", "b"}.
std::string key_set_text(const KeySet& keys);
uint64_t saturating_sub(uint64_t a, uint64_t b);

namespace testing {
class WorkerStateProbe;
}

// Everything the worker state holds. Only the state's own operations change it; the runtime
// reads it through WorkerStateData::inspect().
struct WorkerStateFields {
  WorkerStateFields(WorkerAddress address, size_t nthreads, WorkerClock clock, const WorkerSettings& settings);

  // ---- identity and limits
  WorkerAddress address;
  size_t nthreads;
  std::optional<uint64_t> memory_limit;
  std::optional<uint64_t> cgroup_memory_max;
  std::optional<std::filesystem::path> spill_dir;

  // ---- tasks and queues
  KeyMap<WorkerTaskData> tasks;
  ReadyQueue ready;
  ReadyQueue waiting_on_disk;
  KeySet waiting;
  KeySet executing;

  // ---- data
  KeyMap<DataValue> data;
  KeyMap<int64_t> nbytes;
  KeyMap<SpilledEntry> spilled;
  KeyMap<KeySet> dependents;
  KeyMap<std::vector<TaskKey>> pending_sends;
  KeyMap<Startstop> transfer_startstops;
  KeyMap<Startstop> unspill_startstops;

  // ---- I/O in flight and the frees and stores deferred behind it
  KeySet spilling;
  KeySet unspilling;
  KeySet freed_while_spilling;
  KeySet freed_while_unspilling;
  KeySet restored_while_spilling;
  KeySet restored_while_unspilling;
  KeySet receiving_to_disk;
  KeySet freed_while_receiving;
  KeyMap<DeferredLanding> landed_while_freed;
  // Keys whose last spill failed: left out of spill candidates until another spill
  // succeeds or the key gets a new value, so one bad value cannot monopolise the
  // spill slots.
  KeySet spill_failed;
  std::unordered_map<std::string, SpillPrefixMetrics> spill_prefixes;
  // Spill files the runtime is reading (by path), and deletions held back until the last
  // of those reads ends. Kept across ClearState: the reads are still under way.
  std::unordered_map<std::string, uint32_t> spill_file_readers;
  std::unordered_set<std::string> delete_after_read;

  uint64_t next_dispatch_id = 0;

  // ---- memory
  uint64_t managed_bytes = 0;
  uint64_t process_memory_bytes = 0;
  uint64_t cgroup_nonreclaimable_bytes = 0;
  uint64_t cgroup_current_bytes = 0;
  double spill_fraction;
  double spill_target_fraction;
  double pause_fraction = 0.8;
  double resume_fraction = 0.78;
  double receive_to_disk_fraction = 0.75;
  bool paused = false;
  std::optional<uint64_t> paused_since;
  uint64_t pause_count = 0;
  std::optional<uint64_t> idle_since;
  uint64_t current_spilled_bytes = 0;
  uint64_t spill_file_counter = 0;

  // ---- statistics written by the runtime
  uint64_t spill_count = 0, spill_bytes = 0, spill_compressed_bytes = 0, serialize_ns = 0, compress_ns = 0,
           write_ns = 0, fsync_ns = 0;
  uint64_t unspill_count = 0, unspill_bytes = 0, unspill_compressed_bytes = 0, read_ns = 0, decompress_ns = 0,
           deserialize_ns = 0;
  uint64_t recv_count = 0, recv_bytes = 0, recv_ns = 0, recv_deserialize_ns = 0;
  uint64_t recv_keys = 0, recv_wire_ns = 0, recv_queue_ns = 0, recv_decompress_ns = 0;
  uint64_t recv_to_disk_count = 0, recv_to_disk_bytes = 0, transfer_wait_ns = 0, transfer_write_ns = 0;

  LogBuffer log_buffer;  // the worker's captured log events, kept across ClearState

  WorkerClock clock;
};

// The worker's task state machine: events in through `handle_event`, the runtime's few
// other requests through the named operations below, and nothing else.
class WorkerStateData : private WorkerStateFields {
 public:
  WorkerStateData(WorkerAddress address, size_t nthreads, WorkerClock clock = WorkerClock::system(),
                  const WorkerSettings& settings = WorkerSettings::from_config());

  // ---- the one entry point for events
  Instructions handle_event(WorkerEvent event);

  // ---- what the runtime asks of the state besides events
  // The address peers reach this worker at, once its listener is bound.
  void bound_to(WorkerAddress bound) { address = std::move(bound); }
  // The memory limit (none: no pause rule, no spilling), and the spill directory once the
  // worker has set one up.
  void set_memory_limit(std::optional<uint64_t> limit) { memory_limit = limit; }
  void set_spill_dir(std::filesystem::path dir) { spill_dir = std::move(dir); }
  // A landing of `keys` is about to be taken in. `resident` is the process's resident size
  // of this moment (0: unknown, the last sample stands) and re-evaluates the pause rule;
  // `in_flight` is what is still arriving. Under memory pressure the values go straight to
  // files: returns one file per key, each key marked as arriving on disk (the runtime
  // then feeds DataReceivedOnDisk for all of them); empty: they go into memory.
  std::vector<std::filesystem::path> begin_landing(const std::vector<TaskKey>& keys, uint64_t resident,
                                                   int64_t in_flight);
  // The key's value in memory; valid until the next change of the state.
  const DataValue* value_in_memory(const TaskKey& key) const;
  // The size stored for the key's value; none when it holds none.
  std::optional<int64_t> stored_size(const TaskKey& key) const;
  // The trace context of the key's task; empty when it has none here.
  TraceContext trace_of(const TaskKey& key) const;
  // The spill file holding the key's value, with a read of it begun: the file is not
  // deleted before the runtime feeds SpillReadDone for it. None when the key is not on disk.
  std::optional<SpilledEntry> begin_reading_spilled(const TaskKey& key);
  // The state of the task whose run `dispatch_id` is; none when that run is no longer the
  // live one (its report is stale).
  std::optional<WorkerTaskState> run_state(const TaskKey& key, uint64_t dispatch_id) const;
  // True when the key's value is here and no free of it is pending.
  bool holds_live(const TaskKey& key) const;
  // True when a value for the key is on its way to this worker: a task that will run
  // here, or a receive-to-disk that nobody freed.
  bool value_coming(const TaskKey& key) const;
  // The worker's captured log events; the state keeps them across ClearState and reads none.
  LogBuffer& logs() { return log_buffer; }
  const LogBuffer& logs() const { return log_buffer; }
  // Everything the state holds, read-only: for diagnostics, dumps and checks.
  const WorkerStateFields& inspect() const { return *this; }

 private:
  // Tests reach states no short event sequence builds through it; nothing else does.
  friend class testing::WorkerStateProbe;

  // ---- transitions
  Instructions process_recs(WorkerRecommendations recs);
  void process_recs(WorkerRecommendations recs, Instructions& out);
  void transition(const TaskKey& key, WorkerTaskState target, Instructions& out);
  // Starts ready tasks in free slots (one while paused and idle).
  Instructions maybe_start_executing();
  // Inline for the common call with nothing to do: no pause, nothing ready, a task
  // running and no idle period open (the full check would change nothing).
  void fill_slots(Instructions& out) {
    if (!paused && ready.empty() && !executing.empty() && !idle_since) return;
    fill_slots_checked(out);
  }
  std::optional<WorkerTaskState> compute_task_target(const TaskKey& key);
  Instructions resume_deferred_compute(const TaskKey& key);

  // ---- data bookkeeping
  void store_data(const TaskKey& key, DataValue value, int64_t size);
  // Removes every copy of the key; returns the spill file that held it, if any.
  std::optional<std::filesystem::path> remove_data(const TaskKey& key);
  Instructions remove_data_honoring_io(const TaskKey& key);
  void remove_data_honoring_io(const TaskKey& key, Instructions& out);
  Instructions free_key(const TaskKey& key);
  void free_key(const TaskKey& key, Instructions& out);
  void wake_waiting_tasks(const TaskKey& key, WorkerRecommendations& recs);
  void wake_waiting_tasks_for_disk(const TaskKey& key, WorkerRecommendations& recs);
  template <class F>
  void for_each_dependent(const TaskKey& key, F&& fn);
  std::optional<std::filesystem::path> place_received_on_disk(const TaskKey& key, std::filesystem::path path,
                                                              int64_t size);
  void remove_dependent(const TaskKey& task, const KeySet& deps) {
    if (!dependents.empty() && !deps.empty()) remove_dependent_checked(task, deps);
  }
  // Drops the key's dependents that will not run here any more.
  void prune_dependents(const TaskKey& key);

  // The runtime's receive straight into a file failed: the key is no longer on its way,
  // and clients that waited for it are told.
  Instructions receive_to_disk_failed(const TaskKey& key);

  // ---- readers of spill files
  void begin_spill_read(const std::filesystem::path& path);
  // Holds back every DeleteSpillFile of `out` whose file has a reader.
  void defer_deletes_under_readers(Instructions& out);

  // ---- spill and unspill policy
  Instructions maybe_do_io();
  void maybe_do_io(Instructions& out);
  std::optional<TaskKey> spill_candidate();
  // The next n values to spill, best first.
  std::vector<TaskKey> spill_candidates(size_t n);
  bool spill_pressure() const;

  // ---- pause rule; true when `paused` flipped
  bool update_pause_state();
  std::optional<double> pressure(uint64_t extra = 0) const;

  // ---- spill and unspill outcomes
  Instructions handle_spill_complete(const TaskKey& key, std::filesystem::path path);
  Instructions handle_unspill_complete(const TaskKey& key, DataValue value);
  Instructions handle_spill_failed(const TaskKey& key, const std::string& error);
  Instructions handle_unspill_failed(const TaskKey& key, const std::string& error);
  Instructions apply_deferred_landing(const TaskKey& key);

  void handle_compute_task(event::ComputeTask&& ev, Instructions& out);
  void handle_task_finished(event::TaskFinished&& ev, Instructions& out);
  void handle_task_erred(event::TaskErred&& ev, Instructions& out);
  void handle_data_received(event::DataReceived&& ev, Instructions& out);
  void handle_data_received_on_disk(event::DataReceivedOnDisk&& ev, Instructions& out);
  void handle_free_keys(event::FreeKeys&& ev, Instructions& out);
  void handle_clear_state(Instructions& out);
  void handle_cancel_compute(event::CancelCompute&& ev, Instructions& out);
  void handle_get_data(event::GetData&& ev, Instructions& out);
  void handle_memory_sample(const event::MemorySample& ev, Instructions& out);
  void handle_spill_read_done(const std::filesystem::path& path, Instructions& out);
  void stream_spilled(const std::filesystem::path& path, const TaskKey& key, ClientId client, Instructions& out) {
    begin_spill_read(path);
    out.push_back(instr::StreamSpilledForClient{path, key, std::move(client)});
  }
  // The figures the events that end a spill, an unspill or a receive carry.
  void count_spill(const TaskKey& key, const SpillFigures& figures);
  void count_unspill(const TaskKey& key, const UnspillFigures& figures);
  void count_receive(const ReceiveFigures& figures);
  // A stale report of an execution: settles the slot and any held-back order.
  void settle_stale_report(const TaskKey& key, bool drop_execution, Instructions& out);

  using TaskIter = KeyMap<WorkerTaskData>::iterator;
  // `transition` for a record already found.
  void transition_record(TaskIter it, WorkerTaskState target, Instructions& out);
  WorkerTaskState compute_task_target(WorkerTaskData& ts);
  // Marks the task Ready and queues it, or starts it at once when it would be next.
  void make_ready(WorkerTaskData& ts, Instructions& out);
  void dispatch(WorkerTaskData& ts, Instructions& out);
  // The inputs of a task about to start; false when it cannot start (it is parked on disk
  // or failed, and that is already done).
  bool gather_inputs(WorkerTaskData& ts, DependencyValues& values, Instructions& out);
  void complete(WorkerTaskData& ts, Instructions& out);
  // Answers the clients waiting for the key from wherever its value now is.
  void serve_pending(const TaskKey& key, Instructions& out) {
    if (!pending_sends.empty()) serve_pending_checked(key, out);
  }
  // Answers the clients waiting for a key this worker will not get.
  void answer_missing(const TaskKey& key, Instructions& out) {
    if (!pending_sends.empty()) answer_missing_checked(key, out);
  }
  // The out-of-line parts of the inline checks above.
  void fill_slots_checked(Instructions& out);
  void remove_dependent_checked(const TaskKey& task, const KeySet& deps);
  void serve_pending_checked(const TaskKey& key, Instructions& out);
  void answer_missing_checked(const TaskKey& key, Instructions& out);
  void lose_unspilled_value(const TaskKey& key, const std::string& diagnostic, Instructions& out);
  bool unspill_step(Instructions& out, bool idle, uint64_t deficit, bool& stop);
  void unspill_part(Instructions& out, size_t start);
  uint64_t now_wall() const { return clock.wall_ns ? clock.wall_ns() : 0; }
};

// Whether a landing goes to disk: with a memory limit and a spill directory, when the
// bytes still arriving plus the larger of managed and process memory would be more than
// `fraction` of the limit.
bool receive_to_disk(std::optional<uint64_t> memory_limit, bool has_spill_dir, int64_t in_flight,
                     uint64_t managed_bytes, uint64_t process_bytes, double fraction);
// A receive-to-disk file: named from the worker's file counter and the key's hash, never
// from the key itself (which is stored inside the file).
std::filesystem::path receive_to_disk_path(const std::filesystem::path& dir, uint64_t seq, const TaskKey& key);

// Checks every invariant of the state; returns the first violation's text, if any.
std::optional<std::string> validate(const WorkerStateData& state);

// A readable one-line form of an instruction, for logs and tests.
std::string describe(const WorkerInstruction& instruction);

}  // namespace molvex::worker
