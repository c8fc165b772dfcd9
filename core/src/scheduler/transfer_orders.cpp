// Bookkeeping of worker-to-worker transfer orders: each order is a pending transfer keyed
// by (data key, destination), sent at once or parked until its destination has room, and
// counted in flight until it is confirmed, failed or cancelled.
#include <cmath>

#include "scheduler/state.hpp"

namespace molvex::scheduler {

namespace {
// A destination lacks room for n more bytes when its credit is used up, or when something
// is already in flight and n would take it past a fifth of its memory limit.
bool lacks_room(const SchedWorkerState& d, const std::optional<uint64_t>& credit, int64_t n) {
  // An unset or zero credit puts no limit on the number of transfers.
  if (credit && *credit > 0 && d.pending_count >= *credit) return true;
  // With nothing in flight, an item of whatever size is let through, so one larger than a fifth of
  // the memory can still move.
  if (!d.memory_limit || d.pending_in <= 0) return false;
  // A limit of 1000 gives a cap of 200: with 150 bytes in flight, 50 more fit and 51 do not. The
  // clamp is needed because converting a double of 2^63 or more to int64_t is undefined.
  const double fifth = static_cast<double>(*d.memory_limit) * 0.2;
  const int64_t cap = fifth >= 9.2233720368547758e18 ? std::numeric_limits<int64_t>::max()
                                                     : static_cast<int64_t>(std::floor(fifth));
  return sat_add_i64(d.pending_in, n) > cap;
}
}  // namespace

// Records the order before deciding whether to send it, so pending_transfers covers parked orders
// as well as those in flight. An earlier order for the same pair is overwritten. A destination
// that is not registered has no queue to park in, so its order is sent at once.
void SchedulerState::issue_or_defer_send(const WorkerAddress& source, const TaskKey& key, int64_t nbytes,
                                         const WorkerAddress& destination, const std::optional<TaskKey>& for_task,
                                         WorkerOutbox& workers) {
  const TransferKey pair{key, destination};
  pending_transfers.insert_or_assign(pair, PendingTransfer{for_task.value_or(key), source, nbytes, 1});
  // A parked order holds no lease; emit_send_now grants one when the order really leaves.
  transfer_leases.erase(pair);
  if (SchedWorkerState* d = this->workers.find(destination); d && lacks_room(*d, transfer_credit_count, nbytes)) {
    d->outbound_bytes = sat_add_i64(d->outbound_bytes, nbytes);
    d->outbound.push_back(DeferredSend{source, key, for_task.value_or(key), nbytes});
    return;
  }
  emit_send_now(source, key, nbytes, destination, for_task, workers);
}

// Moves an order into flight: the destination's and the global counters grow by nbytes, and
// drop_pending_transfer later takes the same amounts off. The pending_transfers entry is not
// written here, so callers must have recorded it.
void SchedulerState::emit_send_now(const WorkerAddress& source, const TaskKey& key, int64_t nbytes,
                                   const WorkerAddress& destination, const std::optional<TaskKey>& for_task,
                                   WorkerOutbox& workers) {
  append_event(ev::TransferStart{key, source, destination, nbytes, for_task});
  transfer_leases.insert_or_assign(TransferKey{key, destination}, clock.span_ns());
  if (SchedWorkerState* d = this->workers.find(destination)) {
    d->pending_in = sat_add_i64(d->pending_in, nbytes);
    d->pending_count += 1;
  }
  total_pending_bytes = sat_add_i64(total_pending_bytes, nbytes);
  // The sent counter is unsigned, so a size of zero or less must not be added to it.
  if (SchedWorkerState* s = this->workers.find(source); s && nbytes > 0)
    s->heartbeat.bytes_sent += static_cast<uint64_t>(nbytes);
  workers.push(source, worker_msg::SendData{{key}, destination});
}

// Sends parked orders strictly from the front until the first one lacks room. A small order behind
// a large one therefore waits, which keeps the large one from being overtaken forever.
void SchedulerState::drain_outbound(const WorkerAddress& destination, WorkerOutbox& workers) {
  for (;;) {
    SchedWorkerState* d = this->workers.find(destination);
    if (!d || d->outbound.empty()) return;
    if (lacks_room(*d, transfer_credit_count, d->outbound.front().nbytes)) return;
    // The entry leaves the queue and its byte count before anything is sent, because a re-issue
    // may append to this same queue.
    DeferredSend entry = std::move(d->outbound.front());
    d->outbound.pop_front();
    d->outbound_bytes = sat_sub_i64(d->outbound_bytes, entry.nbytes);
    const TaskState* ts = find_task(entry.key);
    const bool in_memory = ts && ts->state == S::Memory;
    if (in_memory && this->workers.contains(entry.from_worker) && ts->who_has.contains(entry.from_worker)) {
      emit_send_now(entry.from_worker, entry.key, entry.nbytes, destination, entry.for_task, workers);
      continue;
    }
    // The parked order went stale: re-issue it from another holder, or drop it.
    const TransferKey pair{entry.key, destination};
    pending_transfers.erase(pair);
    transfer_leases.erase(pair);
    if (!in_memory || ts->who_has.contains(destination)) continue;
    for (const auto& h : ts->who_has) {
      if (!this->workers.contains(h)) continue;
      // The new order may be parked again at the back. Its source is now a registered holder, so a
      // later pass sends it or stops for lack of room.
      issue_or_defer_send(h, entry.key, ts->nbytes, destination, entry.for_task, workers);
      break;
    }
  }
}

// Forgets one order and gives back what it had reserved. A parked order counts only in
// outbound_bytes, while one in flight counts in the pending totals, so the two cases are undone
// differently.
void SchedulerState::drop_pending_transfer(const TaskKey& key, const WorkerAddress& destination,
                                           WorkerOutbox& workers) {
  const TransferKey pair{key, destination};
  auto it = pending_transfers.find(pair);
  if (it == pending_transfers.end()) return;
  const PendingTransfer entry = std::move(it->second);
  pending_transfers.erase(it);
  transfer_leases.erase(pair);
  SchedWorkerState* d = this->workers.find(destination);
  if (d) {
    size_t removed = 0;
    for (auto q = d->outbound.begin(); q != d->outbound.end();) {
      if (q->key == key && q->from_worker == entry.from_worker) {
        d->outbound_bytes = sat_sub_i64(d->outbound_bytes, q->nbytes);
        q = d->outbound.erase(q);
        ++removed;
      } else {
        ++q;
      }
    }
    // Finding the order in the queue proves it was not in flight, so the pending totals must stay
    // untouched.
    if (removed > 0) return;
  }
  // An order of 100 bytes with sends at 3 gives back 300 bytes and 3 transfers. A count of zero is
  // treated as one.
  const uint64_t sends = entry.sends == 0 ? 1 : entry.sends;
  const int64_t bytes = sat_mul_i64(entry.nbytes, static_cast<int64_t>(std::min<uint64_t>(sends, INT64_MAX)));
  if (d) {
    d->pending_in = sat_sub_i64(d->pending_in, bytes);
    d->pending_count = sat_sub(d->pending_count, sends);
  }
  total_pending_bytes = sat_sub_i64(total_pending_bytes, bytes);
  // The room just freed may let parked orders go.
  if (d) drain_outbound(destination, workers);
}

}  // namespace molvex::scheduler
