#include "comm/ws/inner_tls.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>

#include "comm/tls/context.hpp"

namespace ssl = boost::asio::ssl;

namespace molvex::comm {

namespace {

CommResult<std::shared_ptr<ssl::context>> new_context(ssl::context::method method, const char* what) {
  try {
    auto ctx = std::make_shared<ssl::context>(method);
    common_settings(*ctx);
    return ctx;
  } catch (const std::exception& e) {
    return CommError::io(std::string(what) + e.what());
  }
}

}  // namespace

CommResult<InnerTls> InnerTls::build(const TlsConfig& config) {
  bool has_chain = config.cert_chain.has_value();
  bool has_key = config.key != nullptr;
  if (has_chain != has_key) return CommError::io("inner TLS cert and key must be set together");
  ERR_clear_error();
  RootStore no_roots;
  const RootStore& roots = config.roots ? *config.roots : no_roots;

  InnerTls out;
  if (has_chain) {
    auto server = new_context(ssl::context::tls_server, "inner server proto: ");
    if (!server) return server.error();
    if (roots.empty()) return CommError::io("client verifier: no root certificates to verify clients against");
    if (auto err = add_roots(**server, roots)) return CommError::io("client verifier: " + *err);
    (*server)->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    if (auto err = use_identity(**server, *config.cert_chain, *config.key)) {
      return CommError::io("inner server cert: " + *err);
    }
    out.server_config = std::move(*server);
  }

  auto client = new_context(ssl::context::tls_client, "inner client proto: ");
  if (!client) return client.error();
  (*client)->set_verify_mode(ssl::verify_peer);
  if (auto err = add_roots(**client, roots)) return CommError::io("inner client proto: " + *err);
  if (has_chain) {
    if (auto err = use_identity(**client, *config.cert_chain, *config.key)) {
      return CommError::io("inner client auth cert: " + *err);
    }
  }
  out.client_config = std::move(*client);
  return out;
}

}  // namespace molvex::comm
