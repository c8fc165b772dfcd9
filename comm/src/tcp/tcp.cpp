/*
 * Turns address texts into TCP sockets and wraps each connected socket as a StreamComm over a
 * TcpStream. Both listen() and connect() first get candidate endpoints from resolve(), then try
 * them in order until one works, reporting the last failure if none does. Accepted and dialled
 * sockets both pass through make_comm(), so they get the same options. Socket operations give
 * their errors as values, which are passed on as a StreamError or CommError.
 */
#include "tcp/tcp.hpp"

// g++ 12 misreports the sized operator delete of coroutine frames (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "comm/settings.hpp"
#include "comm/stream_comm.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace molvex::comm {

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so that the
// callers below can turn it into a result.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(tcp::socket s) : socket_(std::move(s)) {}

  asio::awaitable<IoOutcome> read_some(std::span<uint8_t> buf) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
    // The peer's orderly end is not a failure: it is reported as 0 bytes with no error, which
    // keeps it apart from a broken connection.
    if (ec == asio::error::eof) co_return IoOutcome{0, std::nullopt};
    if (ec) co_return IoOutcome{n, StreamError{ec.value(), os_error_text(ec)}};
    co_return IoOutcome{n, std::nullopt};
  }

  asio::awaitable<IoOutcome> write_some(std::span<const uint8_t> buf) override {
    // May take fewer bytes than offered; n tells how many were taken, and the rest is left to the
    // caller.
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(buf.data(), buf.size()), use_tuple);
    if (ec) co_return IoOutcome{n, StreamError{ec.value(), os_error_text(ec)}};
    co_return IoOutcome{n, std::nullopt};
  }

  // A socket holds nothing back.
  asio::awaitable<std::optional<StreamError>> flush() override { co_return std::nullopt; }

  // get_executor() is not a const member of the socket, hence the cast; it changes nothing in the
  // socket.
  asio::any_io_executor executor() const override { return const_cast<tcp::socket&>(socket_).get_executor(); }

 private:
  tcp::socket socket_;
};

CommPtr make_comm(tcp::socket s) {
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);  // a connection without it still works
  return StreamComm::create(std::make_unique<TcpStream>(std::move(s)));
}

std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v4()) return format_socket_address(a.to_string(), false, 0, ep.port());
  auto v6 = a.to_v6();
  auto scope = v6.scope_id();
  // The scope is taken out before to_string(), which would otherwise write a scope suffix of its
  // own; format_socket_address() adds it once, as a number.
  v6.scope_id(0);
  return format_socket_address(v6.to_string(), true, scope, ep.port());
}

// The candidate endpoints of an address text, or the resolution failure.
asio::awaitable<CommResult<std::vector<tcp::endpoint>>> resolve(const std::string& address) {
  // Numeric forms first: "1.2.3.4:80" and "[::1]:80".
  auto colon = address.rfind(':');
  // The last colon separates the port, because an IPv6 host has colons itself: "[::1]:80" splits
  // into "[::1]" and "80".
  if (colon != std::string::npos) {
    std::string host = address.substr(0, colon);
    std::string port_text = address.substr(colon + 1);
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    std::string bare = bracketed ? host.substr(1, host.size() - 2) : host;
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(bare, ec);
    // The length and digit tests come before std::stoul, which would throw on empty or oversized
    // text. "65536" passes both and is then stopped by the range test.
    bool port_ok = !port_text.empty() && port_text.size() <= 5 &&
                   port_text.find_first_not_of("0123456789") == std::string::npos && std::stoul(port_text) <= 65535;
    // Brackets must go with IPv6 and only with it. Any other text, such as "localhost:80", falls
    // through to the checks and the resolver below.
    if (!ec && port_ok && (bracketed == ip.is_v6())) {
      co_return std::vector<tcp::endpoint>{tcp::endpoint(ip, static_cast<unsigned short>(std::stoul(port_text)))};
    }
  }
  if (colon == std::string::npos) co_return CommError::io("invalid socket address");
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  // The port is checked again because the numeric attempt above fails silently; here a bad port
  // gets its own error before any lookup starts.
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port_text) > 65535) {
    co_return CommError::io("invalid port value");
  }
  // Brackets belong to the address text, not to the host name, so the resolver is given the host
  // without them.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, port_text, use_tuple);
  if (ec) co_return CommError::io("failed to lookup address information: " + ec.message());
  std::vector<tcp::endpoint> out;
  // The resolver's order is kept, and it is the order in which listen() and connect() try the
  // endpoints.
  for (const auto& r : results) out.push_back(r.endpoint());
  co_return out;
}

class TcpListenerWrapper final : public Listener {
 public:
  TcpListenerWrapper(tcp::acceptor a, std::string address) : acceptor_(std::move(a)), address_(std::move(address)) {}

  Task<CommPtr> accept() override {
    auto [ec, sock] = co_await acceptor_.async_accept(use_tuple);
    if (ec) co_return CommError::io(os_error_text(ec));
    co_return make_comm(std::move(sock));
  }

  const std::string& address() const override { return address_; }

 private:
  tcp::acceptor acceptor_;
  std::string address_;
};

}  // namespace

std::string format_socket_address(const std::string& ip, bool v6, unsigned long scope, unsigned short port) {
  if (!v6) return fmt::format("{}:{}", ip, port);
  // The scope goes inside the brackets: ip "fe80::1", scope 2 and port 80 give "[fe80::1%2]:80".
  // Scope 0 means none.
  if (scope != 0) return fmt::format("[{}%{}]:{}", ip, scope, port);
  return fmt::format("[{}]:{}", ip, port);
}

Task<std::unique_ptr<Listener>> TcpTransport::listen(std::string address) {
  auto candidates = co_await resolve(address);
  if (!candidates) co_return candidates.error();
  if (candidates->empty()) co_return CommError::io("could not resolve to any address");
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code last;
  // Each step runs only if the ones before it succeeded, so ec holds the candidate's first
  // failure. A failed acceptor closes when it goes out of scope, before the next candidate is
  // tried.
  for (const auto& ep : *candidates) {
    tcp::acceptor acc(ex);
    boost::system::error_code ec;
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec;
      continue;
    }
    // Read back after the bind, since only then is the port known when the caller asked for port
    // 0.
    auto local = acc.local_endpoint(ec);
    if (ec) co_return CommError::io(os_error_text(ec));
    co_return std::unique_ptr<Listener>(std::make_unique<TcpListenerWrapper>(std::move(acc), endpoint_text(local)));
  }
  co_return CommError::io(os_error_text(last));
}

Task<CommPtr> TcpTransport::connect(std::string address) {
  auto candidates = co_await resolve(address);
  if (!candidates) co_return candidates.error();
  if (candidates->empty()) co_return CommError::io("could not resolve to any address");
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code last;
  // Each candidate gets a fresh socket, and the next one is tried only after the previous attempt
  // has failed.
  for (const auto& ep : *candidates) {
    tcp::socket sock(ex);
    auto [ec] = co_await sock.async_connect(ep, use_tuple);
    if (ec) {
      last = ec;
      continue;
    }
    co_return make_comm(std::move(sock));
  }
  co_return CommError::io(os_error_text(last));
}

}  // namespace molvex::comm
