// Copies of borrowed bytes into fresh owned buffers, fast enough for values of many GiB.
#pragma once

#include <cstdint>
#include <span>

#include "core/wire/bytes.hpp"

namespace molvex::compression {

// The bytes of `src` in a fresh owned string. A copy of a few MiB or more runs in pieces on
// the compression pool: writing into a fresh buffer is bound by the page faults that zero
// its pages, and those are then taken on several cores instead of one.
//
// With `sum` the string carries the CRC-32 of its bytes. Each block is summed in the
// destination right after it is copied, while it is still in the cache, and the pieces' sums
// joined: framing the copy later needs no pass of its own over the bytes.
wire::Bytes owned_copy(std::span<const uint8_t> src, bool sum);

// owned_copy with the checksum: for values that will be framed for another process.
inline wire::Bytes summed_copy(std::span<const uint8_t> src) { return owned_copy(src, true); }
// owned_copy without it: for values handed over inside the process.
inline wire::Bytes plain_copy(std::span<const uint8_t> src) { return owned_copy(src, false); }

}  // namespace molvex::compression
