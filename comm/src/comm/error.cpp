/*
 * Renders an error as text in two ways: a plain sentence for display, and a constructor-like debug
 * form whose text is quoted and escaped.
 */
#include "comm/error.hpp"

namespace molvex::comm {

namespace {

std::string quoted(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and fall below 0x20;
  // they pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string CommError::display() const {
  switch (kind_) {
    case Kind::ChannelClosed: return "channel closed";
    case Kind::Serialization: return "serialization error: " + text_;
    case Kind::Io: return "io error: " + text_;
  }
  return {};
}

std::string CommError::debug(bool alternate) const {
  const char* name = kind_ == Kind::ChannelClosed ? "ChannelClosed" : kind_ == Kind::Serialization ? "Serialization" : "Io";
  if (kind_ == Kind::ChannelClosed) return name;
  // The alternate form puts the text on its own indented line.
  if (alternate) return fmt::format("{}(\n    {},\n)", name, quoted(text_));
  return fmt::format("{}({})", name, quoted(text_));
}

}  // namespace molvex::comm
