/*
 * Packs a function pickle and an argument pickle into one buffer behind a length prefix, and cuts
 * such a buffer back into two views.
 */
#include "python/serialization/stored_call.hpp"

#include <cstring>
#include <limits>

namespace molvex::serialization {

// The lowest byte goes first, whatever the machine's own byte order: a length of 300 gives 2C 01
// 00 00.
std::optional<std::array<uint8_t, 4>> run_spec_prefix(uint64_t length) noexcept {
  if (length > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return std::array<uint8_t, 4>{static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                                static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
}

std::optional<wire::SharedBytes> encode_run_spec(std::span<const uint8_t> func, std::span<const uint8_t> args) {
  auto prefix = run_spec_prefix(func.size());
  if (!prefix) return std::nullopt;
  wire::Bytes out(4 + func.size() + args.size());
  std::memcpy(out.data(), prefix->data(), 4);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!func.empty()) std::memcpy(out.data() + 4, func.data(), func.size());
  if (!args.empty()) std::memcpy(out.data() + 4 + func.size(), args.data(), args.size());
  return wire::SharedBytes(std::move(out));
}

std::variant<RunSpecParts, std::string_view> parse_run_spec(std::span<const uint8_t> spec) noexcept {
  if (spec.size() < 4) return std::string_view("run_spec too short");
  // Widened to 64 bits so that `n + 4` below cannot wrap, even for FF FF FF FF.
  const uint64_t n = static_cast<uint64_t>(spec[0]) | static_cast<uint64_t>(spec[1]) << 8 |
                     static_cast<uint64_t>(spec[2]) << 16 | static_cast<uint64_t>(spec[3]) << 24;
  if (spec.size() < n + 4) return std::string_view("run_spec truncated");
  // Both views point into `spec`, which must outlive them.
  return RunSpecParts{spec.subspan(4, n), spec.subspan(4 + n)};
}

}  // namespace molvex::serialization
