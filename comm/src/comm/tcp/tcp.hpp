// The plain TCP transport: bare "host:port" addresses, one stream connection per socket,
// Nagle's algorithm off on every socket.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "comm/comm/comm.hpp"

namespace molvex::comm {

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(ConnectionSettingsPtr settings = {}) : Transport(std::move(settings)) {}
  // Binds (SO_REUSEADDR, the system's largest backlog); the listener's address tells the
  // port the system chose for port 0.
  Task<std::unique_ptr<Listener>> listen(std::string address) override;
  Task<CommPtr> connect(std::string address) override;
};

// The local address of a bound socket as text: "a.b.c.d:port" or "[v6%scope]:port".
std::string format_socket_address(const std::string& ip, bool v6, unsigned long scope, unsigned short port);

// The socket-level steps, shared with the transports layered over TCP. Every socket is
// close-on-exec and has Nagle's algorithm off.
struct BoundTcpListener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::string address;  // the bound local address, "a.b.c.d:port" or "[v6]:port"
};
// Resolves "host:port" and binds the first candidate that takes it.
boost::asio::awaitable<CommResult<BoundTcpListener>> bind_tcp_listener(std::string address);
// Whether a listener must say, once, that its peers are trusted: it is bound to an address
// other hosts can reach and does not demand client certificates, so whoever connects can
// submit work, and workers run what they are sent. The text of that warning.
bool peers_trusted(const BoundTcpListener& bound, bool mutual_tls);
std::string peers_trusted_text(std::string_view shown);
// Resolves "host:port" and connects to the first candidate that answers.
boost::asio::awaitable<CommResult<boost::asio::ip::tcp::socket>> connect_tcp_socket(std::string address);
// The next inbound socket; an error means the acceptor itself failed.
boost::asio::awaitable<CommResult<boost::asio::ip::tcp::socket>> accept_tcp_socket(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace molvex::comm
