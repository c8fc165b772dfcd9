/*
 * Suspends a coroutine until it is woken, from any thread, or its wait is cancelled. A wait stores
 * its completion handler in the shared state; wake() or the cancellation handler, whichever locks
 * the mutex first, moves it out and posts it to the waiter's executor, so it completes only once.
 * Both outcomes stick: a wait begun after either one completes with that result at once.
 */
#include "asyncutil/park.hpp"

#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using boost::system::error_code;

namespace molvex::async {

struct Parker::State {
  std::mutex m;
  bool woken = false;
  bool cancelled = false;
  // Present while a wait is suspended.
  std::optional<asio::any_completion_handler<void(error_code)>> handler;
  // Keeps the waiter's run loop alive while it is suspended.
  asio::any_io_executor work;
};

namespace {

using Handler = asio::any_completion_handler<void(error_code)>;

void complete(Handler h, asio::any_io_executor work, error_code ec) {
  // A separate copy, since posting through `work` itself would use an executor already moved into
  // the lambda.
  auto ex = work;
  asio::post(ex, [h = std::move(h), work = std::move(work), ec]() mutable {
    // Clear the slot on the waiter's own executor, where its cancellations are emitted.
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(ec);
    (void)work;
  });
}

}  // namespace

Parker::Parker() : state_(std::make_shared<State>()) {}

bool Parker::woken() const {
  std::lock_guard lock(state_->m);
  return state_->woken;
}

bool Parker::wake() const {
  std::optional<Handler> h;
  asio::any_io_executor work;
  {
    std::lock_guard lock(state_->m);
    // False tells the waker that cancellation has already ended the wait; a repeated wake still
    // returns true.
    if (state_->cancelled) return false;
    if (state_->woken) return true;
    state_->woken = true;
    if (state_->handler) {
      h = std::move(state_->handler);
      state_->handler.reset();
      work = std::move(state_->work);
    }
  }
  // The handler is taken under the lock but posted after it, so no executor code runs with the
  // mutex held.
  if (h) complete(std::move(*h), std::move(work), {});
  return true;
}

namespace {

auto make_initiation(std::shared_ptr<Parker::State> state) {
  return [state](auto raw_handler) {
    asio::any_io_executor work = asio::prefer(
        asio::any_io_executor(asio::get_associated_executor(raw_handler, asio::system_executor())),
        asio::execution::outstanding_work.tracked);
    // The type-erased handler puts its own cancellation state on the caller's slot; our
    // cancellation handler goes on the slot it exposes.
    Handler handler(std::move(raw_handler));
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(state->m);
    // No later event would complete a handler stored after a wake or a cancellation, so it
    // completes here. Checking and storing under one lock leaves no gap in which a wake could be
    // lost.
    if (state->woken || state->cancelled) {
      error_code ec = state->woken ? error_code() : error_code(asio::error::operation_aborted);
      lock.unlock();
      complete(std::move(handler), std::move(work), ec);
      return;
    }
    if (slot.is_connected()) {
      // A strong pointer could keep the state alive through the very handler that the state
      // stores.
      std::weak_ptr<Parker::State> weak = state;
      slot.assign([weak](asio::cancellation_type) {
        auto s = weak.lock();
        if (!s) return;
        std::optional<Handler> h;
        asio::any_io_executor w;
        {
          std::lock_guard l(s->m);
          // An empty handler means wake() got there first, so the wait ends as woken.
          if (!s->handler) return;
          h = std::move(s->handler);
          s->handler.reset();
          w = std::move(s->work);
          s->cancelled = true;
        }
        complete(std::move(*h), std::move(w), asio::error::operation_aborted);
      });
    }
    state->handler.emplace(std::move(handler));
    state->work = std::move(work);
  };
}

}  // namespace

asio::awaitable<void> Parker::wait() const {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(make_initiation(state_),
                                                                               asio::use_awaitable);
}

asio::awaitable<bool> Parker::wait_or_cancelled() const {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  // as_tuple hands the error back as a value, so cancellation yields false here, where wait()
  // throws.
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(make_initiation(state_), token);
  co_return !ec;
}

}  // namespace molvex::async
