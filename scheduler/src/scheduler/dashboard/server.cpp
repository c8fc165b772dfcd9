#include "scheduler/dashboard/server.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "async/asyncutil/cancel.hpp"
#include "core/logs/log.hpp"

namespace molvex::dashboard {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

// ---- addresses --------------------------------------------------------------------------

std::optional<tcp::endpoint> parse_socket_address(std::string_view text, std::string* error) {
  auto fail = [&]() -> std::optional<tcp::endpoint> {
    if (error) *error = "invalid socket address syntax";
    return std::nullopt;
  };
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return fail();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail();  // IPv6 needs brackets
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return fail();
  unsigned p = static_cast<unsigned>(std::stoul(std::string(port)));
  if (p > 65535) return fail();
  error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return fail();
  bool bracketed = !text.empty() && text.front() == '[';
  if (addr.is_v6() != bracketed) return fail();
  return tcp::endpoint(addr, static_cast<unsigned short>(p));
}

std::string format_socket_address(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

namespace {

struct AffinityCell {
  std::mutex m;
  std::optional<std::vector<unsigned>> cpus;
};
AffinityCell& affinity_cell() {
  static AffinityCell* c = new AffinityCell();
  return *c;
}

}  // namespace

void set_scheduler_full_affinity(std::vector<unsigned> cpus) {
  auto& c = affinity_cell();
  std::lock_guard l(c.m);
  if (!c.cpus) c.cpus = std::move(cpus);
}

std::optional<std::vector<unsigned>> scheduler_full_affinity() {
  auto& c = affinity_cell();
  std::lock_guard l(c.m);
  return c.cpus;
}

// ---- connections ------------------------------------------------------------------------

namespace {

class StartErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "molvex.dashboard"; }
  std::string message(int) const override { return "dashboard thread exited before binding"; }
};
const StartErrorCategory& start_error_category() {
  static const StartErrorCategory c;
  return c;
}

}  // namespace

namespace {

constexpr size_t kBodyLimit = 64 * 1024;  // every route is a GET
constexpr auto kSessionDrainLimit = std::chrono::seconds(5);

struct Session {
  Session(asio::strand<asio::thread_pool::executor_type> s, tcp::socket sock)
      : strand(std::move(s)), stream(std::move(sock)) {}
  asio::strand<asio::thread_pool::executor_type> strand;
  beast::tcp_stream stream;
  asio::cancellation_signal cancel;  // emitted only on `strand`, while the session runs
  bool ended = false;                // touched only on `strand`; set as the session ends
  // While it waits for a request to arrive: such a session may be given up for a newcomer.
  std::atomic<bool> awaiting_request{true};
  std::atomic<bool> evicted{false};
};

// Ends a session from outside: cancels its wait and closes its socket, on its own strand.
void end_session(const std::shared_ptr<Session>& s) {
  asio::post(s->strand, [s] {
    if (!s->ended) s->cancel.emit(asio::cancellation_type::terminal);
    error_code ec;
    s->stream.socket().close(ec);
  });
}

}  // namespace

struct DashboardServer::Control {
  std::mutex m;
  std::condition_variable changed;
  asio::io_context* ioc = nullptr;  // while the serve loop runs
  bool stop_requested = false;
  DashboardLimits limits;
  size_t live = 0;
  std::vector<std::weak_ptr<Session>> sessions;

  void add(const std::shared_ptr<Session>& s) {
    std::lock_guard l(m);
    ++live;
    std::erase_if(sessions, [](const auto& w) { return w.expired(); });
    sessions.push_back(s);
  }
  // Takes the ended session out of the list in the same step as out of `live`: left in it
  // (its record can outlive its end for a moment), an evicted one would be counted as
  // ending after it had already left `live`, and a newcomer let in over the limit.
  void remove(const Session* gone) {
    std::lock_guard l(m);
    --live;
    std::erase_if(sessions, [gone](const auto& w) {
      auto s = w.lock();
      return !s || s.get() == gone;
    });
    changed.notify_all();
  }
  // Room for one more session under `max`: when all are taken, the oldest session still
  // waiting for a request is ended (a slow or idle client; a real one asks again). False
  // when every session is busy.
  bool make_room(size_t max) {
    std::shared_ptr<Session> victim;
    {
      std::lock_guard l(m);
      size_t ending = 0;
      for (auto& w : sessions)
        if (auto s = w.lock(); s && s->evicted.load()) ++ending;
      if (live - std::min(live, ending) < max) return true;
      for (auto& w : sessions) {
        auto s = w.lock();
        if (s && !s->evicted.load() && s->awaiting_request.load()) {
          victim = std::move(s);
          break;
        }
      }
      if (!victim) return false;
      victim->evicted = true;
    }
    end_session(victim);
    return true;
  }
  // Cancels whatever every session waits on and closes its socket, on its own strand.
  void end_sessions() {
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard l(m);
      for (auto& w : sessions)
        if (auto s = w.lock()) all.push_back(std::move(s));
    }
    for (auto& s : all) end_session(s);
  }
  bool wait_sessions_ended() {
    std::unique_lock l(m);
    return changed.wait_for(l, kSessionDrainLimit, [this] { return live == 0; });
  }
};

namespace {

template <class Body>
void apply_headers(http::response<Body>& res, const HttpAnswer& a, bool keep_alive) {
  if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
  if (!a.allow.empty()) res.set(http::field::allow, a.allow);
  res.keep_alive(keep_alive);
}

// Whatever the browser sends is read and thrown away; the WebSocket layer answers pings
// and the close handshake. Ends with the incoming stream.
asio::awaitable<void> ws_reader(websocket::stream<beast::tcp_stream&>& ws) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    buffer.clear();
  }
  MOLVEX_DEBUG("molvex_scheduler::dashboard", "Dashboard WebSocket client disconnected");
}

// Sends every update the session's receiver yields, one text message each, in order; after
// a lag it goes on from the oldest update the channel still holds.
asio::awaitable<void> ws_forwarder(websocket::stream<beast::tcp_stream&>& ws, UpdateChannel::Receiver rx) {
  ws.text(true);
  for (;;) {
    std::optional<UpdateChannel::Item> item;
    try {
      item = co_await rx.recv();
    } catch (const boost::system::system_error&) {
      co_return;  // the session is ending
    }
    if (const auto* lag = std::get_if<UpdateChannel::Lagged>(&*item)) {
      MOLVEX_DEBUG("molvex_scheduler::dashboard", "Dashboard WebSocket lagged {} frames; resyncing", lag->skipped);
      continue;
    }
    const std::string* text = nullptr;
    try {
      text = &std::get<UpdatePtr>(*item)->json();
    } catch (const std::exception& e) {
      MOLVEX_ERROR("molvex_scheduler::dashboard", "Failed to serialize dashboard update: {}", e.what());
      continue;
    }
    auto [ec, n] = co_await ws.async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  auto [ec] = co_await ws.async_close(websocket::close_reason(), asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

asio::awaitable<void> websocket_session(std::shared_ptr<Session> s, std::shared_ptr<const Router> router,
                                        http::request<http::string_body> req) {
  using namespace asio::experimental::awaitable_operators;
  websocket::stream<beast::tcp_stream&> ws(s->stream);
  s->stream.expires_never();
  // No time-outs and no pings of the server's own: a feed that is quiet for a while (a
  // replay paused, nothing to publish) stays open; a peer that vanished fails the next write.
  auto [ec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  const auto& channel = router->state->updates;
  if (!channel) {
    co_await ws_reader(ws);
    co_return;
  }
  // Subscribed only now: the first message is the next update published.
  auto rx = UpdateChannel::subscribe(channel);
  // Whichever ends first cancels the other; both have finished when this returns. (Named
  // locals: g++ 12 may destroy a temporary built inside a co_await twice.)
  auto reader = ws_reader(ws);
  auto forwarder = ws_forwarder(ws, std::move(rx));
  auto both = std::move(reader) || std::move(forwarder);
  co_await std::move(both);
}

asio::awaitable<void> http_session(std::shared_ptr<Session> s, std::shared_ptr<const Router> router,
                                   std::chrono::nanoseconds header_timeout) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    // Short: a client that trickles its request (or idles between requests) would hold a
    // connection for as long as this allows.
    s->awaiting_request = true;
    s->stream.expires_after(header_timeout);
    auto [ec, n] = co_await http::async_read(s->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    s->awaiting_request = false;
    s->stream.expires_never();
    bump_last_active(*router);
    const auto& req = parser.get();
    std::string_view target(req.target().data(), req.target().size());
    if (websocket::is_upgrade(req) && target.substr(0, target.find('?')) == "/ws") {
      auto upgrade = parser.release();
      co_await websocket_session(s, router, std::move(upgrade));
      co_return;
    }
    std::string_view method(req.method_string().data(), req.method_string().size());
    HttpAnswer a = co_await route_request(*router, method, target);
    bool keep_alive = req.keep_alive();
    auto status = static_cast<http::status>(a.status);
    error_code wec;
    if (req.method() == http::verb::head) {
      http::response<http::empty_body> res{status, req.version()};
      apply_headers(res, a, keep_alive);
      res.content_length(a.body.size());
      std::tie(wec, n) = co_await http::async_write(s->stream, res, asio::as_tuple(asio::use_awaitable));
    } else {
      http::response<http::string_body> res{status, req.version()};
      apply_headers(res, a, keep_alive);
      res.body() = std::move(a.body);
      res.prepare_payload();
      std::tie(wec, n) = co_await http::async_write(s->stream, res, asio::as_tuple(asio::use_awaitable));
    }
    if (wec || !keep_alive) break;
  }
  error_code ec;
  s->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::thread_pool& pool,
                                  std::shared_ptr<const Router> router, std::shared_ptr<DashboardServer::Control> ctl) {
  const size_t max_sessions = std::max<size_t>(ctl->limits.max_sessions, 1);
  uint64_t refused = 0;
  std::chrono::steady_clock::time_point last_refuse_log{};
  for (;;) {
    auto strand = asio::make_strand(pool.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: keep serving.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (!ctl->make_room(max_sessions)) {
      auto now = std::chrono::steady_clock::now();
      ++refused;
      if (last_refuse_log == std::chrono::steady_clock::time_point{} || now - last_refuse_log >= std::chrono::seconds(10)) {
        last_refuse_log = now;
        MOLVEX_WARN("molvex_scheduler::dashboard",
                    "Refused {} dashboard connection(s): {} connections busy already (MOLVEX_DASHBOARD_MAX_CONNECTIONS)",
                    refused, max_sessions);
        refused = 0;
      }
      error_code cec;
      socket.close(cec);
      continue;
    }
    auto s = std::make_shared<Session>(strand, std::move(socket));
    ctl->add(s);
    asio::co_spawn(strand, async::with_end_mark(http_session(s, router, ctl->limits.header_timeout), [raw = s.get()] { raw->ended = true; }),
                   asio::bind_cancellation_slot(s->cancel.slot(), [ctl, s](std::exception_ptr) { ctl->remove(s.get()); }));
  }
}

void restore_affinity() {
  auto cpus = scheduler_full_affinity();
  if (!cpus || cpus->empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned c : *cpus)
    if (c < CPU_SETSIZE) CPU_SET(c, &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void thread_body(tcp::endpoint address, std::shared_ptr<const Router> router,
                 std::promise<std::pair<error_code, tcp::endpoint>> bound,
                 std::shared_ptr<DashboardServer::Control> ctl) {
  // The kernel keeps 15 bytes of a thread name: "molvex-dashboard" shows as "molvex-dashboar".
  static constexpr std::string_view kName = "molvex-dashboard";
  pthread_setname_np(pthread_self(), std::string(kName.substr(0, 15)).c_str());
  restore_affinity();
  auto ioc_owner = std::make_unique<asio::io_context>(1);
  asio::io_context& ioc = *ioc_owner;
  // Leaked on the rare path where a session does not end in time (see below).
  auto* pool = new asio::thread_pool(2);
  bool pool_done = false;
  {
    tcp::acceptor acceptor(ioc);
    error_code ec;
    acceptor.open(address.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(address, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    tcp::endpoint local;
    if (!ec) local = acceptor.local_endpoint(ec);
    if (ec) {
      bound.set_value({ec, {}});
      pool->stop();
      pool->join();
      delete pool;
      return;
    }
    {
      std::lock_guard l(ctl->m);
      ctl->ioc = &ioc;
    }
    bound.set_value({{}, local});
    asio::co_spawn(ioc, accept_loop(acceptor, *pool, router, ctl), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        MOLVEX_ERROR("molvex_scheduler::dashboard", "Dashboard server error: {}", x.what());
      }
    });
    bool stop_now;
    {
      std::lock_guard l(ctl->m);
      stop_now = ctl->stop_requested;
    }
    if (!stop_now) ioc.run();
    MOLVEX_DEBUG("molvex_scheduler::dashboard", "Dashboard server shutting down");
    {
      std::lock_guard l(ctl->m);
      ctl->ioc = nullptr;
    }
    acceptor.close(ec);
  }
  // The runtime goes first: its queue still holds the aborted accept, whose socket belongs
  // to the pool.
  ioc_owner.reset();
  ctl->end_sessions();
  pool_done = ctl->wait_sessions_ended();
  pool->stop();
  pool->join();
  // A session still suspended here would later be woken onto this pool's executor: then
  // the pool is left alive (its threads have ended) rather than freed under it.
  if (pool_done) delete pool;
}

}  // namespace

std::unique_ptr<DashboardServer> DashboardServer::start(const tcp::endpoint& address, Router router,
                                                        error_code& ec, DashboardLimits limits) {
  ec.clear();
  auto ctl = std::make_shared<Control>();
  ctl->limits = limits;
  std::promise<std::pair<error_code, tcp::endpoint>> bound;
  auto bound_future = bound.get_future();
  std::thread thread;
  try {
    thread = std::thread(thread_body, address, std::make_shared<const Router>(std::move(router)), std::move(bound), ctl);
  } catch (const std::system_error& e) {
    ec = e.code();
    return nullptr;
  }
  std::pair<error_code, tcp::endpoint> result;
  try {
    result = bound_future.get();
  } catch (const std::future_error&) {
    result.first = error_code(1, start_error_category());
  }
  if (result.first) {
    thread.join();
    ec = result.first;
    return nullptr;
  }
  std::string shown = format_socket_address(result.second);
  MOLVEX_INFO("molvex_scheduler::dashboard", "Dashboard server listening on http://{}", shown);
  if (!result.second.address().is_loopback())
    MOLVEX_WARN("molvex_scheduler::dashboard",
                "Dashboard and query API on {} are served without authentication: anyone who can reach this "
                "address can read the cluster's state",
                shown);
  return std::unique_ptr<DashboardServer>(new DashboardServer(result.second, std::move(ctl), std::move(thread)));
}

void DashboardServer::shutdown() {
  if (!control_) return;
  {
    std::lock_guard l(control_->m);
    control_->stop_requested = true;
    if (control_->ioc) control_->ioc->stop();
  }
  if (thread_.joinable()) thread_.join();
  control_.reset();
}

}  // namespace molvex::dashboard
