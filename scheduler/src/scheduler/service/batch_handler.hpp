// The scheduler's entry for everything its peers send: each chunk the connection manager
// hands over is regrouped, dispatched to the message arms under one hold of the state, and
// what it produces is queued to the per-peer senders in one call at the end. Expression
// submissions and query replies start as separate tasks after the chunk, so that a slow
// expansion or a slow client never holds the scheduler loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "async/asyncutil/channel.hpp"
#include "scheduler/observability/fan_out.hpp"
#include "scheduler/service/expression.hpp"
#include "scheduler/service/senders.hpp"

namespace molvex::service {

using StatePtr = std::shared_ptr<scheduler::SchedulerState>;

// One worker's answer to a log or span query, as the waiting query (observability's
// fan-outs) reads it.
using LogsAnswer = observability::WorkerAnswer<LogEntry>;
using SpansAnswer = observability::WorkerAnswer<SpanEventWire>;

template <class Answer>
using ReplyWaiters = boost::unordered_flat_map<uint64_t, async::Sender<Answer>>;
using LogWaitersPtr = std::shared_ptr<ReplyWaiters<LogsAnswer>>;
using SpanWaitersPtr = std::shared_ptr<ReplyWaiters<SpansAnswer>>;

struct BatchContext {
  StatePtr state;
  PeerSendersPtr senders;
  LogWaitersPtr log_waiters;
  SpanWaitersPtr span_waiters;
  ExpanderPtr expander;  // may be null
};

comm::BatchHandler create_batch_handler(BatchContext ctx);

// One chunk, processed in one step without waiting.
void handle_message_batch(const BatchContext& ctx, const PeerId& peer, std::vector<Message> chunk,
                          const ConnectionManagerPtr& connections);

// The body of one reply task: the reply, sent within 5 s or abandoned; its time counts as
// sending in `metrics` (when given).
boost::asio::awaitable<void> send_query_reply(Message reply, CommPtr comm, PeerId peer,
                                              std::shared_ptr<SchedulerMetrics> metrics);

}  // namespace molvex::service
