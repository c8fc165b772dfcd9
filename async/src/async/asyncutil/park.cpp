#include "async/asyncutil/park.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using boost::system::error_code;

namespace molvex::async {

namespace {

using Handler = asio::any_completion_handler<void(error_code)>;

// The waits parked on one execution context. The context's service owns it and every parked
// wait shares it, so that a waker on another thread can tell that the context has ended.
// Lock order: a ParkedSet's mutex before a Parker's.
struct ParkedSet {
  std::mutex m;
  std::atomic<bool> open{true};      // false once the context has begun to shut down (set under m)
  Parker::State* head = nullptr;     // the states holding a handler on this context
  // Resumptions taken off the set and not yet handed to the context's executor. The hand-over
  // runs outside `m`: it may signal a sleeping thread of the context, and the thread it wakes
  // would otherwise find `m` still held when it parks its next wait. The context's end waits
  // for this to drop to 0, so nothing is handed to a context that has finished shutting down.
  std::atomic<uint32_t> posting{0};
};

}  // namespace

struct Parker::State {
  std::mutex m;
  bool woken = false;
  bool cancelled = false;
  // Present while a wait is suspended.
  std::optional<Handler> handler;
  // The waiter's executor, where it resumes. It tracks no work of its own: a waiter is a
  // coroutine, and the spawn that runs it holds its executor's work until it ends.
  asio::any_io_executor executor;
  // Set while `handler` is present; the links are guarded by the set's mutex.
  std::shared_ptr<ParkedSet> parked_on;
  State* prev = nullptr;
  State* next = nullptr;
};

namespace {

void link(ParkedSet& set, Parker::State& s) {
  s.prev = nullptr;
  s.next = set.head;
  if (set.head) set.head->prev = &s;
  set.head = &s;
}

void unlink(ParkedSet& set, Parker::State& s) {
  if (s.prev) s.prev->next = s.next;
  else set.head = s.next;
  if (s.next) s.next->prev = s.prev;
  s.prev = s.next = nullptr;
}

// A handler left parked in a context that is destroyed would later be resumed through (or
// destroyed against) freed memory. At shutdown this takes every parked handler out, so that a
// later wake finds nothing to resume, and destroys them while the context is still whole.
class ParkedWaits : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ParkedWaits(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), set_(std::make_shared<ParkedSet>()) {}

  const std::shared_ptr<ParkedSet>& set() const { return set_; }

 private:
  void shutdown() override {
    std::vector<std::pair<Handler, asio::any_io_executor>> taken;
    {
      std::lock_guard sl(set_->m);
      set_->open = false;
      while (Parker::State* s = set_->head) {
        std::lock_guard l(s->m);
        unlink(*set_, *s);
        taken.emplace_back(std::move(*s->handler), std::move(s->executor));
        s->handler.reset();
        s->parked_on.reset();
        // The waiter will never run again: a wake that hands something over must pass it on.
        if (!s->woken) s->cancelled = true;
      }
    }
    // A wake that took its handler before `open` went false is handing it to the executor
    // now; the context's scheduler, which shuts down after this service, discards it.
    while (set_->posting.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    // Destroying a handler unwinds its coroutine through the executor. This service shuts
    // down before the context's scheduler, which then discards that work; the unwinding may
    // wake other waits, so no lock is held here.
    taken.clear();
  }

  std::shared_ptr<ParkedSet> set_;
};

// The set of the context `ctx`, looked up once per thread and context rather than through the
// context's service registry (a lock and a search) on every wait. A context destroyed and
// another made at the same address is told apart by its set: the old one is closed. (The
// caller runs on `ctx`, so an open set at that address is this context's.)
std::shared_ptr<ParkedSet> parked_set_of(asio::execution_context& ctx) {
  struct Cached {
    asio::execution_context* ctx = nullptr;
    std::shared_ptr<ParkedSet> set;
  };
  thread_local Cached cached;
  if (cached.ctx == &ctx && cached.set && cached.set->open.load(std::memory_order_acquire)) return cached.set;
  cached.set = asio::use_service<ParkedWaits>(ctx).set();
  cached.ctx = &ctx;
  return cached.set;
}

// Queued as a continuation: a wake from one of the waiter's own run-loop threads runs the
// waiter on that thread once the waker's handler returns, rather than signalling an idle
// sibling to take it (a thread switch per hand-off between tasks of one runtime). A wake
// from any other thread queues and signals as a plain post does. A hand-over is posted
// instead: until the waker's handler returns, a continuation waits in that thread's own
// queue, and a waker that goes on to block (a landing hands the state lock on, then waits in
// the deserialiser for the interpreter) would hold up the lock's next owner and everyone
// queued behind it, however many other threads were free.
void complete(Handler h, asio::any_io_executor ex, error_code ec, bool as_continuation = true) {
  auto resume = [h = std::move(h), ec]() mutable {
    // Clear the slot on the waiter's own executor, where its cancellations are emitted.
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(ec);
  };
  if (as_continuation) {
    asio::defer(std::move(ex), std::move(resume));
  } else {
    asio::post(std::move(ex), std::move(resume));
  }
}

// Completes the wait parked in `s`, if it is still there. The context cannot finish shutting
// down before the post: `posting` is raised under the set's lock, while the set is open.
void resume_parked(Parker::State& s, const std::shared_ptr<ParkedSet>& set, error_code ec,
                   bool as_continuation = true) {
  std::optional<Handler> h;
  asio::any_io_executor ex;
  {
    std::lock_guard sl(set->m);
    std::lock_guard l(s.m);
    if (!s.handler || s.parked_on != set) return;  // taken at shutdown
    h = std::move(s.handler);
    s.handler.reset();
    ex = std::move(s.executor);
    s.parked_on.reset();
    unlink(*set, s);
    set->posting.fetch_add(1, std::memory_order_relaxed);
  }
  complete(std::move(*h), std::move(ex), ec, as_continuation);
  set->posting.fetch_sub(1, std::memory_order_release);
}

}  // namespace

Parker::Parker() : state_(std::make_shared<State>()) {}

bool Parker::woken() const {
  std::lock_guard lock(state_->m);
  return state_->woken;
}

void Parker::rearm() const {
  std::lock_guard lock(state_->m);
  state_->woken = false;
  state_->cancelled = false;
}

bool Parker::wake() const { return wake(true); }

bool Parker::hand_over() const { return wake(false); }

bool Parker::wake(bool as_continuation) const {
  std::shared_ptr<ParkedSet> set;
  {
    std::lock_guard lock(state_->m);
    if (state_->cancelled) return false;
    if (state_->woken) return true;
    state_->woken = true;
    if (!state_->handler) return true;
    set = state_->parked_on;
  }
  // From here a cancellation sees `woken` and leaves the handler to us.
  resume_parked(*state_, set, {}, as_continuation);
  return true;
}

namespace {

auto make_initiation(std::shared_ptr<Parker::State> state) {
  return [state](auto raw_handler) {
    // No tracked work is taken for the wait (a type-erased copy to make and, at the end, a
    // count to drop on every park): the handler is an awaitable's, whose spawn keeps this
    // executor's run loop alive for as long as the coroutine lives.
    asio::any_io_executor ex = asio::get_associated_executor(raw_handler, asio::system_executor());
    auto& ctx = asio::query(ex, asio::execution::context);
    std::shared_ptr<ParkedSet> set = parked_set_of(ctx);
    // The type-erased handler puts its own cancellation state on the caller's slot; our
    // cancellation handler goes on the slot it exposes.
    Handler handler(std::move(raw_handler));
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock sl(set->m);
    std::unique_lock lock(state->m);
    if (state->woken || state->cancelled || !set->open) {
      error_code ec = state->woken ? error_code() : error_code(asio::error::operation_aborted);
      lock.unlock();
      sl.unlock();
      // The waiter is running on the context, so the context is not being destroyed.
      complete(std::move(handler), std::move(ex), ec);
      return;
    }
    if (slot.is_connected()) {
      std::weak_ptr<Parker::State> weak = state;
      slot.assign([weak](asio::cancellation_type) {
        auto s = weak.lock();
        if (!s) return;
        std::shared_ptr<ParkedSet> on;
        {
          std::lock_guard l(s->m);
          // A wake that came first owns the handler now.
          if (!s->handler || s->woken) return;
          s->cancelled = true;
          on = s->parked_on;
        }
        resume_parked(*s, on, asio::error::operation_aborted);
      });
    }
    state->handler.emplace(std::move(handler));
    state->executor = std::move(ex);
    state->parked_on = set;
    link(*set, *state);
  };
}

}  // namespace

// The wait is the operation's own awaitable rather than a coroutine around it: one frame less
// to make, enter and tear down on every park.
asio::awaitable<void> Parker::wait() const {
  return asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(make_initiation(state_),
                                                                             asio::use_awaitable);
}

asio::awaitable<bool> Parker::wait_or_cancelled() const {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(make_initiation(state_), token);
  co_return !ec;
}

}  // namespace molvex::async
