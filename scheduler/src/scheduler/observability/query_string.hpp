// Query strings and path segments of the query API.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace molvex::observability {

// Percent escapes decoded (an escape that is not two hex digits stays as it is); with
// `plus_is_space`, "+" becomes a blank (form encoding).
std::string percent_decode(std::string_view s, bool plus_is_space);

// One field of a query record.
struct QueryField {
  std::string_view name;
  std::variant<std::optional<std::string>*, std::optional<uint64_t>*> target;
};

// Parses URL-encoded form pairs into the fields. Keys the record does not name are
// ignored; a key given twice, or a count that is not an unsigned 64-bit decimal, rejects
// the query: the result is then the parser's message.
std::optional<std::string> parse_query(std::string_view query, std::initializer_list<QueryField> fields);

}  // namespace molvex::observability
