// Any dashboard_address text: refused, or an endpoint that prints back to a text that parses
// to the same endpoint.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scheduler/dashboard/server.hpp"

namespace dash = molvex::dashboard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto ep = dash::parse_socket_address(text, &error);
  if (!ep) {
    if (error != "invalid socket address syntax") std::abort();
    return 0;
  }
  auto again = dash::parse_socket_address(dash::format_socket_address(*ep), nullptr);
  if (!again || *again != *ep) std::abort();
  return 0;
}
