// Any server name text: refused, or classified as exactly one kind whose value came from
// the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "comm/tls/server_name.hpp"

namespace comm = molvex::comm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto r = comm::classify_server_name(text);
  if (!r) {
    if (r.error().text().empty()) std::abort();
    return 0;
  }
  if (r->kind == comm::ServerName::Kind::Dns) {
    if (r->dns != text || !comm::is_valid_dns_name(r->dns)) std::abort();
  } else if (r->ip.size() != 4 && r->ip.size() != 16) {
    std::abort();
  }
  return 0;
}
