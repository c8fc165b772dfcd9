/*
 * Forwards string quoting to debug_quoted, which keeps debug_text.hpp out of the header.
 */
#include "collections/lazy.hpp"

#include "types/debug_text.hpp"

namespace molvex::detail {

std::string quoted(std::string_view s) { return debug_quoted(s); }

}  // namespace molvex::detail
