// The one entry point of the worker state machine: each event in, the ordered
// instructions for the runtime out.
#include <fmt/format.h>

#include "core/collections/room.hpp"
#include "core/worker/state.hpp"

namespace molvex::worker {

using S = WorkerTaskState;

namespace {

void append(Instructions& out, Instructions more) {
  if (out.empty()) {
    out = std::move(more);
    return;
  }
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// A timing span about one task, recorded when the scope ends.
class TaskSpan {
 public:
  TaskSpan(const WorkerClock& clock, std::string_view name, const TraceContext& ctx, const TaskKey& key)
      : clock_(clock), name_(name), ctx_(ctx), key_(key), closed_(!clock.recording || !clock.recording()),
        start_(!closed_ && clock.span_ns ? clock.span_ns() : 0) {}
  ~TaskSpan() { close(); }
  void close() {
    if (closed_) return;
    closed_ = true;
    if (clock_.record_span)
      clock_.record_span(SpanRecord{name_, ctx_.trace_id, ctx_.span_id, start_, clock_.span_ns ? clock_.span_ns() : 0,
                                    key_});
  }

 private:
  const WorkerClock& clock_;
  std::string_view name_;
  TraceContext ctx_;
  const TaskKey& key_;
  bool closed_;
  uint64_t start_;
};

}  // namespace

Instructions WorkerStateData::handle_event(WorkerEvent event) {
  Instructions out;
  const bool clears = std::holds_alternative<event::ClearState>(event);
  std::visit(
      [&](auto&& ev) {
        using E = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<E, event::ComputeTask>) {
          handle_compute_task(std::move(ev), out);
        } else if constexpr (std::is_same_v<E, event::TaskFinished>) {
          handle_task_finished(std::move(ev), out);
        } else if constexpr (std::is_same_v<E, event::TaskErred>) {
          handle_task_erred(std::move(ev), out);
        } else if constexpr (std::is_same_v<E, event::DataReceived>) {
          handle_data_received(std::move(ev), out);
        } else if constexpr (std::is_same_v<E, event::DataReceivedOnDisk>) {
          handle_data_received_on_disk(std::move(ev), out);
        } else if constexpr (std::is_same_v<E, event::SendData>) {
          out.push_back(instr::SendDataToWorker{std::move(ev.keys), std::move(ev.to_worker)});
        } else if constexpr (std::is_same_v<E, event::FreeKeys>) {
          handle_free_keys(std::move(ev), out);
        } else if constexpr (std::is_same_v<E, event::ClearState>) {
          handle_clear_state(out);
        } else if constexpr (std::is_same_v<E, event::CancelCompute>) {
          handle_cancel_compute(std::move(ev), out);
        } else if constexpr (std::is_same_v<E, event::GetData>) {
          handle_get_data(std::move(ev), out);
        } else if constexpr (std::is_same_v<E, event::SpillComplete>) {
          if (ev.figures) count_spill(ev.key, *ev.figures);
          out = handle_spill_complete(ev.key, std::move(ev.path));
        } else if constexpr (std::is_same_v<E, event::UnspillComplete>) {
          if (ev.figures) count_unspill(ev.key, *ev.figures);
          out = handle_unspill_complete(ev.key, std::move(ev.value));
        } else if constexpr (std::is_same_v<E, event::SpillFailed>) {
          out = handle_spill_failed(ev.key, ev.error);
        } else if constexpr (std::is_same_v<E, event::UnspillFailed>) {
          out = handle_unspill_failed(ev.key, ev.error);
        } else if constexpr (std::is_same_v<E, event::MemorySample>) {
          handle_memory_sample(ev, out);
        } else if constexpr (std::is_same_v<E, event::ReceiveToDiskStarted>) {
          for (auto& k : ev.keys) receiving_to_disk.insert(std::move(k));
        } else if constexpr (std::is_same_v<E, event::ReceiveToDiskFailed>) {
          out = receive_to_disk_failed(ev.key);
        } else if constexpr (std::is_same_v<E, event::IoCheck>) {
          maybe_do_io(out);
        } else if constexpr (std::is_same_v<E, event::ValueLost>) {
          MOLVEX_ERROR("spill", "Value of {} lost: {}", ev.key, ev.error);
          if (!holds_live(ev.key) || data.count(ev.key)) {
            // Freed meanwhile, or a copy came back into memory: nothing is lost.
            if (!data.count(ev.key)) answer_missing(ev.key, out);
          } else {
            lose_unspilled_value(ev.key, ev.error, out);
          }
        } else if constexpr (std::is_same_v<E, event::SpillReadDone>) {
          handle_spill_read_done(ev.path, out);
        }
      },
      event);
  // Any event can leave a slot free with tasks ready: a spill or unspill ending (or
  // failing) lets a paused worker start one, a free can end a pause. Nothing else would
  // start them, so every event ends with a slot fill; it adds nothing when all is busy.
  if (!clears) fill_slots(out);
  if (!spill_file_readers.empty()) defer_deletes_under_readers(out);
  return out;
}

void WorkerStateData::begin_spill_read(const std::filesystem::path& path) { ++spill_file_readers[path.string()]; }

void WorkerStateData::defer_deletes_under_readers(Instructions& out) {
  std::erase_if(out, [&](WorkerInstruction& i) {
    auto* del = std::get_if<instr::DeleteSpillFile>(&i);
    if (!del || !spill_file_readers.count(del->path.string())) return false;
    MOLVEX_DEBUG("spill", "Deleting spill file {:?} once its readers are done", del->path.string());
    delete_after_read.insert(del->path.string());
    return true;
  });
}

void WorkerStateData::handle_spill_read_done(const std::filesystem::path& path, Instructions& out) {
  auto it = spill_file_readers.find(path.string());
  if (it == spill_file_readers.end()) return;
  if (--it->second > 0) return;
  spill_file_readers.erase(it);
  if (delete_after_read.erase(path.string())) out.push_back(instr::DeleteSpillFile{path});
}

void WorkerStateData::handle_compute_task(event::ComputeTask&& ev, Instructions& out) {
  ComputeTaskSpec& order = ev.order;
  const TaskKey& key = order.key;
  MOLVEX_TRACE("execution", "{}: received with priority ({}, {})", key, order.priority.first, order.priority.second);
  // One probe: a new record starts Released, so only a record already there can make
  // the order stale; a record held back behind an old run is reused.
  auto [it, created] = tasks.try_emplace(key);
  if (!created && it->second.state != S::Released) {
    MOLVEX_DEBUG("execution", "{}: ignoring stale ComputeTask while worker task is {}", key, it->second.state);
    return;
  }
  if (created) it->second.key = key;
  bool still_executing = !created && contains(executing, key);
  TaskSpan span(clock, "worker.receive_task", order.trace_ctx, key);

  WorkerTaskData& ts = it->second;
  // A record held back behind an old run may carry an earlier order's inputs.
  if (!ts.dependencies.empty()) remove_dependent(key, ts.dependencies);
  ts.priority = order.priority;
  ts.run_spec = std::move(order.run_spec);
  ts.trace_ctx = order.trace_ctx;
  // Filled in place: most orders have few inputs, and an empty one allocates nothing.
  if (!ts.dependencies.empty()) ts.dependencies.clear();
  if (!order.dependencies.empty()) {
    // Sized once: a task that gathers thousands of inputs would otherwise rehash its set
    // a dozen times over.
    make_room(ts.dependencies, order.dependencies.size());
    ts.dependencies.insert(order.dependencies.begin(), order.dependencies.end());
  }
  if (!ts.release_on_complete.empty()) ts.release_on_complete.clear();
  if (!order.release_on_complete.empty())
    ts.release_on_complete.insert(order.release_on_complete.begin(), order.release_on_complete.end());
  if (!ts.dependencies.empty()) {
    make_room(dependents, ts.dependencies.size());
    for (const auto& dep : ts.dependencies) dependents[dep].insert(key);
  }

  WorkerTaskState target = compute_task_target(ts);
  if (still_executing) return;  // re-entered when the old run reports
  transition_record(it, target, out);  // a single recommendation
  maybe_do_io(out);
}

// A report whose dispatch is not the live one. It must neither complete a newer
// dispatch of the key nor touch a value the key has now; it only gives back the slot
// of the run it came from.
void WorkerStateData::settle_stale_report(const TaskKey& key, bool own_cancelled_run, Instructions& out) {
  auto it = tasks.find(key);
  if (own_cancelled_run) {
    // The cancelled run that holds the key's slot has ended.
    executing.erase(key);
    if (it->second.run_spec) {
      append(out, resume_deferred_compute(key));
      return;
    }
    tasks.erase(it);
  } else if (it == tasks.end()) {
    // The record went away (freed or cleared) while the run was going.
    executing.erase(key);
  }
  fill_slots(out);
  maybe_do_io(out);
}

void WorkerStateData::handle_task_finished(event::TaskFinished&& ev, Instructions& out) {
  const TaskKey& key = ev.key;
  auto it = tasks.find(key);
  bool holds_slot = it != tasks.end() && it->second.dispatch_id == ev.dispatch_id && contains(executing, key);
  if (!holds_slot || it->second.state != S::Executing) {
    { DataValue drop = std::move(ev.value); }  // a result nobody waits for any more
    settle_stale_report(key, holds_slot && it->second.state == S::Released, out);
    return;
  }
  store_data(key, std::move(ev.value), ev.nbytes);
  WorkerTaskData& ts = it->second;
  ts.nbytes = ev.nbytes;
  // The inputs' transfer and read-back times go out with the task that used them.
  if (!ts.dependencies.empty() && (!transfer_startstops.empty() || !unspill_startstops.empty())) {
    for (const auto& dep : ts.dependencies) {
      if (auto t = transfer_startstops.find(dep); t != transfer_startstops.end()) {
        ev.startstops.push_back(t->second);
        transfer_startstops.erase(t);
      }
      if (auto u = unspill_startstops.find(dep); u != unspill_startstops.end()) {
        ev.startstops.push_back(u->second);
        unspill_startstops.erase(u);
      }
    }
  }
  const TraceContext trace_ctx = ts.trace_ctx;

  Instructions frees;
  std::vector<TaskKey> released;
  {
    TaskSpan span(clock, "worker.task_complete", trace_ctx, key);
    if (!ts.release_on_complete.empty()) {
      KeySet release = std::move(ts.release_on_complete);
      ts.release_on_complete.clear();
      release.erase(key);  // never the task's own result
      for (const auto& r : release) {
        auto d = dependents.find(r);
        bool only_us = d == dependents.end() || d->second.empty() || (d->second.size() == 1 && d->second.count(key));
        if (!only_us) continue;
        free_key(r, frees);
        released.push_back(r);
      }
    }
  }
  // Built in the vector's own slot where the compiler can initialise an aggregate from
  // parentheses: the message is large, and each move of it visits the variant.
#if defined(__cpp_aggregate_paren_init)
  out.emplace_back(std::in_place_type<instr::SendToScheduler>,
                   SchedulerMessage(std::in_place_type<sched_msg::TaskFinished>, key, address, ev.nbytes, trace_ctx,
                                    ev.thread_id, std::move(ev.startstops), std::move(released)));
#else
  out.push_back(instr::SendToScheduler{sched_msg::TaskFinished{key, address, ev.nbytes, trace_ctx, ev.thread_id,
                                                               std::move(ev.startstops), std::move(released)}});
#endif
  if (!frees.empty()) append(out, std::move(frees));
  // Frees of other keys erase only their own records, so the record found above stands.
  transition_record(it, S::Memory, out);  // a single recommendation
  maybe_do_io(out);
}

void WorkerStateData::handle_task_erred(event::TaskErred&& ev, Instructions& out) {
  const TaskKey& key = ev.key;
  auto it = tasks.find(key);
  bool holds_slot = it != tasks.end() && it->second.dispatch_id == ev.dispatch_id && executing.count(key);
  if (!holds_slot || it->second.state != S::Executing) {
    settle_stale_report(key, holds_slot && it->second.state == S::Released, out);
    return;
  }
  out.push_back(instr::SendToScheduler{sched_msg::TaskErred{key, address, wire::SharedBytes(std::move(ev.exception)), std::move(ev.traceback)}});
  transition(key, S::Error, out);  // a single recommendation
}

void WorkerStateData::handle_data_received(event::DataReceived&& ev, Instructions& out) {
  if (ev.figures) {
    count_receive(*ev.figures);
    recv_deserialize_ns += ev.figures->deserialize_ns;
  }
  WorkerRecommendations recs;
  std::vector<TaskKey> keys;
  for (auto& v : ev.values) {
    store_data(v.key, std::move(v.value), v.nbytes);
    wake_waiting_tasks(v.key, recs);
    keys.push_back(v.key);
  }
  if (keys.empty()) return;
  out.push_back(instr::SendToScheduler{sched_msg::DataReceived{keys, ev.from_worker.str(), address}});
  for (const auto& k : keys) serve_pending(k, out);
  process_recs(std::move(recs), out);
}

void WorkerStateData::handle_data_received_on_disk(event::DataReceivedOnDisk&& ev, Instructions& out) {
  // Counted as a receive, and each written file as a spill too.
  if (ev.figures) count_receive(*ev.figures);
  for (const auto& file : ev.files) {
    if (!file.written) continue;
    count_spill(file.key, *file.written);
    recv_to_disk_count += 1;
    recv_to_disk_bytes += file.written->logical_bytes;
  }
  for (const auto& key : ev.failed) append(out, receive_to_disk_failed(key));
  WorkerRecommendations recs;
  std::vector<TaskKey> reported;
  for (auto& f : ev.files) {
    const TaskKey& key = f.key;
    erase_key(receiving_to_disk, key);
    if (auto l = landed_while_freed.find(key); l != landed_while_freed.end()) {
      out.push_back(instr::DeleteSpillFile{std::move(l->second.path)});
      landed_while_freed.erase(l);
    }
    if (erase_key(freed_while_receiving, key)) {
      out.push_back(instr::DeleteSpillFile{std::move(f.path)});
      // The key's own value may have a spill or unspill running; its free waits for it.
      append(out, remove_data_honoring_io(key));
      answer_missing(key, out);
      continue;
    }
    if (contains(freed_while_spilling, key) || contains(freed_while_unspilling, key)) {
      landed_while_freed.insert_or_assign(key, DeferredLanding{std::move(f.path), f.nbytes, ev.from_worker});
      continue;
    }
    if (auto back = place_received_on_disk(key, std::move(f.path), f.nbytes)) {
      out.push_back(instr::DeleteSpillFile{std::move(*back)});
    } else {
      wake_waiting_tasks_for_disk(key, recs);
    }
    reported.push_back(key);
  }
  process_recs(std::move(recs), out);
  for (const auto& k : reported) serve_pending(k, out);
  if (!reported.empty())
    out.push_back(instr::SendToScheduler{sched_msg::DataReceived{std::move(reported), ev.from_worker.str(), address}});
}

Instructions WorkerStateData::receive_to_disk_failed(const TaskKey& key) {
  Instructions out;
  erase_key(receiving_to_disk, key);
  // A free that waited for this receive is carried out now, or the value would stay.
  if (erase_key(freed_while_receiving, key)) append(out, remove_data_honoring_io(key));
  serve_pending(key, out);
  answer_missing(key, out);
  fill_slots(out);  // the free may have ended a pause
  if (!spill_file_readers.empty()) defer_deletes_under_readers(out);
  return out;
}

void WorkerStateData::handle_memory_sample(const event::MemorySample& ev, Instructions& out) {
  if (ev.process_memory_bytes) process_memory_bytes = *ev.process_memory_bytes;
  if (ev.cgroup) {
    cgroup_memory_max = ev.cgroup->max;
    cgroup_current_bytes = ev.cgroup->current;
    cgroup_nonreclaimable_bytes = ev.cgroup->nonreclaimable;
  }
  // A resume leaves ready tasks to start: the slot fill that ends every event starts them.
  update_pause_state();
  if (ev.decide_io) maybe_do_io(out);
}

void WorkerStateData::handle_free_keys(event::FreeKeys&& ev, Instructions& out) {
  for (const auto& k : ev.keys) free_key(k, out);
  fill_slots(out);
  maybe_do_io(out);
}

void WorkerStateData::handle_clear_state(Instructions& out) {
  std::vector<TaskKey> keys;
  keys.reserve(data.size() + spilled.size());
  for (const auto& [k, v] : data) keys.push_back(k);
  for (const auto& [k, v] : spilled) keys.push_back(k);
  for (const auto& k : keys) append(out, remove_data_honoring_io(k));
  for (const auto& k : receiving_to_disk) freed_while_receiving.insert(k);

  tasks.clear();
  dependents.clear();
  executing.clear();
  waiting.clear();
  pending_sends.clear();  // a restart tells every client itself
  transfer_startstops.clear();
  unspill_startstops.clear();
  spill_prefixes.clear();
  spill_failed.clear();
  ready = ReadyQueue();
  waiting_on_disk = ReadyQueue();

  paused_since.reset();
  idle_since.reset();
  paused = false;
  spill_count = spill_bytes = spill_compressed_bytes = serialize_ns = compress_ns = write_ns = fsync_ns = 0;
  unspill_count = unspill_bytes = unspill_compressed_bytes = read_ns = decompress_ns = deserialize_ns = 0;
  recv_count = recv_bytes = recv_ns = recv_deserialize_ns = 0;
  recv_to_disk_count = recv_to_disk_bytes = transfer_wait_ns = transfer_write_ns = 0;
  if (clock.discard_spans) clock.discard_spans();

  out.push_back(instr::SendToScheduler{sched_msg::StateCleared{address, data.size(), spilled.size()}});
}

void WorkerStateData::handle_cancel_compute(event::CancelCompute&& ev, Instructions& out) {
  const TaskKey key = ev.key;
  bool is_executing = executing.count(key) > 0;
  auto it = tasks.find(key);
  bool held = it != tasks.end() && (it->second.state == S::Memory || it->second.state == S::Disk);
  Priority p = it != tasks.end() ? it->second.queue_priority() : Priority{};
  ready.discard(key, p);
  waiting_on_disk.discard(key, p);
  waiting.erase(key);
  // The scheduler gives the task to another worker and asks that one for the clients.
  erase_key(pending_sends, key);
  if (it != tasks.end()) remove_dependent(key, it->second.dependencies);
  if (!is_executing) {
    if (held) {
      append(out, remove_data_honoring_io(key));
      prune_dependents(key);
    }
    if (it != tasks.end()) tasks.erase(it);
  } else if (it != tasks.end()) {
    WorkerTaskData& ts = it->second;
    for (const auto& d : ts.dependencies) {
      transfer_startstops.erase(d);
      unspill_startstops.erase(d);
    }
    ts.state = S::Released;
    ts.dependencies.clear();
    ts.waiting_for_data.clear();
    ts.waiting_for_disk.clear();
    ts.release_on_complete.clear();
    ts.priority.reset();
    ts.run_spec.reset();
  }
  maybe_do_io(out);
}

void WorkerStateData::handle_get_data(event::GetData&& ev, Instructions& out) {
  std::vector<TaskKey> from_memory, missing;
  for (const auto& key : ev.keys) {
    if (holds_live(key)) {
      if (data.count(key)) {
        from_memory.push_back(key);
      } else {
        stream_spilled(spilled.at(key).path, key, ev.client, out);
      }
    } else if (value_coming(key)) {
      pending_sends[key].push_back(ev.client);
    } else {
      missing.push_back(key);
    }
  }
  if (!from_memory.empty()) out.push_back(instr::SendDataForClients{std::move(from_memory), ev.client});
  if (!missing.empty()) out.push_back(instr::SendDataForClients{std::move(missing), ev.client});
}

}  // namespace molvex::worker
