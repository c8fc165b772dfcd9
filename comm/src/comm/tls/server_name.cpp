/*
 * Decides whether a text is a DNS name or an IP literal before a TLS client uses it, testing the
 * DNS form first and the address forms second.
 */
#include "comm/tls/server_name.hpp"

#include <arpa/inet.h>

#include "core/types/debug_text.hpp"

namespace molvex::comm {

bool is_valid_dns_name(const std::string& name) {
  std::string n = name;
  if (!n.empty() && n.back() == '.') n.pop_back();
  if (n.empty() || n.size() > 253) return false;
  size_t start = 0;
  bool last_all_digits = false;
  // The bound is inclusive so that an empty last label is still looked at: "a.." loses one dot
  // above and then fails on the length test.
  while (start <= n.size()) {
    size_t end = n.find('.', start);
    if (end == std::string::npos) end = n.size();
    size_t len = end - start;
    if (len == 0 || len > 63) return false;
    if (n[start] == '-' || n[end - 1] == '-') return false;
    last_all_digits = true;
    for (size_t i = start; i < end; ++i) {
      char c = n[i];
      bool digit = c >= '0' && c <= '9';
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !alpha && c != '-' && c != '_') return false;
      if (!digit) last_all_digits = false;
    }
    start = end + 1;
  }
  return !last_all_digits;
}

CommResult<ServerName> classify_server_name(const std::string& text) {
  if (is_valid_dns_name(text)) return ServerName{ServerName::Kind::Dns, text, {}};
  if (text.find('\0') == std::string::npos) {
    uint8_t addr[16];
    if (::inet_pton(AF_INET, text.c_str(), addr) == 1) return ServerName{ServerName::Kind::Ip, {}, {addr, addr + 4}};
    if (::inet_pton(AF_INET6, text.c_str(), addr) == 1) return ServerName{ServerName::Kind::Ip, {}, {addr, addr + 16}};
  }
  return CommError::io("invalid server name " + debug_quoted(text) + ": invalid dns name");
}

}  // namespace molvex::comm
