/*
 * Pins down the text rules of WebSocket addresses and of the listener's plain HTTP refusal by
 * comparing whole results with fixed expected values. A table of address strings is parsed row by
 * row into TLS flag, host, port, request target and dial hosts, or into an exact error. Transport
 * creation is then shown to use the same parsing errors and to derive the address for a new
 * listener from the configured one. The last test covers the path taken from a request target and
 * the escaped 404 answer built from it.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comm/ws/address.hpp"
#include "comm/ws/listener_http.hpp"
#include "comm/ws/transport.hpp"

namespace comm = molvex::comm;

namespace {

TEST(WsAddress, ParseTable) {
  struct Case {
    std::string text;
    std::optional<comm::WsAddress> want;  // none: refused with `error`
    std::string error;
  };
  using A = comm::WsAddress;
  const Case cases[] = {
      {"ws://edge", A{false, "edge", 80, "/", {}}, ""},
      {"wss://edge", A{true, "edge", 443, "/", {}}, ""},
      {"edge:9000/p", A{false, "edge", 9000, "/p", {}}, ""},
      {"ws://edge:+80/", A{false, "edge", 80, "/", {}}, ""},
      {"ws://edge:0/", A{false, "edge", 0, "/", {}}, ""},
      {"ws://edge:65535/a/b", A{false, "edge", 65535, "/a/b", {}}, ""},
      {"ws://edge:65536/", std::nullopt, "invalid port \"65536\": number too large to fit in target type"},
      {"ws://edge:/", std::nullopt, "invalid port \"\": cannot parse integer from empty string"},
      {"ws://edge:+/", std::nullopt, "invalid port \"+\": invalid digit found in string"},
      {"ws://edge:-1/", std::nullopt, "invalid port \"-1\": invalid digit found in string"},
      {"ws://edge:8a0/", std::nullopt, "invalid port \"8a0\": invalid digit found in string"},
      // An upper-case scheme is no scheme: the authority is "WS:".
      {"WS://edge:1/", std::nullopt, "invalid port \"\": cannot parse integer from empty string"},
      {"ws://[::1]:9000/", A{false, "[::1]", 9000, "/", {}}, ""},
      {"ws://[::1]/", std::nullopt, "invalid port \"1]\": invalid digit found in string"},
      {"ws://:9000/", std::nullopt, "address has empty host: ws://:9000/"},
      // The port is read first.
      {"wss://:x/", std::nullopt, "invalid port \"x\": invalid digit found in string"},
      {"ws://edge/p?a=1&__molvex_dial_host=10.0.0.1,,10.0.0.2&b",
       A{false, "edge", 80, "/p?a=1&b", {"10.0.0.1", "10.0.0.2"}}, ""},
      {"wss://svc:443/x?__molvex_dial_host=h1&__molvex_dial_host=h2", A{true, "svc", 443, "/x", {"h1", "h2"}}, ""},
      {"ws://edge/p?&&", A{false, "edge", 80, "/p", {}}, ""},
      {"ws://edge/p?__molvex_dial_host", A{false, "edge", 80, "/p", {}}, ""},
      {"ws://edge/p?x=__molvex_dial_host", A{false, "edge", 80, "/p?x=__molvex_dial_host", {}}, ""},
      {"ws://edge/p?__MOLVEX_DIAL_HOST=h", A{false, "edge", 80, "/p?__MOLVEX_DIAL_HOST=h", {}}, ""},
      {"ws://edge/p?__molvex_dial_host= h1%2Ch2", A{false, "edge", 80, "/p", {" h1%2Ch2"}}, ""},
      {"ws://edge/p?__molvex_dial_host=", A{false, "edge", 80, "/p", {}}, ""},
      // A "?" without a "/" belongs to the authority.
      {"ws://edge?x=1", A{false, "edge?x=1", 80, "/", {}}, ""},
      {"ws://Edge.Example:8080/Mixed%20Case?q=%41", A{false, "Edge.Example", 8080, "/Mixed%20Case?q=%41", {}}, ""},
  };
  for (const auto& c : cases) {
    auto r = comm::parse_ws_address(c.text);
    // A refused row has no wanted value, so the loop must move on before `*c.want` is read.
    if (!c.want) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), comm::CommError::io(c.error)) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, *c.want) << c.text;
  }
}

TEST(WsAddress, NewAddressIsPlainWebSocketOnAnyPortWithTheConfiguredPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"ws://edge:8080/molvex?x=1", "ws://127.0.0.1:0/molvex?x=1"},
      {"ws://edge:8080", "ws://127.0.0.1:0/"},
      {"wss://edge/cluster?__molvex_dial_host=10.0.0.1", "ws://127.0.0.1:0/cluster"},
  };
  // Scheme, host and port are replaced while path and query stay. Port 0 lets the system choose a
  // free port at bind time, and dial hosts are dropped because they matter only for dialling.
  for (const auto& [configured, fresh] : cases) {
    auto t = comm::WsTransport::create(configured);
    ASSERT_TRUE(t) << configured;
    EXPECT_EQ((*t)->new_address(), fresh);
  }
  // A malformed configured address already fails at creation, with the parser's own error, so no
  // transport exists to listen or dial with.
  auto bad = comm::WsTransport::create("ws://:1/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), comm::CommError::io("address has empty host: ws://:1/"));
}

TEST(WsListenerHttp, RequestPathAndTheEscapedRefusal) {
  EXPECT_EQ(comm::request_path("/cluster?page=2"), "/cluster");
  EXPECT_EQ(comm::request_path("?x"), "/");
  EXPECT_EQ(comm::request_path("/a/b"), "/a/b");
  // Nothing of the request that could be markup, a quote or a control character comes back.
  EXPECT_EQ(comm::not_served_text("/<script>alert('x')</script>"),
            "path /%3Cscript%3Ealert(%27x%27)%3C/script%3E not served");
  // The last two characters are the single bytes 0x01 and 0xff. Escaping works byte by byte, so
  // even a byte that is not valid UTF-8 comes back as plain ASCII.
  EXPECT_EQ(comm::not_served_text("/a\"b&c\x01\xff"), "path /a%22b%26c%01%FF not served");
  EXPECT_EQ(comm::not_served_text("/plain-path_1.2~x"), "path /plain-path_1.2~x not served");
  std::string answer = comm::not_served_response("/<b>");
  // Content-Length counts the escaped body: 5 for "path ", 8 for "/%3Cb%3E" and 11 for " not
  // served" make 24.
  EXPECT_EQ(answer,
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Length: 24\r\nConnection: close\r\n\r\npath /%3Cb%3E not served");
}

}  // namespace
