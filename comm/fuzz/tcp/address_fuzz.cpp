// Any address text is split without a crash, and without a lookup: refused, or a port of
// 0-65535 with a host, and a numeric endpoint that reads back the same once written out.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "comm/tcp/address.hpp"
#include "comm/tcp/tcp.hpp"

namespace comm = molvex::comm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = comm::split_address(text);
  if (!r) {
    const std::string& t = r.error().text();
    if (t != "invalid socket address" && t != "invalid port value") std::abort();
    return 0;
  }
  const std::string& port = r->port;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535)
    std::abort();
  if (!text.ends_with(":" + port)) std::abort();
  if (!r->numeric) return 0;
  const auto& ep = *r->numeric;
  if (ep.port() != std::stoul(port)) std::abort();
  // Written the way a listener reports its address, then split again.
  auto a = ep.address();
  std::string back;
  if (a.is_v4()) {
    back = comm::format_socket_address(a.to_string(), false, 0, ep.port());
  } else {
    auto v6 = a.to_v6();
    auto scope = v6.scope_id();
    v6.scope_id(0);
    back = comm::format_socket_address(v6.to_string(), true, scope, ep.port());
  }
  auto again = comm::split_address(back);
  if (!again || !again->numeric || *again->numeric != ep) std::abort();
  return 0;
}
