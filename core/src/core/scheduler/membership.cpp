// Workers joining, reporting and leaving.
#include <algorithm>

#include <fmt/format.h>

#include "core/logs/log.hpp"
#include "core/scheduler/handlers.hpp"
#include "core/scheduler/queue_hooks.hpp"
#include "core/scheduler/reports.hpp"

namespace molvex::scheduler {

namespace {

// Called after each insert into or removal from the worker map, so the gauge and the signal both
// carry the size the map has now.
void publish_worker_count(const SchedulerModel& st) {
  const uint64_t n = st.workers.size();
  st.n_workers->store(n, std::memory_order_relaxed);
  st.worker_count_signal->set(n);
}

// Adds each row into the total kept under its prefix; a prefix seen for the first time starts from
// a default-constructed entry.
template <class Metrics>
void add_prefix_rows(KeyMap<Metrics>& into, const std::vector<std::pair<std::string, Metrics>>& rows) {
  for (const auto& [prefix, m] : rows) add_prefix_metrics(into[TaskKey(prefix)], m);
}

}  // namespace

// The record, the idle entry and the thread total must be in place before the transitions run,
// because those may hand tasks to the new worker. Messages from removing an earlier record come
// first in the result.
Outboxes add_worker_with_transitions(SchedulerState& st, const WorkerAddress& address, uint64_t nthreads,
                                     uint64_t memory_total, std::optional<uint64_t> memory_limit,
                                     std::optional<std::string> instance_type) {
  Outboxes out;
  // The count comes from the peer; summed into total_threads it could wrap. No machine runs
  // anywhere near this many threads, so such a registration is corrupt or hostile.
  if (nthreads > kMaxWorkerThreads) {
    // This test precedes the one for a known address, so a refused registration leaves a record
    // already held under that address as it was.
    MOLVEX_WARN("molvex_core::scheduler::transitions",
                "Worker {} refused: it registered with {} threads, more than the {} a worker may have", address,
                nthreads, kMaxWorkerThreads);
    return out;
  }
  if (st.workers.contains(address)) {
    MOLVEX_WARN("molvex_core::scheduler::transitions", "Worker {} re-registered; discarding its previous state",
                address);
    out = remove_worker(st, address);
    // The old process will never confirm a restart: it is gone like a closed connection.
    out.clients.merge(complete_restarts_no_longer_waiting_on(st, address));
  }
  SchedWorkerState ws;
  ws.address = address;
  ws.nthreads = nthreads;
  ws.memory_total = memory_total;
  ws.memory_limit = memory_limit;
  ws.last_seen = st.clock.monotonic_ns();
  // Any earlier record under this address was removed above, so this inserts a fresh one, and the
  // slot index takes the stored record, not the local one.
  st.index_rootish_slots(st.workers.try_emplace(address, std::move(ws)).first);
  st.idle.insert(address);
  st.total_threads += nthreads;
  publish_worker_count(st);
  st.append_event(ev::WorkerAdded{address});

  // Tasks that were ready while no worker could take them.
  Recommendations recs;
  // The set is copied and emptied before the transitions run. Entries that are no longer Waiting,
  // or that have gained missing inputs, are dropped here without a recommendation.
  if (!st.ready_waiting.empty()) {
    std::vector<TaskKey> ready(st.ready_waiting.begin(), st.ready_waiting.end());
    st.ready_waiting.clear();
    for (const auto& k : ready) {
      auto it = st.tasks.find(k);
      if (it != st.tasks.end() && it->second.state == S::Waiting && it->second.waiting_on.empty())
        recs.insert(k, S::Processing);
    }
  }
  // Queued tasks join the same batch as the ready ones, so one run of the engine places both.
  maybe_release_queued_hook(st, recs);
  Outboxes more = st.transitions(std::move(recs));
  out.clients.merge(std::move(more.clients));
  out.workers.merge(std::move(more.workers));
  // The record is looked up again by address, so no pointer into the worker map is held across the
  // transitions.
  if (SchedWorkerState* w = st.workers.find(address)) w->instance_type = std::move(instance_type);
  return out;
}

// The prefix rows replace those of the previous heartbeat instead of adding to them, which is why
// remove_worker can fold the last set into the retired totals once.
void update_heartbeat(SchedWorkerState& worker, WorkerMetrics metrics, uint64_t now_ns) {
  worker.last_seen = now_ns;
  worker.transfer_prefixes = std::move(metrics.transfer_prefixes);
  worker.spill_prefixes = std::move(metrics.spill_prefixes);
  // A moved-from container has no guaranteed content, so both are cleared before the rest of the
  // metrics is stored.
  metrics.transfer_prefixes.clear();
  metrics.spill_prefixes.clear();
  // The host's cgroup figures and the sample time are not the worker's own.
  metrics.timestamp_ns = 0;
  metrics.cgroup_current_bytes = 0;
  metrics.cgroup_nonreclaimable_bytes = 0;
  metrics.cgroup_memory_max = 0;
  // Read before the move below. The assignment through the base class replaces only the
  // WorkerMetrics part of the heartbeat, and the derived field is then set on its own.
  const uint64_t sent = metrics.bytes_sent;
  static_cast<WorkerMetrics&>(worker.heartbeat) = std::move(metrics);
  worker.heartbeat.reported_bytes_sent = sent;
}

Outboxes handle_heartbeat(SchedulerState& st, const WorkerAddress& worker, WorkerMetrics metrics) {
  if (SchedWorkerState* ws = st.workers.find(worker)) {
    MOLVEX_TRACE("memory", "Heartbeat from {}: cpu={}% mem={} bytes", worker, metrics.cpu_percent,
                 metrics.memory_bytes);
    // The old count must be read before update_heartbeat overwrites it. A rise from 10 to 14 adds
    // 4; a fall from 10 to 3 adds nothing, and 3 becomes the next baseline.
    const uint64_t before = ws->heartbeat.error_log_count;
    const uint64_t increase = metrics.error_log_count > before ? metrics.error_log_count - before : 0;
    update_heartbeat(*ws, std::move(metrics), st.clock.monotonic_ns());
    st.update_rootish_slots(*ws);
    // An unsigned sum smaller than its first operand has wrapped, so the total stays at the
    // maximum instead of restarting near zero.
    st.worker_error_log_lines =
        st.worker_error_log_lines + increase < st.worker_error_log_lines ? UINT64_MAX : st.worker_error_log_lines + increase;
    // A changed waiting count moves the idle test.
    st.refresh_idle(worker);
  }
  if (st.queued.empty()) return {};
  Recommendations recs;
  pull_for_worker_hook(st, worker, recs);
  if (recs.empty()) return {};
  return st.transitions(std::move(recs));
}

// Works in a fixed order: take the record out and correct the totals, retire transfers, decide the
// fate of each task, move client requests, then send. Task changes are only collected in recs
// along the way and applied at the end, so the loops see states the engine has not yet altered.
Outboxes remove_worker(SchedulerState& st, const WorkerAddress& address_in) {
  // The caller's address may live in the record removed below.
  const WorkerAddress address = address_in;
  st.idle.swap_remove(address);
  st.append_event(ev::WorkerRemoved{address});
  SchedWorkerState* found = st.workers.find(address);
  if (!found) return {};
  // The index entry goes while the record is still whole. The record is then moved out because its
  // processing and has_what lists are needed long after the map entry is gone; the pointer must
  // not be used past the removal.
  st.unindex_rootish_slots(*found);
  SchedWorkerState ws = std::move(*found);
  st.workers.swap_remove(address);
  publish_worker_count(st);
  st.total_threads = sat_sub(st.total_threads, ws.nthreads);
  st.total_occupancy = sat_sub(st.total_occupancy, ws.occupancy);
  // A worker counts as busy once however many tasks it processes, so one is taken off only if its
  // list was not empty.
  if (!ws.processing.empty()) st.busy_workers = sat_sub(st.busy_workers, uint64_t{1});
  st.settle_total_occupancy();
  st.total_pending_bytes = sat_sub_i64(st.total_pending_bytes, ws.pending_in);
  add_prefix_rows(st.retired_transfer_prefixes, ws.transfer_prefixes);
  add_prefix_rows(st.retired_spill_prefixes, ws.spill_prefixes);

  // Transfer orders to and from the worker.
  struct Reissue {
    TaskKey key;
    WorkerAddress destination;
    TaskKey for_task;
  };
  // Pairs are gathered first because the next loop erases from the map being scanned. With W1
  // leaving, an order for key a from W1 to W2 is re-issued from another holder, while an order for
  // key b from W2 to W1 is simply dropped.
  std::vector<Reissue> reissue;
  std::vector<WorkerAddress> to_drain;
  std::vector<TransferKey> gone;
  for (const auto& [pair, entry] : st.pending_transfers)
    if (pair.second == address || entry.from_worker == address) gone.push_back(pair);
  for (const auto& pair : gone) {
    auto it = st.pending_transfers.find(pair);
    // Copied, since the erase on the next line ends the life of the map's entry.
    const PendingTransfer entry = it->second;
    st.pending_transfers.erase(it);
    const bool leased = st.transfer_leases.erase(pair) > 0;
    if (pair.second == address) continue;  // its in-flight bytes left with pending_in above
    const WorkerAddress& d = pair.second;
    bool parked = false;
    if (SchedWorkerState* dw = st.workers.find(d)) {
      parked = drop_parked_sends(*dw, address, &pair.first) > 0;
      st.update_rootish_slots(*dw);
    }
    // A parked send was still held back, so only a leased one that was not parked is taken off the
    // in-flight count. An entry with zero sends counts as one, and the destination is noted for
    // draining.
    if (!parked && leased) {
      SchedWorkerState* dw = st.workers.find(d);
      st.uncount_in_flight(dw, entry.nbytes, entry.sends == 0 ? 1 : entry.sends);
      if (dw) to_drain.push_back(d);
    }
    reissue.push_back({pair.first, d, entry.for_task});
  }
  // Catches parked sends from the departed worker that had no matching entry in pending_transfers.
  for (auto& [other, ow] : st.workers) {
    drop_parked_sends(ow, address);
    st.update_rootish_slots(ow);
  }

  MOLVEX_INFO("molvex_core::scheduler::state", "Removing worker {} (processing={}, has_what={})", address,
              ws.processing.size(), ws.has_what.size());
  Recommendations recs;
  for (const auto& key : ws.processing) {
    auto it = st.tasks.find(key);
    if (it == st.tasks.end()) {
      recs.insert(key, S::Released);
      continue;
    }
    TaskState& ts = it->second;
    // Inputs this task was still waiting for need no longer be delivered to the departed worker.
    for (const auto& k : ts.waiting_on)
      if (auto kt = st.tasks.find(k); kt != st.tasks.end()) kt->second.deliver_to.remove(address);
    ts.processing_on.reset();
    // Without a run spec the value cannot be computed again, so the task fails with a text;
    // otherwise it is released.
    if (!ts.has_run_spec) {
      const std::string text = fmt::format("Scattered data {} was lost before reaching a worker", key);
      ts.set_exception(wire::SharedBytes(std::string_view(text)));
      ts.set_traceback(Shared<std::string>(text));
      recs.insert(key, S::Erred);
    } else {
      recs.insert(key, S::Released);
    }
  }
  for (const auto& key : ws.has_what) {
    auto it = st.tasks.find(key);
    if (it == st.tasks.end()) continue;
    TaskState& ts = it->second;
    ts.who_has.remove(address);
    // Another replica keeps the task in Memory: held by W1 and W2, it needs nothing when W1
    // leaves. Only the loss of the last holder leads to a recompute or a failure.
    if (!ts.who_has.empty() || ts.state != S::Memory) continue;
    if (ts.has_run_spec) {
      MOLVEX_INFO("molvex_core::scheduler::state", "Task {} lost only replica, will recompute", key);
      recs.insert(key, S::Released);
    } else {
      const std::string text = fmt::format("Scattered data {} was lost after worker receipt", key);
      ts.set_exception(wire::SharedBytes(std::string_view(text)));
      ts.set_traceback(Shared<std::string>(text));
      recs.insert(key, S::Erred);
    }
  }
  // Client data requests: only tasks some client asked for can hold one. Each request that
  // named the worker moves to another holder now, so the model is whole when the batch ends.
  struct Redirect {
    TaskKey key;
    ClientId client;
    WorkerAddress holder;
  };
  std::vector<Redirect> redirects;
  std::vector<TaskKey> settled;
  for (const auto& key : st.result_requests) {
    auto it = st.tasks.find(key);
    if (it == st.tasks.end() || it->second.desires_result.empty()) {
      settled.push_back(key);
      continue;
    }
    TaskState& ts = it->second;
    if (ts.pending_data_requests.empty()) continue;
    // Collected first, because the loop below changes the map being read here.
    std::vector<ClientId> moved;
    for (const auto& [c, w] : ts.pending_data_requests)
      if (w == address) moved.push_back(c);
    for (const auto& c : moved) {
      // The loop over has_what has already taken the departed worker out of who_has, so it must
      // run before this one. With no holder left, the request is dropped but desires_result still
      // records the client's wish.
      if (ts.who_has.empty()) {
        ts.pending_data_requests.remove(c);
        continue;
      }
      const WorkerAddress holder = *ts.who_has.begin();
      ts.pending_data_requests.insert(c, holder);
      redirects.push_back({key, c, holder});
    }
  }
  for (const auto& k : settled) st.result_requests.erase(k);

  // Redirected requests and re-issued transfers go out ahead of what the transitions send:
  // a value the transitions free afterwards is then sent before it is dropped.
  Outboxes out;
  for (auto& r : redirects) out.workers.push(r.holder, worker_msg::GetData{{r.key}, r.client});
  // A re-issue is skipped if the destination has gone, already holds the value or has a newer
  // order pending, or if the task is not in Memory. Otherwise the first registered holder sends,
  // and the break keeps it to one order.
  for (const auto& r : reissue) {
    if (!st.workers.contains(r.destination) || st.pending_transfers.contains(TransferKey{r.key, r.destination}))
      continue;
    auto it = st.tasks.find(r.key);
    if (it == st.tasks.end() || it->second.state != S::Memory || it->second.who_has.contains(r.destination)) continue;
    for (const auto& h : it->second.who_has) {
      if (!st.workers.contains(h)) continue;
      st.issue_or_defer_send(h, r.key, it->second.nbytes, r.destination, r.for_task, out.workers);
      break;
    }
  }
  for (const auto& d : to_drain) st.drain_outbound(d, out.workers);
  Outboxes more = st.transitions(std::move(recs));
  out.clients.merge(std::move(more.clients));
  out.workers.merge(std::move(more.workers));
  return out;
}

// The client's record is erased last, since the release handler works on this client's id. The
// wanted keys are copied so that handler does not walk a set it may be changing.
Outboxes remove_client(SchedulerState& st, const ClientId& client) {
  st.client_timeseries.erase(client);
  st.active_client_phases.erase(client);
  auto it = st.clients.find(client);
  if (it == st.clients.end()) return {};
  std::vector<TaskKey> keys(it->second.wants_what.begin(), it->second.wants_what.end());
  Outboxes out = handle_client_releases_keys(st, client, keys);

  // Only tasks some client asked to be sent can name this one: the index of those, not every task.
  std::vector<TaskKey> settled;
  for (const auto& key : st.result_requests) {
    auto t = st.tasks.find(key);
    if (t == st.tasks.end()) {
      settled.push_back(key);
      continue;
    }
    TaskState& ts = t->second;
    ts.desires_result.remove(client);
    ts.pending_data_requests.remove(client);
    // A key leaves the index only when no client is left: if A and B both asked for it, it stays
    // after A goes. Erasing waits until the loop over the index has ended.
    if (ts.desires_result.empty()) settled.push_back(key);
  }
  for (const auto& k : settled) st.result_requests.erase(k);
  st.clients.erase(client);
  return out;
}

}  // namespace molvex::scheduler
