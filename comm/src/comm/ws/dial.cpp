// Dialling WebSocket addresses: one attempt per dial target, each with its own TCP
// connection, outer TLS ("wss://"), upgrade and inner TLS.
#include "comm/ws/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "comm/tcp/tcp.hpp"
#include "comm/tls/context.hpp"
#include "comm/tls/server_name.hpp"
#include "comm/ws/stacks.hpp"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

namespace molvex::comm {

namespace {

// Why a request with this host and target could not go on the wire, if it cannot: both end
// up verbatim in the request line and the Host header.
std::optional<std::string> request_problem(const WsAddress& a) {
  for (const std::string* part : {&a.host, &a.path_and_query}) {
    for (unsigned char c : *part) {
      if (c <= 0x20 || c >= 0x7f) return std::string("invalid uri character");
    }
  }
  return std::nullopt;
}

// The upgrade request exactly: these five headers in this order, the key the WebSocket
// library drew for this attempt. No subprotocol, origin or extension is offered.
auto request_decorator(std::string host_header) {
  return websocket::stream_base::decorator([host_header](websocket::request_type& req) {
    std::string key(req[http::field::sec_websocket_key]);
    req.clear();
    req.set(http::field::host, host_header);
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, key);
  });
}

struct Attempt {
  const WsAddress& address;
  const std::string& target;
  const std::optional<InnerTls>& inner;
  const ConnectionSettingsPtr& settings;
};

// The upgrade and, with inner TLS, the inner handshake over an established transport.
// A failure is the attempt's error text (the caller tries the next target).
template <class Next>
asio::awaitable<CommResult<CommPtr>> upgrade(websocket::stream<Next> ws, const Attempt& at) {
  configure_ws(ws);
  const WsAddress& a = at.address;
  std::string host_header = fmt::format("{}:{}", a.host, a.port);
  ws.set_option(request_decorator(host_header));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, host_header, a.path_and_query, use_tuple);
  const char* label = a.tls ? "wss handshake via " : "ws handshake via ";
  if (ec) co_return CommError::io(fmt::format("{}{}: {}", label, at.target, ec.message()));
  if (res.count(http::field::sec_websocket_protocol) != 0) {
    co_return CommError::io(fmt::format("{}{}: server chose a subprotocol, but none was offered", label, at.target));
  }

  WsByteStream<Next> bytes(std::move(ws), at.settings->ws_write_chunk);
  if (!at.inner) co_return make_ws_comm(std::move(bytes), at.settings);

  auto sni = classify_server_name(kInnerMtlsSni);
  if (!sni) co_return CommError::io("bad inner SNI: " + sni.error().text());
  ssl::stream<WsByteStream<Next>> tls(std::move(bytes), *at.inner->client_config);
  if (auto err = expect_server_name(tls.native_handle(), *sni)) co_return CommError::io("bad inner SNI: " + *err);
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
  if (hec) {
    co_return CommError::io(fmt::format("inner mTLS handshake via {}: {}", at.target,
                                        handshake_error_text(hec, tls.native_handle())));
  }
  co_return make_ws_comm(std::move(tls), at.settings);
}

}  // namespace

std::shared_ptr<ssl::context> web_roots_client_config() {
  static const std::shared_ptr<ssl::context> config = [] {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    common_settings(*ctx);
    ctx->set_verify_mode(ssl::verify_peer);
    boost::system::error_code ignored;  // without a system store nothing verifies: no silent trust
    ctx->set_default_verify_paths(ignored);
    return ctx;
  }();
  return config;
}

WsTransport::WsTransport(std::string path, std::optional<InnerTls> inner_tls, std::shared_ptr<ssl::context> outer_client,
                         std::chrono::nanoseconds handshake_timeout)
    : path_(std::move(path)),
      inner_tls_(std::move(inner_tls)),
      outer_client_(std::move(outer_client)),
      handshake_timeout_(handshake_timeout) {}

CommResult<std::shared_ptr<WsTransport>> WsTransport::create(std::string_view address, std::optional<InnerTls> inner_tls,
                                                             std::shared_ptr<ssl::context> outer_client,
                                                             std::chrono::nanoseconds handshake_timeout) {
  auto parsed = parse_ws_address(address);
  if (!parsed) return parsed.error();
  return std::make_shared<WsTransport>(std::move(parsed->path_and_query), std::move(inner_tls), std::move(outer_client),
                                       handshake_timeout);
}

Task<CommPtr> WsTransport::connect(std::string address) {
  auto parsed = parse_ws_address(address);
  if (!parsed) co_return parsed.error();
  const WsAddress& a = *parsed;
  std::vector<std::string> targets = a.dial_hosts;
  if (targets.empty()) targets.push_back(a.host);

  std::optional<std::string> last;
  for (const auto& target : targets) {
    // Each failed attempt releases its own sockets and sessions before the next one.
    auto sock = co_await connect_tcp_socket(fmt::format("{}:{}", target, a.port));
    if (!sock) {
      last = fmt::format("TCP connect to {}:{}: {}", target, a.port, sock.error().text());
      continue;
    }
    // Faults of the address itself would repeat for every target: reported at once.
    if (auto problem = request_problem(a)) co_return CommError::io("build ws request: " + *problem);
    Attempt at{a, target, inner_tls_, connection_settings()};
    CommResult<CommPtr> done;
    if (!a.tls) {
      done = co_await upgrade(websocket::stream<tcp::socket>(std::move(*sock)), at);
    } else {
      auto name = classify_server_name(a.host);
      if (!name) co_return name.error();
      auto client = outer_client_ ? outer_client_ : web_roots_client_config();
      ssl::stream<tcp::socket> outer(std::move(*sock), *client);
      if (auto err = expect_server_name(outer.native_handle(), *name)) {
        last = fmt::format("TLS handshake via {}: {}", target, *err);
        continue;
      }
      auto [ec] = co_await outer.async_handshake(ssl::stream_base::client, use_tuple);
      if (ec) {
        last = fmt::format("TLS handshake via {}: {}", target, handshake_error_text(ec, outer.native_handle()));
        continue;
      }
      done = co_await upgrade(websocket::stream<ssl::stream<tcp::socket>>(std::move(outer)), at);
    }
    if (done) co_return done;
    const std::string& text = done.error().text();
    if (text.starts_with("bad inner SNI: ")) co_return done.error();
    last = text;
  }
  co_return CommError::io("all ws dial attempts failed: " + last.value_or("no dial targets"));
}

}  // namespace molvex::comm
