#include <string>

#include <gtest/gtest.h>

#include "comm/tcp/address.hpp"
#include "comm/tcp/tcp.hpp"

namespace comm = molvex::comm;

namespace {

// Which texts are taken as numeric endpoints, which go to the resolver, and which are refused
// before any lookup.
TEST(SplitAddress, NumericNamedAndRefusedForms) {
  struct Case {
    const char* address;
    const char* host;     // nullptr: refused
    const char* port;     // or the error text
    const char* numeric;  // the endpoint, or "" for a name to resolve
  };
  const Case cases[] = {
      {"1.2.3.4:80", "1.2.3.4", "80", "1.2.3.4:80"},
      {"[::1]:0", "::1", "0", "[::1]:0"},
      {"[fe80::1%1]:8786", "fe80::1%1", "8786", "[fe80::1%1]:8786"},
      {"localhost:65535", "localhost", "65535", ""},
      {"a:b:7", "a:b", "7", ""},
      // An IPv4 address in brackets and an IPv6 one without are left to the resolver.
      {"[1.2.3.4]:80", "1.2.3.4", "80", ""},
      {"::1:80", "::1", "80", ""},
      {":80", "", "80", ""},
      {"127.0.0.1", nullptr, "invalid socket address", nullptr},
      {"", nullptr, "invalid socket address", nullptr},
      {"h:", nullptr, "invalid port value", nullptr},
      {"h:65536", nullptr, "invalid port value", nullptr},
      {"h:000080", nullptr, "invalid port value", nullptr},
      {"h:+80", nullptr, "invalid port value", nullptr},
      {"h:http", nullptr, "invalid port value", nullptr},
      {"[::1]:99999", nullptr, "invalid port value", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = comm::split_address(c.address);
    if (c.host == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), comm::CommError::io(c.port));
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    if (*c.numeric == '\0') {
      EXPECT_FALSE(r->numeric);
      continue;
    }
    ASSERT_TRUE(r->numeric);
    auto a = r->numeric->address();
    std::string text;
    if (a.is_v4()) {
      text = comm::format_socket_address(a.to_string(), false, 0, r->numeric->port());
    } else {
      auto v6 = a.to_v6();
      auto scope = v6.scope_id();
      v6.scope_id(0);
      text = comm::format_socket_address(v6.to_string(), true, scope, r->numeric->port());
    }
    EXPECT_EQ(text, c.numeric);
  }
}

}  // namespace
