#include "comm/tcp/handshake_listener.hpp"

#include <sys/socket.h>

#include <mutex>
#include <optional>
#include <algorithm>
#include <list>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/asyncutil/cancel.hpp"
#include "async/asyncutil/channel.hpp"
#include "async/asyncutil/notify.hpp"
#include "async/asyncutil/time.hpp"
#include "comm/comm/accept_retry.hpp"
#include "core/logs/log.hpp"
#include "comm/tcp/tcp.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace molvex::comm {

namespace {

// The socket of a handshake in progress, to be shut down from elsewhere (its deadline, or
// the listener going away) without racing the handshake's own close of the socket.
class SocketGuard {
 public:
  explicit SocketGuard(int fd) : fd_(fd) {}
  // Shuts the socket down unless the handshake has let go of it already.
  void shut(bool timed_out) {
    std::lock_guard l(m_);
    if (fd_ < 0) return;
    if (timed_out) timed_out_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  // The handshake has ended: nobody may touch the socket from now on.
  bool release() {
    std::lock_guard l(m_);
    fd_ = -1;
    return timed_out_;
  }

  // Its place among the handshakes in progress (guarded by ListenerShared::m).
  std::list<std::shared_ptr<SocketGuard>>::iterator pos;
  bool listed = false;
  std::chrono::steady_clock::time_point since;

 private:
  std::mutex m_;
  int fd_;
  bool timed_out_ = false;
};

using Inbound = CommResult<CommPtr>;

// What the listener's background tasks share.
struct ListenerShared {
  ListenerShared(std::string a, InboundHandshake h, HandshakeFailed f, std::chrono::nanoseconds t, HandshakeLimits l,
                 std::shared_ptr<async::Clock> c)
      : address(std::move(a)),
        handshake(std::move(h)),
        failed(std::move(f)),
        timeout(t),
        max_in_handshake(std::max<size_t>(l.max_in_handshake, 1)),
        grace(l.grace),
        clock(std::move(c)) {}

  const std::string address;
  const InboundHandshake handshake;
  const HandshakeFailed failed;
  const std::chrono::nanoseconds timeout;
  const size_t max_in_handshake;
  const std::chrono::nanoseconds grace;
  const std::shared_ptr<async::Clock> clock;  // times the grace and the accept back-off

  std::mutex m;
  std::list<std::shared_ptr<SocketGuard>> in_handshake;  // oldest first
  bool stopped = false;
  uint64_t evicted_unlogged = 0;
  std::chrono::steady_clock::time_point last_evict_log{};
  async::Notify left;  // a handshake left the list

  // Room for one more handshake at `now`: gives up those that had their grace while the
  // list is full. Zero when a connection may be taken; otherwise how long until the oldest
  // one's grace ends. Only the accept loop adds to the list, so the room stays.
  std::chrono::nanoseconds make_room(std::chrono::steady_clock::time_point now) {
    std::vector<std::shared_ptr<SocketGuard>> given_up;
    std::chrono::nanoseconds wait{0};
    {
      std::lock_guard l(m);
      while (in_handshake.size() >= max_in_handshake) {
        const auto waited = now - in_handshake.front()->since;
        if (waited < grace) {
          wait = grace - std::chrono::duration_cast<std::chrono::nanoseconds>(waited);
          break;
        }
        given_up.push_back(std::move(in_handshake.front()));
        in_handshake.pop_front();
        given_up.back()->listed = false;
        ++evicted_unlogged;
      }
      if (evicted_unlogged) {
        if (last_evict_log == std::chrono::steady_clock::time_point{} || now - last_evict_log >= std::chrono::seconds(10)) {
          last_evict_log = now;
          MOLVEX_WARN("molvex_comm::tcp",
                      "{} handshakes in progress on {} already: gave up the {} that waited longest "
                      "(MOLVEX_MAX_UNREGISTERED_CONNECTIONS)",
                      max_in_handshake, address, evicted_unlogged);
          evicted_unlogged = 0;
        }
      }
    }
    for (const auto& g : given_up) g->shut(false);
    return wait;
  }
  bool enter(const std::shared_ptr<SocketGuard>& g) {
    std::lock_guard l(m);
    if (stopped) return false;
    g->since = clock->now();
    g->pos = in_handshake.insert(in_handshake.end(), g);
    g->listed = true;
    return true;
  }
  void leave(const std::shared_ptr<SocketGuard>& g) {
    {
      std::lock_guard l(m);
      if (!g->listed) return;
      in_handshake.erase(g->pos);
      g->listed = false;
    }
    left.notify_all();
  }
  bool is_stopped() {
    std::lock_guard l(m);
    return stopped;
  }
  void stop() {
    std::list<std::shared_ptr<SocketGuard>> pending;
    {
      std::lock_guard l(m);
      stopped = true;
      pending.swap(in_handshake);
      for (const auto& g : pending) g->listed = false;
    }
    for (const auto& g : pending) g->shut(false);
    left.notify_all();
  }
};

asio::awaitable<void> run_handshake(tcp::socket sock, std::shared_ptr<SocketGuard> guard, async::Sender<Inbound> out,
                                    std::shared_ptr<ListenerShared> shared) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, shared->timeout);
  deadline.async_wait([guard](boost::system::error_code ec) {
    if (!ec) guard->shut(true);
  });
  auto done = co_await shared->handshake(std::move(sock));
  bool timed_out = guard->release();
  shared->leave(guard);
  deadline.cancel();
  if (!done || timed_out) {
    shared->failed(done ? CommError::io("timed out") : done.error(), timed_out);
    co_return;  // the connection, if any, closes as it goes
  }
  co_await out.async_send(std::move(*done));
}

// Returns once a handshake may start: at once, when one in progress ends, or when the
// oldest one's grace is over. False once the listener stopped or the loop was cancelled.
asio::awaitable<bool> room_for_handshake(ListenerShared& shared) {
  for (;;) {
    // Registered before looking, so that a handshake ending in between still wakes us.
    auto ticket = shared.left.subscribe();
    if (shared.is_stopped()) co_return false;
    const auto now = shared.clock->now();
    const auto wait = shared.make_room(now);
    if (wait == std::chrono::nanoseconds::zero()) co_return true;
    auto timed = shared.clock->wait_until(now + wait);
    auto woken = ticket.wait_or_cancelled();
    co_await (std::move(timed) || std::move(woken));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return false;
  }
}

// Waits for TCP connections and starts one handshake task for each. A shortage of the
// moment (out of descriptors, say) is waited out with a back-off: the connections waiting
// in the backlog are taken once it passes. The loop ends when the listening socket itself
// fails (after passing that error on) or the listener goes.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, async::Sender<Inbound> out,
                                  std::shared_ptr<ListenerShared> shared) {
  const AcceptBackoff backoff;
  auto delay = backoff.first;
  for (;;) {
    auto sock = co_await accept_tcp_socket(*acceptor);
    if (shared->is_stopped()) co_return;
    if (sock) {
      delay = backoff.first;
      // Room is made only for a newcomer that is here: a full list of handshakes that are
      // merely slow is left alone while nobody else wants in.
      if (!co_await room_for_handshake(*shared)) co_return;
      // Listed here, before the next look for room, so that the cap counts it at once.
      auto guard = std::make_shared<SocketGuard>(sock->native_handle());
      if (!shared->enter(guard)) co_return;
      async::spawn(acceptor->get_executor(), run_handshake(std::move(*sock), std::move(guard), out, shared));
      continue;
    }
    if (!is_transient_accept_error(sock.error())) {
      co_await out.async_send(sock.error());
      co_return;
    }
    MOLVEX_WARN("molvex_comm::tcp", "Accept failed, retrying in {} ms: {}", delay.count(), sock.error().text());
    co_await shared->clock->wait_until(shared->clock->now() + delay);
    delay = backoff.after(delay);
  }
}

class HandshakeListener final : public Listener {
 public:
  HandshakeListener(tcp::acceptor acceptor, std::string address, std::shared_ptr<ListenerShared> shared)
      : acceptor_(std::make_shared<tcp::acceptor>(std::move(acceptor))),
        address_(std::move(address)),
        shared_(std::move(shared)) {}

  ~HandshakeListener() override {
    shared_->stop();
    loop_.cancel();
  }

  Task<CommPtr> accept() override {
    auto st = inbound_;
    if (!started_) {
      started_ = true;
      auto [tx, rx] = async::channel<Inbound>(kReadyCapacity);
      st->rx = std::move(rx);
      loop_ = async::spawn(acceptor_->get_executor(), accept_loop(acceptor_, std::move(tx), shared_));
    }
    // From here on only `st` is used: the listener may be gone when the wait ends.
    if (st->failure) co_return *st->failure;
    auto next = co_await st->rx.recv();
    if (!next) co_return st->failure.value_or(CommError::io("listener closed"));
    if (!*next) st->failure = next->error();
    co_return std::move(*next);
  }

  const std::string& address() const override { return address_; }

 private:
  // Connections whose handshakes are done but that nobody accepted yet; more wait in their
  // handshake tasks.
  static constexpr size_t kReadyCapacity = 64;

  std::shared_ptr<tcp::acceptor> acceptor_;
  std::string address_;
  std::shared_ptr<ListenerShared> shared_;
  struct InboundSide {
    async::Receiver<Inbound> rx;
    std::optional<CommError> failure;
  };
  bool started_ = false;
  std::shared_ptr<InboundSide> inbound_ = std::make_shared<InboundSide>();
  async::TaskHandle loop_;
};

}  // namespace

HandshakeLimits HandshakeLimits::of(const ConnectionSettings& settings) {
  return HandshakeLimits{static_cast<size_t>(std::max<uint64_t>(settings.max_unregistered_connections, 1))};
}

std::unique_ptr<Listener> make_handshake_listener(tcp::acceptor acceptor, std::string address,
                                                  InboundHandshake handshake, HandshakeFailed failed,
                                                  std::chrono::nanoseconds timeout, HandshakeLimits limits,
                                                  std::shared_ptr<async::Clock> clock) {
  if (!clock) clock = async::steady_clock(acceptor.get_executor());
  auto shared = std::make_shared<ListenerShared>(address, std::move(handshake), std::move(failed), timeout, limits,
                                                 std::move(clock));
  return std::make_unique<HandshakeListener>(std::move(acceptor), address, std::move(shared));
}

}  // namespace molvex::comm
