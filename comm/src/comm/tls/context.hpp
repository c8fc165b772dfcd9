// Building blocks of TLS configurations and sessions, shared by every transport that
// carries TLS (the "tls://" transport, TLS under and inside WebSocket connections).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "comm/tls/material.hpp"
#include "comm/tls/server_name.hpp"

typedef struct ssl_st SSL;

namespace molvex::comm {

// TLS 1.2 and 1.3, no compression.
void common_settings(boost::asio::ssl::context& ctx);

// Makes every certificate of `roots` a trust anchor of `ctx`, self-signed or not; the TLS
// library's error text when one does not load.
std::optional<std::string> add_roots(boost::asio::ssl::context& ctx, const RootStore& roots);

// Presents `chain` (end-entity certificate first) and proves possession of `key`.
std::optional<std::string> use_identity(boost::asio::ssl::context& ctx, const std::vector<DerBytes>& chain,
                                        const PrivateKeyDer& key);

// Makes a client session send `name` as its server name (a DNS name only) and check the
// server's certificate against it, by subject alternative names alone, never the common name.
std::optional<std::string> expect_server_name(SSL* ssl, const ServerName& name);

// The text of a failed handshake, with the reason a certificate was refused; the end of
// the stream during the handshake is "tls handshake eof".
std::string handshake_error_text(const boost::system::error_code& ec, SSL* ssl);

}  // namespace molvex::comm
