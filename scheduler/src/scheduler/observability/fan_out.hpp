// The log and span queries ask the workers: each runs as a task of its own on the scheduler
// thread, sends one question per chosen worker, and gathers the answers that the scheduler
// service's batch handler routes back by query id, for at most two seconds.
//
// Hook for the scheduler service: it creates the two pending-query tables, hands them to
// its batch handler (which delivers LogsResponse / SpansResponse answers into them) and to
// install_fan_outs together with a way to send to a worker's connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "async/asyncutil/channel.hpp"
#include "core/logs/log_types.hpp"
#include "core/messages/message.hpp"
#include "scheduler/observability/handler.hpp"
#include "core/tracing/span_types.hpp"

namespace molvex::async {
class BlockingPool;
}

namespace molvex::observability {

// One worker's answer to a log or span query.
template <class Item>
struct WorkerAnswer {
  std::vector<Item> items;
  WorkerAddress worker;
  uint64_t query_id = 0;
  uint64_t total_in_buffer = 0;
};
// Query id -> where that query's answers go; an entry lives while its query collects.
template <class Item>
using PendingQueries = boost::unordered_flat_map<uint64_t, async::Sender<WorkerAnswer<Item>>>;

struct FanOutPorts {
  StateView state;
  // Sends one message to the worker at `address`; false when it could not be sent.
  std::function<boost::asio::awaitable<bool>(std::string address, WorkerMessage msg)> send;
  std::shared_ptr<PendingQueries<LogEntry>> pending_logs;
  std::shared_ptr<PendingQueries<SpanEventWire>> pending_spans;
  std::chrono::milliseconds deadline{2000};
  // Where the span merge runs (off the scheduler thread); null: the process-wide pool.
  async::BlockingPool* pool = nullptr;
};

// Sets book.logs and book.spans: each request starts a detached task on `executor` (the
// scheduler thread's) and the handler loop goes on at once.
void install_fan_outs(ReportBook& book, boost::asio::any_io_executor executor, FanOutPorts ports);

}  // namespace molvex::observability
