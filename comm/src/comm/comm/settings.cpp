/*
 * Builds the settings a connection runs with from the configuration, and classifies and words
 * socket errors. StreamComm::create falls back on process() when it is given no settings.
 */
#include "comm/comm/settings.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/config/config.hpp"

namespace molvex::comm {

std::optional<std::chrono::nanoseconds> parse_latency_ms(std::string_view text) {
  return config::parse_latency_ms(text);
}

ConnectionSettings ConnectionSettings::from_config() {
  ConnectionSettings s;
  s.compression = compression::CompressionSettings::from_config();
  s.force_raw = config::no_compress() || config::tcp_no_compress();
  s.latency = config::comm_latency_ms();
  s.peer_latency = config::peer_latency_ms();
  s.registration_timeout = config::registration_timeout();
  s.max_unregistered_connections = config::max_unregistered_connections();
  s.max_connections = config::max_connections();
  s.ws_write_chunk = static_cast<size_t>(config::ws_write_chunk_bytes());
  return s;
}

const ConnectionSettingsPtr& ConnectionSettings::process() {
  // Initialised by the first call, thread-safely; later configuration changes don't reach it, and
  // its users all add to the same counters.
  static const ConnectionSettingsPtr settings = std::make_shared<const ConnectionSettings>(from_config());
  return settings;
}

ConnectionSettingsPtr ConnectionSettings::counted_apart(const ConnectionSettings& settings) {
  auto own = std::make_shared<ConnectionSettings>(settings);
  // The copy still points at the source's counters; without this line both would add to the same
  // totals.
  own->counters = std::make_shared<ConnectionCounters>();
  return own;
}

bool is_no_buffer_space(int os_errno, std::string_view text) {
  if (os_errno == 105 || os_errno == 55) return true;
  std::string lower(text);
  // tolower needs a non-negative value, hence unsigned char; bytes from 0x80 up pass unchanged, so
  // UTF-8 text stays intact.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c); });
  return lower.find("no buffer space available") != std::string::npos || lower.find("enobufs") != std::string::npos;
}

bool is_no_buffer_space(const boost::system::error_code& ec) {
  // Other categories number their errors independently, so a 105 there becomes 0 and only the
  // message text decides.
  int no = ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()
               ? ec.value()
               : 0;
  return is_no_buffer_space(no, ec.message());
}

std::string os_error_text(const boost::system::error_code& ec) {
  // On Linux, EPIPE gives "Broken pipe (os error 32)".
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

}  // namespace molvex::comm
