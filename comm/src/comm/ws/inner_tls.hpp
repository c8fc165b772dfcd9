// The mutual TLS session carried inside WebSocket connections: two endpoints authenticate
// each other end to end while the WebSocket connection passes through a proxy that ends
// the outer TLS.
#pragma once

#include <memory>

#include "comm/comm/error.hpp"
#include "comm/tls/material.hpp"

namespace boost::asio::ssl {
class context;
}

namespace molvex::comm {

// The TLS server name of every inner session, whatever the URL host: the listener's
// certificate must carry it as a DNS name.
inline constexpr const char* kInnerMtlsSni = "molvex-ws-mtls";

struct InnerTls {
  // Verifies the server against the configured roots only (none configured: every inner
  // handshake fails); presents the configured certificate, if any.
  std::shared_ptr<boost::asio::ssl::context> client_config;
  // Present when a certificate and key were configured; always requires a client
  // certificate that chains to the roots.
  std::shared_ptr<boost::asio::ssl::context> server_config;

  // The record's server-name override is not used. Errors: "inner TLS cert and key must be
  // set together", "client verifier: ...", "inner server cert: ...", "inner client auth
  // cert: ...", "inner server proto: ...", "inner client proto: ...".
  static CommResult<InnerTls> build(const TlsConfig& config);
};

}  // namespace molvex::comm
