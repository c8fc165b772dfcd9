/*
 * Picks a transport from the address prefix and the TLS options. The TLS and WebSocket branches
 * load certificate files and pass the result to their transport; what remains becomes plain TCP.
 * Failures travel as text in a variant until build_transport turns them into a Python exception,
 * so select_transport itself raises nothing in Python.
 */
#include "python/transport/build_transport.hpp"

#include "comm/tcp/tcp.hpp"
#include "comm/tls/material.hpp"
#include "comm/tls/transport.hpp"
#include "comm/ws/address.hpp"
#include "comm/ws/inner_tls.hpp"
#include "comm/ws/transport.hpp"

namespace molvex::transport {
namespace {

// substr cuts at the end of a shorter string, so an address shorter than the prefix simply
// compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

comm::CommResult<comm::TlsConfig> load(const TransportOptions& o) {
  return comm::TlsConfig::from_files(o.tls_cert, o.tls_key, o.tls_ca_file);
}

std::variant<comm::TransportPtr, std::string> tls_transport(const TransportOptions& o) {
  if (!o.tls_cert && !o.tls_key && !o.tls_ca_file)
    return std::string("tls:// address requires at least one of tls_cert+tls_key (server role) or tls_ca_file "
                       "(client role)");
  auto loaded = load(o);
  if (!loaded) return "TLS config: " + loaded.error().display();
  comm::TlsConfig config = std::move(*loaded);
  config.server_name_override = o.tls_server_name_override;
  config.require_client_auth = o.require_client_cert;
  // Serving needs both a certificate chain and a key. With only CA roots the configuration is for
  // a client, and the check on client certificates below does not apply.
  const bool serves = config.cert_chain.has_value() && config.key != nullptr;
  // A listener that demands client certificates but trusts no root would refuse every
  // peer: refused here, where the caller can still be told.
  if (serves && config.require_client_auth && config.roots->empty())
    return "TlsTransport: " + comm::CommError::io("client verifier: no CA certificates to verify clients against").display();
  auto built = comm::TlsTransport::create(config);
  if (!built) return "TlsTransport: " + built.error().display();
  return comm::TransportPtr(std::move(*built));
}

std::variant<comm::TransportPtr, std::string> ws_transport(std::string_view address, const TransportOptions& o) {
  auto parsed = comm::parse_ws_address(address);
  if (!parsed) return "ws address: " + parsed.error().display();
  std::optional<comm::InnerTls> inner;
  // Any one of the three options asks for TLS inside the WebSocket; with none of them `inner`
  // stays empty.
  if (o.tls_cert || o.tls_key || o.tls_ca_file) {
    auto loaded = load(o);
    if (!loaded) return "inner TLS: " + loaded.error().display();
    auto built = comm::InnerTls::build(*loaded);
    if (!built) return "ws mTLS: " + built.error().display();
    inner = std::move(*built);
  }
  return comm::TransportPtr(std::make_shared<comm::WsTransport>(parsed->path_and_query, std::move(inner), nullptr,
                                                                comm::kWsHandshakeTimeout));
}

}  // namespace

std::variant<comm::TransportPtr, std::string> select_transport(std::string_view address,
                                                               const TransportOptions& options) {
  if (starts_with(address, "tls://")) return tls_transport(options);
  if (options.tls_server_name_override) return std::string("tls_server_name_override requires a tls:// address");
  if (starts_with(address, "ws://") || starts_with(address, "wss://")) return ws_transport(address, options);
  // Reached by addresses without a tls, ws or wss prefix. Plain TCP could not use a certificate,
  // key or CA file, so passing one is an error instead of being ignored.
  if (options.tls_cert || options.tls_key || options.tls_ca_file)
    return std::string("tls_cert/tls_key/tls_ca_file passed with a non-tls:// address");
  return comm::TransportPtr(std::make_shared<comm::TcpTransport>());
}

// The caller must hold the interpreter lock, as a failure sets a Python exception.
comm::TransportPtr build_transport(std::string_view address, const TransportOptions& options) {
  auto chosen = select_transport(address, options);
  if (auto* t = std::get_if<comm::TransportPtr>(&chosen)) return std::move(*t);
  PyErr_SetString(PyExc_ValueError, std::get<std::string>(chosen).c_str());
  return nullptr;
}

// None or an omitted argument clears a value `out` held before. On failure `out` is left
// unchanged.
bool optional_str(const char* name, PyObject* o, std::optional<std::string>& out) {
  if (!o || o == Py_None) {
    out.reset();
    return true;
  }
  std::string_view v;
  if (!py::to_str(name, o, v)) return false;
  // Copied, because `v` views text owned by the Python object.
  out = std::string(v);
  return true;
}

}  // namespace molvex::transport
