// The debug form of a text: double quotes, with backslash escapes for quotes,
// backslashes and control characters. Every diagnostic that shows a key, an
// address or a message text in quotes goes through here so they all agree.
#pragma once

#include <string>
#include <string_view>

namespace molvex {

void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

}  // namespace molvex
