// WebSocket peer addresses: "ws://host:port/path?query", "wss://..." or no scheme at all
// (plain WebSocket). The private query parameter "__molvex_dial_host" lists the hosts to
// open TCP connections to, while the URL host keeps naming the server (HTTP Host header,
// TLS server name); it is removed before any request is sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "comm/comm/error.hpp"

namespace molvex::comm {

inline constexpr std::string_view kDialHostParam = "__molvex_dial_host";

struct WsAddress {
  bool tls = false;                     // "wss://"
  std::string host;                     // as written: no case folding, brackets kept; never empty
  uint16_t port = 0;                    // written, or 443 ("wss://") / 80
  std::string path_and_query;           // begins with "/"; dial-host parameters removed
  std::vector<std::string> dial_hosts;  // in order of appearance; may be empty

  friend bool operator==(const WsAddress&, const WsAddress&) = default;
};

// Pure: no lookup. Errors: "invalid port \"<port text>\": <reason>" and
// "address has empty host: <address>".
CommResult<WsAddress> parse_ws_address(std::string_view address);

}  // namespace molvex::comm
