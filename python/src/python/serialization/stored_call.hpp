// A task's stored call (its `run_spec` bytes): a 32-bit little-endian length
// N, N bytes of the function pickle, then the pickle of the positional-argument
// tuple. Plain bytes, no Python involved.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "core/wire/wire.hpp"

namespace molvex::serialization {

// The 4-byte prefix for a function pickle of `length` bytes; nullopt when
// the length does not fit in 32 bits (it is never wrapped).
std::optional<std::array<uint8_t, 4>> run_spec_prefix(uint64_t length) noexcept;

// Prefix, function pickle and argument pickle in one allocation; nullopt
// when the function pickle is 4 GiB or longer.
std::optional<wire::SharedBytes> encode_run_spec(std::span<const uint8_t> func, std::span<const uint8_t> args);

struct RunSpecParts {
  std::span<const uint8_t> func;
  std::span<const uint8_t> args;
};

// Splits a run spec into views of its two pickles, or names what is wrong
// with it: "run_spec too short" or "run_spec truncated".
std::variant<RunSpecParts, std::string_view> parse_run_spec(std::span<const uint8_t> spec) noexcept;

}  // namespace molvex::serialization
