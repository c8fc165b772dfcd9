// The transport an address and the TLS keyword arguments of a Python class ask for: plain
// TCP, TLS ("tls://") or WebSocket ("ws://", "wss://"), with its TLS configurations built
// from the PEM files. Reads the PEM files and nothing else; opens no connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "comm/comm/comm.hpp"
#include "python/module/py.hpp"

namespace molvex::transport {

struct TransportOptions {
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  std::optional<std::string> tls_ca_file;
  std::optional<std::string> tls_server_name_override;
  // A TLS listener built from these options demands client certificates.
  bool require_client_cert = false;
};

// The transport, or the text of the ValueError the Python caller raises.
std::variant<comm::TransportPtr, std::string> select_transport(std::string_view address,
                                                               const TransportOptions& options);

// select_transport for a Python caller: null with ValueError set on failure.
comm::TransportPtr build_transport(std::string_view address, const TransportOptions& options);

// Reads an optional str argument: None gives nullopt. False with TypeError set otherwise.
bool optional_str(const char* name, PyObject* o, std::optional<std::string>& out);

}  // namespace molvex::transport
