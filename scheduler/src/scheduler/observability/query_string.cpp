/*
 * Decodes percent escapes and fills typed query fields from a query string. parse_query splits the
 * raw text at "&" and "=" first and decodes each part afterwards, so an escaped separator such as
 * %26 stays within its value. It writes straight through the pointers in the field list, and
 * fields stored before an error keep their values, so a caller must not use them after a
 * rejection.
 */
#include "scheduler/observability/query_string.hpp"

#include <vector>

#include "core/config/config.hpp"

namespace molvex::observability {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escape needs two characters after the "%", so a trailing "%4" is copied as it stands,
    // while "%41" becomes "A".
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::optional<std::string> parse_query(std::string_view query, std::initializer_list<QueryField> fields) {
  std::vector<bool> seen(fields.size(), false);
  size_t pos = 0;
  // An empty query makes one pass with an empty pair. Setting `pos` past the last "&" or the end
  // is what ends the loop.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty()) continue;
    // Without "=" the position is npos, so the whole pair becomes the name and the value is empty.
    size_t eq = pair.find('=');
    std::string name = percent_decode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    size_t i = 0;
    for (const auto& f : fields) {
      if (f.name == name) break;
      ++i;
    }
    if (i == fields.size()) continue;  // not a field of the record
    // Names are compared after decoding, so an escaped spelling of a field also counts as a
    // repeat.
    if (seen[i]) return "duplicate field `" + name + "`";
    seen[i] = true;
    const QueryField& f = fields.begin()[i];
    if (auto* text = std::get_if<std::optional<std::string>*>(&f.target)) {
      **text = std::move(value);
    } else {
      auto* count = std::get<std::optional<uint64_t>*>(f.target);
      if (value.empty()) return name + ": cannot parse integer from empty string";
      // Unsigned decimal digits only: no sign, no blanks.
      if (value.front() == '+') return name + ": invalid digit found in string";
      auto v = config::parse_unsigned(value);
      if (!v) {
        // Tells the two failures apart: 18446744073709551616 is all digits but one past the 64-bit
        // range, while "12x" holds an invalid digit.
        bool digits = value.find_first_not_of("0123456789") == std::string::npos;
        return name + (digits ? ": number too large to fit in target type" : ": invalid digit found in string");
      }
      *count = *v;
    }
  }
  return std::nullopt;
}

}  // namespace molvex::observability
