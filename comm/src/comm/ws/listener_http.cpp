#include "comm/ws/listener_http.hpp"

#include <fmt/format.h>

namespace molvex::comm {

namespace {

bool shown_as_is(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$()*+,;=:@/%").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string_view request_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

std::string escape_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (shown_as_is(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string not_served_text(std::string_view path) { return "path " + escape_path(path) + " not served"; }

std::string not_served_response(std::string_view path) {
  std::string body = not_served_text(path);
  return fmt::format(
      "HTTP/1.1 404 Not Found\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Content-Length: {}\r\n"
      "Connection: close\r\n"
      "\r\n{}",
      body.size(), body);
}

}  // namespace molvex::comm
