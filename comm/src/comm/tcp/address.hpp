// "host:port" address texts, taken apart without any lookup.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "comm/comm/error.hpp"

namespace molvex::comm {

// What an address text names: a numeric endpoint ("1.2.3.4:80", "[::1]:80"), or a host
// (brackets removed) and a port for the system's resolver.
struct AddressParts {
  std::string host;
  std::string port;  // 1 to 5 decimal digits, at most 65535
  std::optional<boost::asio::ip::tcp::endpoint> numeric;
};

// Splits at the last colon. Fails with "invalid socket address" when there is no colon and
// with "invalid port value" when the port is not a decimal number up to 65535.
CommResult<AddressParts> split_address(std::string_view address);

}  // namespace molvex::comm
