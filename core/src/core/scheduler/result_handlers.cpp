// Reports that come back while work runs (finished, failed, data arrived) and a client's
// wishes about results (send them, release them).
#include <algorithm>

#include <fmt/format.h>

#include "core/logs/log.hpp"
#include "core/metrics/metrics.hpp"
#include "core/scheduler/handlers.hpp"
#include "core/scheduler/queue_hooks.hpp"
#include "core/tracing/tracing.hpp"
#include "core/types/debug_text.hpp"

namespace molvex::scheduler {

namespace {

// Turns reports from workers and wishes from clients into model changes and outgoing messages. The
// worker reports are checked against the task's record first, since a task may have moved on or
// gone elsewhere in the meantime. Follow-up moves are gathered in recs and run through
// transitions, whose messages are merged into the returned outboxes. Across the client handlers, a
// key is in result_requests while its desires_result has entries, so the two are changed together.
// This constant caps the room reserved for tasks pulled from the queue.
constexpr uint64_t kPullRoom = 64;

// Counts messages and not peers: two workers with 3 and 1 queued give 4.
size_t message_count(const auto& box) {
  size_t n = 0;
  for (const auto& [peer, msgs] : box) n += msgs.size();
  return n;
}

void merge_into(Outboxes& out, Outboxes more) {
  out.clients.merge(std::move(more.clients));
  out.workers.merge(std::move(more.workers));
}

std::string debug_list(const std::vector<TaskKey>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    append_debug_quoted(out, keys[i].view());
  }
  return out + "]";
}

// The last line of a traceback that is not blank, as written (without its line ending).
std::optional<std::string> traceback_summary(std::string_view tb) {
  // For "a\nb\n\n" the lines are "a", "b" and an empty one; the search from the end skips the
  // empty one and returns "b".
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < tb.size()) {
    const size_t nl = tb.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(tb.substr(pos));
      break;
    }
    lines.push_back(tb.substr(pos, nl - pos));
    pos = nl + 1;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    // Text with CRLF endings leaves a carriage return on each line after the split at the line
    // feed. Indentation at the front is kept.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) return std::string(line);
  }
  return std::nullopt;
}

}  // namespace

// Settles one delivered send and returns the task it was ordered for. An empty result can mean
// that no matching order existed or that the order named no task.
std::optional<TaskKey> SchedulerState::retire_transfer(const TaskKey& key, const WorkerAddress& source,
                                                       const WorkerAddress& destination) {
  const TransferKey pair{key, destination};
  auto it = pending_transfers.find(pair);
  // There is one entry per key and destination. If it names another source, this delivery does not
  // belong to it and the entry stays.
  if (it == pending_transfers.end() || it->second.from_worker != source) return std::nullopt;
  PendingTransfer& entry = it->second;
  // Copied out because entry refers into the table and is gone once the entry is erased.
  std::optional<TaskKey> for_task = entry.for_task;
  const int64_t nbytes = entry.nbytes;
  SchedWorkerState* d = workers.find(destination);
  if (!transfer_leases.contains(pair)) {
    // The order was still parked: the data came some other way. Nothing was counted in
    // flight for it; its place in the queue goes.
    if (d) {
      drop_parked_sends(*d, source, &key);
      update_rootish_slots(*d);
    }
    pending_transfers.erase(it);
    return for_task;
  }
  // One arrival uses up one send: with 3 sends, 2 remain and the lease is stamped anew for them.
  // The last one removes both the entry and its lease.
  if (entry.sends >= 2) {
    --entry.sends;
    transfer_leases.insert_or_assign(pair, clock.span_ns());
  } else {
    pending_transfers.erase(it);
    transfer_leases.erase(pair);
  }
  // Takes back a single send whatever number remains. The destination may be null here if that
  // worker has no record.
  uncount_in_flight(d, nbytes, 1);
  return for_task;
}

Outboxes handle_tasks_finished(SchedulerState& st, const WorkerAddress& worker, std::vector<TaskFinishedSpec> specs) {
  Outboxes out;
  if (specs.empty()) return out;
  auto span = SpanGuard::start(0, 0, "scheduler.tasks_finished");
  if (span) span->set_count(specs.size());
  const uint64_t t0 = st.clock.monotonic_ns();
  // One stamp for every TaskCompleted of this batch of reports, from the handler's own start time.
  const uint64_t stamp_us = t0 > st.start_time ? (t0 - st.start_time) / 1000 : 0;
  Recommendations recs;
  uint64_t finished = 0;  // reports that took a task of this worker out of Processing
  for (auto& report : specs) {
    auto it = st.tasks.find(report.key);
    // Only the worker the task is assigned to may finish it. A repeated report for a task that has
    // left Processing fails the same test and is skipped before it can touch any averages.
    if (it == st.tasks.end() || it->second.state != S::Processing || !it->second.processing_on ||
        *it->second.processing_on != worker) {
      MOLVEX_DEBUG("scheduling", "Ignoring stale TaskFinished for {} from {}", report.key, worker);
      continue;
    }
    TaskState& ts = it->second;
    st.metrics->tasks_completed.add();
    uint64_t d = 0;
    // The first Compute span gives the duration. If it is missing or runs backwards, the duration
    // stays 0 and the prefix average below is left alone.
    for (const auto& ss : report.startstops)
      if (ss.action == StartstopAction::Compute) {
        d = ss.stop_ns > ss.start_ns ? ss.stop_ns - ss.start_ns : 0;
        break;
      }
    st.append_event(ev::TaskCompleted{report.key, worker, d / 1000, report.nbytes}, stamp_us);
    if (!report.startstops.empty())
      st.task_stream.record(TaskStreamEvent{report.key, worker, report.startstops, std::nullopt, report.thread_id, false});
    if (ts.prefix_id < st.prefixes.size()) {
      PrefixState& p = st.prefixes[ts.prefix_id];
      if (d > 0) {
        const double s = static_cast<double>(d) / 1e9;
        // A negative average means no sample yet, so the first duration is taken whole. After that
        // a new one weighs a tenth: an average of 2.0 s and a run of 4.0 s give 1.8 + 0.4 = 2.2 s.
        p.duration_avg = p.duration_avg < 0.0 ? s : 0.9 * p.duration_avg + 0.1 * s;
        p.cumulative_duration += s;
      }
      p.cumulative_nbytes = sat_add_i64(p.cumulative_nbytes, report.nbytes);
    }
    // The reported size is stored ahead of the transition, which is handed this record.
    ts.nbytes = report.nbytes;
    ++finished;
    // The record found above is still this key's: nothing since has added or removed one.
    MOLVEX_DEBUG("scheduling", "{}: {} → {}", report.key, ts.state, S::Memory);
    st.transition_pair(ts, report.key, S::Memory, recs, out.clients, out.workers);
    for (const auto& k : report.released_keys)
      speculative_release_hook(st, k, worker, recs, out.clients, out.workers);
  }
  // The follow-ups of the whole batch run together, once all its reports are recorded.
  merge_into(out, st.transitions(std::move(recs)));
  // Pulling waits until those transitions are done, so it works on the queue as they leave it. The
  // number of accepted reports is passed along; stale ones freed no slot.
  if (!st.queued.empty()) {
    Recommendations pulled;
    pulled.reserve(std::min<uint64_t>(finished, kPullRoom));  // a slot freed is most often refilled
    pull_for_worker_hook(st, worker, pulled, finished);
    if (!pulled.empty()) merge_into(out, st.transitions(std::move(pulled)));
  }
  st.metrics->messages_sent_to_workers.add(message_count(out.workers));
  st.metrics->messages_sent_to_clients.add(message_count(out.clients));
  const uint64_t t1 = st.clock.monotonic_ns();
  st.metrics->handle_task_finished.add(t1 > t0 ? t1 - t0 : 0, specs.size());
  return out;
}

Outboxes handle_task_erred(SchedulerState& st, const TaskKey& key, const WorkerAddress& worker,
                           wire::SharedBytes exception, std::string_view traceback) {
  auto it = st.tasks.find(key);
  if (it == st.tasks.end() || it->second.state != S::Processing || !it->second.processing_on ||
      *it->second.processing_on != worker) {
    MOLVEX_DEBUG("execution", "Ignoring stale TaskErred for {} from {}", key, worker);
    return {};
  }
  MOLVEX_ERROR("execution", "Task {} failed on worker {}", key, worker);
  st.append_event(ev::TaskErred{key, worker});
  // A failure is drawn as a moment: start and stop carry the same time.
  const uint64_t t = now_ns();
  st.task_stream.record(
      TaskStreamEvent{key, worker, {Startstop{StartstopAction::Erred, t, t}}, traceback_summary(traceback), 0, true});
  TaskState& ts = it->second;
  // The error is stored before the transition to Erred, because released_to_waiting copies it from
  // a failed input to its dependents. The traceback is only a view here and needs its own string.
  ts.set_exception(std::move(exception));
  ts.set_traceback(Shared<std::string>(std::string(traceback)));
  Recommendations recs;
  Outboxes out;
  st.transition_into(key, S::Erred, recs, out.clients, out.workers);
  merge_into(out, st.transitions(std::move(recs)));
  return out;
}

// Sorts the keys into three groups: data that completes a task without a run spec, a further copy
// of data in memory, and data the model has no use for. The third group is sent back to the worker
// as keys to free; with an unregistered worker all keys end up there.
Outboxes handle_data_received(SchedulerState& st, const std::vector<TaskKey>& keys, const WorkerAddress& from_worker,
                              const WorkerAddress& worker) {
  MOLVEX_DEBUG("transfers", "DataReceived: {} to {}", debug_list(keys), worker);
  auto span = SpanGuard::start(0, 0, "scheduler.data_received");
  if (span) span->set_count(keys.size());
  Outboxes out;
  SchedWorkerState* ws = st.workers.find(worker);
  std::vector<TaskKey> confirmed, stale;
  std::vector<std::pair<TaskKey, int64_t>> arrived;
  for (const auto& k : keys) {
    auto it = st.tasks.find(k);
    const TaskState* ts = it == st.tasks.end() ? nullptr : &it->second;
    // A receiver that is no longer registered holds nothing the scheduler can count on.
    if (ts && ws && ts->state == S::Processing && ts->processing_on && *ts->processing_on == worker &&
        !ts->has_run_spec) {
      confirmed.push_back(k);
    } else if (ts && ws && ts->state == S::Memory) {
      it->second.who_has.insert(worker);
      arrived.emplace_back(k, ts->nbytes);
    } else {
      stale.push_back(k);
    }
  }
  if (ws) {
    std::vector<std::pair<TaskKey, std::optional<TaskKey>>> completed;
    for (const auto& [k, nbytes] : arrived) {
      // Bytes are added only when the key is new to this worker, so a repeated report does not
      // count them twice.
      if (ws->has_what.insert(k).second) {
        ws->held_bytes = sat_add_i64(ws->held_bytes, nbytes);
        if (nbytes > 0) ws->heartbeat.bytes_received += static_cast<uint64_t>(nbytes);
        st.update_rootish_slots(*ws);
      }
      completed.emplace_back(k, st.retire_transfer(k, from_worker, worker));
      // Delivered: earlier failures of the pair no longer count against it.
      if (!st.transfer_retries.empty()) st.transfer_retries.erase(TransferKey{k, worker});
    }
    // Stale data still ends its transfer; otherwise the entry would stay pending although nothing
    // more will arrive for it.
    for (const auto& k : stale) completed.emplace_back(k, st.retire_transfer(k, from_worker, worker));
    for (auto& [k, for_task] : completed) st.append_event(ev::TransferComplete{k, worker, std::move(for_task)});
  }
  if (!stale.empty()) out.workers.push(worker, worker_msg::FreeKeys{stale});
  // Runs after the arrivals were retired, as that lowers the in-flight figures of this worker and
  // may make room for parked orders.
  st.drain_outbound(worker, out.workers);
  Recommendations recs;
  for (const auto& k : confirmed) recs.insert(k, S::Memory);
  if (!st.queued.empty()) pull_for_worker_hook(st, worker, recs);
  if (!recs.empty()) merge_into(out, st.transitions(std::move(recs)));
  return out;
}

Outboxes handle_client_desires(SchedulerState& st, const ClientId& client, const std::vector<TaskKey>& keys) {
  Outboxes out;
  // Collects keys per holder, so that a holder gets one GetData with a list instead of a message
  // for each key.
  OrderedMap<WorkerAddress, std::vector<TaskKey>> groups;
  auto fail = [&](const TaskKey& key, std::string text) {
    out.clients.push(client, client_msg::TaskErred{key, wire::SharedBytes(std::string_view(text))});
  };
  for (const auto& key : keys) {
    auto it = st.tasks.find(key);
    if (it == st.tasks.end()) {
      // Silence would leave the client's future waiting for ever.
      MOLVEX_WARN("client", "ClientDesires for unknown key {} from client {}", key, client);
      fail(key, fmt::format("Task {} is not known to the scheduler", key));
      continue;
    }
    TaskState& ts = it->second;
    if (ts.state == S::Erred) {
      // A failed task without a stored exception is still answered, with an empty payload, so the
      // client does not keep waiting.
      out.clients.push(client, client_msg::TaskErred{key, ts.exception() ? *ts.exception() : wire::SharedBytes()});
      continue;
    }
    std::optional<WorkerAddress> holder;
    if (ts.state == S::Memory) {
      if (ts.who_has.empty()) {
        MOLVEX_WARN("client", "ClientDesires for key {} (client {}): task in Memory but who_has is empty", key,
                    client);
        fail(key, fmt::format("Task {} is in memory but no worker holds it", key));
        continue;
      }
      holder = *ts.who_has.begin();
    } else {
      // The wish is recorded before looking for a worker, so a task that has none yet remembers
      // who asked.
      ts.desires_result.insert(client);
      st.result_requests.insert(key);
      if (!ts.processing_on) {
        MOLVEX_INFO_JOINED("client", "ClientDesires for key ", key, " (client ", client, "): state=", ts.state,
                           ", no worker yet — GetData will fire when the task is assigned");
        continue;
      }
      // The assigned worker is asked before the task has finished; the wish and the request are
      // both on record by then.
      holder = *ts.processing_on;
    }
    ts.desires_result.insert(client);
    st.result_requests.insert(key);
    MOLVEX_INFO_JOINED("client", "ClientDesires for key ", key, " (client ", client, "): state=", ts.state,
                       ", sending GetData to ", *holder);
    ts.pending_data_requests.insert(client, *holder);
    groups[*holder].push_back(key);
  }
  for (auto& [holder, group] : groups) out.workers.push(holder, worker_msg::GetData{std::move(group), client});
  return out;
}

Outboxes handle_data_for_client(SchedulerState& st, const TaskKey& key, SerializedValue value, const ClientId& client,
                                const TraceContext& trace_ctx) {
  (void)trace_ctx;
  // Measured for the log line, and before the push below, which moves the value away.
  size_t size = value.header.size();
  for (const auto& b : value.buffers) size += b.size();
  for (const auto& b : value.zero_copy_buffers) size += b.len;
  MOLVEX_INFO_JOINED("client", "Forwarding TaskResult for key ", key, " to client ", client, " (", size, " bytes)");
  Outboxes out;
  out.clients.push(client, client_msg::TaskResult{key, std::move(value)});
  // The value is forwarded even if the task has been forgotten; only the bookkeeping needs the
  // record. who_wants is left alone, so receiving a result does not release the key.
  if (auto it = st.tasks.find(key); it != st.tasks.end()) {
    TaskState& ts = it->second;
    ts.desires_result.remove(client);
    ts.pending_data_requests.remove(client);
    if (ts.desires_result.empty()) st.result_requests.erase(key);
  }
  return out;
}

Outboxes handle_client_releases_keys(SchedulerState& st, const ClientId& client, const std::vector<TaskKey>& keys) {
  MOLVEX_DEBUG("scheduling", "Client {} releases keys: {}", client, debug_list(keys));
  Recommendations recs;
  WorkerOutbox forgotten;
  // Stays null for a client that is not registered; its traces on the tasks are still removed.
  SchedClientState* cs = nullptr;
  if (auto c = st.clients.find(client); c != st.clients.end()) cs = &c->second;
  for (const auto& key : keys) {
    auto it = st.tasks.find(key);
    if (it == st.tasks.end()) continue;
    TaskState& ts = it->second;
    ts.who_wants.remove(client);
    ts.desires_result.remove(client);
    ts.pending_data_requests.remove(client);
    if (ts.desires_result.empty()) st.result_requests.erase(key);
    if (cs) cs->wants_what.erase(key);
    // A key stays as long as another client wants it, a result request is open or a task waits for
    // it.
    if (!ts.who_wants.empty() || !ts.desires_result.empty() || !ts.waiters.empty()) continue;
    switch (ts.state) {
      case S::Waiting:
      case S::Queued:
      case S::Processing:
      case S::Memory:
      case S::Erred:
        recs.insert(key, S::Released);
        break;
      case S::Released:
        // A released task has no run or replica to undo, so its record can go at once unless
        // dependents still refer to it.
        if (ts.dependents.empty()) st.forget_task(key, recs, forgotten);
        break;
      default:
        break;
    }
  }
  Outboxes out = st.transitions(std::move(recs));
  // Messages from forgetting tasks were produced before the transitions ran, so the transitions'
  // messages are merged into them and not the other way round.
  if (!forgotten.empty()) {
    forgotten.merge(std::move(out.workers));
    out.workers = std::move(forgotten);
  }
  return out;
}

}  // namespace molvex::scheduler
