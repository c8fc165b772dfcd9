#include "comm/server/connection_manager.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "async/asyncutil/cancel.hpp"
#include "async/asyncutil/time.hpp"
#include "core/logs/log.hpp"
#include "comm/server/chunks.hpp"
#include "comm/server/identity.hpp"
#include "comm/server/inbound_counters.hpp"
#include "core/tracing/tracing.hpp"

namespace asio = boost::asio;

namespace molvex::comm {

namespace {

constexpr size_t kMaxBatch = 100;
// The largest frame a connection may send before it has registered: a registration is a
// few hundred bytes, and anyone can connect.
constexpr uint64_t kUnregisteredFrameLimit = 1 << 20;

void add(std::atomic<uint64_t>& a, uint64_t n) { a.fetch_add(n, std::memory_order_relaxed); }
void sub(std::atomic<uint64_t>& a, uint64_t n) { a.fetch_sub(n, std::memory_order_relaxed); }
void set(std::atomic<uint64_t>& a, uint64_t v) { a.store(v, std::memory_order_relaxed); }

asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

uint64_t wall_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

// "unknown-" and the wall clock in nanoseconds, never the same twice in the process: two
// such connections under one id would make the first stale.
PeerId unknown_peer_id() {
  static std::atomic<uint64_t> last{0};
  uint64_t now = wall_ns();
  uint64_t prev = last.load(std::memory_order_relaxed);
  uint64_t mine;
  do {
    mine = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, mine, std::memory_order_relaxed));
  return PeerId(fmt::format("unknown-{}", mine));
}

// The peer id a registration names.
std::optional<PeerId> registered_id(const Message& m) {
  if (const auto* s = std::get_if<envelope::ToScheduler>(&m.variant())) {
    if (const auto* w = std::get_if<sched_msg::RegisterWorker>(&s->msg.variant())) return w->address;
    if (const auto* c = std::get_if<sched_msg::RegisterClient>(&s->msg.variant())) return c->client;
  }
  return std::nullopt;
}

// The peer id named by the first message of a connection.
PeerId identify(const std::vector<Message>& batch) {
  if (!batch.empty()) {
    if (auto id = registered_id(batch.front())) return *id;
  }
  // Kind and size only: the body may hold pickled arguments.
  MOLVEX_WARN("molvex_comm::server", "First message was not a registration: {}",
              batch.empty() ? std::string("None")
                            : fmt::format("Some({}, {} bytes)", inner_kind_name(batch.front()),
                                          encoded_message_size(batch.front())));
  return unknown_peer_id();
}

// Drops, with a warning each, the messages this peer may not send.
void drop_impersonations(const PeerId& peer, std::vector<Message>& batch) {
  auto bad = [&](const Message& m) {
    auto why = identity_violation(peer, m);
    if (!why) return false;
    MOLVEX_WARN("molvex_comm::server", "Dropped message from {}: {}", peer, *why);
    return true;
  };
  batch.erase(std::remove_if(batch.begin(), batch.end(), bad), batch.end());
}

}  // namespace

ConnectionManager::ConnectionManager(std::string address, TransportPtr transport, BatchHandler handler,
                                     AcceptBackoff backoff, std::shared_ptr<async::Clock> clock)
    : address_(std::move(address)),
      transport_(std::move(transport)),
      handler_(std::move(handler)),
      backoff_(backoff),
      clock_(std::move(clock)),
      registration_timeout_(transport_->connection_settings()->registration_timeout) {}

asio::awaitable<CommResult<ConnectionManagerPtr>> ConnectionManager::bind(TransportPtr transport,
                                                                         std::string address,
                                                                         BatchHandler handler,
                                                                         AcceptBackoff backoff,
                                                                         std::shared_ptr<async::Clock> clock) {
  auto listener = co_await transport->listen(std::move(address));
  if (!listener) co_return listener.error();
  auto self = std::make_shared<ConnectionManager>((*listener)->address(), std::move(transport), std::move(handler),
                                                  backoff, std::move(clock));
  self->start(co_await asio::this_coro::executor, accept_loop(self, std::move(*listener)));
  co_return self;
}

asio::awaitable<CommResult<std::string>> ConnectionManager::add_listener(TransportPtr transport,
                                                                        std::string address) {
  auto listener = co_await transport->listen(std::move(address));
  if (!listener) co_return listener.error();
  std::string bound = (*listener)->address();
  start(co_await asio::this_coro::executor, accept_loop(shared_from_this(), std::move(*listener)));
  co_return bound;
}

asio::awaitable<void> ConnectionManager::accept_loop(ConnectionManagerPtr self, std::unique_ptr<Listener> listener) {
  auto ex = co_await asio::this_coro::executor;
  const std::shared_ptr<async::Clock> clock = self->clock_ ? self->clock_ : async::steady_clock(ex);
  auto delay = self->backoff_.first;
  const ConnectionSettings& limits = *self->transport_->connection_settings();
  auto admission = std::make_shared<ListenerAdmission>(listener->address(), limits.max_unregistered_connections,
                                                       limits.max_connections);
  for (;;) {
    auto conn = co_await listener->accept();
    if (conn) {
      delay = self->backoff_.first;
      // Room is made only for a newcomer that is here: a full list of peers whose
      // registrations are merely slow is left alone while nobody else wants in.
      if (!co_await admission->room()) co_return;
      // Listed here, not in the reader task, so the next room() already counts it.
      auto waiting = admission->admit(*conn);
      self->start(ex, handle_connection(self, std::move(*conn), admission, std::move(waiting)));
      continue;
    }
    if (is_transient_accept_error(conn.error())) {
      // Out of descriptors or memory: give the process a moment instead of ending the
      // listener for good (workers and clients could never connect again).
      MOLVEX_WARN("molvex_comm::server", "Accept failed, retrying in {} ms: {}", delay.count(),
                  conn.error().debug());
      co_await clock->wait_until(clock->now() + delay);
      delay = self->backoff_.after(delay);
      continue;
    }
    MOLVEX_DEBUG("molvex_comm::server", "Listener closed: {}", conn.error().debug());
    co_return;
  }
}

// The first batch of a connection, or its failure. Its first frame may only be small (what
// follows a registration in the same burst is not limited), and the connection is closed
// when the registration deadline passes first: a peer that never speaks would otherwise
// hold its descriptor and buffers for good.
asio::awaitable<CommResult<std::vector<Message>>> ConnectionManager::first_batch(const CommPtr& conn) const {
  conn->limit_frames(kUnregisteredFrameLimit, true);
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer deadline(co_await asio::this_coro::executor, registration_timeout_);
  deadline.async_wait([timed_out, weak = std::weak_ptr<Comm>(conn)](boost::system::error_code ec) {
    if (ec) return;
    *timed_out = true;
    if (auto c = weak.lock()) c->close();
  });
  auto first = co_await conn->recv_batch(kMaxBatch);
  deadline.cancel();
  if (*timed_out) {
    co_return CommError::io(fmt::format("no registration within {} ms",
                                        std::chrono::duration_cast<std::chrono::milliseconds>(registration_timeout_).count()));
  }
  co_return first;
}

asio::awaitable<void> ConnectionManager::handle_connection(ConnectionManagerPtr self, CommPtr conn,
                                                         std::shared_ptr<ListenerAdmission> admission,
                                                         ListenerAdmission::Waiting waiting) {
  auto first = co_await self->first_batch(conn);
  waiting.settle();
  if (!first) {
    MOLVEX_DEBUG("molvex_comm::server", "Connection closed before identity: {}", first.error().debug());
    conn->close();
    co_return;
  }
  std::vector<Message> batch = std::move(*first);
  PeerId peer = identify(batch);
  if (admission && !admission->take_registered(peer)) {
    conn->close();
    co_return;
  }
  auto slot = async::on_scope_exit([&admission] {
    if (admission) admission->release_registered();
  });
  // A connection that never registered keeps the small frame limit.
  if (batch.empty() || !registered_id(batch.front())) conn->limit_frames(kUnregisteredFrameLimit, false);

  self->registry_.insert_or_assign(peer, conn);
  add(SCHED_CONNECTIONS_ACTIVE, 1);
  // Balanced on every way out, cancellation of the task included.
  auto active = async::on_scope_exit([] { sub(SCHED_CONNECTIONS_ACTIVE, 1); });

  drop_impersonations(peer, batch);
  auto chunks = handler_message_chunks(std::move(batch));
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (!self->is_current(peer, conn.get())) {
      MOLVEX_DEBUG("molvex_comm::server", "Dropping stale initial batch for {} after same-id reconnect", peer);
      co_return;
    }
    co_await self->handler_(peer, std::move(chunks[i]), self);
    if (i + 1 < chunks.size()) co_await yield_once();
  }

  add(SCHED_READER_TASKS_STARTED, 1);
  auto ended = async::on_scope_exit([] { add(SCHED_READER_TASKS_ENDED, 1); });

  std::string reason;
  for (;;) {
    auto got = co_await conn->recv_batch(kMaxBatch);
    if (!got) {
      reason = got.error().display();
      break;
    }
    add(SCHED_RECV_CALLS, 1);
    add(SCHED_RECV_MSGS, got->size());
    uint64_t now = now_ns();
    set(SCHED_LAST_READER_RECV_NS, now);
    set(SCHED_LAST_READER_FORWARD_NS, now);
    add(SCHED_READER_BATCHES_FORWARDED, 1);
    add(SCHED_HANDLER_BATCHES, 1);
    drop_impersonations(peer, *got);
    chunks = handler_message_chunks(std::move(*got));
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (!self->is_current(peer, conn.get())) {
        MOLVEX_DEBUG("molvex_comm::server", "Dropping stale inbound batch for {} after same-id reconnect", peer);
        co_return;
      }
      add(SCHED_HANDLER_CHUNKS, 1);
      add(SCHED_HANDLER_MESSAGES, chunks[i].size());
      // The first chunk goes to the handler right after the batch came in: the arrival time
      // serves as its start, one clock read less per batch.
      set(SCHED_LAST_HANDLER_START_NS, i == 0 ? now : now_ns());
      co_await self->handler_(peer, std::move(chunks[i]), self);
      set(SCHED_LAST_HANDLER_FINISH_NS, now_ns());
      if (i + 1 < chunks.size()) co_await yield_once();
    }
  }

  MOLVEX_DEBUG("molvex_comm::server", "Connection {} closed: {}", peer, reason);
  if (self->is_current(peer, conn.get())) {
    std::vector<Message> notice;
    notice.emplace_back(envelope::ToScheduler{sched_msg::PeerDisconnected{peer.str(), std::move(reason)}});
    co_await self->handler_(peer, std::move(notice), self);
    // A reconnect during the handler's work keeps the newer entry.
    self->remove_if_current(peer, conn);
  } else {
    MOLVEX_DEBUG("molvex_comm::server", "Ignoring stale disconnect for {} after same-id reconnect", peer);
  }
}

void ConnectionManager::start(asio::any_io_executor ex, asio::awaitable<void> task) {
  if (tasks_.size() >= prune_at_) {
    std::erase_if(tasks_, [](const async::TaskHandle& t) { return t.finished(); });
    prune_at_ = std::max<size_t>(64, tasks_.size() * 2);
  }
  tasks_.push_back(async::spawn(std::move(ex), std::move(task)));
}

void ConnectionManager::shutdown() {
  for (const auto& t : tasks_) t.cancel();
}

bool ConnectionManager::all_tasks_ended() const {
  return std::all_of(tasks_.begin(), tasks_.end(), [](const async::TaskHandle& t) { return t.finished(); });
}

CommPtr ConnectionManager::connection(std::string_view peer) const {
  auto it = registry_.find(peer);
  return it == registry_.end() ? nullptr : it->second;
}

CommPtr ConnectionManager::connection(const PeerId& peer) const {
  auto it = registry_.find(peer);
  return it == registry_.end() ? nullptr : it->second;
}

asio::awaitable<CommResult<void>> ConnectionManager::send(std::string_view peer, Message msg) {
  CommPtr conn = connection(peer);
  if (!conn) co_return CommError::io(fmt::format("no connection to peer {}", peer));
  co_return co_await conn->send(std::move(msg));
}

bool ConnectionManager::remove_if_current(std::string_view peer, const CommPtr& conn) {
  auto it = registry_.find(peer);
  if (it == registry_.end() || it->second.get() != conn.get()) return false;
  registry_.erase(it);
  return true;
}

bool ConnectionManager::is_current(std::string_view peer, const Comm* conn) const {
  auto it = registry_.find(peer);
  return it != registry_.end() && it->second.get() == conn;
}

}  // namespace molvex::comm
