/*
 * Serialises a value tree to pickle bytes in one depth-first pass. `open_value` writes a leaf
 * whole, or starts a container and pushes a frame; the loop in `emit_value` feeds that frame's
 * items back to `open_value`, and `close_container` writes the closing opcode once they run out.
 * Opening and closing must agree on when a MARK is written, or the loader's stack goes out of
 * step.
 */
#include "python/pickle_emit/emit.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include "python/pickle_emit/opcodes.hpp"

namespace molvex::pickle_emit {
namespace {

void put_le(Buffer& out, uint64_t v, int n) {
  // Low byte first: 300 in two bytes is 2C 01. A negative number cast to unsigned keeps its two's
  // complement low bytes, so -2 in four bytes is FE FF FF FF.
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void emit_optional_int(Buffer& out, const std::optional<int64_t>& v) {
  if (v) {
    emit_int(out, *v);
  } else {
    out.push_back(NONE);
  }
}

// One open container on the walk's own stack.
struct Frame {
  // Borrowed from the tree being written, which must stay alive and unchanged until the walk ends.
  const PickleItems* items;
  size_t next;
  bool list;
};

// Writes a leaf completely, or the opening of a container and pushes it.
void open_value(Buffer& out, const PickleValue& value, std::vector<Frame>& stack) {
  // The case numbers are the positions of the alternatives in PickleValue, so a change of order
  // there must be repeated here; otherwise std::get throws.
  switch (value.index()) {
    case 0:
      out.push_back(NONE);
      return;
    case 1:
      out.push_back(std::get<bool>(value) ? NEWTRUE : NEWFALSE);
      return;
    case 2:
      emit_int(out, std::get<int64_t>(value));
      return;
    case 3: {
      out.push_back(BINFLOAT);
      const uint64_t bits = std::bit_cast<uint64_t>(std::get<double>(value));
      // BINFLOAT is big-endian, unlike the integer opcodes: 1.0 is written as 3F F0 and six zero
      // bytes.
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
      return;
    }
    case 4:
      emit_str(out, std::get<std::string>(value));
      return;
    case 5:
      // Loads as `types.SimpleNamespace()` called without arguments; BUILD then merges the
      // one-entry dict into its attributes, so the key text ends up under `__molvex_future_key__`.
      emit_str(out, "types");
      emit_str(out, "SimpleNamespace");
      out.push_back(STACK_GLOBAL);
      out.push_back(EMPTY_TUPLE);
      out.push_back(REDUCE);
      out.push_back(EMPTY_DICT);
      emit_str(out, "__molvex_future_key__");
      emit_str(out, std::get<FutureKey>(value).key);
      out.push_back(SETITEM);
      out.push_back(BUILD);
      return;
    case 6: {
      const Slice& s = std::get<Slice>(value);
      emit_str(out, "builtins");
      emit_str(out, "slice");
      out.push_back(STACK_GLOBAL);
      emit_optional_int(out, s.start);
      emit_optional_int(out, s.stop);
      emit_optional_int(out, s.step);
      out.push_back(TUPLE3);
      out.push_back(REDUCE);
      return;
    }
    case 7: {
      const PickleItems& items = std::get<Tuple>(value).items;
      if (items.empty()) {
        out.push_back(EMPTY_TUPLE);
        return;
      }
      // TUPLE1 to TUPLE3 take a fixed number of stack items and need no mark; from four items on,
      // TUPLE collects everything above the MARK.
      if (items.size() > 3) out.push_back(MARK);
      stack.push_back(Frame{&items, 0, false});
      return;
    }
    default: {
      const PickleItems& items = std::get<List>(value).items;
      // The list goes on the stack before its items, since APPEND and APPENDS extend an existing
      // list. `[7]` becomes EMPTY_LIST, 7, APPEND; two or more items sit above a MARK for APPENDS.
      out.push_back(EMPTY_LIST);
      if (items.empty()) return;
      if (items.size() > 1) out.push_back(MARK);
      stack.push_back(Frame{&items, 0, true});
      return;
    }
  }
}

void close_container(Buffer& out, const Frame& f) {
  const size_t n = f.items->size();
  if (f.list) {
    out.push_back(n == 1 ? APPEND : APPENDS);
    return;
  }
  // Indexed by item count. Slot 0 only keeps the index aligned, as `open_value` finishes empty
  // tuples without pushing a frame.
  static constexpr uint8_t small[] = {EMPTY_TUPLE, TUPLE1, TUPLE2, TUPLE3};
  out.push_back(n <= 3 ? small[n] : static_cast<uint8_t>(TUPLE));
}

}  // namespace

void emit_int(Buffer& out, int64_t v) {
  // The one- and two-byte forms are unsigned, so negative numbers skip them: -1 takes the signed
  // four-byte BININT.
  if (v >= 0 && v < 256) {
    out.push_back(BININT1);
    out.push_back(static_cast<uint8_t>(v));
  } else if (v >= 256 && v < 65536) {
    out.push_back(BININT2);
    put_le(out, static_cast<uint64_t>(v), 2);
  } else if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
    out.push_back(BININT);
    put_le(out, static_cast<uint64_t>(v), 4);
  } else {
    // Fewest bytes whose sign extension gives v back: drop leading bytes
    // that only repeat the sign of the byte below them.
    const uint64_t u = static_cast<uint64_t>(v);
    // 2147483648 is 80 00 00 00 below four zero bytes. Three of those are dropped, but the fifth
    // byte stays: without it the top bit of 80 would make the number load as negative. The result
    // is LONG1, 5, 00 00 00 80 00.
    int n = 8;
    while (n > 1) {
      const uint8_t top = static_cast<uint8_t>(u >> (8 * (n - 1)));
      const bool below_negative = (u >> (8 * (n - 1) - 1)) & 1;
      if ((top == 0x00 && !below_negative) || (top == 0xFF && below_negative)) {
        --n;
      } else {
        break;
      }
    }
    out.push_back(LONG1);
    out.push_back(static_cast<uint8_t>(n));
    put_le(out, u, n);
  }
}

void emit_str(Buffer& out, std::string_view s) {
  // The length counts bytes, not characters, and the bytes are copied unchecked; the loader
  // decodes them as UTF-8.
  const uint64_t n = s.size();
  if (n < 256) {
    out.push_back(SHORT_BINUNICODE);
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= std::numeric_limits<uint32_t>::max()) {
    out.push_back(BINUNICODE);
    put_le(out, n, 4);
  } else {
    out.push_back(BINUNICODE8);
    put_le(out, n, 8);
  }
  out.insert(out.end(), s.begin(), s.end());
}

void emit_value(Buffer& out, const PickleValue& value) {
  std::vector<Frame> stack;
  // A leaf pushes nothing, so the loop below is skipped. For `[1, (2,)]` the output is EMPTY_LIST,
  // MARK, 1, 2, TUPLE1, APPENDS: the inner frame closes before the outer one resumes.
  open_value(out, value, stack);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.items->size()) {
      close_container(out, top);
      stack.pop_back();
      continue;
    }
    // `top` may move when the stack grows: take the item first.
    const PickleValue& item = (*top.items)[top.next++];
    open_value(out, item, stack);
  }
}

void append_pickle(Buffer& out, const PickleValue& value) {
  out.push_back(PROTO);
  // Protocol 4 is the lowest that has STACK_GLOBAL, SHORT_BINUNICODE and BINUNICODE8.
  out.push_back(4);
  emit_value(out, value);
  out.push_back(STOP);
}

Buffer emit_pickle(const PickleValue& value) {
  Buffer out;
  out.reserve(64);
  append_pickle(out, value);
  return out;
}

}  // namespace molvex::pickle_emit
