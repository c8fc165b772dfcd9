/*
 * Turns a records blob into pending tasks in one forward pass over a Reader. decode_blob walks the
 * chunks; for each it loads the name tables, appends the function pickles to one list that spans
 * all chunks, then builds a key, a function index and an argument tree per record, calling
 * decode_slot for the slots. Dependency slots write into the current record's list through
 * SlotContext, which also carries the allowance for key text across the whole blob. Function
 * indexes become shared pickles only after the last chunk. The first failure drops the tasks and
 * returns the reader's text.
 */
#include "python/records_proto/blob.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/config/config.hpp"

namespace molvex::records_proto {
namespace {

using pickle_emit::PickleItems;

std::string with_byte(const char* before, uint8_t v, const char* after = "") {
  // std::to_string promotes the byte to int, so a tag of 7 reads as the digit 7 and not as a
  // control character.
  return before + std::to_string(v) + after;
}

// At most as many entries as the unread bytes could describe, each entry
// taking at least `min_bytes`: a count from the blob never sizes memory the
// blob does not back.
size_t bounded(uint64_t count, const Reader& r, size_t min_bytes) {
  // remaining() is what is left after the count itself was read: a count of 1,000,000 with 70
  // bytes left and entries of at least 7 bytes gives 10. The result is only a hint for reserve;
  // the loops still run to the full count and fail when the bytes run out.
  return static_cast<size_t>(std::min<uint64_t>(count, r.remaining() / min_bytes));
}

// Room for `more` entries without giving up geometric growth, so that many
// small chunks do not copy the whole list each time.
template <class T>
void reserve_more(std::vector<T>& v, size_t more) {
  const size_t want = v.size() + more;
  // With 100 entries in a capacity of 100, 5 more reserve 200, not 105.
  if (want > v.capacity()) v.reserve(std::max(want, v.capacity() * 2));
}

bool read_names(Reader& r, std::vector<std::string>& names) {
  uint32_t n;
  if (!r.u32(n)) return false;
  names.clear();
  names.reserve(bounded(n, r, 4));
  for (uint32_t i = 0; i < n; ++i) {
    names.emplace_back();
    if (!r.string(names.back())) return false;
  }
  return true;
}

bool optional_i64(Reader& r, std::optional<int64_t>& out) {
  uint8_t present;
  if (!r.u8(present)) return false;
  // `out` keeps its value here, so callers pass a fresh optional to get None for an absent part.
  if (present == 0) return true;
  int64_t v;
  if (!r.i64(v)) return false;
  out = v;
  return true;
}

}  // namespace

bool Reader::coord(std::vector<uint32_t>& out) {
  uint8_t n;
  if (!u8(n)) return false;
  out.resize(n);
  for (uint8_t i = 0; i < n; ++i) {
    if (!u32(out[i])) return false;
  }
  return true;
}

bool Reader::varbytes(std::span<const uint8_t>& out) {
  uint32_t n;
  if (!u32(n)) return false;
  const uint8_t* p;
  if (!take(n, p)) return false;
  out = {p, n};
  return true;
}

bool Reader::string(std::string& out) {
  std::span<const uint8_t> bytes;
  if (!varbytes(bytes)) return false;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!molvex::valid_utf8(text)) return fail("non-utf8 string in records blob");
  out.assign(text);
  return true;
}

std::string key_string(std::string_view name, std::span<const uint32_t> coord) {
  std::string key;
  // Five characters cover the brackets, the quotes and the comma of the empty form; 12 per
  // coordinate are a comma, a space and the ten digits of 4294967295.
  key.reserve(name.size() + 5 + coord.size() * 12);
  key += "('";
  key += name;
  if (coord.empty()) {
    key += "',)";
    return key;
  }
  key += "'";
  char digits[16];
  for (uint32_t c : coord) {
    key += ", ";
    auto end = std::to_chars(digits, digits + sizeof digits, c).ptr;
    key.append(digits, end);
  }
  key += ")";
  return key;
}

bool decode_slot(Reader& r, SlotContext& cx, PickleValue& out, int depth) {
  uint8_t tag;
  if (!r.u8(tag)) return false;
  switch (tag) {
    case 0: {  // dependency
      uint32_t index;
      if (!r.u32(index) || !r.coord(cx.coord)) return false;
      if (index >= cx.dep_names.size()) return r.fail("dep name index out of range");
      std::string key = key_string(cx.dep_names[index], cx.coord);
      if (!cx.spend_key_text(key.size())) return r.fail(std::string(kKeyTextError));
      cx.deps->push_back(key);
      out = pickle_emit::FutureKey{std::move(key)};
      return true;
    }
    case 1: {  // index: slices and integers
      uint8_t n;
      if (!r.u8(n)) return false;
      PickleItems items;
      items.reserve(n);
      for (uint8_t i = 0; i < n; ++i) {
        uint8_t element;
        if (!r.u8(element)) return false;
        if (element == 0) {
          pickle_emit::Slice s;
          if (!optional_i64(r, s.start) || !optional_i64(r, s.stop) || !optional_i64(r, s.step)) return false;
          items.emplace_back(s);
        } else if (element == 1) {
          int64_t v;
          if (!r.i64(v)) return false;
          items.emplace_back(v);
        } else {
          return r.fail(with_byte("unknown index-element tag ", element));
        }
      }
      out = pickle_emit::make_tuple(std::move(items));
      return true;
    }
    case 2: {  // tuple of integers
      uint8_t n;
      if (!r.u8(n)) return false;
      PickleItems items;
      items.reserve(n);
      for (uint8_t i = 0; i < n; ++i) {
        int64_t v;
        if (!r.i64(v)) return false;
        items.emplace_back(v);
      }
      out = pickle_emit::make_tuple(std::move(items));
      return true;
    }
    case 3: {  // list of slots
      uint32_t n;
      if (!r.u32(n)) return false;
      // A top slot has depth 0, so 256 lists inside one another decode and the 257th is refused;
      // the bound also limits this function's own recursion.
      if (depth + 1 > kMaxSlotDepth) return r.fail(std::string(kSlotDepthError));
      PickleItems items;
      items.reserve(bounded(n, r, 2));  // the smallest slot is two bytes
      for (uint32_t i = 0; i < n; ++i) {
        items.emplace_back();
        // items.back() stays valid through the recursion, since inner lists fill vectors of their
        // own.
        if (!decode_slot(r, cx, items.back(), depth + 1)) return false;
      }
      out = pickle_emit::make_list(std::move(items));
      return true;
    }
    case 4: {  // scalar
      uint8_t kind;
      if (!r.u8(kind)) return false;
      if (kind == 0) {
        int64_t v;
        if (!r.i64(v)) return false;
        out = v;
        return true;
      }
      if (kind == 1) {
        double v;
        if (!r.f64(v)) return false;
        out = v;
        return true;
      }
      return r.fail(with_byte("unknown scalar num tag ", kind));
    }
    default:
      return r.fail(with_byte("unsupported slot tag ", tag, " (literal/callkw?)"));
  }
}

DecodedBlob decode_blob(std::span<const uint8_t> blob, std::span<const uint8_t> identity) {
  Reader r(blob);
  DecodedBlob out;
  // Tasks decoded before the failure are dropped, so a result with an error never carries part of
  // a graph.
  auto failed = [&] {
    out.tasks.clear();
    out.tasks.shrink_to_fit();
    out.error = r.error();
    return std::move(out);
  };

  uint8_t version;
  if (!r.u8(version)) return failed();
  if (version != 1) {
    r.fail(with_byte("records protocol version ", version, ", expected 1"));
    return failed();
  }
  uint32_t chunks;
  if (!r.u32(chunks)) return failed();

  std::vector<wire::SharedBytes> functions;
  std::optional<size_t> identity_index;
  std::vector<uint64_t> func_index;  // per task, resolved once every chunk is read
  std::vector<std::string> names, dep_names;
  std::vector<uint32_t> coord;
  // A blob of 1,000 bytes may produce 64,000 + 1,048,576 bytes of key text, with task keys and
  // dependency keys drawing on the same sum.
  SlotContext cx{{}, nullptr, blob.size() * kKeyTextFactor + kKeyTextSlack};

  for (uint32_t c = 0; c < chunks; ++c) {
    uint8_t grammar;
    if (!r.u8(grammar)) return failed();
    if (grammar != 1) {
      r.fail(with_byte("records chunk grammar version ", grammar, ", expected 1"));
      return failed();
    }
    if (!read_names(r, names) || !read_names(r, dep_names)) return failed();
    // Set again for each chunk: read_names refills the vector and may move its storage, which
    // would leave the old span dangling.
    cx.dep_names = dep_names;

    uint32_t nfuncs;
    if (!r.u32(nfuncs)) return failed();
    // The chunk's functions start here in the common list: with 3 functions already held, relative
    // index 1 means entry 4. Kept as 64 bits so that adding a u32 cannot wrap.
    const uint64_t base = functions.size();
    reserve_more(functions, bounded(nfuncs, r, 4));
    for (uint32_t i = 0; i < nfuncs; ++i) {
      std::span<const uint8_t> f;
      if (!r.varbytes(f)) return failed();
      functions.emplace_back(f);
    }

    uint32_t nrecords;
    if (!r.u32(nrecords)) return failed();
    // The smallest record: name index, empty coordinate, identity tag, no slots.
    const size_t more = bounded(nrecords, r, 7);
    reserve_more(out.tasks, more);
    reserve_more(func_index, more);
    for (uint32_t i = 0; i < nrecords; ++i) {
      uint32_t name;
      if (!r.u32(name) || !r.coord(coord)) return failed();
      if (name >= names.size()) {
        r.fail("task name index out of range");
        return failed();
      }
      Pending task;
      task.key = key_string(names[name], coord);
      if (!cx.spend_key_text(task.key.size())) {
        r.fail(std::string(kKeyTextError));
        return failed();
      }

      uint8_t compute;
      if (!r.u8(compute)) return failed();
      if (compute == 0) {
        uint32_t relative;
        if (!r.u32(relative)) return failed();
        func_index.push_back(base + relative);
      } else if (compute == 2) {
        // The identity pickle enters the list once, at its first use. All of this chunk's
        // functions are already in, and later chunks take their base after it, so no relative
        // index shifts.
        if (!identity_index) {
          identity_index = functions.size();
          functions.emplace_back(identity);
        }
        func_index.push_back(*identity_index);
      } else {
        r.fail(with_byte("unknown compute tag ", compute));
        return failed();
      }

      uint8_t nslots;
      if (!r.u8(nslots)) return failed();
      PickleItems slots;
      slots.reserve(nslots);
      // Points into the local task, so it must be set for each record before its slots are
      // decoded.
      cx.deps = &task.deps;
      for (uint8_t s = 0; s < nslots; ++s) {
        slots.emplace_back();
        if (!decode_slot(r, cx, slots.back(), 0)) return failed();
      }
      task.args = pickle_emit::make_tuple(std::move(slots));
      out.tasks.push_back(std::move(task));
    }
  }

  for (size_t i = 0; i < out.tasks.size(); ++i) {
    // func_index and out.tasks grew together, one entry per record, so the same i addresses both.
    if (func_index[i] >= functions.size()) {
      r.fail("function index " + std::to_string(func_index[i]) + " out of range for " +
             std::to_string(functions.size()) + " functions in records blob");
      return failed();
    }
    out.tasks[i].func = functions[func_index[i]];
  }
  return out;
}

}  // namespace molvex::records_proto
