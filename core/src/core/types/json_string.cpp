#include "core/types/json_string.hpp"

#include <algorithm>

#include "core/types/utf8.hpp"

namespace molvex {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0, n = s.size();
  while (i < n) {
    // Runs of plain ASCII are copied in one go.
    size_t run = i;
    while (run < n) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A sequence is at most four bytes, so four of them decide about the one at i.
      auto fault = find_utf8_fault(s.substr(i, 4));
      if (!fault || fault->index > 0) {
        const size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        out.append(s.data() + i, len);
        i += len;
        continue;
      }
      out.append(kReplacement);
      if (fault->incomplete) break;  // the text ends inside the sequence
      i += std::max<size_t>(fault->valid_len, 1);
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default: {
        char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(e, 6);
      }
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace molvex
