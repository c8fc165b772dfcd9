// Texts as JSON string literals, for every JSON the system writes by hand (the query API's
// reports, the dashboard feed, the worker's death dump). Task keys, log lines and paths come
// from clients, workers and the file system and need not be UTF-8: each bad sequence is
// replaced by one U+FFFD, as Python's "replace" decoding does, so the output is always
// valid JSON.
#pragma once

#include <string>
#include <string_view>

namespace molvex {

// `s` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view s);

}  // namespace molvex
