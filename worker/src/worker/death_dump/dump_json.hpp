// The death dump's text form: compact JSON with the members of every object in ascending
// byte order of their keys, so that the text is the same whatever order they were added
// in. Strings that are not UTF-8 (a path, say) have their bad bytes replaced by U+FFFD, so
// the text is always valid JSON.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/types/json_string.hpp"

namespace molvex::worker {

std::string to_sorted_compact_json(const boost::json::value& v);

}  // namespace molvex::worker
