// The handler task: the one consumer of the request channel, on the scheduler thread.
//
// Hook for the scheduler service: the scheduler thread body creates the channel
// (request_channel()), keeps one sender for its whole life, hands clones to the two
// routers, and calls start_observability_handler with the executor of its single-threaded
// runtime and a view of its SchedulerState. The task then runs on that executor between the
// service's other tasks; it never suspends inside a report, so every inline report is a
// consistent snapshot of one moment. It ends when every sender is gone and the queue is
// drained; stopping or destroying the runtime first drops the queued requests, whose HTTP
// handlers then answer 503. While it waits for a request it keeps the runtime's run loop
// busy, as pending I/O would.
#pragma once

#include <array>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "scheduler/observability/request.hpp"
#include "core/scheduler/state.hpp"

namespace molvex::observability {

using scheduler::SchedulerState;

// How each request kind is answered.
struct ReportBook {
  // Computed synchronously from a read-only view of the state. An empty entry leaves the
  // kind unanswered: its reply slot is dropped and the HTTP side answers 503.
  using Inline = std::function<Reply(const SchedulerState&, const ObservabilityRequest&)>;
  std::array<Inline, kRequestKinds> inline_reports;
  // Logs and Spans wait for workers: each gets the whole request (its reply slot included)
  // and answers it later from a task of its own on the scheduler thread; the loop does not
  // wait for it. Empty: unanswered as above.
  using FanOut = std::function<void(ObservabilityRequest)>;
  FanOut logs;
  FanOut spans;
};

// The reports this build computes.
ReportBook default_report_book();

using StateView = std::function<const SchedulerState&()>;

// Spawns the handler task on `executor` (the scheduler thread's) and returns at once.
void start_observability_handler(const boost::asio::any_io_executor& executor, RequestReceiver receiver,
                                 StateView state, std::shared_ptr<const ReportBook> book);

}  // namespace molvex::observability
