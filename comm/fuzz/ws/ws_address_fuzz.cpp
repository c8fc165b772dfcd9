// Any address text parses without a crash and without a lookup: refused with one of the two
// texts, or a record whose parts hold what the text said.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "comm/ws/address.hpp"

namespace comm = molvex::comm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = comm::parse_ws_address(text);
  if (!r) {
    const std::string& t = r.error().text();
    if (!t.starts_with("invalid port \"") && t != "address has empty host: " + std::string(text)) std::abort();
    return 0;
  }
  if (r->host.empty() || r->path_and_query.empty() || r->path_and_query[0] != '/') std::abort();
  if (text.find(r->host) == std::string_view::npos) std::abort();
  for (const auto& h : r->dial_hosts) {
    if (h.empty() || h.find(',') != std::string::npos || h.find('&') != std::string::npos) std::abort();
  }
  // What a dial puts in its URL parses back to the same record, without dial hosts.
  std::string again = (r->tls ? "wss://" : "ws://") + r->host + ":" + std::to_string(r->port) + r->path_and_query;
  auto r2 = comm::parse_ws_address(again);
  if (!r2 || r2->tls != r->tls || r2->host != r->host || r2->port != r->port ||
      r2->path_and_query != r->path_and_query || !r2->dial_hosts.empty())
    std::abort();
  return 0;
}
