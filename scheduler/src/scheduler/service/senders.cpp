#include "scheduler/service/senders.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logs/log.hpp"
#include "core/metrics/metrics.hpp"
#include "core/tracing/tracing.hpp"
#include "core/types/debug_text.hpp"

namespace molvex::service {

namespace asio = boost::asio;

PeerSenders::~PeerSenders() {
  for (auto& [peer, s] : senders) s.task.cancel();
}

bool PeerSenders::retire(const PeerId& peer) {
  auto it = senders.find(peer);
  if (it == senders.end()) return false;
  it->second.task.cancel();
  senders.erase(it);
  return true;
}

namespace {

PeerSender start_sender(PeerSenders& reg, const PeerId& peer, CommPtr comm, OutboundMsg first) {
  auto [tx, rx] = async::channel<OutboundMsg>();
  auto queued = std::make_shared<size_t>(1);
  auto flushing = std::make_shared<bool>(false);
  tx.send(std::move(first));
  PeerSender s{std::move(tx), {}, comm, queued, flushing};
  s.task = async::spawn(reg.executor, peer_sender_loop(peer, std::move(rx), std::move(comm), reg.failure_tx,
                                                       reg.options, std::move(queued), std::move(flushing)));
  return s;
}

void drop_departed(const PeerId& peer) {
  MOLVEX_DEBUG("lifecycle", "Dropping outbound message for departed peer {}", peer.str());
}

// `it` is the peer's entry in the registry, or its end.
void route(PeerSenders& reg, const ConnectionManagerPtr& connections, const PeerId& peer, OutboundMsg msg,
           decltype(PeerSenders::senders)::iterator it) {
  CommPtr current = connections ? connections->connection(peer) : nullptr;
  if (!current) {
    if (it != reg.senders.end()) {
      it->second.task.cancel();
      reg.senders.erase(it);
    }
    drop_departed(peer);
    return;
  }
  if (it != reg.senders.end() && it->second.comm == current) {
    PeerSender& s = it->second;
    const bool is_client = std::holds_alternative<ClientMessage>(msg);
    if (is_client && *s.queued >= reg.options.client_queue_limit) {
      MOLVEX_WARN("client", "Client {} is not reading ({} messages queued); closing its connection", peer.str(),
                  *s.queued);
      s.task.cancel();
      current->close();
      reg.senders.erase(it);
      return;
    }
    // route_one restarted an ended task before coming here, so the queue is open.
    if (s.tx.send(std::move(msg))) ++*s.queued;
    return;
  }
  if (it != reg.senders.end()) {
    it->second.task.cancel();
    reg.senders.erase(it);
  }
  reg.senders.emplace(peer, start_sender(reg, peer, std::move(current), std::move(msg)));
}

// Routing with a restart when the peer's task has ended (its queue is closed).
void route_one(PeerSenders& reg, const ConnectionManagerPtr& connections, const PeerId& peer, OutboundMsg msg) {
  auto it = reg.senders.find(peer);
  if (it != reg.senders.end() && it->second.tx.is_closed()) {
    it->second.task.cancel();
    reg.senders.erase(it);
    CommPtr current = connections ? connections->connection(peer) : nullptr;
    if (!current) {
      drop_departed(peer);
      return;
    }
    reg.senders.emplace(peer, start_sender(reg, peer, std::move(current), std::move(msg)));
    return;
  }
  route(reg, connections, peer, std::move(msg), it);
}

std::string duration_debug(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const auto ns = d.count();
  if (ns % 1'000'000'000 == 0) return std::to_string(ns / 1'000'000'000) + "s";
  if (ns % 1'000'000 == 0) return std::to_string(ns / 1'000'000) + "ms";
  if (ns % 1'000 == 0) return std::to_string(ns / 1'000) + "\u00b5s";
  return std::to_string(ns) + "ns";
}

// Messages for `peer` that follow one just routed to it, in order. They go onto the queue the
// first reached in one send: nothing can end that sender or replace the peer's connection
// before queue_messages returns, so routing each again would take the same branch. A client's
// messages that would take its queue past the limit are routed one by one, so that the limit
// applies to each as it always does.
void follow_first(PeerSenders& reg, const ConnectionManagerPtr& connections, const PeerId& peer,
                  std::vector<OutboundMsg>& rest, bool client) {
  if (rest.empty()) return;
  auto it = reg.senders.find(peer);
  const size_t n = rest.size();
  if (it != reg.senders.end() && (!client || *it->second.queued + n <= reg.options.client_queue_limit) &&
      it->second.tx.send_all(rest)) {
    *it->second.queued += n;
    return;
  }
  for (auto& m : rest) route_one(reg, connections, peer, std::move(m));
}

// A worker batch that did not arrive: the connection is closed (the worker's framing, and
// which of its orders it holds, are now unknown) and the failure goes to the handler that
// removes the worker.
void worker_send_failed(const CommPtr& comm, const PeerId& peer, size_t lost, const std::vector<TaskKey>& compute_keys,
                        const comm::CommError& error, const async::Sender<SendFailure>& failure_tx) {
  comm->close();
  MOLVEX_WARN("lifecycle", "send_batch to worker {} failed (lost {} messages, compute_tasks={}): {}", peer.str(), lost,
              compute_key_list(compute_keys), error.debug());
  failure_tx.send(SendFailure{peer, comm});
}

// A worker's messages sent from here rather than through its sender task, when that keeps
// their order and has nothing to wait for: the task holds nothing and has nothing queued, it
// sends on the peer's current connection, and that connection takes a batch at once (an
// in-process channel). This spares every flush the hand-over to the task and the task's turn
// of the loop. False: nothing was sent, and `msgs` are as they were.
bool flush_worker_now(PeerSenders& reg, const ConnectionManagerPtr& connections, const PeerId& worker,
                      std::vector<WorkerMessage>& msgs) {
  auto it = reg.senders.find(worker);
  if (it == reg.senders.end()) return false;
  PeerSender& s = it->second;
  if (*s.queued != 0 || !s.flushing || *s.flushing || s.tx.is_closed() || !s.comm->sends_without_waiting())
    return false;
  if (!connections || connections->connection(worker) != s.comm) return false;
  std::vector<OutboundMsg> items;
  items.reserve(msgs.size());
  for (auto& m : msgs) items.emplace_back(std::in_place_index<0>, std::move(m));
  FlushPlan plan = plan_flush(worker, std::move(items));
  SchedulerMetrics* const metrics = reg.options.metrics.get();
  if (metrics) metrics->wire_sends_to_workers.add(1);
  const size_t n = plan.worker_batch.size();
  comm::CommResult<void> r;
  {
    auto span = SpanGuard::start(0, 0, "scheduler.sender.flush_worker");
    auto clock = SenderFlushClock::start(metrics);
    r = s.comm->send_batch_now(std::move(plan.worker_batch));
  }
  if (!r) {
    CommPtr failed = s.comm;
    // The sender task would stop after this failure: it is retired with the connection.
    reg.retire(worker);
    worker_send_failed(failed, worker, n, plan.compute_keys, r.error(), reg.failure_tx);
  }
  return true;
}

// Raised while a sender task holds items it has taken and not yet sent.
class FlushingMark {
 public:
  explicit FlushingMark(bool* flag) : flag_(flag) {
    if (flag_) *flag_ = true;
  }
  ~FlushingMark() {
    if (flag_) *flag_ = false;
  }
  FlushingMark(const FlushingMark&) = delete;
  FlushingMark& operator=(const FlushingMark&) = delete;

 private:
  bool* flag_;
};

}  // namespace

void queue_messages(const PeerSendersPtr& senders, const ConnectionManagerPtr& connections, ClientOutbox clients,
                    WorkerOutbox workers) {
  if (!senders) return;
  PeerSenders& reg = *senders;
  std::vector<OutboundMsg> rest;
  for (auto& [client, msgs] : clients) {
    std::vector<TaskKey> keys;
    bool routed_first = false;
    rest.clear();
    for (auto& m : msgs) {
      if (auto* k = std::get_if<client_msg::KeyInMemory>(&m.variant())) {
        if (keys.empty()) keys.reserve(msgs.size());  // results mostly come many to a batch
        keys.push_back(std::move(k->key));
        continue;
      }
      if (routed_first) {
        rest.emplace_back(std::in_place_index<1>, std::move(m));
        continue;
      }
      route_one(reg, connections, client, OutboundMsg(std::in_place_index<1>, std::move(m)));
      routed_first = true;
    }
    follow_first(reg, connections, client, rest, true);
    if (!keys.empty())
      route_one(reg, connections, client,
                OutboundMsg(std::in_place_index<1>, ClientMessage(client_msg::KeysInMemory{std::move(keys)})));
  }
  for (auto& [worker, msgs] : workers) {
    if (msgs.empty() || flush_worker_now(reg, connections, worker, msgs)) continue;
    route_one(reg, connections, worker, OutboundMsg(std::in_place_index<0>, std::move(msgs.front())));
    rest.clear();
    rest.reserve(msgs.size() - 1);
    for (size_t i = 1; i < msgs.size(); ++i) rest.emplace_back(std::in_place_index<0>, std::move(msgs[i]));
    follow_first(reg, connections, worker, rest, false);
  }
}

void batch_worker_messages(const PeerId& peer, std::vector<Message>& out, std::vector<ComputeTaskSpec>& pending) {
  for (size_t i = 0; i < pending.size(); i += kMaxComputeTasksPerMessage) {
    const size_t end = std::min(pending.size(), i + kMaxComputeTasksPerMessage);
    worker_msg::ComputeTasks ct;
    ct.tasks.reserve(end - i);
    for (size_t j = i; j < end; ++j) ct.tasks.push_back(std::move(pending[j]));
    out.push_back(envelope::ToWorker{peer, WorkerMessage(std::move(ct))});
  }
  pending.clear();
}

// Messages a worker's batch makes room for at once: what a flush to a busy worker mostly
// holds (an order, a fetch, a release), not the most it may hold.
constexpr size_t kWorkerBatchRoom = 8;

FlushPlan plan_flush(const PeerId& peer, std::vector<OutboundMsg> items) {
  FlushPlan plan;
  std::vector<TaskKey> notices;
  std::vector<std::pair<TaskKey, SerializedValue>> results;
  std::vector<ClientMessage> other_client;
  std::vector<ComputeTaskSpec> pending;
  bool any_worker = false;
  // A peer's flush holds its messages only, so their number bounds what the lists below
  // take; room made at the first use spares them their growth.
  const size_t n = items.size();
  for (auto& item : items) {
    if (auto* c = std::get_if<ClientMessage>(&item)) {
      auto& v = c->variant();
      if (auto* k = std::get_if<client_msg::KeyInMemory>(&v)) {
        notices.push_back(std::move(k->key));
      } else if (auto* ks = std::get_if<client_msg::KeysInMemory>(&v)) {
        for (auto& key : ks->keys) notices.push_back(std::move(key));
      } else if (auto* r = std::get_if<client_msg::TaskResult>(&v)) {
        results.emplace_back(std::move(r->key), std::move(r->value));
      } else {
        other_client.push_back(std::move(*c));
      }
      continue;
    }
    if (!any_worker) plan.worker_batch.reserve(std::min(n, kWorkerBatchRoom));
    any_worker = true;
    auto& w = std::get<WorkerMessage>(item);
    if (auto* ct = std::get_if<worker_msg::ComputeTask>(&w.variant())) {
      if (plan.compute_keys.empty()) {
        plan.compute_keys.reserve(n);
        pending.reserve(std::min(n, kMaxComputeTasksPerMessage));
      }
      plan.compute_keys.push_back(ct->key);
      pending.push_back(std::move(*ct).to_record());
      continue;
    }
    batch_worker_messages(peer, plan.worker_batch, pending);
    plan.worker_batch.push_back(envelope::ToWorker{peer, std::move(w)});
  }
  if (any_worker) batch_worker_messages(peer, plan.worker_batch, pending);
  if (!notices.empty())
    plan.client_batch.push_back(envelope::ToClient{peer, ClientMessage(client_msg::KeysInMemory{std::move(notices)})});
  if (!results.empty())
    plan.client_batch.push_back(envelope::ToClient{peer, ClientMessage(client_msg::TaskResults{std::move(results)})});
  for (auto& m : other_client) plan.client_batch.push_back(envelope::ToClient{peer, std::move(m)});
  return plan;
}

std::string compute_key_list(const std::vector<TaskKey>& keys) {
  std::string out = "[";
  const size_t shown = std::min(keys.size(), kMaxComputeTasksPerMessage);
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    append_debug_quoted(out, keys[i].view());
  }
  out += "]";
  if (keys.size() > shown) out += " (+" + std::to_string(keys.size() - shown) + " more)";
  return out;
}

SenderFlushClock SenderFlushClock::start(SchedulerMetrics* metrics) {
  if (metrics) metrics->sender_clock_enter(now_ns());
  return SenderFlushClock(metrics);
}

SenderFlushClock::~SenderFlushClock() {
  if (metrics_) metrics_->sender_clock_exit(now_ns());
}

namespace {

// The send, or nullopt when the watchdog closed the connection while it ran.
asio::awaitable<std::optional<comm::CommResult<void>>> send_watched(const CommPtr& comm, std::vector<Message> batch,
                                                                   SendWatchdog* watchdog) {
  if (!watchdog) co_return co_await comm->send_batch(std::move(batch));
  watchdog->begin();
  // A cancelled sender still ends the send it started.
  auto done = async::on_scope_exit([&] { watchdog->end(); });
  comm::CommResult<void> r = co_await comm->send_batch(std::move(batch));
  done.dismiss();
  if (watchdog->end()) co_return std::nullopt;
  co_return r;
}

}  // namespace

asio::awaitable<bool> flush_peer(std::vector<OutboundMsg> items, const CommPtr& comm, const PeerId& peer,
                                 const async::Sender<SendFailure>& failure_tx, const SenderOptions& options,
                                 SendWatchdog* watchdog) {
  FlushPlan plan = plan_flush(peer, std::move(items));
  SchedulerMetrics* const metrics = options.metrics.get();
  if (!plan.client_batch.empty()) {
    if (metrics) metrics->wire_sends_to_clients.add(1);
    const size_t n = plan.client_batch.size();
    auto span = SpanGuard::start(0, 0, "scheduler.sender.flush_client");
    comm::CommResult<void> r = comm::CommResult<void>();
    {
      auto clock = SenderFlushClock::start(metrics);
      r = co_await comm->send_batch(std::move(plan.client_batch));
    }
    if (!r) {
      // Whatever part of the batch reached the stream, the client's framing is now
      // unknown: nothing more may be written to it.
      comm->close();
      MOLVEX_WARN("client", "send_batch to client {} failed (lost {} messages): {}", peer.str(), n, r.error().debug());
    }
  }
  if (plan.worker_batch.empty()) co_return true;
  if (metrics) metrics->wire_sends_to_workers.add(1);
  const size_t n = plan.worker_batch.size();
  auto span = SpanGuard::start(0, 0, "scheduler.sender.flush_worker");
  std::optional<comm::CommResult<void>> r;
  {
    auto clock = SenderFlushClock::start(metrics);
    r = co_await send_watched(comm, std::move(plan.worker_batch), watchdog);
  }
  if (r && *r) co_return true;
  if (!r) {
    comm->close();
    MOLVEX_WARN("lifecycle", "send_batch to worker {} timed out after {} (lost {} messages, compute_tasks={})",
                peer.str(), duration_debug(*options.worker_send_timeout), n, compute_key_list(plan.compute_keys));
    failure_tx.send(SendFailure{peer, comm});
  } else {
    worker_send_failed(comm, peer, n, plan.compute_keys, r->error(), failure_tx);
  }
  co_return false;
}

asio::awaitable<void> peer_sender_loop(PeerId peer, async::Receiver<OutboundMsg> rx, CommPtr comm,
                                       async::Sender<SendFailure> failure_tx, SenderOptions options,
                                       std::shared_ptr<size_t> queued, std::shared_ptr<bool> flushing) {
  std::optional<SendWatchdog> watchdog;
  if (options.worker_send_timeout) watchdog.emplace(co_await asio::this_coro::executor, comm, *options.worker_send_timeout);
  SendWatchdog* const watch = watchdog ? &*watchdog : nullptr;
  std::vector<OutboundMsg> items;
  for (;;) {
    items.clear();
    if (co_await rx.recv_many(items, kMaxFlushItems) == 0) co_return;
    // Also when the flush is cut short (a cancelled sender ends at its next wait).
    FlushingMark mark(flushing.get());
    // A client hears from every worker's chunk. One more turn of the loop lets the chunks
    // already waiting on it queue their notices too, so that one flush (and one wake-up of
    // the client) carries them all. A worker's messages come from its own chunk only.
    // A sender retired meanwhile ends at this wait, as at the wait for the queue.
    if (std::holds_alternative<ClientMessage>(items.front())) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (items.size() < kMaxFlushItems) rx.try_recv_many(items, kMaxFlushItems - items.size());
    }
    *queued -= std::min(*queued, items.size());
    if (!co_await flush_peer(std::move(items), comm, peer, failure_tx, options, watch)) co_return;
    items = {};
  }
}

}  // namespace molvex::service
