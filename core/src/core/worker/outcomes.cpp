// Outcomes of the spills and unspills the disk policy ordered: move the value between
// memory and disk, finish a free or store deferred behind the I/O, apply a received file
// parked behind it, and move the tasks that depend on the key.
#include <fmt/format.h>

#include "core/worker/state.hpp"

namespace molvex::worker {

using S = WorkerTaskState;

static void append(Instructions& out, Instructions more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// A finished task whose on-disk copy went away while a newer value sits in memory.
static void settle_location(WorkerStateFields& st, const TaskKey& key) {
  auto t = st.tasks.find(key);
  if (t != st.tasks.end() && t->second.state == S::Disk && !st.spilled.count(key) && st.data.count(key))
    t->second.state = S::Memory;
}

Instructions WorkerStateData::apply_deferred_landing(const TaskKey& key) {
  Instructions out;
  auto it = landed_while_freed.find(key);
  if (it == landed_while_freed.end()) return out;
  DeferredLanding landing = std::move(it->second);
  landed_while_freed.erase(it);
  if (auto back = place_received_on_disk(key, landing.path, landing.nbytes)) {
    out.push_back(instr::DeleteSpillFile{std::move(*back)});
  } else {
    WorkerRecommendations recs;
    wake_waiting_tasks_for_disk(key, recs);
    process_recs(std::move(recs), out);
    serve_pending(key, out);
  }
  out.push_back(instr::SendToScheduler{sched_msg::DataReceived{{key}, landing.from_worker.str(), address}});
  return out;
}

Instructions WorkerStateData::handle_spill_complete(const TaskKey& key, std::filesystem::path path) {
  Instructions out;
  erase_key(spilling, key);
  bool freed = erase_key(freed_while_spilling, key) > 0;
  bool restored = erase_key(restored_while_spilling, key) > 0;
  if (freed || restored) {
    MOLVEX_DEBUG("spill", "Deleting stale spill file for {} (freed={}, restored={})", key, freed, restored);
    if (freed) {
      if (auto old = remove_data(key)) out.push_back(instr::DeleteSpillFile{std::move(*old)});
      answer_missing(key, out);
    }
    out.push_back(instr::DeleteSpillFile{std::move(path)});
    append(out, apply_deferred_landing(key));
    append(out, maybe_do_io());
    return out;
  }

  // The disk works: keys whose spill failed before may be tried again.
  spill_failed.clear();

  int64_t size = 0;
  if (auto nb = nbytes.find(key); nb != nbytes.end()) size = nb->second;
  if (data.erase(key) && size > 0) managed_bytes = saturating_sub(managed_bytes, static_cast<uint64_t>(size));
  if (auto old = spilled.find(key); old != spilled.end()) {
    // An earlier on-disk copy is superseded; its file would otherwise be left behind.
    current_spilled_bytes = saturating_sub(current_spilled_bytes, old->second.nbytes > 0 ? old->second.nbytes : 0);
    if (old->second.path != path) out.push_back(instr::DeleteSpillFile{std::move(old->second.path)});
    spilled.erase(old);
  }
  spilled.emplace(key, SpilledEntry{std::move(path), size});
  nbytes[key] = size;
  if (size > 0) current_spilled_bytes = saturating_add(current_spilled_bytes, static_cast<uint64_t>(size));
  update_pause_state();

  if (auto t = tasks.find(key); t != tasks.end() && t->second.state == S::Memory) t->second.state = S::Disk;

  std::vector<TaskKey> parked;
  WorkerRecommendations recs;
  ready.for_each([&](const ReadyTask& r) {
    auto it = tasks.find(r.key);
    if (it != tasks.end() && it->second.dependencies.count(key)) {
      recs[r.key] = S::WaitingOnDisk;
      parked.push_back(r.key);
    }
  });
  process_recs(std::move(recs), out);
  for (const auto& k : parked)
    if (auto it = tasks.find(k); it != tasks.end()) it->second.waiting_for_disk.insert(key);
  for (const auto& k : waiting)
    if (auto it = tasks.find(k); it != tasks.end() && it->second.dependencies.count(key))
      it->second.waiting_for_disk.insert(key);
  waiting_on_disk.for_each([&](const ReadyTask& r) {
    if (auto it = tasks.find(r.key); it != tasks.end() && it->second.dependencies.count(key))
      it->second.waiting_for_disk.insert(key);
  });

  append(out, maybe_do_io());
  fill_slots(out);
  return out;
}

Instructions WorkerStateData::handle_unspill_complete(const TaskKey& key, DataValue value) {
  Instructions out;
  erase_key(unspilling, key);
  bool freed = erase_key(freed_while_unspilling, key) > 0;
  bool restored = erase_key(restored_while_unspilling, key) > 0;
  if (freed || restored || data.count(key)) {
    MOLVEX_DEBUG("spill", "Discarding stale unspill of {} (freed={}, restored={})", key, freed, restored);
    { DataValue drop = std::move(value); }
    std::optional<std::filesystem::path> path;
    if (freed) path = remove_data(key);
    if (!path) {
      if (auto s = spilled.find(key); s != spilled.end()) {
        current_spilled_bytes = saturating_sub(current_spilled_bytes, s->second.nbytes > 0 ? s->second.nbytes : 0);
        path = std::move(s->second.path);
        spilled.erase(s);
        // The value in memory is the key's only copy now.
        if (!data.count(key)) nbytes.erase(key);
      }
    }
    settle_location(*this, key);
    if (freed) {
      answer_missing(key, out);
    } else {
      // The newer value in memory is what the waiting tasks get.
      WorkerRecommendations recs;
      wake_waiting_tasks(key, recs);
      process_recs(std::move(recs), out);
    }
    append(out, apply_deferred_landing(key));
    append(out, maybe_do_io());
    if (path) out.push_back(instr::DeleteSpillFile{std::move(*path)});
    return out;
  }

  std::optional<std::filesystem::path> path;
  int64_t size = 0;
  if (auto s = spilled.find(key); s != spilled.end()) {
    path = s->second.path;
    size = s->second.nbytes;
    spilled.erase(s);
    if (size > 0) current_spilled_bytes = saturating_sub(current_spilled_bytes, static_cast<uint64_t>(size));
  }
  data.insert_or_assign(key, std::move(value));
  nbytes[key] = size;
  if (size > 0) managed_bytes = saturating_add(managed_bytes, static_cast<uint64_t>(size));
  update_pause_state();
  if (auto t = tasks.find(key); t != tasks.end() && t->second.state == S::Disk) t->second.state = S::Memory;
  WorkerRecommendations recs;
  wake_waiting_tasks(key, recs);
  process_recs(std::move(recs), out);
  serve_pending(key, out);

  if (path) out.push_back(instr::DeleteSpillFile{std::move(*path)});
  fill_slots(out);
  append(out, maybe_do_io());
  return out;
}

Instructions WorkerStateData::handle_spill_failed(const TaskKey& key, const std::string& error) {
  Instructions out;
  erase_key(spilling, key);
  bool freed = erase_key(freed_while_spilling, key) > 0;
  bool restored = erase_key(restored_while_spilling, key) > 0;
  if (freed || restored) {
    MOLVEX_DEBUG("spill", "Spill failed for {} (freed={}, restored={}): {}", key, freed, restored, error);
    if (freed) {
      if (auto old = remove_data(key)) out.push_back(instr::DeleteSpillFile{std::move(*old)});
      answer_missing(key, out);
    }
    append(out, apply_deferred_landing(key));
    append(out, maybe_do_io());
    return out;
  }
  MOLVEX_ERROR("spill", "Spill failed: {}", error);
  // The value stays in memory; it is not chosen again until a spill succeeds or the
  // key gets a new value, so a value that cannot be written does not hold up the rest.
  if (data.count(key)) spill_failed.insert(key);
  append(out, maybe_do_io());
  return out;
}

Instructions WorkerStateData::handle_unspill_failed(const TaskKey& key, const std::string& error) {
  Instructions out;
  erase_key(unspilling, key);
  bool freed = erase_key(freed_while_unspilling, key) > 0;
  bool restored = erase_key(restored_while_unspilling, key) > 0;
  if (freed || restored) {
    MOLVEX_DEBUG("spill", "Unspill failed for {} (freed={}, restored={}): {}", key, freed, restored, error);
    if (freed) {
      if (auto old = remove_data(key)) out.push_back(instr::DeleteSpillFile{std::move(*old)});
      answer_missing(key, out);
    }
    if (auto s = spilled.find(key); s != spilled.end()) {
      current_spilled_bytes = saturating_sub(current_spilled_bytes, s->second.nbytes > 0 ? s->second.nbytes : 0);
      out.push_back(instr::DeleteSpillFile{std::move(s->second.path)});
      spilled.erase(s);
      if (!data.count(key)) nbytes.erase(key);
    }
    settle_location(*this, key);
    append(out, apply_deferred_landing(key));
    append(out, maybe_do_io());
    return out;
  }

  std::string path_text = "NOT IN SPILLED MAP";
  if (auto s = spilled.find(key); s != spilled.end()) path_text = fmt::format("{:?}", s->second.path.string());
  std::string diagnostic = fmt::format(
      "FATAL: Unspill failed for key '{}' with error: {}. Path in spilled map: {}. This is a bug - spill files should "
      "never go missing. Spilled entries: {}, Active spilling: {}, Active unspilling: {}",
      key, error, path_text, spilled.size(), key_set_text(spilling), key_set_text(unspilling));
  MOLVEX_ERROR("spill", "{}", diagnostic);
  lose_unspilled_value(key, diagnostic, out);
  return out;
}

// The only copy of a needed value could not be read back. The tasks here that need it
// fail with the diagnostic, so the scheduler learns of them instead of waiting forever.
void WorkerStateData::lose_unspilled_value(const TaskKey& key, const std::string& diagnostic, Instructions& out) {
  if (auto s = spilled.find(key); s != spilled.end()) {
    current_spilled_bytes = saturating_sub(current_spilled_bytes, s->second.nbytes > 0 ? s->second.nbytes : 0);
    out.push_back(instr::DeleteSpillFile{std::move(s->second.path)});
    spilled.erase(s);
  }
  if (data.count(key)) {
    // A copy in memory survives: nothing is lost after all.
    WorkerRecommendations recs;
    wake_waiting_tasks(key, recs);
    process_recs(std::move(recs), out);
    fill_slots(out);
    append(out, maybe_do_io());
    return;
  }
  nbytes.erase(key);
  // The scheduler still counts this worker as a holder: tell it the value is gone here,
  // so that it stops sending fetches and client reads for it to this worker.
  out.push_back(instr::SendToScheduler{sched_msg::TransferFailed{
      {key}, address, address, fmt::format("data not found on {}: {}", address, diagnostic)}});
  std::vector<TaskKey> needing;
  if (auto d = dependents.find(key); d != dependents.end()) needing.assign(d->second.begin(), d->second.end());
  for (const auto& t : needing) {
    auto it = tasks.find(t);
    if (it == tasks.end()) continue;
    WorkerTaskData& ts = it->second;
    Priority p = ts.queue_priority();
    switch (ts.state) {
      case S::Waiting:
        waiting.erase(t);
        break;
      case S::WaitingOnDisk:
        waiting_on_disk.discard(t, p);
        break;
      case S::Ready:
        ready.discard(t, p);
        break;
      default:
        continue;  // running or finished tasks already have their inputs
    }
    remove_dependent(t, ts.dependencies);
    ts.state = S::Error;
    out.push_back(instr::SendToScheduler{
        sched_msg::TaskErred{t, address, wire::SharedBytes(std::string_view(diagnostic)), diagnostic}});
    answer_missing(t, out);
  }
  if (auto it = tasks.find(key); it != tasks.end() && (it->second.state == S::Disk || it->second.state == S::Memory))
    tasks.erase(it);
  answer_missing(key, out);
  fill_slots(out);
  append(out, maybe_do_io());
}

}  // namespace molvex::worker
