// Awaiting a task that runs on another executor (a strand), with the awaiting coroutine's
// cancellation handed on to it safely.
//
// `co_await co_spawn(strand, task, use_awaitable)` hands a cancellation on by posting a
// call to the strand that holds a raw pointer into the spawned coroutine's state. When the
// task ends before that call runs, the awaiting coroutine resumes and the state goes, and the
// call then emits into freed memory. Here the state shared with the posted call is kept
// alive by the call itself, and the call emits only while the task's body still runs
// (both checked on the strand).
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/asyncutil/cancel.hpp"

namespace molvex::async {

namespace detail {
struct ForwardedCancel {
  boost::asio::cancellation_signal signal;  // emitted only on the task's executor
  bool ended = false;                       // touched only there; set as the body ends
};
}  // namespace detail

// Runs `task` on `ex`, which must run one handler at a time (a strand, or an io_context run
// by one thread), and returns its result.
template <class T, class Executor>
boost::asio::awaitable<T> run_on(Executor ex, boost::asio::awaitable<T> task) {
  namespace asio = boost::asio;
  auto fc = std::make_shared<detail::ForwardedCancel>();
  asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = outer.slot();
  if (slot.is_connected())
    slot.assign([fc, ex](asio::cancellation_type_t type) {
      asio::post(ex, [fc, type] {
        if (!fc->ended) fc->signal.emit(type);
      });
    });
  // Named, not a temporary of the awaiting expression: g++ 12 mishandles temporaries with
  // destructors that live across a co_await.
  auto mark_end = [fc] { fc->ended = true; };
  co_return co_await asio::co_spawn(ex, with_end_mark(std::move(task), std::move(mark_end)),
                                    asio::bind_cancellation_slot(fc->signal.slot(), asio::use_awaitable));
}

}  // namespace molvex::async
