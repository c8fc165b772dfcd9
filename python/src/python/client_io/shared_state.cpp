#include "python/client_io/shared_state.hpp"

namespace molvex::client_io {

void FutureSlot::signal() {
  {
    std::lock_guard l(m_);
    signalled_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool FutureSlot::wait_for(std::chrono::nanoseconds d) const {
  std::unique_lock l(m_);
  if (!signalled() && d.count() > 0) cv_.wait_for(l, d, [&] { return signalled(); });
  return signalled();
}

ClientShared::ClientShared(ClientId id, async::Sender<Message> tx)
    : client_id(std::move(id)), backend(std::move(tx)) {}

std::optional<std::string> ClientShared::send(Message msg) const {
  if (backend.send(std::move(msg))) return std::nullopt;
  return std::string("Failed to send: channel closed");
}

SlotPtr ClientShared::register_future(const TaskKey& key) {
  const uint64_t epoch = restart_epoch.load();
  std::lock_guard l(futures_m);
  Registration& r = futures[key];
  if (!r.slot || r.epoch != epoch || r.holders == 0) {
    r.slot = std::make_shared<FutureSlot>();
    r.holders = 0;
    r.epoch = epoch;
  }
  ++r.holders;
  return r.slot;
}

bool ClientShared::unregister_future(const TaskKey& key, const SlotPtr& slot) {
  {
    std::lock_guard l(futures_m);
    auto it = futures.find(key);
    if (it == futures.end() || it->second.slot != slot) return false;
    if (--it->second.holders > 0) return false;
    futures.erase(it);
  }
  std::lock_guard l(results_m);
  results.erase(key);
  return true;
}

std::optional<std::string> ClientShared::reason() const {
  std::lock_guard l(reason_m);
  return disconnect_reason;
}

void ClientShared::record_disconnect_reason(std::string text) {
  std::lock_guard l(reason_m);
  if (!disconnect_reason) disconnect_reason = std::move(text);
}

void ClientShared::signal_batch_notify() {
  {
    std::lock_guard l(batch_m);
    ++batch_generation;
  }
  batch_cv.notify_all();
}

uint64_t ClientShared::batch_generation_now() { return batch_generation.load(); }

void ClientShared::wait_batch(uint64_t seen, std::chrono::nanoseconds d) {
  std::unique_lock l(batch_m);
  if (batch_generation.load() != seen || d.count() <= 0) return;
  batch_cv.wait_for(l, d, [&] { return batch_generation.load() != seen; });
}

void ClientShared::mark_disconnected() {
  connected.store(false);
  {
    std::lock_guard l(futures_m);
    for (auto& [key, r] : futures) r.slot->signal();
  }
  // Dropping the senders wakes every waiter at once with "no answer".
  std::unordered_map<uint64_t, ReplySender<SubmissionReply>> subs;
  std::unordered_map<uint64_t, ReplySender<SchedulerQueryResponse>> queries;
  std::unordered_map<uint64_t, ReplySender<RestartDone>> restarts;
  {
    std::lock_guard l(submissions_m);
    subs.swap(pending_submissions);
  }
  {
    std::lock_guard l(queries_m);
    queries.swap(pending_queries);
  }
  {
    std::lock_guard l(restarts_m);
    restarts.swap(pending_restarts);
  }
  signal_batch_notify();
}

void ClientShared::apply_restart() {
  restart_epoch.fetch_add(1);
  {
    std::lock_guard l(results_m);
    results.clear();
  }
  {
    std::lock_guard l(first_error_m);
    first_error.reset();
  }
  signal_batch_notify();
}

std::string reason_detail(const ClientShared& shared) {
  auto r = shared.reason();
  return r ? " (" + *r + ")" : std::string();
}

}  // namespace molvex::client_io
