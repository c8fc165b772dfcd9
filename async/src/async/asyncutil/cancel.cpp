#include "async/asyncutil/cancel.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace asio = boost::asio;

namespace molvex::async {

struct TaskHandle::State {
  // The task runs on a strand even when the executor it was given is run by several
  // threads: the cancellation emitted here and the task's own waits, which connect and
  // disconnect their handlers in the same slot, must never run at the same time.
  asio::any_io_executor ex;
  asio::cancellation_signal signal;  // emitted only on `ex`, while the body runs
  bool body_ended = false;           // touched only on `ex`
  std::atomic<bool> finished{false};
  Notify done;
};

void TaskHandle::cancel() const {
  if (!state_ || state_->finished.load()) return;
  auto s = state_;
  asio::post(s->ex, [s] {
    if (!s->body_ended) s->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return !state_ || state_->finished.load(); }

asio::awaitable<void> TaskHandle::join() const {
  if (!state_) co_return;
  auto ticket = state_->done.subscribe();
  if (state_->finished.load()) co_return;
  co_await ticket.wait();
}

asio::any_io_executor new_strand(asio::any_io_executor ex) {
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
    ex = strand->get_inner_executor();
  else if (const auto* io_strand = ex.target<asio::strand<asio::io_context::executor_type>>())
    ex = io_strand->get_inner_executor();
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(std::move(ex));
}

asio::any_io_executor strand_of(asio::any_io_executor ex) {
  if (ex.target<asio::strand<asio::any_io_executor>>() || ex.target<asio::strand<asio::io_context::executor_type>>())
    return ex;
  return new_strand(std::move(ex));
}

TaskHandle spawn(asio::any_io_executor ex, asio::awaitable<void> task) {
  TaskHandle h;
  h.state_ = std::make_shared<TaskHandle::State>();
  // A strand given by the caller (tasks meant to share one) is kept as it is.
  h.state_->ex = strand_of(std::move(ex));
  ex = h.state_->ex;
  auto s = h.state_;
  auto body = with_end_mark(std::move(task), [raw = s.get()] { raw->body_ended = true; });
  asio::co_spawn(ex, std::move(body), asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr) {
                   s->finished.store(true);
                   s->done.notify_all();
                 }));
  return h;
}

}  // namespace molvex::async
