// The pickle opcodes the emitter writes (and the worker's direct argument load reads), named
// as Python's pickletools names them.
#pragma once

#include <cstdint>

namespace molvex::pickle_emit {

enum Op : uint8_t {
  PROTO = 0x80,
  FRAME = 0x95,
  MEMOIZE = 0x94,
  STOP = 0x2E,
  NONE = 0x4E,
  NEWTRUE = 0x88,
  NEWFALSE = 0x89,
  BININT1 = 0x4B,
  BININT2 = 0x4D,
  BININT = 0x4A,
  LONG1 = 0x8A,
  BINFLOAT = 0x47,
  SHORT_BINUNICODE = 0x8C,
  BINUNICODE = 0x58,
  BINUNICODE8 = 0x8D,
  STACK_GLOBAL = 0x93,
  EMPTY_TUPLE = 0x29,
  TUPLE1 = 0x85,
  TUPLE2 = 0x86,
  TUPLE3 = 0x87,
  MARK = 0x28,
  TUPLE = 0x74,
  EMPTY_LIST = 0x5D,
  APPEND = 0x61,
  APPENDS = 0x65,
  REDUCE = 0x52,
  EMPTY_DICT = 0x7D,
  SETITEM = 0x73,
  BUILD = 0x62,
};

}  // namespace molvex::pickle_emit
