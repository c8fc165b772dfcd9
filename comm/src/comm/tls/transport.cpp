#include "comm/tls/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "comm/comm/settings.hpp"
#include "comm/comm/stream_comm.hpp"
#include "core/logs/log.hpp"
#include "comm/tcp/handshake_listener.hpp"
#include "comm/tcp/tcp.hpp"
#include "comm/tls/context.hpp"
#include "comm/tls/openssl_util.hpp"
#include "comm/tls/server_name.hpp"
#include "comm/tls/socket_stream.hpp"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace molvex::comm {

namespace {

constexpr const char* kScheme = "tls://";

std::string strip_scheme(std::string address) {
  if (address.rfind(kScheme, 0) == 0) address.erase(0, std::char_traits<char>::length(kScheme));
  return address;
}

// A session of `ctx` on `sock` with its handshake done, or why there is none (the text of
// handshake_error_text when the handshake failed). `before` prepares the session ahead of
// the handshake (a client's expected server name).
template <class Prepare>
asio::awaitable<CommResult<std::unique_ptr<TlsSocketStream>>> handshake_on(tcp::socket sock, ssl::context& ctx,
                                                                            TlsSocketStream::Role role,
                                                                            Prepare before) {
  std::string error;
  auto stream = TlsSocketStream::create(std::move(sock), ctx.native_handle(), role, error);
  if (!stream) co_return CommError::io(error);
  if (auto err = before(stream->native_handle())) co_return CommError::io(*err);
  auto ec = co_await stream->handshake();
  if (ec) co_return CommError::io(handshake_error_text(ec, stream->native_handle()));
  co_return std::move(stream);
}

std::optional<std::string> nothing_to_prepare(SSL*) { return std::nullopt; }

}  // namespace

TlsTransport::TlsTransport(std::optional<std::string> server_name_override, std::shared_ptr<ssl::context> client,
                           std::shared_ptr<ssl::context> server, std::chrono::nanoseconds handshake_timeout)
    : server_name_override_(std::move(server_name_override)),
      client_(std::move(client)),
      server_(std::move(server)),
      handshake_timeout_(handshake_timeout) {}

CommResult<std::shared_ptr<TlsTransport>> TlsTransport::create(const TlsConfig& config,
                                                               std::chrono::nanoseconds handshake_timeout) {
  bool has_chain = config.cert_chain.has_value();
  bool has_key = config.key != nullptr;
  if (has_chain != has_key) return CommError::io("TlsConfig.cert and .key must be set together");
  ERR_clear_error();
  RootStore no_roots;
  const RootStore& roots = config.roots ? *config.roots : no_roots;

  // Client: the server's chain is always verified against the roots and the server name.
  auto client = std::make_shared<ssl::context>(ssl::context::tls_client);
  common_settings(*client);
  client->set_verify_mode(ssl::verify_peer);
  if (auto err = add_roots(*client, roots)) return CommError::io("client TLS config: " + *err);
  if (has_chain) {
    if (auto err = use_identity(*client, *config.cert_chain, *config.key)) return CommError::io("client TLS config: " + *err);
  }

  std::shared_ptr<ssl::context> server;
  if (has_chain) {
    server = std::make_shared<ssl::context>(ssl::context::tls_server);
    common_settings(*server);
    if (auto err = use_identity(*server, *config.cert_chain, *config.key)) return CommError::io("server TLS config: " + *err);
    if (config.require_client_auth) {
      server->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
      if (auto err = add_roots(*server, roots)) return CommError::io("server TLS config: " + *err);
    } else {
      server->set_verify_mode(ssl::verify_none);
    }
  }
  return std::make_shared<TlsTransport>(config.server_name_override, std::move(client), std::move(server),
                                        handshake_timeout);
}

Task<std::unique_ptr<Listener>> TlsTransport::listen(std::string address) {
  if (!server_) co_return CommError::io("TlsTransport is client-only (no cert/key)");
  auto bound = co_await bind_tcp_listener(strip_scheme(std::move(address)));
  if (!bound) co_return bound.error();
  const bool mutual = (SSL_CTX_get_verify_mode(server_->native_handle()) & SSL_VERIFY_FAIL_IF_NO_PEER_CERT) != 0;
  if (peers_trusted(*bound, mutual)) MOLVEX_WARN("molvex_comm::tls", "{}", peers_trusted_text(kScheme + bound->address));
  auto server = server_;
  auto handshake = [server, settings = connection_settings()](tcp::socket sock) -> asio::awaitable<CommResult<CommPtr>> {
    auto s = co_await handshake_on(std::move(sock), *server, TlsSocketStream::Role::Server, nothing_to_prepare);
    if (!s) co_return s.error();
    co_return StreamComm::create(std::move(*s), settings);
  };
  auto failed = [](const CommError& e, bool timed_out) {
    MOLVEX_WARN("molvex_comm::tls", "TLS accept: {}", timed_out ? std::string("tls handshake timed out") : e.text());
  };
  co_return make_handshake_listener(std::move(bound->acceptor), kScheme + bound->address, std::move(handshake),
                                    std::move(failed), handshake_timeout_, HandshakeLimits::of(*connection_settings()));
}

Task<CommPtr> TlsTransport::connect(std::string address) {
  std::string target = strip_scheme(std::move(address));
  auto colon = target.rfind(':');
  if (colon == std::string::npos) co_return CommError::io("address missing port: " + target);
  std::string name_text = server_name_override_ ? *server_name_override_ : target.substr(0, colon);
  auto name = classify_server_name(name_text);
  if (!name) co_return name.error();

  auto sock = co_await connect_tcp_socket(target);
  if (!sock) co_return sock.error();
  // Names are matched against subject alternative names only, never the common name.
  auto expect_name = [&](SSL* ssl) { return expect_server_name(ssl, *name); };
  auto s = co_await handshake_on(std::move(*sock), *client_, TlsSocketStream::Role::Client, expect_name);
  if (!s) co_return CommError::io("TLS handshake: " + s.error().text());
  co_return StreamComm::create(std::move(*s), connection_settings());
}

}  // namespace molvex::comm
