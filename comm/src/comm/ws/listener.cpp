// Listening for WebSocket peers: plain WebSocket on one request path, optionally with a
// mutual TLS session inside every connection.
#include "comm/ws/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "core/logs/log.hpp"
#include "comm/tcp/handshake_listener.hpp"
#include "comm/tcp/tcp.hpp"
#include "comm/tls/context.hpp"
#include "comm/ws/listener_http.hpp"
#include "comm/ws/stacks.hpp"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

namespace molvex::comm {

namespace {

constexpr const char* kWsRejected = "ws handshake rejected: ";
constexpr const char* kInnerRejected = "inner mTLS handshake rejected: ";

struct Served {
  std::string path;                           // the request path served: the configured path up to "?"
  std::shared_ptr<ssl::context> inner_server;  // null: no inner TLS
  ConnectionSettingsPtr settings;
};

// Whether the library's opening-handshake checks will pass: only then is the path looked
// at; anything else the library refuses with its own answer.
bool upgrade_checks_pass(const http::request<http::empty_body>& req) {
  auto version = req.find(http::field::sec_websocket_version);
  return websocket::is_upgrade(req) && req.count(http::field::host) != 0 &&
         req.count(http::field::sec_websocket_key) != 0 && version != req.end() && version->value() == "13";
}

// The upgrade request's header may be this long; a larger one is refused.
constexpr size_t kMaxRequestHeader = 8 << 10;

asio::awaitable<CommResult<CommPtr>> accept_one(tcp::socket sock, std::shared_ptr<const Served> served) {
  // Read as raw bytes up to the end of the header: a client may send its first frames right
  // behind the request, and those bytes must reach the WebSocket layer, not be dropped.
  std::string raw;
  auto [rec, header_end] =
      co_await asio::async_read_until(sock, asio::dynamic_buffer(raw, kMaxRequestHeader), "\r\n\r\n", use_tuple);
  if (rec) co_return CommError::io(kWsRejected + rec.message());
  http::request_parser<http::empty_body> parser;
  parser.eager(true);
  beast::error_code pec;
  parser.put(asio::buffer(raw.data(), header_end), pec);
  if (!pec && !parser.is_done()) pec = http::error::partial_message;  // a request body: not an upgrade
  if (pec) co_return CommError::io(kWsRejected + pec.message());
  const auto& req = parser.get();
  const bool early_bytes = raw.size() > header_end;

  if (upgrade_checks_pass(req)) {
    std::string_view path = request_path(req.target());
    if (path != served->path) {
      std::string answer = not_served_response(path);
      co_await asio::async_write(sock, asio::buffer(answer), use_tuple);
      co_return CommError::io(kWsRejected + not_served_text(path));
    }
  }

  websocket::stream<tcp::socket> ws(std::move(sock));
  configure_ws(ws);
  // The library names itself in a Server header unless one is set.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "molvex"); }));
  // With early bytes the library reads the request again from the raw bytes and keeps what
  // follows it for the WebSocket frames.
  boost::system::error_code aec;
  if (early_bytes) {
    std::tie(aec) = co_await ws.async_accept(asio::buffer(raw), use_tuple);
  } else {
    std::tie(aec) = co_await ws.async_accept(req, use_tuple);
  }
  if (aec) co_return CommError::io(kWsRejected + aec.message());

  WsOverTcp bytes(std::move(ws), served->settings->ws_write_chunk);
  if (!served->inner_server) co_return make_ws_comm(std::move(bytes), served->settings);
  ssl::stream<WsOverTcp> tls(std::move(bytes), *served->inner_server);
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::server, use_tuple);
  if (hec) co_return CommError::io(kInnerRejected + handshake_error_text(hec, tls.native_handle()));
  co_return make_ws_comm(std::move(tls), served->settings);
}

// Refused upgrades are routine (scanners, health checks): debug. A refused inner session
// means a peer without the right certificate: warn.
void log_rejection(const CommError& e, bool timed_out) {
  if (timed_out) {
    MOLVEX_WARN("molvex_comm::ws", "ws handshake rejected: no handshake within the deadline");
  } else if (e.text().starts_with(kInnerRejected)) {
    MOLVEX_WARN("molvex_comm::ws", "{}", e.text());
  } else {
    MOLVEX_DEBUG("molvex_comm::ws", "{}", e.text());
  }
}

}  // namespace

Task<std::unique_ptr<Listener>> WsTransport::listen(std::string address) {
  auto parsed = parse_ws_address(address);
  if (!parsed) co_return parsed.error();
  if (parsed->tls) co_return CommError::io("wss:// listener not supported \u2014 TLS termination belongs at the proxy");
  auto bound = co_await bind_tcp_listener(fmt::format("{}:{}", parsed->host, parsed->port));
  if (!bound) co_return bound.error();
  if (inner_tls_ && !inner_tls_->server_config) {
    co_return CommError::io("WS listener with inner mTLS requires server cert+key in TlsConfig");  // the socket closes
  }
  // The inner TLS session always demands a client certificate.
  if (peers_trusted(*bound, inner_tls_.has_value())) {
    MOLVEX_WARN("molvex_comm::ws", "{}", peers_trusted_text("ws://" + bound->address + path_));
  }
  auto served = std::make_shared<Served>();
  served->path = path_.substr(0, path_.find('?'));
  if (inner_tls_) served->inner_server = inner_tls_->server_config;
  served->settings = connection_settings();
  co_return make_handshake_listener(
      std::move(bound->acceptor), "ws://" + bound->address + path_,
      [served](tcp::socket sock) { return accept_one(std::move(sock), served); }, log_rejection, handshake_timeout_,
      HandshakeLimits::of(*served->settings));
}

}  // namespace molvex::comm
