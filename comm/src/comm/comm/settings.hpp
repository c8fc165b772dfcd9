// Connection settings: the artificial write latencies, the raw-container switch, and the
// test that tells a socket's "no buffer space" failure from other I/O errors.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace molvex::comm {

// Trimmed text; "ms" suffix milliseconds, "s" seconds, a bare number milliseconds. Not a
// positive number: no delay.
std::optional<std::chrono::nanoseconds> parse_latency_ms(std::string_view text);

// MOLVEX_COMM_LATENCY_MS: delays every outbound write of a connection. Read once.
std::optional<std::chrono::nanoseconds> artificial_latency();
// MOLVEX_PEER_LATENCY_MS: delays precompressed task-data writes on top. Read once.
std::optional<std::chrono::nanoseconds> peer_latency();

// True when payload containers must be raw (MOLVEX_NO_COMPRESS or MOLVEX_TCP_NO_COMPRESS is
// exactly "1"). Both are read once per process with every other setting.
bool tcp_compression_policy();

// Error number 105 or 55, or a text containing "no buffer space available" or "enobufs"
// in any letter case.
bool is_no_buffer_space(const boost::system::error_code& ec);
bool is_no_buffer_space(int os_errno, std::string_view text);

// An operating-system error as users see it: the system's description, " (os error N)".
std::string os_error_text(const boost::system::error_code& ec);

}  // namespace molvex::comm
