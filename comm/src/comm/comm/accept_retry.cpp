#include "comm/comm/accept_retry.hpp"

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

namespace molvex::comm {

bool is_transient_accept_error(const CommError& err) {
  if (err.kind() != CommError::Kind::Io) return false;
  const std::string& t = err.text();
  static constexpr std::string_view marker = "(os error ";
  auto at = t.rfind(marker);
  if (at == std::string::npos) return false;
  int code = 0;
  const char* begin = t.data() + at + marker.size();
  auto [end, ec] = std::from_chars(begin, t.data() + t.size(), code);
  if (ec != std::errc() || end == t.data() + t.size() || *end != ')') return false;
  switch (code) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace molvex::comm
