#include "observability/handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "observability/cluster.hpp"

namespace molvex::observability {

namespace asio = boost::asio;

ReportBook default_report_book() {
  ReportBook book;
  book.inline_reports[static_cast<size_t>(RequestKind::Cluster)] =
      [](const SchedulerState& s, const ObservabilityRequest&) -> Reply { return compute_cluster(s); };
  return book;
}

namespace {

void answer(ObservabilityRequest& req, const StateView& state, const ReportBook& book) {
  if (req.kind == RequestKind::Logs || req.kind == RequestKind::Spans) {
    const auto& fan_out = req.kind == RequestKind::Logs ? book.logs : book.spans;
    if (fan_out) fan_out(std::move(req));
    return;
  }
  const auto& compute = book.inline_reports[static_cast<size_t>(req.kind)];
  if (!compute) return;
  Reply reply;
  try {
    reply = compute(state(), req);
  } catch (const std::exception&) {
    // A report that could not be built (memory) leaves this one query unanswered (503);
    // the loop and the scheduler go on.
    return;
  }
  // A receiver that went away makes the send fail; the report is simply dropped.
  req.reply.send(std::move(reply));
}

asio::awaitable<void> handler_loop(RequestReceiver rx, StateView state, std::shared_ptr<const ReportBook> book) {
  for (;;) {
    std::optional<ObservabilityRequest> req = co_await rx.recv();
    if (!req) co_return;
    answer(*req, state, *book);
    req.reset();
    // One request per turn: a burst of queries never starves the scheduler's other tasks.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

}  // namespace

void start_observability_handler(const asio::any_io_executor& executor, RequestReceiver receiver, StateView state,
                                 std::shared_ptr<const ReportBook> book) {
  asio::co_spawn(executor, handler_loop(std::move(receiver), std::move(state), std::move(book)), asio::detached);
}

}  // namespace molvex::observability
