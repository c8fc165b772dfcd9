// A simulated worker runtime around one worker state: executions, spills, unspills and
// receive-to-disk transfers are kept in flight and completed in any order, mixed with
// compute orders, peer data, frees, cancels, client requests, resets and memory samples.
// After every event all invariants must hold, and every instruction must name only what
// exists: no freed value is executed, spilled, read back or streamed, no live file is
// deleted and no file is deleted twice. At the end, with everything drained and freed, no
// file may be left behind. Used by the randomized test and the fuzz target.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/worker/state_probe.hpp"

namespace molvex::worker::sim {

// The payload is four bytes whatever size an event reports. Sizes travel beside it as plain
// numbers, so large values can be simulated without allocating them.
inline DataValue small_value() { return DataValue(wire::Bytes(4, 1)); }

// run() is the way in: it creates the state, takes the random steps and ends with drain().
// Executions, spills, unspills and client reads that the state orders are queued by carry_out()
// and taken out again when step() or drain() reports them complete. After a false result, failure
// holds the reason and trail the latest events that led to it.
struct Sim {
  // Every choice the simulation makes comes from this source.
  explicit Sim(std::function<uint64_t()> source) : next(std::move(source)) {}

  std::function<uint64_t()> next;
  // Null until run() creates it, so step() and drain() cannot be called before that.
  std::unique_ptr<testing::WorkerStateProbe> st;
  std::vector<std::pair<TaskKey, uint64_t>> runs;  // executions in flight: key, dispatch id
  // Key and path as the instruction gave them. A spill's path enters files only when the write
  // completes.
  std::vector<std::pair<TaskKey, std::string>> spills, unspills;
  std::vector<TaskKey> receives;
  // One entry per reader, so the same path can stand here several times, and each entry is ended
  // by its own SpillReadDone.
  std::vector<std::string> reads;  // spill files the runtime is reading
  std::set<std::string> files;  // spill and receive files that exist on "disk"
  uint64_t recv_counter = 0;
  std::deque<std::string> trail;
  std::string failure;

  // n must not be zero, so callers of take() check for an empty vector first.
  size_t pick(size_t n) { return static_cast<size_t>(next() % n); }
  // Works in steps of a thousandth: chance(0.15) is true when the draw modulo 1000 is 0 to 149.
  bool chance(double p) { return static_cast<double>(next() % 1000) < p * 1000.0; }
  // Just twelve names, k0 to k11, so that unrelated events often meet on one key. drain() frees
  // the same twelve, so the two counts must change together.
  TaskKey key() { return TaskKey(fmt::format("k{}", pick(12))); }
  // Removes one element picked at random and returns it, which lets work complete in another order
  // than it was started. The vector must not be empty.
  template <class V>
  auto take(V& v) {
    size_t i = pick(v.size());
    auto item = std::move(v[i]);
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
    return item;
  }

  void note(std::string what) {
    trail.push_back(std::move(what));
    if (trail.size() > 60) trail.pop_front();
  }

  // Keeps the first reason, since later ones may only follow from it, and returns false so that a
  // check can end with a single return statement.
  bool fail(std::string why) {
    if (failure.empty()) failure = std::move(why);
    return false;
  }

  // Checks the instructions against the state they leave behind and records the work
  // they start, as the runtime would.
  bool carry_out(const Instructions& ins) {
    // Noted before any check, so that the trail shows the whole batch even when its first
    // instruction fails.
    for (const auto& i : ins) note("  -> " + describe(i));
    for (const auto& i : ins) {
      if (auto* e = std::get_if<instr::Execute>(&i)) {
        auto t = st->tasks.find(e->key);
        // The dispatch id must match as well: a key can be ordered again after a cancel, and the
        // id tells the new run from the old one. The same id goes back with the result.
        if (t == st->tasks.end() || t->second.state != WorkerTaskState::Executing || t->second.dispatch_id != e->dispatch_id)
          return fail("Execute for a task that is not executing: " + describe(i));
        for (const auto& [k, v] : e->dependencies)
          if (!st->data.count(k)) return fail("Execute input left memory: " + describe(i));
        runs.emplace_back(e->key, e->dispatch_id);
      } else if (auto* s = std::get_if<instr::SpillToDisk>(&i)) {
        // The value has to stay in memory while it is being written, so the key must be in both
        // places.
        if (!st->spilling.count(s->key) || !st->data.count(s->key)) return fail("bad spill: " + describe(i));
        if (files.count(s->path.string())) return fail("spill over an existing file: " + describe(i));
        spills.emplace_back(s->key, s->path.string());
      } else if (auto* u = std::get_if<instr::Unspill>(&i)) {
        // The spilled entry must outlast the order to read it back, and both must name the same
        // path.
        auto e = st->spilled.find(u->key);
        if (!st->unspilling.count(u->key) || e == st->spilled.end() || e->second.path != u->path)
          return fail("bad unspill: " + describe(i));
        if (!files.count(u->path.string())) return fail("unspill of a missing file: " + describe(i));
        unspills.emplace_back(u->key, u->path.string());
      } else if (auto* d = std::get_if<instr::DeleteSpillFile>(&i)) {
        std::string p = d->path.string();
        // erase() is check and update in one: a second delete of the same path finds nothing and
        // fails.
        if (!files.erase(p)) return fail("delete of a file that does not exist: " + p);
        if (std::count(reads.begin(), reads.end(), p)) return fail("delete of a file being read: " + p);
        // The state must have dropped its own record of a file, in spilled or in
        // landed_while_freed, by the time it orders the deletion.
        for (const auto& [k, e] : st->spilled)
          if (e.path == d->path) return fail("delete of a live spill file: " + p);
        for (const auto& [k, l] : st->landed_while_freed)
          if (l.path == d->path) return fail("delete of a parked file: " + p);
      } else if (auto* c = std::get_if<instr::StreamSpilledForClient>(&i)) {
        auto e = st->spilled.find(c->key);
        if (e == st->spilled.end() || e->second.path != c->path || !files.count(c->path.string()))
          return fail("stream of a value not on disk: " + describe(i));
        reads.push_back(c->path.string());
      } else if (auto* c = std::get_if<instr::SendDataForClients>(&i)) {
        // A key that is neither in memory nor on disk may appear in this answer only if no value
        // for it is on its way.
        for (const auto& k : c->keys)
          if (!st->data.count(k) && !st->spilled.count(k) && st->value_coming(k))
            return fail("a client told a coming value is missing: " + describe(i));
      } else if (auto* m = std::get_if<instr::SendToScheduler>(&i)) {
        if (auto* f = std::get_if<sched_msg::TaskFinished>(&m->message)) {
          // Releasing a key tells the scheduler that this worker no longer has it, so the state
          // may not still hold it.
          for (const auto& r : f->released_keys)
            if (st->holds_live(r)) return fail("released key still held: " + describe(i));
        }
      }
    }
    return true;
  }

  bool feed(WorkerEvent ev, std::string what) {
    note(std::move(what));
    Instructions ins = st->handle_event(std::move(ev));
    return after(ins);
  }
  // Also called directly for changes that have no event, such as a failed receive. With an empty
  // instruction list only the invariants are checked.
  bool after(const Instructions& ins) {
    if (!carry_out(ins)) return false;
    if (auto v = validate(*st)) return fail("invariant: " + *v);
    return true;
  }

  // Takes one of fifteen equally likely draws. Ordering and finishing a task have two each, and
  // draw 14 falls to the default. A draw with nothing to act on still counts as a step and returns
  // true; false means that a check failed.
  bool step() {
    switch (pick(15)) {
      case 0:
      case 1: {
        ComputeTaskSpec order;
        order.key = key();
        order.priority = Priority{static_cast<int64_t>(pick(5)), static_cast<int32_t>(pick(3))};
        order.run_spec = wire::SharedBytes(std::string_view("f"));
        std::vector<TaskKey> deps, release;
        // Draws zero to two dependencies. The task's own key is skipped, but both draws may name
        // the same key, so duplicates reach the state too.
        for (size_t n = pick(3); n > 0; --n) {
          TaskKey d = key();
          if (d == order.key) continue;
          deps.push_back(d);
          if (chance(0.5)) release.push_back(d);
        }
        order.dependencies = SharedKeys(deps);
        order.release_on_complete = release;
        // Built in a statement of its own: the evaluation order of call arguments is not fixed, so
        // inside the call order.key might already be moved from.
        std::string what = fmt::format("ComputeTask {} deps={}", order.key, deps.size());
        return feed(event::ComputeTask{std::move(order)}, what);
      }
      case 2:
      case 3: {
        if (runs.empty()) return true;
        auto [k, id] = take(runs);
        if (chance(0.15))
          return feed(event::TaskErred{k, {}, "boom", id}, fmt::format("TaskErred {} id={}", k, id));
        int64_t n = static_cast<int64_t>(pick(5000));
        return feed(event::TaskFinished{k, n, 1, {}, id, small_value()}, fmt::format("TaskFinished {} id={} n={}", k, id, n));
      }
      case 4: {
        TaskKey k = key();
        int64_t n = static_cast<int64_t>(pick(6000));
        event::DataReceived ev{{}, TaskKey("peer")};
        ev.values.push_back({k, small_value(), n});
        return feed(std::move(ev), fmt::format("DataReceived {} n={}", k, n));
      }
      case 5: {
        if (!receives.empty() && chance(0.6)) {
          TaskKey k = take(receives);
          if (chance(0.1)) {  // the runtime's receive failed
            note(fmt::format("receive of {} failed", k));
            return after(st->receive_to_disk_failed(k));
          }
          std::string path = fmt::format("/spill/recv{}", ++recv_counter);
          // The file must exist before the event is fed. If the key is no longer wanted, the state
          // may answer with its deletion at once, and carry_out() has to find it.
          files.insert(path);
          int64_t n = static_cast<int64_t>(pick(6000));
          return feed(event::DataReceivedOnDisk{{{path, k, n}}, TaskKey("peer")},
                      fmt::format("DataReceivedOnDisk {} {}", k, path));
        }
        TaskKey k = key();
        // One receive per key at a time. The key is entered in the state and in receives together,
        // since no event announces the start.
        if (st->receiving_to_disk.count(k)) return true;
        note(fmt::format("receive of {} to disk starts", k));
        st->receiving_to_disk.insert(k);
        receives.push_back(k);
        return after({});
      }
      case 6: {
        std::vector<TaskKey> ks{key()};
        if (chance(0.3)) ks.push_back(key());
        return feed(event::FreeKeys{ks}, fmt::format("FreeKeys {}{}", ks[0], ks.size() > 1 ? "+1" : ""));
      }
      case 7: {
        TaskKey k = key();
        return feed(event::CancelCompute{k}, fmt::format("CancelCompute {}", k));
      }
      case 8: {
        std::vector<TaskKey> ks{key(), key()};
        TaskKey client(fmt::format("c{}", pick(2)));
        return feed(event::GetData{ks, client}, fmt::format("GetData {} {}", ks[0], ks[1]));
      }
      case 9:
        // About one step in 150 (1 in 15 times 1 in 10). The queues are kept, so completions of
        // earlier work reach the emptied state.
        if (!chance(0.1)) return true;
        return feed(event::ClearState{}, "ClearState");
      case 10: {
        if (spills.empty()) return true;
        auto [k, path] = take(spills);
        // A failed write leaves no file, so the path is not added to files.
        if (chance(0.15)) return feed(event::SpillFailed{k, "no space"}, fmt::format("SpillFailed {}", k));
        files.insert(path);
        return feed(event::SpillComplete{k, path}, fmt::format("SpillComplete {} {}", k, path));
      }
      case 11: {
        if (unspills.empty()) return true;
        auto [k, path] = take(unspills);
        if (chance(0.05)) return feed(event::UnspillFailed{k, "bad file"}, fmt::format("UnspillFailed {}", k));
        return feed(event::UnspillComplete{k, small_value()}, fmt::format("UnspillComplete {}", k));
      }
      case 12: {
        st->process_memory_bytes = pick(20000);
        note(fmt::format("process memory {}", st->process_memory_bytes));
        Instructions ins;
        if (st->update_pause_state() && !st->paused) ins = st->maybe_start_executing();
        return after(ins);
      }
      case 13: {
        if (!st->spilled.empty() && chance(0.4)) {  // a read the runtime starts on its own (a peer push)
          auto it = st->spilled.begin();
          std::advance(it, static_cast<std::ptrdiff_t>(pick(st->spilled.size())));
          std::string path = it->second.path.string();
          note(fmt::format("read of {} starts", path));
          // The state has to know of the read, or it could order the deletion while reads still
          // lists the path, which carry_out() reports as a failure.
          st->begin_spill_read(path);
          reads.push_back(path);
          return after({});
        }
        if (reads.empty()) return true;
        std::string path = take(reads);
        return feed(event::SpillReadDone{path}, fmt::format("SpillReadDone {}", path));
      }
      default:
        note("maybe_do_io");
        return after(st->maybe_do_io());
    }
  }

  // Completes everything in flight, frees every key and checks nothing is left on disk.
  bool drain() {
    // Each round completes one item or, with nothing in flight, frees every key. Completions can
    // order new work, so the queues are looked at afresh each time. The bound ends a run whose
    // work does not dry up, and the checks after the loop then judge what is left.
    for (int round = 0; round < 1000; ++round) {
      if (!runs.empty()) {
        auto [k, id] = take(runs);
        if (!feed(event::TaskFinished{k, 10, 1, {}, id, small_value()}, fmt::format("drain TaskFinished {}", k)))
          return false;
      } else if (!spills.empty()) {
        auto [k, path] = take(spills);
        files.insert(path);
        if (!feed(event::SpillComplete{k, path}, fmt::format("drain SpillComplete {}", k))) return false;
      } else if (!unspills.empty()) {
        auto [k, path] = take(unspills);
        if (!feed(event::UnspillComplete{k, small_value()}, fmt::format("drain UnspillComplete {}", k))) return false;
      } else if (!reads.empty()) {
        std::string path = take(reads);
        if (!feed(event::SpillReadDone{path}, "drain SpillReadDone")) return false;
      } else if (!receives.empty()) {
        TaskKey k = take(receives);
        std::string path = fmt::format("/spill/recv{}", ++recv_counter);
        files.insert(path);
        if (!feed(event::DataReceivedOnDisk{{{path, k, 10}}, TaskKey("peer")}, "drain landing")) return false;
      } else {
        std::vector<TaskKey> all;
        for (size_t i = 0; i < 12; ++i) all.emplace_back(fmt::format("k{}", i));
        if (!feed(event::FreeKeys{all}, "free everything")) return false;
        // Freeing can itself order new work, in which case further rounds complete it and free
        // everything again.
        if (runs.empty() && spills.empty() && unspills.empty() && receives.empty() && reads.empty()) break;
      }
    }
    if (!st->data.empty() || !st->spilled.empty()) return fail("values left after freeing everything");
    if (!files.empty()) return fail(fmt::format("{} files left behind, e.g. {}", files.size(), *files.begin()));
    return true;
  }

  // more is asked before each step and can end the random part early. drain() still runs then and
  // still draws from next, so the source has to keep answering. A failed step returns at once,
  // without draining.
  bool run(size_t events, const std::function<bool()>& more = [] { return true; }) {
    st = std::make_unique<testing::WorkerStateProbe>(TaskKey("w"), 1 + pick(3), WorkerClock::system());
    st->spill_dir = std::filesystem::path("/spill");
    // Reported sizes reach 5999, so four large values (4 x 5999 = 23996) pass this limit while
    // three (17997) do not.
    st->memory_limit = 20000;
    st->spill_fraction = 0.5;
    st->spill_target_fraction = 0.4;
    for (size_t i = 0; i < events && more(); ++i)
      if (!step()) return false;
    return drain();
  }
};

}  // namespace molvex::worker::sim
