/*
 * Renders an error as text, either a readable phrase or a constructor-like form with its text
 * quoted.
 */
#include "comm/comm/error.hpp"

#include "core/types/debug_text.hpp"

namespace molvex::comm {

std::string CommError::display() const {
  switch (kind_) {
    case Kind::ChannelClosed: return "channel closed";
    case Kind::Serialization: return "serialization error: " + text_;
    case Kind::Io: return "io error: " + text_;
  }
  return {};
}

std::string CommError::debug(bool alternate) const {
  // The last branch catches every other kind, so a newly added one would print as Io until named
  // here.
  const char* name = kind_ == Kind::ChannelClosed ? "ChannelClosed" : kind_ == Kind::Serialization ? "Serialization" : "Io";
  if (kind_ == Kind::ChannelClosed) return name;
  if (alternate) return fmt::format("{}(\n    {},\n)", name, debug_quoted(text_));
  return fmt::format("{}({})", name, debug_quoted(text_));
}

}  // namespace molvex::comm
