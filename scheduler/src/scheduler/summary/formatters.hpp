// Text pieces of the console reports (run summary, stall report, completion block).
//
// Units are decimal (1 KB = 1000 bytes), unlike the binary units of log lines. Numbers
// printed with a fixed count of decimals are rounded from the double's exact value, ties
// to even. Every function is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config.hpp"

namespace molvex::summary {

// The one duration grammar of the environment settings ("250ms", "10s", "10"); it lives
// with the settings parser so that the time-out variables read the same way.
using config::parse_duration;

// A value with `decimals` digits after the point, rounded from its exact binary value.
std::string fixed(double value, int decimals);

// 999,999 gives "1000KB": the unit is chosen before rounding.
std::string format_bytes(uint64_t n);
std::string format_rate(double bytes_per_second);
// "down↓ up↑suffix", "down↓suffix", "up↑suffix" or "".
std::string format_pair(const std::optional<std::string>& down, const std::optional<std::string>& up,
                        std::string_view suffix);

// Body of the "network" line, or nothing when no byte was sent, nothing is in flight and
// no transfer ever failed.
std::optional<std::string> format_network_line(uint64_t sent_bytes, uint64_t send_ns, uint64_t send_count,
                                               uint64_t interval_ns, uint64_t workers, uint64_t in_flight,
                                               uint64_t in_flight_bytes, uint64_t new_failures,
                                               uint64_t total_failures);
// Body of the "disk" line, or nothing when nothing was spilled or read back.
std::optional<std::string> format_disk_line(uint64_t spill_bytes, uint64_t write_ns, uint64_t spill_count,
                                            uint64_t unspill_bytes, uint64_t read_ns, uint64_t unspill_count,
                                            uint64_t interval_ns, uint64_t workers);

// a × b, or UINT64_MAX when the product does not fit.
uint64_t saturating_mul(uint64_t a, uint64_t b) noexcept;

}  // namespace molvex::summary
