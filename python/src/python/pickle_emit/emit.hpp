// A fixed subset of pickle protocol 4, written without the interpreter: the
// bytes load with the ordinary pickle.loads. No FRAME and no memo; every
// object is written in full where it occurs. Emission cannot fail, and it
// walks the tree with its own stack, so nesting depth costs heap, not native
// stack.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "python/pickle_emit/pickle_value.hpp"

namespace molvex::pickle_emit {

using Buffer = std::vector<uint8_t>;

// PROTO 4, the value, STOP.
Buffer emit_pickle(const PickleValue& value);
// The same bytes appended to `out`.
void append_pickle(Buffer& out, const PickleValue& value);
// Appends the opcodes of one value (no PROTO, no STOP).
void emit_value(Buffer& out, const PickleValue& value);
// The smallest of BININT1, BININT2, BININT and LONG1 that holds v.
void emit_int(Buffer& out, int64_t v);
// SHORT_BINUNICODE below 256 bytes, BINUNICODE below 4 GiB, BINUNICODE8 above.
void emit_str(Buffer& out, std::string_view s);

}  // namespace molvex::pickle_emit
