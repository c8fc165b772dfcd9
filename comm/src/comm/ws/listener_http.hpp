// The plain-HTTP side of the WebSocket listener: which path a request asks for, and the
// answer to a request for a path that is not served.
#pragma once

#include <string>
#include <string_view>

namespace molvex::comm {

// The path of a request target: the part before any "?", "/" when that part is empty.
std::string_view request_path(std::string_view target);

// The path as it may be shown: every byte but letters, digits and - . _ ~ ! $ ( ) * + , ;
// = : @ / % percent-encoded, so no markup, quote or control character of the request
// comes back to the client or into a log line.
std::string escape_path(std::string_view path);

// "path <escaped path> not served".
std::string not_served_text(std::string_view path);

// The whole 404 answer: plain text that a browser must not sniff as markup, and the end of
// the connection.
std::string not_served_response(std::string_view path);

}  // namespace molvex::comm
