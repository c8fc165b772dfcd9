// The "tls://" transport: TCP connections carrying TLS, speaking the same framed message
// protocol as plain TCP. Server certificates are always verified; mutual TLS is a matter
// of the TlsConfig (a server that requires client certificates verifies them against its
// roots).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "comm/comm/comm.hpp"
#include "comm/tls/material.hpp"

namespace boost::asio::ssl {
class context;
}

namespace molvex::comm {

// How long an inbound TLS handshake may take before the listener gives up on that peer.
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{10};

class TlsTransport final : public Transport {
 public:
  // Builds the client configuration (always) and the server configuration (when the
  // record has both a certificate chain and a key). Only one of the two present is
  // "TlsConfig.cert and .key must be set together".
  static CommResult<std::shared_ptr<TlsTransport>> create(const TlsConfig& config,
                                                          std::chrono::nanoseconds handshake_timeout = kTlsHandshakeTimeout);

  // "tls://host:port" or "host:port". Handshakes run apart from the wait for connections,
  // each with its own deadline: accept() yields only peers whose handshake succeeded, and
  // a slow or failing peer never holds up the others.
  Task<std::unique_ptr<Listener>> listen(std::string address) override;
  Task<CommPtr> connect(std::string address) override;
  std::string new_address() override { return "tls://127.0.0.1:0"; }

  bool client_only() const noexcept { return server_ == nullptr; }

  TlsTransport(std::optional<std::string> server_name_override, std::shared_ptr<boost::asio::ssl::context> client,
               std::shared_ptr<boost::asio::ssl::context> server, std::chrono::nanoseconds handshake_timeout);

 private:
  std::optional<std::string> server_name_override_;
  std::shared_ptr<boost::asio::ssl::context> client_;
  std::shared_ptr<boost::asio::ssl::context> server_;  // null: client-only
  std::chrono::nanoseconds handshake_timeout_;
};

}  // namespace molvex::comm
