/*
 * Binds a scheduler's listener to its batch handler and runs two background coroutines beside it.
 * Failed outbound sends arrive over a channel and can end in a worker's removal; the messages that
 * removal produces go back out through the same senders. A timer frees old wire buffers and
 * expires transfer leases, queueing any resulting messages likewise. Both coroutines hold weak
 * pointers and lock them for one round at a time, so neither keeps the scheduler state alive while
 * it waits.
 */
#include "scheduler/service/service.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/asyncutil/time.hpp"
#include "core/logs/log.hpp"
#include "scheduler/service/leases.hpp"
#include "scheduler/summary/console.hpp"
#include "scheduler/summary/console_jobs.hpp"
#include "core/scheduler/handlers.hpp"
#include "core/tracing/tracing.hpp"
#include "core/wire/buffer_cache.hpp"

namespace molvex::service {

namespace asio = boost::asio;

void handle_send_failure(const SendFailure& f, scheduler::SchedulerState& st, const PeerSendersPtr& senders,
                         const ConnectionManagerPtr& connections) {
  // False means the peer's registered connection is not the one that failed. The worker then
  // stays, and a sender entry is dropped only if it still uses the failed comm: after a reconnect
  // the entry under the same id carries a newer comm and must survive.
  if (!connections->remove_if_current(f.peer_id.view(), f.comm)) {
    if (auto it = senders->senders.find(f.peer_id); it != senders->senders.end() && it->second.comm == f.comm) {
      it->second.task.cancel();
      senders->senders.erase(it);
    }
    MOLVEX_DEBUG("lifecycle", "Ignoring stale outbound send failure for {}", f.peer_id.str());
    return;
  }
  f.comm->close();
  senders->retire(f.peer_id);
  // A peer without a worker entry ends here, with its connection closed and its sender retired but
  // the scheduler state untouched.
  if (!st.model().workers.contains(f.peer_id)) return;
  MOLVEX_WARN("lifecycle", "Removing worker {} after scheduler outbound send failure", f.peer_id.str());
  scheduler::Outboxes out = remove_worker(st, f.peer_id);
  if (out.clients.empty() && out.workers.empty()) return;
  queue_messages(senders, connections, std::move(out.clients), std::move(out.workers));
}

namespace {

asio::awaitable<void> send_failure_loop(async::Receiver<SendFailure> rx, std::weak_ptr<scheduler::SchedulerState> state,
                                        std::weak_ptr<PeerSenders> senders, std::weak_ptr<comm::ConnectionManager> conns) {
  for (;;) {
    auto f = co_await rx.recv();
    if (!f) co_return;
    auto st = state.lock();
    auto ps = senders.lock();
    auto cm = conns.lock();
    if (!st || !ps || !cm) co_return;
    handle_send_failure(*f, *st, ps, cm);
  }
}

asio::awaitable<void> tick_loop(std::weak_ptr<scheduler::SchedulerState> state, std::weak_ptr<PeerSenders> senders,
                                std::weak_ptr<comm::ConnectionManager> conns, std::chrono::nanoseconds period) {
  auto& c = tick_counters();
  c.tasks_started.fetch_add(1);
  async::Interval interval(co_await asio::this_coro::executor, period, async::Interval::Missed::Skip);
  for (;;) {
    co_await interval.tick();
    c.ticks.fetch_add(1);
    c.last_tick_ns.store(now_ns());
    // Locked after the wait and released at the end of the round; strong pointers held across the
    // wait would keep the service's objects alive between ticks.
    auto st = state.lock();
    auto ps = senders.lock();
    auto cm = conns.lock();
    if (!st || !ps || !cm) {
      c.weak_exits.fetch_add(1);
      MOLVEX_WARN("lifecycle", "scheduler tick exiting: scheduler state was dropped");
      c.tasks_ended.fetch_add(1);
      co_return;
    }
    // Large buffers freed by values that passed through (a client's result, a scatter) must
    // not stay resident in a scheduler process for ever.
    wire::release_cached_buffers_older_than(std::chrono::steady_clock::now(), wire::kCachedBufferAge);
    scheduler::Outboxes out = expire_pending_transfer_leases(*st);
    if (!out.clients.empty() || !out.workers.empty())
      queue_messages(ps, cm, std::move(out.clients), std::move(out.workers));
  }
}

}  // namespace

asio::awaitable<comm::CommResult<std::unique_ptr<Scheduler>>> Scheduler::bind_with_expander(
    StatePtr state, comm::TransportPtr transport, std::string address, ExpanderPtr expander, ServiceOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto [failure_tx, failure_rx] = async::channel<SendFailure>();
  auto senders = std::make_shared<PeerSenders>();
  senders->executor = ex;
  senders->failure_tx = std::move(failure_tx);
  senders->options = options.senders.value_or(
      SenderOptions{state->model().settings.worker_send_timeout, kDefaultClientQueueLimit, nullptr});
  // Assigned after value_or, so sender options passed in by the caller also report into this
  // state's metrics table, whatever table they carried.
  senders->options.metrics = state->model().metrics;
  auto logs = std::make_shared<ReplyWaiters<LogsAnswer>>();
  auto spans = std::make_shared<ReplyWaiters<SpansAnswer>>();
  // Must be taken before the move below, which leaves senders null; the strong reference then
  // belongs to the batch context.
  std::weak_ptr<PeerSenders> weak_senders = senders;
  // The log and span waiters are copied here and moved into the Scheduler later, so the batch
  // handler and the service share the same two objects.
  comm::BatchHandler handler = create_batch_handler(BatchContext{state, std::move(senders), logs, spans, std::move(expander)});
  auto bound = co_await comm::ConnectionManager::bind(std::move(transport), std::move(address), std::move(handler));
  if (!bound) co_return bound.error();
  ConnectionManagerPtr connections = std::move(*bound);
  summary::set_scheduler_address(connections->address());
  auto sched = std::make_unique<Scheduler>(state, connections, std::move(logs), std::move(spans));
  sched->console_ = summary::ConsoleHold::take(state->model().metrics, options.console);
  // The coroutine's parameters are weak pointers, so state and connections are converted at the
  // call and the spawned task owns neither.
  sched->background_.push_back(
      async::spawn(ex, send_failure_loop(std::move(failure_rx), state, weak_senders, connections)));
  sched->background_.push_back(async::spawn(ex, tick_loop(state, weak_senders, connections, options.tick_period)));
  co_return sched;
}

// Cancels both background tasks directly instead of waiting for their weak pointers to expire. It
// runs again from the destructor after an explicit call, so each step has to tolerate repetition;
// the console hold does so by clearing its id on the first release.
void Scheduler::shutdown() {
  if (connections_) connections_->shutdown();
  for (auto& t : background_) t.cancel();
  console_.release();
}

Scheduler::~Scheduler() { shutdown(); }

}  // namespace molvex::service
