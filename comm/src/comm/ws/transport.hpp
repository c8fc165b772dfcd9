// The transport of "ws://" and "wss://" addresses: the framed message protocol carried in
// binary WebSocket messages, optionally over TLS to the WebSocket endpoint ("wss://",
// dialling only) and optionally with a mutual TLS session inside the WebSocket connection.
//
// Dialling tries the address's dial hosts (or its host) one after the other. Listening
// serves plain WebSocket on one request path; "wss://" listeners are refused, since the
// outer TLS belongs at the proxy in front. Inbound upgrades and inner handshakes each run in
// a task of their own with a deadline, so a silent peer holds up nobody else.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "comm/comm/comm.hpp"
#include "comm/ws/address.hpp"
#include "comm/ws/inner_tls.hpp"

namespace boost::asio::ssl {
class context;
}

namespace molvex::comm {

// How long the handshakes of one inbound connection (upgrade, inner TLS) may take.
inline constexpr std::chrono::seconds kWsHandshakeTimeout{10};

// The client configuration of every "wss://" dial without roots of its own: the system's
// store of public roots, TLS 1.2 and 1.3, no client certificate. Built once per process.
std::shared_ptr<boost::asio::ssl::context> web_roots_client_config();

class WsTransport final : public Transport {
 public:
  // `address`: the address the transport is configured with; its path and query are what
  // listeners serve and show. `outer_client`: the TLS client configuration of "wss://"
  // dials; null means web_roots_client_config().
  static CommResult<std::shared_ptr<WsTransport>> create(
      std::string_view address, std::optional<InnerTls> inner_tls = std::nullopt,
      std::shared_ptr<boost::asio::ssl::context> outer_client = nullptr,
      std::chrono::nanoseconds handshake_timeout = kWsHandshakeTimeout);

  Task<std::unique_ptr<Listener>> listen(std::string address) override;
  Task<CommPtr> connect(std::string address) override;
  // "ws://127.0.0.1:0" and the path: port 0 lets the system choose.
  std::string new_address() override { return "ws://127.0.0.1:0" + path_; }

  const std::string& path() const noexcept { return path_; }
  const std::optional<InnerTls>& inner_tls() const noexcept { return inner_tls_; }

  WsTransport(std::string path, std::optional<InnerTls> inner_tls,
              std::shared_ptr<boost::asio::ssl::context> outer_client, std::chrono::nanoseconds handshake_timeout);

 private:
  std::string path_;
  std::optional<InnerTls> inner_tls_;
  std::shared_ptr<boost::asio::ssl::context> outer_client_;  // null: web roots
  std::chrono::nanoseconds handshake_timeout_;
};

}  // namespace molvex::comm
