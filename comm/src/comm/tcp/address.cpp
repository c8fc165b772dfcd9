#include "comm/tcp/address.hpp"

#include <boost/asio/ip/address.hpp>

namespace molvex::comm {
namespace {

bool is_port(std::string_view p) {
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string_view::npos) return false;
  unsigned v = 0;
  for (char c : p) v = v * 10 + static_cast<unsigned>(c - '0');
  return v <= 65535;
}

unsigned short port_number(std::string_view p) {
  unsigned v = 0;
  for (char c : p) v = v * 10 + static_cast<unsigned>(c - '0');
  return static_cast<unsigned short>(v);
}

}  // namespace

CommResult<AddressParts> split_address(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return CommError::io("invalid socket address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!is_port(port)) return CommError::io("invalid port value");
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  AddressParts parts{std::string(host), std::string(port), std::nullopt};
  // Numeric forms: a bare IPv4 address or a bracketed IPv6 one. Anything else (a name, an
  // IPv6 address without brackets) goes to the resolver.
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(parts.host, ec);
  if (!ec && bracketed == ip.is_v6()) parts.numeric = boost::asio::ip::tcp::endpoint(ip, port_number(port));
  return parts;
}

}  // namespace molvex::comm
