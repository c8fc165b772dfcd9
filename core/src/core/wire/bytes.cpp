/*
 * Implements the parts of the byte strings and codec cursors that are not inline: huge-page
 * advice, shared buffers, error texts, the Writer's failure path and the Reader's checked reads.
 * Reads build on each other, from a length to a byte view to a UTF-8 view, each adding its own
 * check and setting its output only on success. The first failure fixes the error text and stops
 * the cursor, so a decoder may test for it late.
 */
#include "core/wire/bytes.hpp"

#include "core/types/utf8.hpp"

#include <sys/mman.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace molvex::wire {

namespace {
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
// A range of 4 MiB holds at least one aligned 2 MiB page wherever it starts.
constexpr size_t kAdviseFrom = size_t{4} << 20;
}  // namespace

void advise_huge_pages(void* p, size_t n) {
  if (p == nullptr || n < kAdviseFrom) return;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  // Rounds inwards: 5 MiB starting at address 1 MiB is advised from 2 MiB to 6 MiB.
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHugePage - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

Bytes reserved_bytes(size_t n) {
  Bytes v;
  v.reserve(n);
  advise_huge_pages(v.data(), n);
  return v;
}

SharedBytes::SharedBytes(Bytes bytes) {
  if (bytes.empty()) return;
  auto owner = std::make_shared<const Bytes>(std::move(bytes));
  // Read from the vector in its final place; moving the handle into `owner_` afterwards does not
  // move the bytes. Empty input returns earlier and holds no owner.
  data_ = owner->data();
  size_ = owner->size();
  owner_ = std::move(owner);
}

// One allocation holds the count and the bytes, and the bytes are written once.
SharedBytes::SharedBytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  std::shared_ptr<uint8_t[]> owner = std::make_shared_for_overwrite<uint8_t[]>(bytes.size());
  std::memcpy(owner.get(), bytes.data(), bytes.size());
  data_ = owner.get();
  size_ = bytes.size();
  owner_ = std::move(owner);
}

SharedBytes::SharedBytes(std::string_view bytes)
    : SharedBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {}

SharedBytes SharedBytes::slice(size_t offset, size_t length) const noexcept {
  // The offset is clamped first, so the subtraction below cannot wrap. On 10 bytes, slice(8, 5)
  // gives 2 bytes and slice(20, 5) gives none.
  offset = std::min(offset, size_);
  length = std::min(length, size_ - offset);
  return SharedBytes(owner_, data_ + offset, length);
}

std::string truncated_text() { return "io error: unexpected end of file"; }

std::string variant_index_text(uint64_t index, uint64_t count) {
  return fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, count);
}

std::string bool_byte_text(uint8_t byte) {
  return fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", byte);
}

std::string option_tag_text(uint8_t byte) { return fmt::format("tag for enum is not valid, found {}", byte); }

std::string too_long_text(uint64_t len, uint64_t max_len) {
  return fmt::format("string of {} bytes is longer than the {} bytes allowed here", len, max_len);
}

void Writer::miscounted(const char* which) {
  // The bytes past `start_` are partly unwritten: none of them may stay.
  out_->resize(start_);
  // Must be set before the throw, or the destructor would resize `out` to include this pass's
  // bytes again.
  finished_ = true;
  // References recorded by this pass point at positions just cut off; those of earlier passes
  // stay.
  if (refs_ != nullptr) refs_->erase(refs_->begin() + static_cast<std::ptrdiff_t>(first_ref_), refs_->end());
  throw std::logic_error(std::string("wire encoder wrote ") + which + " bytes than its size pass counted");
}

void Reader::fail(std::string text) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(text);
  cur_ = end_;
}

bool Reader::get_bool(bool& v) {
  uint8_t b = 0;
  if (!get_u8(b)) return false;
  if (b > 1) {
    fail(bool_byte_text(b));
    return false;
  }
  v = b == 1;
  return true;
}

bool Reader::get_option(bool& present) {
  uint8_t b = 0;
  if (!get_u8(b)) return false;
  if (b > 1) {
    fail(option_tag_text(b));
    return false;
  }
  present = b == 1;
  return true;
}

bool Reader::get_variant_index(uint32_t& index, size_t count) {
  uint32_t i = 0;
  if (!get_u32(i)) return false;
  if (i >= count) {
    fail(variant_index_text(i, count));
    return false;
  }
  index = i;
  return true;
}

bool Reader::get_bytes_view(std::span<const uint8_t>& out) {
  uint64_t n = 0;
  if (!get_len(n)) return false;
  // The position is now just past the length prefix. Both place and length must match, and only
  // once; the cursor stays put because the string's bytes are not in the input.
  if (spliced_ != nullptr && !spliced_taken_ && position() == spliced_at_ && n == spliced_->size()) {
    spliced_taken_ = true;
    // Const access keeps the carried CRC-32, which the non-const data() would drop. get_bytes
    // recognises the spliced string by this pointer.
    out = std::span<const uint8_t>(std::as_const(*spliced_).data(), spliced_->size());
    return true;
  }
  // The length is checked against the input before anything is allocated for it.
  if (n > remaining()) {
    // Recorded before failing, because fail() moves the cursor to the end and position() would
    // then be wrong.
    if (!failed_) cut_ = Cut{position(), n};
    fail_truncated();
    return false;
  }
  const uint8_t* p = take(static_cast<size_t>(n));
  out = std::span<const uint8_t>(p, static_cast<size_t>(n));
  return true;
}

bool Reader::get_str_view(std::string_view& out, size_t max_len) {
  std::span<const uint8_t> bytes;
  if (!get_bytes_view(bytes)) return false;
  if (bytes.size() > max_len) {
    fail(too_long_text(bytes.size(), max_len));
    return false;
  }
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto fault = find_utf8_fault(s)) {
    fail(std::string(kInvalidUtf8StringPrefix) + utf8_fault_text(*fault));
    return false;
  }
  out = s;
  return true;
}

}  // namespace molvex::wire
