// Records blobs: a versioned binary description of a task graph, in chunks
// that each carry their own tables of task names, dependency names and
// function pickles, and records that point into those tables. Decoding needs
// no interpreter: arguments become pickle_emit trees, so a large graph is
// read while other Python threads run.
//
//   blob   u8 version (1), u32 chunk count, chunks; trailing bytes ignored
//   chunk  u8 grammar (1), u32 N + N names, u32 D + D dependency names,
//          u32 F + F function pickles (u32 length + bytes), u32 R + R records
//   record u32 name index, coord, u8 compute tag (0 call + u32 function index
//          relative to the chunk, 2 identity), u8 S + S slots
//   coord  u8 n + n u32
//   slot   u8 tag: 0 dep (u32 dependency name index, coord), 1 index (u8 E +
//          E elements: 0 slice with three u8-flagged i64, 1 i64), 2 int tuple
//          (u8 E + E i64), 3 list (u32 E + E slots), 4 scalar (0 i64, 1 f64)
//
// Every failure is a fixed text, raised to Python as NotImplementedError so
// that the submitting client falls back to sending the graph task by task.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "python/pickle_emit/pickle_value.hpp"
#include "python/records_proto/reader.hpp"
#include "core/wire/wire.hpp"

namespace molvex::records_proto {

using pickle_emit::PickleValue;

// A task between decoding (or Python records) and its task spec.
struct Pending {
  // An argument tree, or the finished pickle of the argument tuple.
  std::variant<PickleValue, wire::Bytes> args;
  std::string key;
  std::vector<std::string> deps;  // in the order met, repeats kept
  // The function pickle. Shared between the tasks that use one function, so
  // decoding stays proportional to the blob's size however many records
  // name the same large function.
  wire::SharedBytes func;
};

// Lists nested deeper than this inside one slot end the decoding.
inline constexpr int kMaxSlotDepth = 256;
inline constexpr std::string_view kSlotDepthError = "records blob nests lists deeper than 256";
// Names are referenced by index and copied into every key built from them, so
// a short blob could ask for huge keys. Decoding stops once the key text made
// exceeds this many times the blob's size (plus kKeyTextSlack): real graphs
// stay far below it.
inline constexpr uint64_t kKeyTextFactor = 64;
inline constexpr uint64_t kKeyTextSlack = uint64_t{1} << 20;
inline constexpr std::string_view kKeyTextError = "records blob keys exceed 64 times the blob's size";

// "('x',)" for an empty coordinate, "('x', 0, 12)" otherwise; the name goes
// in unchanged, so this is Python's str() of the tuple for ordinary names.
std::string key_string(std::string_view name, std::span<const uint32_t> coord);

// What the slots being decoded share.
struct SlotContext {
  std::span<const std::string> dep_names;  // the chunk's dependency names
  std::vector<std::string>* deps;          // the record's dependency list
  uint64_t key_text_left;                  // what remains of the key-text allowance
  std::vector<uint32_t> coord = {};        // scratch

  bool spend_key_text(size_t n) {
    if (n > key_text_left) return false;
    key_text_left -= n;
    return true;
  }
};

// One slot; dependency slots append their key to `*cx.deps`. False with the
// reader's error set.
bool decode_slot(Reader& r, SlotContext& cx, PickleValue& out, int depth = 0);

struct DecodedBlob {
  std::vector<Pending> tasks;  // chunk order, then record order
  std::optional<std::string> error;
  bool ok() const noexcept { return !error.has_value(); }
};

// The whole decoding. `identity` is the pickle of `lambda x: x`, used by the
// records whose compute tag is 2. Pure: no interpreter, no shared state.
DecodedBlob decode_blob(std::span<const uint8_t> blob, std::span<const uint8_t> identity);

}  // namespace molvex::records_proto
