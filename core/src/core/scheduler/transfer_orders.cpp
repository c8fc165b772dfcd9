// Bookkeeping of worker-to-worker transfer orders: each order is a pending transfer keyed
// by (data key, destination), sent at once or parked until its destination has room, and
// counted in flight until it is confirmed, failed or cancelled.
#include <algorithm>
#include <cmath>

#include "core/logs/log.hpp"
#include "core/metrics/metrics.hpp"
#include "core/scheduler/state.hpp"
#include "core/types/debug_text.hpp"

namespace molvex::scheduler {

namespace {
// A destination lacks room for n more bytes when its credit is used up, or when something
// is already in flight and n would take it past a fifth of its memory limit.
bool lacks_room(const SchedWorkerState& d, const std::optional<uint64_t>& credit, int64_t n) {
  // A credit that is unset or 0 puts no limit on the number of sends. With a credit of 4, a
  // destination with 4 sends in flight takes no further one, whatever its size.
  if (credit && *credit > 0 && d.pending_count >= *credit) return true;
  // A destination with nothing in flight passes here, so a value larger than the whole fifth can
  // still be sent, alone. Without this test it would stay parked for good.
  if (!d.memory_limit || d.pending_in <= 0) return false;
  const double fifth = static_cast<double>(*d.memory_limit) * 0.2;
  // Converting a double of 2^63 or more to int64_t is undefined, so such a limit is clamped first.
  const int64_t cap = fifth >= 9.2233720368547758e18 ? std::numeric_limits<int64_t>::max()
                                                     : static_cast<int64_t>(std::floor(fifth));
  // Reaching the cap exactly still fits. With a memory limit of 1000 the cap is 200: at 150 in
  // flight, 50 more bytes go out and 51 do not.
  return sat_add_i64(d.pending_in, n) > cap;
}

std::string key_list(const std::vector<TaskKey>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    append_debug_quoted(out, keys[i].view());
  }
  out += "]";
  return out;
}

int64_t times(int64_t nbytes, uint64_t sends) {
  // The send count is clamped before the cast so that a huge unsigned value cannot turn negative
  // and reverse the sign of the product.
  return sat_mul_i64(nbytes, static_cast<int64_t>(std::min<uint64_t>(sends, INT64_MAX)));
}

// The first holder of the value that is a registered worker and passes `ok`.
template <class F>
const WorkerAddress* first_registered_holder(const TaskState& ts, const WorkerTable& ws,
                                             F&& ok) {
  // The result points into who_has, so callers copy the address before they call anything that may
  // change the holders.
  for (const auto& h : ts.who_has)
    if (ws.contains(h) && ok(h)) return &h;
  return nullptr;
}
}  // namespace

bool SchedulerState::has_room(const WorkerAddress& destination, int64_t nbytes) const {
  const SchedWorkerState* d = workers.find(destination);
  // An unregistered destination counts as having room, in line with issue_or_defer_send, which
  // parks a send only on a worker it finds.
  return !d || !lacks_room(*d, transfer_credit_count, nbytes);
}

// Clears the order from the order, lease and destination tables, but leaves the counters and the
// parked queue alone. Callers therefore copy the entry and note whether it had a lease beforehand,
// and settle those through retire_order. The pair must not refer to a key stored in these tables,
// because it is read again after the first erase.
void SchedulerState::erase_pending_transfer(const TransferKey& pair) {
  pending_transfers.erase(pair);
  transfer_leases.erase(pair);
  auto it = transfer_destinations.find(pair.first);
  if (it == transfer_destinations.end()) return;
  auto& dests = it->second;
  if (auto pos = std::find(dests.begin(), dests.end(), pair.second); pos != dests.end()) {
    *pos = std::move(dests.back());
    // The last destination has filled the gap, so the order of the list is not kept: removing A
    // from [A, B, C] leaves [C, B].
    dests.pop_back();
  }
  if (dests.empty()) transfer_destinations.erase(it);
}

// Removes sends parked at this worker that would come from the given source, for one key or, with
// a null key, for all of them. Only outbound_bytes changes, as parked sends were never added to
// pending_in. Updating the rootish slots is left to the caller.
size_t drop_parked_sends(SchedWorkerState& ws, const WorkerAddress& source, const TaskKey* key) {
  size_t removed = 0;
  for (auto q = ws.outbound.begin(); q != ws.outbound.end();) {
    if (q->from_worker == source && (!key || q->key == *key)) {
      ws.outbound_bytes = sat_sub_i64(ws.outbound_bytes, q->nbytes);
      q = ws.outbound.erase(q);
      ++removed;
    } else {
      ++q;
    }
  }
  return removed;
}

void SchedulerState::uncount_in_flight(SchedWorkerState* destination, int64_t nbytes, uint64_t sends) {
  const int64_t bytes = times(nbytes, sends);
  if (destination) {
    destination->pending_in = sat_sub_i64(destination->pending_in, bytes);
    destination->pending_count = sat_sub(destination->pending_count, sends);
    update_rootish_slots(*destination);
  }
  // emit_send_now adds to the total even for an unregistered destination, so the total is reduced
  // here with or without a worker record.
  total_pending_bytes = sat_sub_i64(total_pending_bytes, bytes);
}

// Undoes the accounting of an order, and returns true if it was parked. The entry names the source
// to look for in the queue. True also tells drop_pending_transfer that no in-flight room was
// freed, so there is nothing to drain.
bool SchedulerState::retire_order(const TaskKey& key, const WorkerAddress& destination, const PendingTransfer& entry,
                                  bool had_lease) {
  SchedWorkerState* d = workers.find(destination);
  if (d && drop_parked_sends(*d, entry.from_worker, &key) > 0) {
    update_rootish_slots(*d);
    return true;
  }
  // Only an order in flight (it has a lease) is counted; a parked order whose queue left
  // with its destination never was.
  if (!had_lease) return false;
  // An order that was re-sent counts once per send: 100 bytes with sends at 3 takes 300 bytes and
  // 3 sends off the destination.
  uncount_in_flight(d, entry.nbytes, entry.sends == 0 ? 1 : entry.sends);
  return false;
}

// Keeps at most one order per key and destination: an earlier one is retired before the new one is
// recorded, then the new one is sent or parked. The parameter named workers hides the member of
// that name, hence this->workers throughout.
void SchedulerState::issue_or_defer_send(const WorkerAddress& source, const TaskKey& key, int64_t nbytes,
                                         const WorkerAddress& destination, const std::optional<TaskKey>& for_task,
                                         WorkerOutbox& workers) {
  const TransferKey pair{key, destination};
  if (auto old = pending_transfers.find(pair); old != pending_transfers.end()) {
    // A replaced order would otherwise stay counted (or parked) for ever.
    const PendingTransfer entry = std::move(old->second);
    // The lease has to be read before it is erased below, since it is what tells an order in
    // flight from a parked one.
    const bool had_lease = transfer_leases.contains(pair);
    retire_order(key, destination, entry, had_lease);
  }
  pending_transfers.insert_or_assign(pair, PendingTransfer{for_task.value_or(key), source, nbytes, 1});
  // A lease marks a send in flight. A parked order must have none, or expire_transfer_leases would
  // time it out before it was ever sent; emit_send_now adds the lease when the send goes out.
  transfer_leases.erase(pair);
  auto& dests = transfer_destinations[key];
  if (std::find(dests.begin(), dests.end(), destination) == dests.end()) dests.push_back(destination);
  // Sends already parked are not considered, so a small one can overtake them: with a cap of 200
  // and 150 in flight, 100 bytes are parked while a later 50 go straight out.
  if (SchedWorkerState* d = this->workers.find(destination); d && lacks_room(*d, transfer_credit_count, nbytes)) {
    d->outbound_bytes = sat_add_i64(d->outbound_bytes, nbytes);
    d->outbound.push_back(DeferredSend{source, key, for_task.value_or(key), nbytes});
    update_rootish_slots(*d);
    return;
  }
  emit_send_now(source, key, nbytes, destination, for_task, workers);
}

// Starts the lease, counts the bytes and queues the message without checking for room. The caller
// has already recorded the order in pending_transfers and made that check.
void SchedulerState::emit_send_now(const WorkerAddress& source, const TaskKey& key, int64_t nbytes,
                                   const WorkerAddress& destination, const std::optional<TaskKey>& for_task,
                                   WorkerOutbox& workers) {
  append_event(ev::TransferStart{key, source, destination, nbytes, for_task});
  transfer_leases.insert_or_assign(TransferKey{key, destination}, clock.span_ns());
  if (SchedWorkerState* d = this->workers.find(destination)) {
    d->pending_in = sat_add_i64(d->pending_in, nbytes);
    d->pending_count += 1;
    update_rootish_slots(*d);
  }
  total_pending_bytes = sat_add_i64(total_pending_bytes, nbytes);
  // A size that is not positive is skipped, because a negative one cast to uint64_t would add an
  // enormous amount to bytes_sent.
  if (SchedWorkerState* s = this->workers.find(source); s && nbytes > 0)
    s->heartbeat.bytes_sent += static_cast<uint64_t>(nbytes);
  workers.push(source, worker_msg::SendData{{key}, destination});
}

// Works through the parked sends from the front until the queue is empty or its head does not fit.
// A large head thus holds back smaller sends behind it. The worker is looked up again on every
// round, after the calls that issue orders.
void SchedulerState::drain_outbound(const WorkerAddress& destination, WorkerOutbox& workers) {
  for (;;) {
    SchedWorkerState* d = this->workers.find(destination);
    if (!d || d->outbound.empty()) return;
    if (lacks_room(*d, transfer_credit_count, d->outbound.front().nbytes)) return;
    DeferredSend entry = std::move(d->outbound.front());
    d->outbound.pop_front();
    d->outbound_bytes = sat_sub_i64(d->outbound_bytes, entry.nbytes);
    update_rootish_slots(*d);
    const TaskState* ts = find_task(entry.key);
    const bool in_memory = ts && ts->state == S::Memory;
    // The source may have left or lost the value while the send was parked, so it is checked again
    // just before sending.
    if (in_memory && this->workers.contains(entry.from_worker) && ts->who_has.contains(entry.from_worker)) {
      emit_send_now(entry.from_worker, entry.key, entry.nbytes, destination, entry.for_task, workers);
      continue;
    }
    // The parked order went stale: re-issue it from another holder, or drop it.
    erase_pending_transfer(TransferKey{entry.key, destination});
    // The entry has left the queue and was never in flight, so no counters need undoing. If the
    // destination has obtained the value by other means, the order simply ends here.
    if (!in_memory || ts->who_has.contains(destination)) continue;
    if (const WorkerAddress* h = first_registered_holder(*ts, this->workers, [](const WorkerAddress&) { return true; })) {
      const WorkerAddress holder = *h;
      // The size is taken afresh from the task, and this may park the send again, at the back of
      // the queue.
      issue_or_defer_send(holder, entry.key, ts->nbytes, destination, entry.for_task, workers);
    }
  }
}

void SchedulerState::drop_pending_transfer(const TaskKey& key, const WorkerAddress& destination,
                                           WorkerOutbox& workers) {
  const TransferKey pair{key, destination};
  // A held retry has no pending order, so it is removed before the early return below; otherwise
  // send_held_transfers could still issue it.
  if (!transfer_retries.empty()) transfer_retries.erase(pair);
  auto it = pending_transfers.find(pair);
  if (it == pending_transfers.end()) return;
  const PendingTransfer entry = std::move(it->second);
  const bool had_lease = transfer_leases.contains(pair);
  erase_pending_transfer(pair);
  // A parked order took up no in-flight room, so ending it cannot let another parked send through.
  if (retire_order(key, destination, entry, had_lease)) return;
  if (this->workers.contains(destination)) drain_outbound(destination, workers);
}

void SchedulerState::drop_pending_transfers_of(const TaskKey& key, WorkerOutbox& workers) {
  if (!transfer_retries.empty())
    boost::unordered::erase_if(transfer_retries, [&](const auto& e) { return e.first.first == key; });
  auto it = transfer_destinations.find(key);
  if (it == transfer_destinations.end()) return;
  // Dropping may drain a destination and issue orders of other keys (never of this one:
  // its orders are being dropped), so the list is taken first.
  std::vector<WorkerAddress> dests = std::move(it->second);
  // With the list gone, erase_pending_transfer finds no entry for this key and leaves the loop's
  // own copy as the sole list.
  transfer_destinations.erase(it);
  for (const auto& d : dests) drop_pending_transfer(key, d, workers);
}

// Takes one send off the order if it still names this source. No order gives Retired without a
// task, another source gives Stale and changes nothing, and an order with further sends under way
// gives StillPending. For example, sends at 3 drops to 2 and stays pending, while sends at 1 ends
// the order.
std::pair<std::optional<TaskKey>, PendingOutcome> SchedulerState::take_current_pending_transfer(
    const TaskKey& key, const WorkerAddress& source, const WorkerAddress& destination) {
  const TransferKey pair{key, destination};
  auto it = pending_transfers.find(pair);
  if (it == pending_transfers.end()) return {std::nullopt, PendingOutcome::Retired};
  PendingTransfer& entry = it->second;
  if (entry.from_worker != source) return {std::nullopt, PendingOutcome::Stale};
  const bool had_lease = transfer_leases.contains(pair);
  if (entry.sends < 2) {
    // The entry refers to the stored record, so it is moved out before the erase destroys that
    // record.
    PendingTransfer gone = std::move(entry);
    erase_pending_transfer(pair);
    PendingTransfer one = gone;
    one.sends = 1;
    retire_order(key, destination, one, had_lease);
    return {std::move(gone.for_task), PendingOutcome::Retired};
  }
  entry.sends -= 1;
  const int64_t nbytes = entry.nbytes;
  std::optional<TaskKey> for_task = entry.for_task;
  // The sends that remain get a full time-out counted from now.
  transfer_leases.insert_or_assign(pair, clock.span_ns());
  if (SchedWorkerState* d = workers.find(destination)) {
    d->pending_in = sat_sub_i64(d->pending_in, nbytes);
    d->pending_count = sat_sub(d->pending_count, 1);
    update_rootish_slots(*d);
  }
  total_pending_bytes = sat_sub_i64(total_pending_bytes, nbytes);
  return {std::move(for_task), PendingOutcome::StillPending};
}

// Takes one of three paths: a destination that is gone ends the orders, a source without the data
// is released as a holder before another is tried, and other failures are retried with limits. The
// path is chosen by searching the reason text, so the wording used by senders of this message
// matters.
Outboxes SchedulerState::handle_transfer_failed(const std::vector<TaskKey>& keys, const WorkerAddress& source,
                                                const WorkerAddress& destination, std::string_view reason) {
  MOLVEX_WARN("transfers", "TransferFailed: {} from {} to {}: {}", key_list(keys), source, destination, reason);
  metrics->transfer_failures.add(keys.size());
  Outboxes out;
  const std::string reason_text(reason);

  if (!this->workers.contains(destination)) {
    for (const auto& key : keys) {
      append_event(ev::TransferFailed{key, source, destination, reason_text});
      const TransferKey pair{key, destination};
      // The source is not compared here: with the destination gone, an order from any source is
      // ended.
      auto it = pending_transfers.find(pair);
      if (it == pending_transfers.end()) continue;
      const PendingTransfer entry = std::move(it->second);
      const bool had_lease = transfer_leases.contains(pair);
      erase_pending_transfer(pair);
      retire_order(key, destination, entry, had_lease);
    }
    MOLVEX_WARN("transfers", "Dropping retry of {} to {} - destination already removed", key_list(keys),
                destination);
    return out;
  }

  if (reason.find("data not found") != std::string_view::npos) {
    Recommendations recs;
    for (const auto& key : keys) {
      append_event(ev::TransferFailed{key, source, destination, reason_text});
      const TransferKey pair{key, destination};
      std::optional<TaskKey> for_task;
      if (auto it = pending_transfers.find(pair); it != pending_transfers.end()) {
        if (it->second.from_worker != source) {
          // The order already uses another source and stays as it is, but this source's claim to
          // hold the value is still dealt with.
          process_speculative_release(key, source, recs, out.clients, out.workers);
          continue;
        }
        const PendingTransfer entry = std::move(it->second);
        const bool had_lease = transfer_leases.contains(pair);
        erase_pending_transfer(pair);
        retire_order(key, destination, entry, had_lease);
        for_task = entry.for_task;
      }
      process_speculative_release(key, source, recs, out.clients, out.workers);
      // The task is looked up after the release, which may have changed its holders or its state.
      const TaskState* ts = find_task(key);
      const WorkerAddress* h =
          ts && ts->state == S::Memory && !ts->who_has.contains(destination)
              ? first_registered_holder(*ts, this->workers, [](const WorkerAddress&) { return true; })
              : nullptr;
      if (h) {
        const WorkerAddress holder = *h;
        MOLVEX_INFO("transfers", "Source {} lost {}; retrying transfer to {} from {}", source, key, destination,
                    holder);
        issue_or_defer_send(holder, key, ts->nbytes, destination, for_task, out.workers);
      } else {
        MOLVEX_ERROR("transfers", "Data for {} no longer available anywhere; recompute scheduled if still needed",
                     key);
      }
    }
    // The recommendations gathered for all the keys run together, after the loop has finished with
    // its task pointers.
    Outboxes more = transitions(std::move(recs));
    out.workers.merge(std::move(more.workers));
    out.clients.merge(std::move(more.clients));
    // Orders ended above may have freed room for sends parked at this destination.
    drain_outbound(destination, out.workers);
    return out;
  }

  // This phrase must match the text built by lease_timeout_reason. If the two drift apart,
  // time-outs are handled as immediate failures and run into the back-off and the attempt limit.
  const bool timed_out = reason.find("transfer timed out") != std::string_view::npos;
  Recommendations recs;
  for (const auto& key : keys) {
    append_event(ev::TransferFailed{key, source, destination, reason_text});
    const TransferKey pair{key, destination};
    // A late report about a source that has since been replaced must not disturb the current
    // order, so only the event is recorded.
    if (auto it = pending_transfers.find(pair); it != pending_transfers.end() && it->second.from_worker != source)
      continue;
    const TaskState* ts = find_task(key);
    const WorkerAddress* retry = nullptr;
    if (ts && ts->state == S::Memory && !ts->who_has.contains(destination)) {
      // Another holder is preferred; the failing source is used again only when no other
      // registered one exists and it is still listed as a holder.
      retry = first_registered_holder(*ts, this->workers, [&](const WorkerAddress& h) { return h != source; });
      if (!retry && ts->who_has.contains(source)) retry = &source;
    }
    if (!retry) {
      if (take_current_pending_transfer(key, source, destination).second != PendingOutcome::StillPending)
        MOLVEX_ERROR("transfers", "No source available for {} - task may be stuck", key);
      continue;
    }
    const WorkerAddress from = *retry;
    const int64_t nbytes = ts->nbytes;
    // After a time-out the first send may still arrive, so the order is kept and gains a second
    // send instead of being retired and issued anew.
    if (from == source && timed_out) {
      MOLVEX_INFO("transfers", "Retrying transfer of {} from {} to {}", key, from, destination);
      resend_same_source(key, source, destination, nbytes, out.workers);
      continue;
    }
    auto [for_task, outcome] = take_current_pending_transfer(key, source, destination);
    // Another send of the same order is still under way and may deliver, so no retry is started
    // and no failure is counted.
    if (outcome == PendingOutcome::StillPending) continue;
    // A send that fails at once would otherwise be ordered again at once, as fast as the
    // two workers can fail it. Time-outs are paced by the lease already.
    if (!timed_out) {
      // Failures are counted per key and destination, whichever source failed. The first one
      // creates the record and falls through to an immediate retry below.
      TransferRetry& r = transfer_retries[pair];
      r.held = false;
      r.failures += 1;
      if (r.failures >= kTransferAttempts) {
        // The record is erased so that sends from the next holder start with a count of zero. The
        // reference r is invalid from here on.
        transfer_retries.erase(pair);
        give_up_undeliverable(key, source, destination, for_task, recs, out);
        continue;
      }
      if (r.failures >= 2) {
        // The wait doubles with each failure: the second waits one kTransferBackoffNs, the third
        // two and the fourth four, as long as kTransferAttempts is not reached first.
        const uint64_t wait = kTransferBackoffNs << (r.failures - 2);
        r.held = true;
        r.due_ns = clock.span_ns() + wait;
        r.from = from;
        r.for_task = for_task;
        MOLVEX_INFO("transfers", "Retrying transfer of {} from {} to {} in {:.1f}s (failure {} of {})", key, from,
                    destination, static_cast<double>(wait) / 1e9, r.failures, kTransferAttempts);
        // The order has been retired, so until send_held_transfers issues it again the transfer
        // exists only in transfer_retries and takes up no room.
        continue;
      }
    }
    MOLVEX_INFO("transfers", "Retrying transfer of {} from {} to {}", key, from, destination);
    issue_or_defer_send(from, key, nbytes, destination, for_task, out.workers);
  }
  if (!recs.empty()) {
    Outboxes more = transitions(std::move(recs));
    out.workers.merge(std::move(more.workers));
    out.clients.merge(std::move(more.clients));
  }
  drain_outbound(destination, out.workers);
  return out;
}

// Stops using the source's copy after repeated failures: the source is told to free it, its
// holding is released, and the value is requested from another registered holder if there is one.
void SchedulerState::give_up_undeliverable(const TaskKey& key, const WorkerAddress& source,
                                           const WorkerAddress& destination, const std::optional<TaskKey>& for_task,
                                           Recommendations& recs, Outboxes& out) {
  MOLVEX_WARN("transfers", "Sending {} from {} to {} failed {} times; the copy on {} is given up", key, source,
              destination, kTransferAttempts, source);
  const TaskState* ts = find_task(key);
  // This is tested before the release below, after which the source may no longer be listed as a
  // holder.
  if (ts && ts->who_has.contains(source) && this->workers.contains(source))
    out.workers.push(source, worker_msg::FreeKeys{{key}});
  process_speculative_release(key, source, recs, out.clients, out.workers);
  // The release may have removed the task or altered its holders, so the earlier pointer is not
  // reused.
  ts = find_task(key);
  const WorkerAddress* h = ts && ts->state == S::Memory && !ts->who_has.contains(destination)
                               ? first_registered_holder(*ts, this->workers, [](const WorkerAddress&) { return true; })
                               : nullptr;
  if (h) {
    const WorkerAddress holder = *h;
    MOLVEX_INFO("transfers", "Retrying transfer of {} from {} to {}", key, holder, destination);
    issue_or_defer_send(holder, key, ts->nbytes, destination, for_task, out.workers);
  } else if (!ts || ts->who_has.empty()) {
    MOLVEX_ERROR("transfers", "Data for {} no longer available anywhere; recompute scheduled if still needed", key);
  }
}

// Issues the held retries whose wait is over, and discards records whose transfer is no longer
// wanted. It collects both kinds first, so that the table is not erased from while it is being
// walked.
Outboxes SchedulerState::send_held_transfers() {
  Outboxes out;
  if (transfer_retries.empty()) return out;
  const uint64_t now = clock.span_ns();
  std::vector<std::pair<uint64_t, TransferKey>> due;
  std::vector<TransferKey> stale;
  for (const auto& [pair, r] : transfer_retries) {
    const TaskState* ts = find_task(pair.first);
    // A record stays while the value is in memory and the destination is registered but lacks it,
    // so the failure count carries over from one attempt to the next.
    const bool wanted = ts && ts->state == S::Memory && !ts->who_has.contains(pair.second) &&
                        this->workers.contains(pair.second);
    if (!wanted) stale.push_back(pair);
    else if (r.held && r.due_ns <= now) due.emplace_back(r.due_ns, pair);
  }
  for (const auto& pair : stale) transfer_retries.erase(pair);
  // Sorting by due time and then by key keeps the order of sends from following the table's
  // iteration order.
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.first.view() < b.second.first.view();
  });
  for (const auto& [at, pair] : due) {
    // Unwanted pairs went to the other list, so the record still exists and the task pointer used
    // below is not null. Only the held mark is cleared; the failure count stays.
    TransferRetry& r = transfer_retries.at(pair);
    r.held = false;
    if (pending_transfers.contains(pair)) continue;  // ordered again meanwhile
    const TaskState* ts = find_task(pair.first);
    // The source chosen when the retry was held is kept if it is still registered and still a
    // holder.
    const WorkerAddress* from = this->workers.contains(r.from) && ts->who_has.contains(r.from)
                                    ? &r.from
                                    : first_registered_holder(*ts, this->workers, [](const WorkerAddress&) { return true; });
    if (!from) continue;
    const WorkerAddress source = *from;
    MOLVEX_INFO("transfers", "Retrying transfer of {} from {} to {}", pair.first, source, pair.second);
    issue_or_defer_send(source, pair.first, ts->nbytes, pair.second, r.for_task, out.workers);
  }
  return out;
}

// Sends the value again from the same source without checking for room, adding a send to the order
// in flight or recording a new order if there is none.
void SchedulerState::resend_same_source(const TaskKey& key, const WorkerAddress& source,
                                        const WorkerAddress& destination, int64_t nbytes, WorkerOutbox& workers) {
  const TransferKey pair{key, destination};
  auto it = pending_transfers.find(pair);
  if (it != pending_transfers.end() && !transfer_leases.contains(pair)) {
    // The pair is parked, not in flight: the re-send replaces the parked order, so that
    // only sends in flight are counted.
    const PendingTransfer parked = std::move(it->second);
    erase_pending_transfer(pair);
    retire_order(key, destination, parked, false);
    // The erase made the iterator invalid; setting it to the end also leads to the branch that
    // records a new order.
    it = pending_transfers.end();
  }
  int64_t counted = nbytes;
  if (it != pending_transfers.end()) {
    it->second.sends += 1;
    // The counters move by the order's own size, so that retiring it undoes exactly this.
    counted = it->second.nbytes;
  } else {
    pending_transfers.insert_or_assign(pair, PendingTransfer{key, source, nbytes, 1});
    auto& dests = transfer_destinations[key];
    if (std::find(dests.begin(), dests.end(), destination) == dests.end()) dests.push_back(destination);
  }
  append_event(ev::TransferStart{key, source, destination, counted, std::nullopt});
  // Restarting the lease gives the new send a full time-out; with the old start time the next
  // sweep would expire it again.
  transfer_leases.insert_or_assign(pair, clock.span_ns());
  if (SchedWorkerState* d = this->workers.find(destination)) {
    // A 100-byte order sent twice stands at 200 bytes and 2 sends in flight, which is what
    // retire_order takes off when sends is 2.
    d->pending_in = sat_add_i64(d->pending_in, counted);
    d->pending_count += 1;
    update_rootish_slots(*d);
  }
  total_pending_bytes = sat_add_i64(total_pending_bytes, counted);
  if (SchedWorkerState* s = this->workers.find(source); s && counted > 0)
    s->heartbeat.bytes_sent += static_cast<uint64_t>(counted);
  workers.push(source, worker_msg::SendData{{key}, destination});
}

}  // namespace molvex::scheduler
