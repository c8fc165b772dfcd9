// The state a client shares between the Python threads that submit and wait and its IO
// thread, which alone reads and writes the scheduler connection.
//
// Lock order: `futures` before any one slot; every other mutex is taken alone. Python
// threads never hold the interpreter lock while they block on any of these.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "async/asyncutil/channel.hpp"
#include "core/messages/message.hpp"
#include "core/metrics/process_metrics.hpp"

namespace molvex::client_io {

// Signalled once the key's outcome or an in-memory notice arrives, or the client is cut
// off. It holds no result: waiters look at `results`, `connected` and the restart epoch.
class FutureSlot {
 public:
  void signal();
  bool signalled() const { return signalled_.load(std::memory_order_acquire); }
  // Waits up to `d` unless already signalled; true when signalled.
  bool wait_for(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  // Set under m_ (a waiter checks it there before it sleeps); read without it.
  std::atomic<bool> signalled_{false};
};
using SlotPtr = std::shared_ptr<FutureSlot>;

// A one-value hand-over from the IO thread to one blocked Python thread. Dropping the
// sender without a value tells the waiter that no answer will come.
template <class T>
struct ReplyState {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;
  bool closed = false;
};

template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyState<T>> s) : s_(std::move(s)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~ReplySender() { close(); }
  void send(T v) {
    if (!s_) return;
    {
      std::lock_guard l(s_->m);
      s_->value.emplace(std::move(v));
      s_->closed = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }

 private:
  void close() {
    if (!s_) return;
    {
      std::lock_guard l(s_->m);
      s_->closed = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<ReplyState<T>> s_;
};

enum class ReplyWait { Value, Closed, Pending };

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplyState<T>> s) : s_(std::move(s)) {}
  // Waits up to `d` for the value (moved into `out`) or the sender's end.
  ReplyWait wait_for(std::chrono::nanoseconds d, std::optional<T>& out) {
    std::unique_lock l(s_->m);
    s_->cv.wait_for(l, d, [&] { return s_->closed; });
    if (s_->value) {
      out = std::move(s_->value);
      s_->value.reset();
      return ReplyWait::Value;
    }
    return s_->closed ? ReplyWait::Closed : ReplyWait::Pending;
  }

 private:
  std::shared_ptr<ReplyState<T>> s_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
  auto s = std::make_shared<ReplyState<T>>();
  return {ReplySender<T>(s), ReplyReceiver<T>(s)};
}

// What `results` holds for a key: the value, or the pickled exception of a failed task.
struct ErrorPayload {
  wire::SharedBytes bytes;
};
using Outcome = std::variant<SerializedValue, ErrorPayload>;
// Shared so that a waiter takes it out of the table without copying a large value.
using OutcomePtr = std::shared_ptr<const Outcome>;

struct SubmissionFailure {
  wire::SharedBytes exception;
  bool fallback = false;
};
// Empty: ingested.
using SubmissionReply = std::optional<SubmissionFailure>;
struct RestartDone {};

// One registered key: the slot every live Future of the key shares, how many of them are
// alive, and the restart epoch the slot was made in.
struct Registration {
  SlotPtr slot;
  uint64_t holders = 0;
  uint64_t epoch = 0;
};

template <class V>
using KeyMap = std::unordered_map<TaskKey, V, TaskKeyHash, TaskKeyEq>;

struct ClientShared {
  explicit ClientShared(ClientId id, async::Sender<Message> backend);

  const ClientId client_id;
  // This client's own figures (submissions, result waits), shared with its Futures.
  const std::shared_ptr<PythonMetrics> metrics = new_python_metrics();
  // Outbound messages for the IO thread's sender; fails once that thread has ended.
  async::Sender<Message> backend;

  std::mutex results_m;
  KeyMap<OutcomePtr> results;

  std::mutex futures_m;
  KeyMap<Registration> futures;

  std::mutex submissions_m;
  std::unordered_map<uint64_t, ReplySender<SubmissionReply>> pending_submissions;
  std::mutex queries_m;
  std::unordered_map<uint64_t, ReplySender<SchedulerQueryResponse>> pending_queries;
  std::mutex restarts_m;
  std::unordered_map<uint64_t, ReplySender<RestartDone>> pending_restarts;
  // Restarts this client gave up waiting for: their late completion still resets the
  // client's view of the cluster (the scheduler tells the requester nothing else).
  std::unordered_set<uint64_t> abandoned_restarts;

  std::atomic<bool> connected{true};
  mutable std::mutex reason_m;
  std::optional<std::string> disconnect_reason;

  std::mutex batch_m;
  std::condition_variable batch_cv;
  // Changed under batch_m; atomic so that a waiter can look at it in a loop without the lock.
  std::atomic<uint64_t> batch_generation{0};

  std::mutex first_error_m;
  std::optional<std::pair<TaskKey, wire::SharedBytes>> first_error;

  std::atomic<uint64_t> restart_epoch{0};

  // Puts a message on the outbound channel; "Failed to send: channel closed" when the IO
  // thread is gone.
  std::optional<std::string> send(Message msg) const;

  // A slot for a new Future of `key`: the one its live Futures share when they belong to
  // the current epoch, else a fresh one replacing a stale registration.
  SlotPtr register_future(const TaskKey& key);
  // One Future of `key` holding `slot` is gone. When it was the last holder of the current
  // registration, the key is unregistered, its outcome dropped and true returned: the
  // caller then tells the scheduler. A Future of a replaced registration changes nothing.
  bool unregister_future(const TaskKey& key, const SlotPtr& slot);

  std::optional<std::string> reason() const;
  // Keeps the first reason only.
  void record_disconnect_reason(std::string text);
  void signal_batch_notify();
  uint64_t batch_generation_now();
  // Waits up to `d` for the generation to move past `seen`.
  void wait_batch(uint64_t seen, std::chrono::nanoseconds d);
  // Cut off: `connected` false, every slot signalled, every pending reply dropped (its
  // waiter wakes at once), the batch notify bumped.
  void mark_disconnected();
  // The cluster was reset: a new epoch, no outcomes, no first error.
  void apply_restart();
};
using SharedPtr = std::shared_ptr<ClientShared>;

// " (reason)" when a reason is recorded, else "".
std::string reason_detail(const ClientShared& shared);

}  // namespace molvex::client_io
