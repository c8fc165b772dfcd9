// The plain TCP transport: bare "host:port" addresses, one stream connection per socket,
// Nagle's algorithm off on every socket.
#pragma once

#include <memory>
#include <string>

#include "comm/comm.hpp"

namespace molvex::comm {

class TcpTransport final : public Transport {
 public:
  // Binds (SO_REUSEADDR, the system's largest backlog); the listener's address tells the
  // port the system chose for port 0.
  Task<std::unique_ptr<Listener>> listen(std::string address) override;
  Task<CommPtr> connect(std::string address) override;
};

// The local address of a bound socket as text: "a.b.c.d:port" or "[v6%scope]:port".
std::string format_socket_address(const std::string& ip, bool v6, unsigned long scope, unsigned short port);

}  // namespace molvex::comm
