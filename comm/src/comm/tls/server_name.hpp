// The name a TLS client checks the server's certificate against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "comm/comm/error.hpp"

namespace molvex::comm {

struct ServerName {
  enum class Kind : uint8_t { Dns, Ip };
  Kind kind;
  std::string dns;           // Dns: the name as written
  std::vector<uint8_t> ip;   // Ip: 4 or 16 address bytes
};

// A syntactically valid DNS reference name: labels of 1 to 63 letters, digits, "-" or
// "_", not beginning or ending with "-", at most 253 characters, an optional final dot,
// and a last label that is not all digits (so that "10.0.0.1" is no DNS name).
bool is_valid_dns_name(const std::string& name);

// A DNS name, else an IPv4 literal, else an IPv6 literal without brackets; otherwise
// "invalid server name \"<text>\": invalid dns name".
CommResult<ServerName> classify_server_name(const std::string& text);

}  // namespace molvex::comm
