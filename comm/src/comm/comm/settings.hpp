// Connection settings: how a node's connections compress and delay what they write, and
// the test that tells a socket's "no buffer space" failure from other I/O errors.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "comm/comm/counters.hpp"
#include "comm/compression/settings.hpp"

namespace molvex::comm {

// Read from the configuration once, where a node's transport is built; every connection of
// the transport, and what compresses for them, holds the same values.
struct ConnectionSettings {
  compression::CompressionSettings compression;
  // Payload containers are raw (MOLVEX_NO_COMPRESS or MOLVEX_TCP_NO_COMPRESS is exactly "1").
  bool force_raw;
  // MOLVEX_COMM_LATENCY_MS delays every outbound write of a connection;
  // MOLVEX_PEER_LATENCY_MS delays precompressed task-data writes on top.
  std::optional<std::chrono::nanoseconds> latency;
  std::optional<std::chrono::nanoseconds> peer_latency;
  // A newcomer that has not registered within this time is closed (MOLVEX_REGISTRATION_TIMEOUT).
  std::chrono::nanoseconds registration_timeout;
  // Per listener: connections still in their handshake or registration, and registered ones
  // (MOLVEX_MAX_UNREGISTERED_CONNECTIONS, MOLVEX_MAX_CONNECTIONS).
  uint64_t max_unregistered_connections;
  uint64_t max_connections;
  // The largest payload of one outgoing WebSocket message (MOLVEX_WS_WRITE_CHUNK_BYTES).
  size_t ws_write_chunk;
  // Where the connections holding these settings count their bytes. Copies share it; a
  // transport counts apart (counted_apart) from every other.
  ConnectionCountersPtr counters = std::make_shared<ConnectionCounters>();

  static ConnectionSettings from_config();
  // The configuration's values, built once, for connections that belong to no node.
  static const std::shared_ptr<const ConnectionSettings>& process();
  // The same values with counters of their own.
  static std::shared_ptr<const ConnectionSettings> counted_apart(const ConnectionSettings& settings);
};
using ConnectionSettingsPtr = std::shared_ptr<const ConnectionSettings>;

// Trimmed text; "ms" suffix milliseconds, "s" seconds, a bare number milliseconds. Not a
// positive number: no delay.
std::optional<std::chrono::nanoseconds> parse_latency_ms(std::string_view text);

// Error number 105 or 55, or a text containing "no buffer space available" or "enobufs"
// in any letter case.
bool is_no_buffer_space(const boost::system::error_code& ec);
bool is_no_buffer_space(int os_errno, std::string_view text);

// An operating-system error as users see it: the system's description, " (os error N)".
std::string os_error_text(const boost::system::error_code& ec);

}  // namespace molvex::comm
