/*
 * Keeps the tasks started through a set in one shared, mutex-guarded list, so that they can be
 * cancelled and awaited together. A spawn adds an entry and the task's completion handler removes
 * it; a removal that empties the list wakes both blocking and coroutine waiters. Cancelling copies
 * the list, then posts to each task's own strand, where the signal is emitted.
 */
#include "async/asyncutil/task_set.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "async/asyncutil/cancel.hpp"
#include "async/asyncutil/notify.hpp"

namespace asio = boost::asio;

namespace molvex::async {

namespace {
struct Entry {
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // emitted only on `strand`, while the body runs
  bool ended = false;                // touched only on `strand`; set as the body ends
  explicit Entry(asio::any_io_executor s) : strand(std::move(s)) {}
};
}  // namespace

struct TaskSet::State {
  mutable std::mutex m;
  std::condition_variable idle_cv;
  std::list<std::shared_ptr<Entry>> live;
  bool closed = false;
  Notify idle;
};

TaskSet::TaskSet() : state_(std::make_shared<State>()) {}

bool TaskSet::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) const {
  // Each task gets a strand of its own, even when `ex` is one.
  auto entry = std::make_shared<Entry>(new_strand(ex));
  std::list<std::shared_ptr<Entry>>::iterator at;
  {
    std::lock_guard l(state_->m);
    // Tested under the same lock as the insert, so a task is either refused or already listed when
    // close_and_cancel takes its copy.
    if (state_->closed) return false;
    // A list iterator stays valid while other entries come and go, so the completion handler can
    // erase exactly this one.
    at = state_->live.insert(state_->live.end(), entry);
  }
  auto st = state_;
  auto body = with_end_mark(std::move(task), [raw = entry.get()] { raw->ended = true; });
  asio::co_spawn(entry->strand, std::move(body),
                 asio::bind_cancellation_slot(entry->signal.slot(), [st, entry, at](std::exception_ptr) {
                   bool idle;
                   {
                     std::lock_guard l(st->m);
                     st->live.erase(at);
                     idle = st->live.empty();
                   }
                   if (idle) {
                     st->idle_cv.notify_all();
                     st->idle.notify_all();
                   }
                 }));
  return true;
}

void TaskSet::close_and_cancel() const {
  std::vector<std::shared_ptr<Entry>> running;
  {
    std::lock_guard l(state_->m);
    state_->closed = true;
    // Shared copies keep an entry alive until its posted call has run, even if the task ends and
    // is erased first.
    running.assign(state_->live.begin(), state_->live.end());
  }
  for (auto& e : running)
    asio::post(e->strand, [e] {
      if (!e->ended) e->signal.emit(asio::cancellation_type::terminal);
    });
}

asio::awaitable<void> TaskSet::join() const {
  for (;;) {
    // Subscribed before the check: a notification that falls between the check and the wait still
    // completes this ticket.
    auto ticket = state_->idle.subscribe();
    {
      std::lock_guard l(state_->m);
      if (state_->live.empty()) co_return;
    }
    co_await ticket.wait();
  }
}

void TaskSet::wait_idle() const {
  std::unique_lock l(state_->m);
  state_->idle_cv.wait(l, [&] { return state_->live.empty(); });
}

size_t TaskSet::running() const {
  std::lock_guard l(state_->m);
  return state_->live.size();
}

bool TaskSet::closed() const {
  std::lock_guard l(state_->m);
  return state_->closed;
}

}  // namespace molvex::async
