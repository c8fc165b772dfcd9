/*
 * Turns a chunk of peer messages into state changes and outgoing messages in one synchronous pass.
 * Messages for the scheduler are told apart by variant: some go straight to
 * handle_scheduler_message, log and span answers go to the query waiting under their id, and the
 * rest pass through handle_message_inner, which may also add replies. The outboxes returned along
 * the way are merged, so that one queue_messages call hands them over after the loop. Timed
 * objects charge the steps to metric timers as their scopes end, and a finished-task report also
 * refreshes the gauges and may print the completion summary.
 */
#include "scheduler/service/batch_handler.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/config/config.hpp"
#include "scheduler/lib/aggregate_metrics.hpp"
#include "scheduler/lib/message_arms.hpp"
#include "core/logs/log.hpp"
#include "core/metrics/metrics.hpp"
#include "scheduler/service/completion_summary.hpp"
#include "scheduler/service/leases.hpp"
#include "scheduler/service/regroup.hpp"
#include "scheduler/summary/console.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::service {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using scheduler::Outboxes;

namespace {

uint64_t mono_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A system clock set before the epoch gives a negative count, which would turn into a huge
// unsigned value; it reads as 0 instead.
uint64_t wall_ns() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() > 0 ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) : 0;
}

// Adds its own lifetime to a timer when the scope ends, on early exits too. A null timer switches
// it off, and then `end_out` is not written either.
struct Timed {
  MetricTimer* timer;
  uint64_t start = mono_ns();
  // Where the end time goes, for a measurement that starts where this one ends.
  uint64_t* end_out = nullptr;
  ~Timed() {
    if (!timer) return;
    const uint64_t end = mono_ns();
    // The start can be passed in by the caller, so a start later than the end counts as 0 instead
    // of wrapping round.
    timer->add(end > start ? end - start : 0);
    if (end_out) *end_out = end;
  }
};

void merge(Outboxes& into, Outboxes&& more) {
  into.clients.merge(std::move(more.clients));
  into.workers.merge(std::move(more.workers));
}

// Hands one worker's answer to the query registered under its id; without a table or a matching
// entry the answer is dropped. The entry stays in the table, so further answers with the same id
// reach the same channel. The items come as a separate argument because the two response types
// keep them in differently named fields.
template <class Answer, class Resp>
void forward_answer(ReplyWaiters<Answer>* waiters, Resp& r, std::vector<typename decltype(Answer::items)::value_type>&& items) {
  if (!waiters) return;
  auto it = waiters->find(r.query_id);
  if (it == waiters->end()) return;
  it->second.send(Answer{std::move(items), std::move(r.worker), r.query_id, r.total_in_buffer});
}

// Gauges after a TasksFinished, then the completion summary when the cluster went idle.
void after_tasks_finished(scheduler::SchedulerState& st) {
  SchedulerMetrics& metrics = *st.model().metrics;
  uint64_t sums[4] = {};
  {
    // The inner block ends this timer before the summary work, so that only the gauge refresh is
    // charged to it.
    Timed t{&metrics.metrics};
    sums[0] = st.model().state_totals[static_cast<size_t>(SchedulerTaskState::Waiting)];
    sums[1] = st.model().state_totals[static_cast<size_t>(SchedulerTaskState::Processing)];
    sums[2] = st.model().state_totals[static_cast<size_t>(SchedulerTaskState::Memory)];
    sums[3] = st.model().state_totals[static_cast<size_t>(SchedulerTaskState::Erred)];
    metrics.waiting.set(sums[0]);
    metrics.processing.set(sums[1]);
    metrics.memory.set(sums[2]);
    metrics.erred.set(sums[3]);
  }
  // Tasks in memory or erred do not keep the cluster busy: sums of {0, 0, 40, 2} with an empty
  // queue go on to the summary, while {0, 1, 40, 2} returns here.
  if (sums[0] != 0 || sums[1] != 0 || !st.model().queued.empty()) return;
  // Done before the setting is checked, so the aggregates are refreshed at idle even when no
  // summary is printed.
  update_aggregate_metrics(st);
  if (!config::summary()) return;
  print_completion_summary(completion_summary(summary::scheduler_address(), metrics, wall_ns()));
}

}  // namespace

void handle_message_batch(const BatchContext& ctx, const PeerId& peer, std::vector<Message> chunk,
                          const ConnectionManagerPtr& connections) {
  SchedulerMetrics& metrics = *ctx.state->model().metrics;
  // Counted as the peer sent them, before runs are regrouped into one message.
  metrics.batches_received.add();
  // The chunk is moved away on the next line, so its size has to be taken here.
  metrics.messages_received.add(chunk.size());
  std::vector<Message> msgs = batch_inbound_scheduler_messages(std::move(chunk));
  Outboxes out;
  std::vector<sched_msg::SubmitExpression> submissions;
  std::vector<Message> replies;
  // Written by the destructor of `busy`, so it has to be declared outside the block that `busy`
  // lives in.
  uint64_t busy_end = 0;
  {
    // Spans the whole loop and the lease expiry. The timers of single messages run inside it, so
    // their times are part of the busy time and must not be added to it.
    Timed busy{&metrics.busy, mono_ns(), &busy_end};
    scheduler::SchedulerState& st = *ctx.state;
    for (auto& m : msgs) {
      auto* ts = std::get_if<envelope::ToScheduler>(&m.variant());
      if (!ts) {
        Timed t{&metrics.other};
        merge(out, handle_message_inner(st, peer, std::move(m), replies));
        continue;
      }
      auto& v = ts->msg.variant();
      // Stands apart from the chain below on purpose of order: the sender is retired first, and
      // the message then still reaches the last arm, where handle_message_inner deals with the
      // disconnect.
      if (auto* pd = std::get_if<sched_msg::PeerDisconnected>(&v)) {
        if (ctx.senders) ctx.senders->retire(TaskKey(pd->peer_id));
      }
      if (auto* se = std::get_if<sched_msg::SubmitExpression>(&v)) {
        // Only set aside here; the rest of the chunk is handled before any expansion is started.
        submissions.push_back(std::move(*se));
      } else if (auto* ug = std::get_if<sched_msg::UpdateGraph>(&v)) {
        // `ug` points into ts->msg, so the log line has to come before the message is moved into
        // the handler.
        MOLVEX_DEBUG("scheduling", "UpdateGraph: {} tasks, {} keys from {}", ug->tasks.size(), ug->keys.size(),
                     ug->client.str());
        merge(out, handle_scheduler_message(st, std::move(ts->msg)));
      } else if (auto* tf = std::get_if<sched_msg::TasksFinished>(&v)) {
        MOLVEX_DEBUG("scheduling", "TasksFinished: {} tasks from {}", tf->tasks.size(), tf->worker.str());
        merge(out, handle_scheduler_message(st, std::move(ts->msg)));
        // Has to follow the handler, so that the state totals it reads already include the tasks
        // just reported.
        after_tasks_finished(st);
      } else if (auto* dc = std::get_if<sched_msg::DataForClients>(&v)) {
        Timed t{&metrics.other};
        MOLVEX_DEBUG("scheduling", "DataForClients: {} items", dc->data.size());
        merge(out, handle_scheduler_message(st, std::move(ts->msg)));
      } else if (std::holds_alternative<sched_msg::ClientReleasesKeys>(v)) {
        Timed t{&metrics.release};
        merge(out, handle_scheduler_message(st, std::move(ts->msg)));
      } else if (auto* lr = std::get_if<sched_msg::LogsResponse>(&v)) {
        Timed t{&metrics.observability};
        MOLVEX_DEBUG("molvex_scheduler", "Received LogsResponse from {} with {} logs", lr->worker.str(),
                     lr->logs.size());
        // `lr` itself is not moved, only its logs: forward_answer still reads the query id, the
        // worker and the total from it.
        forward_answer<LogsAnswer>(ctx.log_waiters.get(), *lr, std::move(lr->logs));
      } else if (auto* sr = std::get_if<sched_msg::SpansResponse>(&v)) {
        Timed t{&metrics.observability};
        MOLVEX_DEBUG("molvex_scheduler", "Received SpansResponse from {} with {} spans", sr->worker.str(),
                     sr->spans.size());
        forward_answer<SpansAnswer>(ctx.span_waiters.get(), *sr, std::move(sr->spans));
      } else {
        // The choice affects the timer alone, not the handling: a Heartbeat is charged to
        // `heartbeat`, a QueryDumpState to `query`, and a PeerDisconnected stays with `other`.
        MetricTimer* timer = &metrics.other;
        if (std::holds_alternative<sched_msg::QueryTaskState>(v) ||
            std::holds_alternative<sched_msg::QueryAllTaskStates>(v) ||
            std::holds_alternative<sched_msg::QueryDumpState>(v) ||
            std::holds_alternative<sched_msg::QuerySchedulerState>(v))
          timer = &metrics.query;
        else if (std::holds_alternative<sched_msg::Heartbeat>(v))
          timer = &metrics.heartbeat;
        else if (std::holds_alternative<sched_msg::ClientTelemetry>(v))
          timer = &metrics.client_telemetry;
        Timed t{timer};
        // `v` and `ts` refer into `m`, so neither may be used after this move.
        merge(out, handle_message_inner(st, peer, std::move(m), replies));
      }
    }
    // Runs once for each chunk, whatever it held, and still inside the busy time. Its messages
    // join the same outboxes as those of the handlers.
    merge(out, expire_pending_transfer_leases(st));
  }
  // The tasks run on the senders' executor, so without senders none is started. Each task takes
  // its arguments by value and thus holds its own handles to the state, the senders and the
  // connections.
  if (!submissions.empty() && ctx.senders) {
    for (auto& s : submissions)
      async::spawn(ctx.senders->executor, run_expression_submission(std::move(s), ctx.state, ctx.senders, connections,
                                                                    ctx.expander));
  }
  if (!replies.empty() && ctx.senders) {
    // One lookup serves all replies of the chunk. A null connection means that nobody is there to
    // answer, and the replies are dropped.
    if (CommPtr conn = connections ? connections->connection(peer.view()) : nullptr)
      for (auto& r : replies) async::spawn(ctx.senders->executor, send_query_reply(std::move(r), conn, peer, ctx.state->model().metrics));
  }
  // Leaving before the timer is created keeps chunks without output from adding an entry to
  // `queue_outbound`.
  if (out.clients.empty() && out.workers.empty()) return;
  // Queueing starts where the busy time ended, unless tasks were started in between.
  Timed t{&metrics.queue_outbound, submissions.empty() && replies.empty() ? busy_end : mono_ns()};
  queue_messages(ctx.senders, connections, std::move(out.clients), std::move(out.workers));
}

comm::BatchHandler create_batch_handler(BatchContext ctx) {
  auto shared = std::make_shared<BatchContext>(std::move(ctx));
  return [shared](PeerId peer, std::vector<Message> chunk, ConnectionManagerPtr connections) -> asio::awaitable<void> {
    // Captures live in the lambda object and not in the coroutine frame, so this local copy is
    // what holds the context while the body runs.
    auto keep = shared;
    handle_message_batch(*keep, peer, std::move(chunk), connections);
    co_return;
  };
}

asio::awaitable<void> send_query_reply(Message reply, CommPtr comm, PeerId peer,
                                       std::shared_ptr<SchedulerMetrics> metrics) {
  auto span = SpanGuard::start(0, 0, "scheduler.sender.flush_query");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::seconds(5));
  // Index 0 carries the result of the send, index 1 means that the timer finished first. A failed
  // send is returned as a value and not thrown, so it also ends the race and arrives under index
  // 0.
  std::variant<comm::CommResult<void>, std::monostate> r;
  {
    auto clock = SenderFlushClock::start(metrics.get());
    // Named, not temporaries inside the co_await: g++ 12 destroys those twice.
    auto sending = comm->send(std::move(reply));
    auto deadline = timer.async_wait(asio::use_awaitable);
    r = co_await (std::move(sending) || std::move(deadline));
  }
  if (r.index() == 1) {
    // Part of the reply may be on the stream: the connection can carry nothing more.
    comm->close();
    MOLVEX_DEBUG("client", "query response send to {} timed out", peer.str());
  } else if (auto& res = std::get<0>(r); !res) {
    comm->close();
    MOLVEX_DEBUG("client", "query response send to {} failed: {}", peer.str(), res.error().debug());
  }
}

}  // namespace molvex::service
