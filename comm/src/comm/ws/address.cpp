#include "comm/ws/address.hpp"

#include <fmt/format.h>

#include "core/types/debug_text.hpp"

namespace molvex::comm {

namespace {

// A decimal port: an optional leading "+", then digits only; the first problem decides.
std::optional<std::string> port_problem(std::string_view text, uint16_t& out) {
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text;
  if (digits.size() > 1 && digits[0] == '+') digits.remove_prefix(1);
  uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return "number too large to fit in target type";
  }
  out = static_cast<uint16_t>(v);
  return std::nullopt;
}

// Splits at every `sep`, empty pieces included.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

CommResult<WsAddress> parse_ws_address(std::string_view address) {
  WsAddress out;
  std::string_view rest = address;
  if (rest.starts_with("wss://")) {
    out.tls = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  }

  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);

  auto colon = authority.rfind(':');
  std::string_view host = authority;
  if (colon == std::string_view::npos) {
    out.port = out.tls ? 443 : 80;
  } else {
    host = authority.substr(0, colon);
    std::string_view port_text = authority.substr(colon + 1);
    if (auto problem = port_problem(port_text, out.port)) {
      return CommError::io(fmt::format("invalid port {}: {}", debug_quoted(port_text), *problem));
    }
  }
  if (host.empty()) return CommError::io(fmt::format("address has empty host: {}", address));
  out.host = std::string(host);

  auto question = path.find('?');
  if (question == std::string_view::npos) {
    out.path_and_query = std::string(path);
    return out;
  }
  std::string_view base = path.substr(0, question);
  std::vector<std::string_view> kept;
  for (std::string_view param : split(path.substr(question + 1), '&')) {
    auto eq = param.find('=');
    if (eq != std::string_view::npos && param.substr(0, eq) == kDialHostParam) {
      for (std::string_view h : split(param.substr(eq + 1), ',')) {
        if (!h.empty()) out.dial_hosts.emplace_back(h);
      }
      continue;
    }
    if (param.empty() || param == kDialHostParam) continue;
    kept.push_back(param);
  }
  out.path_and_query = std::string(base);
  for (size_t i = 0; i < kept.size(); ++i) {
    out.path_and_query += i == 0 ? '?' : '&';
    out.path_and_query += kept[i];
  }
  return out;
}

}  // namespace molvex::comm
