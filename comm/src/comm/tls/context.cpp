/*
 * Configures OpenSSL contexts and client sessions through the C interface, and words what goes
 * wrong. The first three functions shape a context that sessions are later made from, while
 * expect_server_name works on one session and has to run before its handshake. Setup functions
 * that can fail return an error text, or nullopt for success; a context that reported an error may
 * be half configured.
 */
#include "comm/tls/context.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "comm/comm/settings.hpp"
#include "comm/tls/openssl_util.hpp"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace molvex::comm {

void common_settings(ssl::context& ctx) {
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  // A TLS 1.2 peer could otherwise make the other end repeat handshakes at will (CPU for
  // nothing, and a way around the handshake deadline); neither side ever needs it.
  SSL_CTX_set_options(ctx.native_handle(), SSL_OP_NO_RENEGOTIATION);
}

std::optional<std::string> add_roots(ssl::context& ctx, const RootStore& roots) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  for (const auto& der : roots.der()) {
    const unsigned char* p = der.data();
    // d2i_X509 advances the pointer it is given, hence the copy p; the store takes its own
    // reference, so cert still frees ours.
    Owned<X509, X509_free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) return openssl_error_text();
  }
  // Any root is an anchor, self-signed or not.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return std::nullopt;
}

std::optional<std::string> use_identity(ssl::context& ctx, const std::vector<DerBytes>& chain, const PrivateKeyDer& key) {
  SSL_CTX* c = ctx.native_handle();
  if (chain.empty()) return std::string("certificate chain is empty");
  // The end-entity certificate goes first: chain certificates attach to the context's current
  // certificate, and the key is checked against it.
  if (SSL_CTX_use_certificate_ASN1(c, static_cast<int>(chain[0].size()), chain[0].data()) != 1) {
    return openssl_error_text();
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    const unsigned char* p = chain[i].data();
    Owned<X509, X509_free> cert(d2i_X509(nullptr, &p, static_cast<long>(chain[i].size())));
    if (!cert || SSL_CTX_add1_chain_cert(c, cert.get()) != 1) return openssl_error_text();
  }
  const unsigned char* p = key.der.data();
  // The key type is detected from the bytes, so key.encoding is not consulted.
  Owned<EVP_PKEY, EVP_PKEY_free> pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.der.size())));
  if (!pkey || SSL_CTX_use_PrivateKey(c, pkey.get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
    return openssl_error_text();
  }
  return std::nullopt;
}

std::optional<std::string> expect_server_name(SSL* ssl_handle, const ServerName& name) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  // A wildcard must fill its whole label: "*.example.com" can match, "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool ok = true;
  if (name.kind == ServerName::Kind::Dns) {
    ok = SSL_set_tlsext_host_name(ssl_handle, name.dns.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, name.dns.data(), name.dns.size()) == 1;
  } else {
    // An address is checked but not sent, since the server name extension carries only DNS names.
    ok = X509_VERIFY_PARAM_set1_ip(param, name.ip.data(), name.ip.size()) == 1;
  }
  if (!ok) return openssl_error_text();
  return std::nullopt;
}

std::string handshake_error_text(const boost::system::error_code& ec, SSL* ssl_handle) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "tls handshake eof";
  std::string text = ec.category() == asio::error::get_ssl_category() ? ec.message() : os_error_text(ec);
  long verify = SSL_get_verify_result(ssl_handle);
  // The general message does not tell why a certificate was refused, so the verify result is
  // added, as in " (certificate has expired)".
  if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  return text;
}

}  // namespace molvex::comm
