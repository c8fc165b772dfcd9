/*
 * Turns address texts into listening or connected TCP sockets, and those sockets into comms. Both
 * directions begin with the same resolution step, which yields a list of endpoints, and try them
 * in order until one works; when none does, the error of the last one tried is returned. Failures
 * of these steps travel back as values in CommResult rather than as exceptions. The free functions
 * stop at the raw socket, while TcpTransport and its listener add the stream wrapper and the
 * connection settings.
 */
#include "comm/tcp/tcp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "comm/comm/asio_byte_stream.hpp"
#include "comm/comm/settings.hpp"
#include "comm/comm/stream_comm.hpp"
#include "core/logs/log.hpp"
#include "comm/tcp/address.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace molvex::comm {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Every socket is created close-on-exec: no process a task spawns inherits a connection.
template <class Socket>
void open_cloexec(Socket& s, const tcp::endpoint& ep, boost::system::error_code& ec) {
  // Non-blocking matters for acceptors: accept_tcp_socket calls accept4 directly and counts on
  // EAGAIN, not a stalled thread, when no connection is queued.
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  s.assign(ep.protocol(), fd, ec);
  // Until assign succeeds the descriptor has no other owner, so a refusal must close it here;
  // afterwards the socket object closes it.
  if (ec) ::close(fd);
}

CommPtr make_comm(tcp::socket s, ConnectionSettingsPtr settings) {
  return StreamComm::create(std::make_unique<AsioByteStream<tcp::socket>>(std::move(s), Concurrency::FullDuplex),
                            std::move(settings));
}

std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v4()) return format_socket_address(a.to_string(), false, 0, ep.port());
  auto v6 = a.to_v6();
  auto scope = v6.scope_id();
  // The scope is cleared because to_string would append it too, and format_socket_address adds it
  // itself: fe80::1 with scope 2 and port 9000 gives "[fe80::1%2]:9000".
  v6.scope_id(0);
  return format_socket_address(v6.to_string(), true, scope, ep.port());
}

// The candidate endpoints of an address text, or the resolution failure.
asio::awaitable<CommResult<std::vector<tcp::endpoint>>> resolve(const std::string& address) {
  // The address is held by reference across suspensions, so the caller must keep it alive until
  // the result is in; both callers have it in their own coroutine frame.
  auto parts = split_address(address);
  if (!parts) co_return parts.error();
  // A numeric address is its own single candidate and skips the resolver.
  if (parts->numeric) co_return std::vector<tcp::endpoint>{*parts->numeric};
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(parts->host, parts->port, use_tuple);
  if (ec) co_return CommError::io("failed to lookup address information: " + ec.message());
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  co_return out;
}

class TcpListenerWrapper final : public Listener {
 public:
  TcpListenerWrapper(tcp::acceptor a, std::string address, ConnectionSettingsPtr settings)
      : acceptor_(std::move(a)), address_(std::move(address)), settings_(std::move(settings)) {}

  Task<CommPtr> accept() override {
    auto sock = co_await accept_tcp_socket(acceptor_);
    if (!sock) co_return sock.error();
    co_return make_comm(std::move(*sock), settings_);
  }

  const std::string& address() const override { return address_; }

 private:
  tcp::acceptor acceptor_;
  std::string address_;
  ConnectionSettingsPtr settings_;
};

}  // namespace

std::string format_socket_address(const std::string& ip, bool v6, unsigned long scope, unsigned short port) {
  if (!v6) return fmt::format("{}:{}", ip, port);
  if (scope != 0) return fmt::format("[{}%{}]:{}", ip, scope, port);
  return fmt::format("[{}]:{}", ip, port);
}

asio::awaitable<CommResult<tcp::socket>> accept_tcp_socket(tcp::acceptor& acceptor) {
  // accept4 rather than the acceptor's own accept, which cannot ask for close-on-exec.
  for (;;) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      tcp::socket sock(acceptor.get_executor());
      boost::system::error_code ec;
      sock.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        co_return CommError::io(os_error_text(ec));
      }
      sock.set_option(tcp::no_delay(true), ec);  // a connection without it still works
      co_return std::move(sock);
    }
    int err = errno;
    // Interrupted calls and connections dropped while still queued say nothing about the acceptor,
    // so the loop tries again; other errors, such as EMFILE when descriptors run out, end the
    // call.
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED) {
      co_return CommError::io(os_error_text(boost::system::error_code(err, boost::system::system_category())));
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Readiness is only a hint, since another accept may take the connection first, so the loop
      // goes back to accept4 afterwards.
      auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
      if (ec) co_return CommError::io(os_error_text(ec));
    }
  }
}

asio::awaitable<CommResult<BoundTcpListener>> bind_tcp_listener(std::string address) {
  auto candidates = co_await resolve(address);
  if (!candidates) co_return candidates.error();
  if (candidates->empty()) co_return CommError::io("could not resolve to any address");
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code last;
  for (const auto& ep : *candidates) {
    tcp::acceptor acc(ex);
    boost::system::error_code ec;
    // Each step runs only if those before it succeeded, and the order is fixed: address reuse has
    // to be set before bind to affect it, and listen comes after the address is bound.
    open_cloexec(acc, ep, ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec;
      continue;
    }
    // Asked of the socket, not taken from ep: a request for port 0 has its real port only after
    // bind.
    auto local = acc.local_endpoint(ec);
    if (ec) co_return CommError::io(os_error_text(ec));
    co_return BoundTcpListener{std::move(acc), endpoint_text(local)};
  }
  co_return CommError::io(os_error_text(last));
}

asio::awaitable<CommResult<tcp::socket>> connect_tcp_socket(std::string address) {
  auto candidates = co_await resolve(address);
  if (!candidates) co_return candidates.error();
  if (candidates->empty()) co_return CommError::io("could not resolve to any address");
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code last;
  for (const auto& ep : *candidates) {
    tcp::socket sock(ex);
    boost::system::error_code opened;
    // Opened by hand because async_connect would otherwise open the socket itself, without
    // close-on-exec.
    open_cloexec(sock, ep, opened);
    if (opened) {
      last = opened;
      continue;
    }
    auto [ec] = co_await sock.async_connect(ep, use_tuple);
    if (ec) {
      last = ec;
      continue;
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);  // a connection without it still works
    co_return std::move(sock);
  }
  co_return CommError::io(os_error_text(last));
}

bool peers_trusted(const BoundTcpListener& bound, bool mutual_tls) {
  if (mutual_tls) return false;
  boost::system::error_code ec;
  auto local = bound.acceptor.local_endpoint(ec);
  return !ec && !local.address().is_loopback();
}

std::string peers_trusted_text(std::string_view shown) {
  return fmt::format(
      "Listening on {} without mutual TLS: peers are trusted; anyone who can reach this address can submit work, "
      "and workers run what they are sent",
      shown);
}

Task<std::unique_ptr<Listener>> TcpTransport::listen(std::string address) {
  auto bound = co_await bind_tcp_listener(std::move(address));
  if (!bound) co_return bound.error();
  // Must come before the return below, which moves the acceptor and the address out of bound.
  if (peers_trusted(*bound, false)) MOLVEX_WARN("molvex_comm::tcp", "{}", peers_trusted_text(bound->address));
  co_return std::unique_ptr<Listener>(
      std::make_unique<TcpListenerWrapper>(std::move(bound->acceptor), std::move(bound->address), connection_settings()));
}

Task<CommPtr> TcpTransport::connect(std::string address) {
  auto sock = co_await connect_tcp_socket(std::move(address));
  if (!sock) co_return sock.error();
  co_return make_comm(std::move(*sock), connection_settings());
}

}  // namespace molvex::comm
