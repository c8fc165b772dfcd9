// Any request target an upgrade request may carry: the path compared with the served one
// is a prefix of the target, and what the refusal shows (to the client and in the log)
// holds no byte that could start markup, a quote or a new line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "comm/ws/listener_http.hpp"

namespace comm = molvex::comm;

namespace {

bool shown_safely(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7e || c == '<' || c == '>' || c == '"' || c == '\'' || c == '&' || c == '\\') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  std::string_view path = comm::request_path(target);
  if (path != "/" && !target.starts_with(path)) std::abort();
  if (path.find('?') != std::string_view::npos) std::abort();
  std::string escaped = comm::escape_path(path);
  if (!shown_safely(escaped)) std::abort();
  std::string text = comm::not_served_text(path);
  if (text != "path " + escaped + " not served") std::abort();
  std::string answer = comm::not_served_response(path);
  if (!answer.starts_with("HTTP/1.1 404") || answer.find(escaped) == std::string::npos) std::abort();
  return 0;
}
