// A full check of the worker state's invariants, and a readable form of instructions.
#include <algorithm>

#include <fmt/format.h>

#include "core/worker/state.hpp"

namespace molvex::worker {

using S = WorkerTaskState;

namespace {

// An empty `a` passes, so a state with no marks set satisfies the mark checks below.
bool subset(const KeySet& a, const KeySet& b) {
  return std::all_of(a.begin(), a.end(), [&](const TaskKey& k) { return b.count(k) > 0; });
}

template <class Map>
bool has(const Map& m, const TaskKey& k) {
  return m.find(k) != m.end();
}

}  // namespace

// Returns the text of the first broken rule, or nullopt when they all hold. A state with several
// faults reports just the earliest in the order below, so a message about a counter may hide a
// queue that is wrong as well.
std::optional<std::string> validate(const WorkerStateData& state) {
  const WorkerStateFields& st = state.inspect();
  // The format string is a runtime parameter, hence vformat: a placeholder that does not match its
  // arguments throws when the check fails, not at compile time. The arguments are passed on as
  // named lvalues, because make_format_args keeps references to them.
  auto fail = [](fmt::string_view f, auto&&... args) -> std::optional<std::string> {
    return fmt::vformat(f, fmt::make_format_args(args...));
  };

  // Sizes and counters.
  uint64_t managed = 0, on_disk = 0;
  for (const auto& [k, v] : st.data) {
    auto nb = st.nbytes.find(k);
    if (nb == st.nbytes.end()) return fail("{} in data without nbytes", k);
    // A size that is not positive adds nothing, so the cast cannot turn a negative size into a
    // huge one: sizes 100, -1 and 50 sum to 150.
    if (nb->second > 0) managed = saturating_add(managed, static_cast<uint64_t>(nb->second));
  }
  // The disk total is taken from the size in the spilled entry, while `nbytes` merely has to know
  // the key. A key that is in both `data` and `spilled` counts towards both totals.
  for (const auto& [k, e] : st.spilled) {
    if (!has(st.nbytes, k)) return fail("{} spilled without nbytes", k);
    if (e.nbytes > 0) on_disk = saturating_add(on_disk, static_cast<uint64_t>(e.nbytes));
  }
  // Together with the two loops above, this makes the keys of `nbytes` exactly the union of `data`
  // and `spilled`.
  for (const auto& [k, n] : st.nbytes)
    if (!has(st.data, k) && !has(st.spilled, k)) return fail("{} has nbytes but no value", k);
  if (managed != st.managed_bytes) return fail("managed_bytes {} but values sum to {}", st.managed_bytes, managed);
  if (on_disk != st.current_spilled_bytes)
    return fail("current_spilled_bytes {} but spilled entries sum to {}", st.current_spilled_bytes, on_disk);

  // I/O in flight and what waits behind it.
  if (st.spilling.size() > kSpillSlots) return fail("{} spills in flight", st.spilling.size());
  if (st.unspilling.size() > kUnspillSlots) return fail("{} unspills in flight", st.unspilling.size());
  // The source copy stays in place while I/O is in flight: a spilling key is still in `data`, an
  // unspilling key still in `spilled`.
  for (const auto& k : st.spilling)
    if (!has(st.data, k)) return fail("{} is being spilled but not in memory", k);
  for (const auto& k : st.unspilling)
    if (!has(st.spilled, k)) return fail("{} is being read back but not on disk", k);
  // Marks have meaning only while their I/O runs. compute_task_target tests the freed marks before
  // it looks in `data`, so a leftover one would send a task to Waiting for a value that is
  // present.
  if (!subset(st.freed_while_spilling, st.spilling) || !subset(st.restored_while_spilling, st.spilling))
    return fail("a spill mark outlives its spill");
  if (!subset(st.freed_while_unspilling, st.unspilling) || !subset(st.restored_while_unspilling, st.unspilling))
    return fail("an unspill mark outlives its unspill");
  if (!subset(st.freed_while_receiving, st.receiving_to_disk)) return fail("a receive mark outlives its receive");
  // Only marks of the same kind of I/O exclude each other here; freed while spilling together with
  // restored while unspilling is not compared.
  for (const auto& k : st.freed_while_spilling)
    if (st.restored_while_spilling.count(k)) return fail("{} both freed and restored during its spill", k);
  for (const auto& k : st.freed_while_unspilling)
    if (st.restored_while_unspilling.count(k)) return fail("{} both freed and restored during its unspill", k);
  // A receive in flight does not justify a parked landing; it takes a spill or an unspill.
  for (const auto& [k, l] : st.landed_while_freed)
    if (!st.spilling.count(k) && !st.unspilling.count(k))
      return fail("{} has a parked landing but no spill or unspill to wait for", k);

  // Tasks against their sets and queues.
  size_t n_waiting = 0, n_ready = 0, n_wod = 0;
  // Checks each record against the set its state names and counts three of the states, so that the
  // sizes can be compared after the loop.
  for (const auto& [k, ts] : st.tasks) {
    // Transitions update the sets and queues through `ts.key`, so a record filed under another key
    // would change the wrong entries.
    if (!(ts.key == k)) return fail("record under {} names {}", k, ts.key);
    // Transitions add to and discard from the queues with this same value, so it has to stay
    // unchanged while the task is queued.
    Priority p = ts.queue_priority();
    switch (ts.state) {
      case S::Waiting:
        ++n_waiting;
        if (!st.waiting.count(k)) return fail("{} is Waiting but not in waiting", k);
        // compute_task_target chooses Waiting only when some input is missing. With an empty list,
        // no arrival would be left to wake the task.
        if (ts.waiting_for_data.empty()) return fail("{} is Waiting for nothing", k);
        break;
      case S::WaitingOnDisk:
        ++n_wod;
        if (!st.waiting_on_disk.contains(k, p)) return fail("{} is WaitingOnDisk but not queued", k);
        // A missing input outranks one on disk: with A missing and B spilled the task is Waiting,
        // and with B alone outstanding it is WaitingOnDisk. Hence no data may be outstanding here,
        // and at least one disk input must be.
        if (!ts.waiting_for_data.empty() || ts.waiting_for_disk.empty())
          return fail("{} is WaitingOnDisk with the wrong inputs outstanding", k);
        break;
      case S::Ready:
        // make_ready passes through Ready without queueing when it can dispatch at once, so this
        // rule holds between calls into the state, not in the middle of one.
        ++n_ready;
        if (!st.ready.contains(k, p)) return fail("{} is Ready but not queued", k);
        break;
      case S::Executing:
        if (!st.executing.count(k)) return fail("{} is Executing but holds no slot", k);
        break;
      case S::Memory:
        if (!has(st.data, k)) return fail("{} is Memory without a value in memory", k);
        break;
      case S::Disk:
        if (!has(st.spilled, k)) return fail("{} is Disk without a value on disk", k);
        break;
      // Released and Error, among others, end here: no set or queue is required to hold them.
      default:
        break;
    }
    // A task that will still run is found through each of its inputs, or an input that
    // arrives late never wakes it.
    if (ts.will_run()) {
      for (const auto& d : ts.dependencies) {
        // `dependents` is the reverse index of the inputs. complete() skips waking altogether when
        // it is empty, so a lost entry can strand a task.
        auto it = st.dependents.find(d);
        if (it == st.dependents.end() || !it->second.count(k)) return fail("{} missing from dependents of {}", k, d);
      }
    }
    // Other states may carry old lists: gather_inputs leaves the missing keys on a task it puts in
    // Error. A key freed during its spill can still be in `data` and rightly be waited for, which
    // is why the second loop also asks holds_live.
    if (ts.state == S::Waiting || ts.state == S::WaitingOnDisk) {
      // A wait on disk for a key that is only in memory is a missed wake-up. (A key freed
      // outright is waited for until it comes back by either road.)
      for (const auto& d : ts.waiting_for_disk)
        if (!has(st.spilled, d) && has(st.data, d)) return fail("{} waits on disk for {}, which is in memory", k, d);
      // Waiting for a value that sits in memory is a missed wake-up.
      for (const auto& d : ts.waiting_for_data)
        if (has(st.data, d) && state.holds_live(d)) return fail("{} waits for {}, which is here", k, d);
    }
  }
  // The loop found every counted task in its set, so equal sizes rule out stale extras: three
  // Waiting tasks and four keys in `waiting` mean one key too many.
  if (st.waiting.size() != n_waiting) return fail("waiting holds {} keys for {} Waiting tasks", st.waiting.size(), n_waiting);
  if (st.ready.size() != n_ready) return fail("ready holds {} tasks for {} Ready tasks", st.ready.size(), n_ready);
  if (st.waiting_on_disk.size() != n_wod)
    return fail("waiting_on_disk holds {} tasks for {} WaitingOnDisk tasks", st.waiting_on_disk.size(), n_wod);
  if (st.executing.size() > st.nthreads) return fail("{} executing on {} threads", st.executing.size(), st.nthreads);
  // A slot may belong to a key whose record is gone or Released, so `executing` is not matched
  // against a count of Executing tasks as the queues are.
  for (const auto& k : st.executing) {
    auto it = st.tasks.find(k);
    if (it != st.tasks.end() && it->second.state != S::Executing && it->second.state != S::Released)
      return fail("{} holds a slot in state {}", k, it->second.state);
  }

  // Idle with runnable work is a hang.
  if (!st.paused && st.executing.size() < st.nthreads && !st.ready.empty())
    return fail("{} tasks ready with a free slot", st.ready.size());

  // Clients wait only for values that are on their way.
  for (const auto& [k, clients] : st.pending_sends) {
    // A client entry must go once its value is here, as complete() does through serve_pending, and
    // also once the value can no longer come, as the error transition does through answer_missing.
    if (clients.empty()) return fail("empty client list for {}", k);
    if (state.holds_live(k)) return fail("clients wait for {}, which is here", k);
    if (!state.value_coming(k)) return fail("clients wait for {}, which is not coming", k);
  }
  return std::nullopt;
}

// Keys are joined without quotes or escapes: a and b give [a,b], and an empty list gives [].
static std::string keys_text(const std::vector<TaskKey>& keys) {
  std::string s = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) s += ',';
    s += keys[i].view();
  }
  return s + "]";
}

// The last branch takes whatever alternative is left as a file deletion. A new instruction type
// with a `path` would compile and be described wrongly unless it gets a branch of its own.
std::string describe(const WorkerInstruction& instruction) {
  return std::visit(
      [](const auto& in) -> std::string {
        using I = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<I, instr::Execute>) {
          std::vector<TaskKey> deps;
          for (const auto& [k, v] : in.dependencies) deps.push_back(k);
          // Sorted so that the text does not depend on the iteration order of the dependency map.
          std::sort(deps.begin(), deps.end());
          return fmt::format("Execute({} deps={} id={})", in.key, keys_text(deps), in.dispatch_id);
        } else if constexpr (std::is_same_v<I, instr::SendDataToWorker>) {
          return fmt::format("SendDataToWorker({} -> {})", keys_text(in.keys), in.to_worker);
        } else if constexpr (std::is_same_v<I, instr::SendToScheduler>) {
          // Unlike the outer visit, this one has a real fallback: a message type without a branch
          // prints as SchedulerMessage(?).
          return std::visit(
              [](const auto& m) -> std::string {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, sched_msg::TaskFinished>) {
                  return fmt::format("TaskFinished({} nbytes={} released={})", m.key, m.nbytes,
                                     keys_text(m.released_keys));
                } else if constexpr (std::is_same_v<M, sched_msg::TaskErred>) {
                  return fmt::format("TaskErred({}: {})", m.key, m.traceback);
                } else if constexpr (std::is_same_v<M, sched_msg::DataReceived>) {
                  return fmt::format("DataReceived({} from {})", keys_text(m.keys), m.from_worker);
                } else if constexpr (std::is_same_v<M, sched_msg::StateCleared>) {
                  return fmt::format("StateCleared(data={} spilled={})", m.data_count, m.spilled_count);
                } else if constexpr (std::is_same_v<M, sched_msg::TransferFailed>) {
                  return fmt::format("TransferFailed({} {} -> {}: {})", keys_text(m.keys), m.from_worker, m.to_worker,
                                     m.reason);
                } else {
                  return "SchedulerMessage(?)";
                }
              },
              in.message);
        } else if constexpr (std::is_same_v<I, instr::SendDataForClients>) {
          return fmt::format("SendDataForClients({} -> {})", keys_text(in.keys), in.client);
        } else if constexpr (std::is_same_v<I, instr::StreamSpilledForClient>) {
          return fmt::format("StreamSpilledForClient({} {} -> {})", in.key, in.path.string(), in.client);
        } else if constexpr (std::is_same_v<I, instr::SpillToDisk>) {
          return fmt::format("SpillToDisk({} {})", in.key, in.path.string());
        } else if constexpr (std::is_same_v<I, instr::Unspill>) {
          return fmt::format("Unspill({} {})", in.key, in.path.string());
        } else {
          return fmt::format("DeleteSpillFile({})", in.path.string());
        }
      },
      instruction);
}

}  // namespace molvex::worker
