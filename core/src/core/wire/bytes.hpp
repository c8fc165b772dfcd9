// Byte strings, and the two cursors every codec works through: the Writer, which counts or fills,
// and the Reader over untrusted input, which keeps the decoder's first error text.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/types/task_key.hpp"
#include "core/wire/buffer_cache.hpp"

static_assert(std::endian::native == std::endian::little, "the wire encoding assumes a little-endian host");

namespace molvex {

// Addresses and client ids are immutable shared strings, like task keys: copies share storage.
using WorkerAddress = TaskKey;
using ClientId = TaskKey;

namespace wire {

// An owned byte string. Growing it never zero-fills, and a large one may reuse the pages of
// one freed shortly before (see buffer_cache.hpp). Copies of byte ranges in and out of it,
// and growth, move whole blocks: the standard container copies element by element for any
// allocator but its own.
//
// It may carry the CRC-32 of its bytes, recorded by whoever computed or verified it over them
// (a receiver that checked a frame), so that sending the same bytes on frames them without
// summing them again. Every member that can change the bytes or hands out a way to write them
// (non-const data(), iterators and element access, every modifier) drops the checksum first:
// a carried checksum always describes the bytes as they are. Copies carry it too; a moved-from
// string loses it. Only code that reaches the underlying vector directly (a cast to it, a
// free function taking it) could change the bytes behind it, and nothing here does.
class Bytes : public std::vector<uint8_t, ByteAllocator<uint8_t>> {
  using Base = std::vector<uint8_t, ByteAllocator<uint8_t>>;
  template <class It>
  static constexpr bool kBlock = std::contiguous_iterator<It> && sizeof(std::iter_value_t<It>) == 1 &&
                                 std::is_trivially_copyable_v<std::iter_value_t<It>>;

 public:
  Bytes() noexcept = default;
  explicit Bytes(size_t n) : Base(n) {}
  Bytes(size_t n, uint8_t v) : Base(n, v) {}
  Bytes(std::initializer_list<uint8_t> il) : Base(il) {}
  template <std::input_iterator It>
  Bytes(It first, It last) {
    if constexpr (kBlock<It>) {
      insert(end(), first, last);
    } else {
      Base::assign(first, last);
    }
  }
  Bytes(const Bytes& o) : Base() {
    insert(end(), o.begin(), o.end());
    crc_ = o.crc_;
  }
  Bytes(Bytes&& o) noexcept : Base(static_cast<Base&&>(o)), crc_(o.crc_) { o.crc_.reset(); }
  Bytes& operator=(const Bytes& o) {
    if (this != &o) {
      assign(o.begin(), o.end());
      crc_ = o.crc_;
    }
    return *this;
  }
  Bytes& operator=(Bytes&& o) noexcept {
    if (this != &o) {
      Base::operator=(static_cast<Base&&>(o));
      crc_ = o.crc_;
      o.crc_.reset();
    }
    return *this;
  }
  Bytes& operator=(std::initializer_list<uint8_t> il) {
    crc_.reset();
    Base::operator=(il);
    return *this;
  }

  // The CRC-32 recorded for these bytes, if one was and nothing could have changed them since.
  std::optional<uint32_t> carried_crc32() const noexcept { return crc_; }
  // Records `crc` as the CRC-32 of the bytes as they are now: only right after computing or
  // verifying it over exactly these bytes.
  void carry_crc32(uint32_t crc) noexcept { crc_ = crc; }

  // Write access drops the carried checksum; read access through a const string keeps it.
  using Base::at;
  using Base::back;
  using Base::begin;
  using Base::data;
  using Base::end;
  using Base::front;
  using Base::rbegin;
  using Base::rend;
  using Base::operator[];
  uint8_t* data() noexcept {
    crc_.reset();
    return Base::data();
  }
  iterator begin() noexcept {
    crc_.reset();
    return Base::begin();
  }
  iterator end() noexcept {
    crc_.reset();
    return Base::end();
  }
  reverse_iterator rbegin() noexcept {
    crc_.reset();
    return Base::rbegin();
  }
  reverse_iterator rend() noexcept {
    crc_.reset();
    return Base::rend();
  }
  uint8_t& operator[](size_t i) noexcept {
    crc_.reset();
    return Base::operator[](i);
  }
  uint8_t& at(size_t i) {
    crc_.reset();
    return Base::at(i);
  }
  uint8_t& front() noexcept {
    crc_.reset();
    return Base::front();
  }
  uint8_t& back() noexcept {
    crc_.reset();
    return Base::back();
  }
  void push_back(uint8_t v) {
    crc_.reset();
    Base::push_back(v);
  }
  uint8_t& emplace_back(uint8_t v) {
    crc_.reset();
    return Base::emplace_back(v);
  }
  void pop_back() noexcept {
    crc_.reset();
    Base::pop_back();
  }
  iterator emplace(const_iterator pos, uint8_t v) {
    crc_.reset();
    return Base::emplace(pos, v);
  }
  iterator erase(const_iterator pos) {
    crc_.reset();
    return Base::erase(pos);
  }
  iterator erase(const_iterator first, const_iterator last) {
    crc_.reset();
    return Base::erase(first, last);
  }
  void clear() noexcept {
    crc_.reset();
    Base::clear();
  }
  void swap(Bytes& o) noexcept {
    Base::swap(o);
    std::swap(crc_, o.crc_);
  }
  friend void swap(Bytes& a, Bytes& b) noexcept { a.swap(b); }

  void reserve(size_t n) {
    crc_.reset();
    if (n > capacity()) regrow(n);
  }
  void shrink_to_fit() {
    crc_.reset();
    Base::shrink_to_fit();
  }
  // Growing past the capacity at least doubles it, as the standard container does: code
  // that appends by resizing stays linear.
  void resize(size_t n) {
    crc_.reset();
    if (n > capacity()) regrow(std::max(n, 2 * size()));
    Base::resize(n);
  }
  void resize(size_t n, uint8_t v) {
    crc_.reset();
    if (n > capacity()) regrow(std::max(n, 2 * size()));
    Base::resize(n, v);
  }

  // The base's own insert and assign are not brought in: clang finds its iterator template
  // and the one below equally good for byte pointers.
  iterator insert(const_iterator pos, uint8_t v) {
    crc_.reset();
    return Base::insert(pos, v);
  }
  iterator insert(const_iterator pos, size_t n, uint8_t v) {
    crc_.reset();
    return Base::insert(pos, n, v);
  }
  iterator insert(const_iterator pos, std::initializer_list<uint8_t> il) {
    crc_.reset();
    return Base::insert(pos, il);
  }
  template <std::input_iterator It>
  iterator insert(const_iterator pos, It first, It last) {
    crc_.reset();
    if constexpr (kBlock<It>) {
      const auto at = static_cast<size_t>(pos - cbegin());
      const auto n = static_cast<size_t>(last - first);
      const auto* src = reinterpret_cast<const uint8_t*>(std::to_address(first));
      // A few bytes are as quick one by one; a range of itself is left to the base.
      if (n < 64 || (src + n > data() && src < data() + capacity())) return Base::insert(pos, first, last);
      const size_t old = size();
      if (old + n > capacity()) regrow(std::max(old + n, 2 * old));
      Base::resize(old + n);
      uint8_t* d = data();
      if (at < old) std::memmove(d + at + n, d + at, old - at);
      std::memcpy(d + at, src, n);
      return begin() + static_cast<ptrdiff_t>(at);
    } else {
      return Base::insert(pos, first, last);
    }
  }

  void assign(size_t n, uint8_t v) {
    crc_.reset();
    Base::assign(n, v);
  }
  void assign(std::initializer_list<uint8_t> il) {
    crc_.reset();
    Base::assign(il);
  }
  template <std::input_iterator It>
  void assign(It first, It last) {
    crc_.reset();
    if constexpr (kBlock<It>) {
      const auto* src = reinterpret_cast<const uint8_t*>(std::to_address(first));
      if (first != last && src < data() + capacity() && src + (last - first) > data()) return Base::assign(first, last);
      clear();
      insert(end(), first, last);
    } else {
      Base::assign(first, last);
    }
  }

 private:
  // Moves the bytes to a buffer with room for `cap`.
  void regrow(size_t cap) {
    Bytes fresh;
    fresh.Base::reserve(cap);
    fresh.Base::resize(size());
    if (!empty()) std::memcpy(fresh.data(), data(), size());
    Base::swap(fresh);
  }

  std::optional<uint32_t> crc_;
};

// Advises huge pages for the whole 2 MiB pages inside [p, p + n), when the region is large
// enough to hold some: a fresh buffer of tens of MiB otherwise costs one page fault per
// 4 KiB, which on virtual machines outweighs copying into it. Purely a hint; failures are
// ignored.
void advise_huge_pages(void* p, size_t n);

// An empty byte string with room for n bytes, the advice applied before any byte of it is
// touched.
Bytes reserved_bytes(size_t n);

// An immutable byte buffer whose copies share storage (one atomic increment per copy). It may view a
// range of memory kept alive by any owner, so a slice of a larger buffer costs no copy.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(Bytes bytes);
  explicit SharedBytes(std::span<const uint8_t> bytes);  // copies
  explicit SharedBytes(std::string_view bytes);           // copies
  SharedBytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size) noexcept
      : owner_(std::move(owner)), data_(data), size_(size) {}

  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const uint8_t> span() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
  const uint8_t* begin() const noexcept { return data_; }
  const uint8_t* end() const noexcept { return data_ + size_; }
  uint8_t operator[](size_t i) const noexcept { return data_[i]; }
  // A view of [offset, offset + length) sharing this buffer's owner; clamps to the buffer.
  SharedBytes slice(size_t offset, size_t length) const noexcept;
  Bytes to_vector() const { return Bytes(begin(), end()); }
  // Number of handles sharing the storage (0 for an empty default value).
  long use_count() const noexcept { return owner_.use_count(); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return a.size_ == b.size_ && (a.data_ == b.data_ || a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The decoder's error texts. Connection layers report them verbatim as their serialization error.
std::string truncated_text();                                          // input ended early
std::string variant_index_text(uint64_t index, uint64_t count);        // index out of range
std::string bool_byte_text(uint8_t byte);                              // boolean byte not 0/1
std::string option_tag_text(uint8_t byte);                             // option marker not 0/1
std::string too_long_text(uint64_t len, uint64_t max_len);             // string over its limit

// Only counts bytes (the size pass), or appends exactly the counted bytes to a buffer (the
// write pass). The write pass appends into room reserved beforehand, so the bytes are written
// once: nothing is zero-filled ahead of them and the buffer never moves.
class Writer {
 public:
  // A large byte string a referencing pass left where it lies: its bytes belong in the
  // encoding at `at`, the position in the output buffer where the pass reached them.
  struct Ref {
    size_t at;
    const uint8_t* data;
    size_t size;
    // The CRC-32 of the bytes, when the byte string carried one.
    std::optional<uint32_t> crc = std::nullopt;
    // The bytes are an owned string of the value written (not borrowed memory).
    bool owned = false;
  };

  Writer() = default;  // counting pass
  // Writes the `size` bytes after the end of `out`. It makes room for them at once (growth
  // never zero-fills) and copies each field straight in; finish() then checks the count.
  Writer(Bytes& out, size_t size) : out_(&out), room_(size) { open(out); }
  // A referencing pass: byte strings of `ref_from` bytes or more written with
  // put_bytes_large are recorded in `refs` instead of appended. `copied` is what the
  // counting pass found to be left to copy (`out` null: only counted).
  Writer(Bytes* out, size_t copied, std::vector<Ref>& refs, size_t ref_from)
      : out_(out), room_(copied), refs_(&refs), ref_from_(ref_from) {
    if (out_ != nullptr) open(*out_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // A writing pass left without finish() (a codec threw) keeps only the bytes it wrote.
  ~Writer() {
    if (out_ != nullptr && !finished_) out_->resize(start_ + filled_);
  }

  bool counting() const noexcept { return out_ == nullptr; }
  // Bytes of the encoding, referenced ones included.
  size_t size() const noexcept { return pos_; }
  // Bytes that a referencing pass left where they lie.
  size_t referenced() const noexcept { return referenced_; }
  // Ends a writing pass, which must have written exactly the bytes it made room for. A pass
  // that wrote fewer (a codec whose passes disagree) throws rather than leave unwritten bytes
  // in the buffer, and takes `out` back to what it held before, as an overflow does.
  void finish() {
    if (out_ != nullptr && filled_ != room_) miscounted("fewer");
    finished_ = true;
  }

  void put(const void* src, size_t n) {
    if (out_ != nullptr && n != 0) {
      if (n > room_ - filled_) miscounted("more");
      std::memcpy(dst_ + filled_, src, n);
      filled_ += n;
    }
    pos_ += n;
  }
  template <class I>
  void put_int(I v) {
    static_assert(std::is_integral_v<I> || std::is_enum_v<I>);
    put(&v, sizeof v);
  }
  void put_u8(uint8_t v) { put_int(v); }
  void put_bool(bool v) { put_u8(v ? 1 : 0); }
  void put_u32(uint32_t v) { put_int(v); }
  void put_i32(int32_t v) { put_int(v); }
  void put_u64(uint64_t v) { put_int(v); }
  void put_i64(int64_t v) { put_int(v); }
  void put_f64(double v) { put_int(std::bit_cast<uint64_t>(v)); }
  void put_len(size_t n) { put_u64(static_cast<uint64_t>(n)); }
  void put_bytes(std::span<const uint8_t> b) {
    put_len(b.size());
    put(b.data(), b.size());
  }
  void put_str(std::string_view s) {
    put_len(s.size());
    put(s.data(), s.size());
  }
  // A byte string that may be large: the same bytes as put_bytes, referenced rather than
  // copied by a referencing pass. The bytes must outlive every use of the references.
  void put_bytes_large(std::span<const uint8_t> b, std::optional<uint32_t> crc = std::nullopt) {
    put_referenced(b, crc, false);
  }
  // The same for an owned string, whose carried CRC-32 goes with the reference.
  void put_bytes_large(const Bytes& b) { put_referenced({b.data(), b.size()}, b.carried_crc32(), true); }

 private:
  void open(Bytes& out) {
    start_ = out.size();
    if (refs_ != nullptr) first_ref_ = refs_->size();
    out.resize(start_ + room_);
    dst_ = out.data() + start_;
  }
  void put_referenced(std::span<const uint8_t> b, std::optional<uint32_t> crc, bool owned) {
    if (refs_ == nullptr || b.size() < ref_from_) return put_bytes(b);
    put_len(b.size());
    if (out_ != nullptr) refs_->push_back({start_ + filled_, b.data(), b.size(), crc, owned});
    pos_ += b.size();
    referenced_ += b.size();
  }
  // Takes `out` back to where it was and throws: "more" or "fewer" bytes than counted.
  [[noreturn]] void miscounted(const char* which);
  Bytes* out_ = nullptr;
  uint8_t* dst_ = nullptr;  // where the bytes of this pass go in `out`
  size_t start_ = 0;        // the size of `out` before this pass
  size_t room_ = 0;         // bytes this pass is to write into `out`
  size_t filled_ = 0;       // bytes written into `out` so far
  bool finished_ = false;   // `out` holds what this pass wrote and nothing else
  size_t pos_ = 0;
  std::vector<Ref>* refs_ = nullptr;
  size_t first_ref_ = 0;  // where the references this pass records begin in `refs_`
  size_t ref_from_ = 0;
  size_t referenced_ = 0;
};

// A cursor over untrusted input. The first failure is kept with its text; afterwards every read fails.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> input) noexcept
      : begin_(input.data()), cur_(input.data()), end_(input.data() + input.size()) {}

  bool ok() const noexcept { return !failed_; }
  const std::string& error() const noexcept { return error_; }
  size_t remaining() const noexcept { return static_cast<size_t>(end_ - cur_); }
  size_t position() const noexcept { return static_cast<size_t>(cur_ - begin_); }

  // Records `text` unless an earlier failure is already recorded, and stops further reads.
  void fail(std::string text);
  void fail_truncated() { fail(truncated_text()); }

  // The next n bytes (valid as long as the input is), or nullptr after recording a failure.
  const uint8_t* take(size_t n) {
    if (failed_) return nullptr;
    if (n > remaining()) {
      fail_truncated();
      return nullptr;
    }
    const uint8_t* p = cur_;
    cur_ += n;
    return p;
  }
  bool read(void* dst, size_t n) {
    const uint8_t* p = take(n);
    if (p == nullptr) return false;
    if (n != 0) std::memcpy(dst, p, n);
    return true;
  }
  template <class I>
  bool get_int(I& v) {
    static_assert(std::is_integral_v<I>);
    return read(&v, sizeof v);
  }
  bool get_u8(uint8_t& v) { return get_int(v); }
  bool get_u32(uint32_t& v) { return get_int(v); }
  bool get_i32(int32_t& v) { return get_int(v); }
  bool get_u64(uint64_t& v) { return get_int(v); }
  bool get_i64(int64_t& v) { return get_int(v); }
  bool get_f64(double& v) {
    uint64_t bits = 0;
    if (!get_int(bits)) return false;
    v = std::bit_cast<double>(bits);
    return true;
  }
  bool get_bool(bool& v);
  // An option marker: false on failure, otherwise `present` says whether a value follows.
  bool get_option(bool& present);
  // A u32 variant index that must be below `count`.
  bool get_variant_index(uint32_t& index, size_t count);
  bool get_len(uint64_t& n) { return get_u64(n); }
  // A length-prefixed byte string as a view into the input.
  bool get_bytes_view(std::span<const uint8_t>& out);
  // A length-prefixed byte string copied into `out`, or, when it fills at least half of a
  // buffer handed over with donate(), that buffer itself with the string moved to its front,
  // or the bytes handed over with splice() as they are.
  bool get_bytes(Bytes& out) {
    std::span<const uint8_t> s;
    if (!get_bytes_view(s)) return false;
    if (spliced_ != nullptr && spliced_taken_ && s.data() == std::as_const(*spliced_).data()) {
      out = std::move(*spliced_);
      spliced_ = nullptr;
      return true;
    }
    if (donor_ != nullptr && s.size() >= donor_min_ && 2 * s.size() >= donor_->size()) {
      // Only bytes before the read position are overwritten: the rest of the input stays.
      std::memmove(donor_->data(), s.data(), s.size());
      donor_->resize(s.size());
      out = std::move(*donor_);
      donor_ = nullptr;
      return true;
    }
    out.assign(s.begin(), s.end());
    return true;
  }
  // Lets get_bytes take over `buffer`, which holds this reader's input and must outlive it,
  // for one byte string of at least `min_size` bytes. The buffer is left empty if it does.
  void donate(Bytes& buffer, size_t min_size) noexcept {
    donor_ = &buffer;
    donor_min_ = min_size;
  }
  // Lets the reader find a byte string that is not in the input: the string whose length
  // ends at input position `at` and which is as long as `bytes` is `bytes` itself, and the
  // input goes on at `at` with what followed the string. `bytes` must outlive the reader.
  void splice(size_t at, Bytes& bytes) noexcept {
    spliced_ = &bytes;
    spliced_at_ = at;
  }
  // Whether the spliced string was read.
  bool spliced_taken() const noexcept { return spliced_taken_; }

  // A byte string that the input ends inside of: where its bytes begin and the length its
  // prefix declares. Set when that is what made a read fail.
  struct Cut {
    size_t at;
    uint64_t len;
  };
  const std::optional<Cut>& cut() const noexcept { return cut_; }

  // A length-prefixed UTF-8 string as a view into the input; invalid UTF-8 fails, and so does
  // a string longer than `max_len` bytes (checked before its bytes are scanned).
  bool get_str_view(std::string_view& out, size_t max_len = std::numeric_limits<size_t>::max());

  // How many items of a container announced with `count` may be reserved up front: never more than
  // the remaining input can hold (at `min_item_size` wire bytes each) and never more than about 1 MiB
  // of memory (`item_mem_size` bytes each). Containers grow past this as items actually decode.
  size_t prealloc_limit(uint64_t count, size_t min_item_size, size_t item_mem_size) const noexcept {
    uint64_t cap = count;
    if (min_item_size > 0) cap = std::min<uint64_t>(cap, remaining() / min_item_size);
    cap = std::min<uint64_t>(cap, kMaxPrealloc / std::max<size_t>(item_mem_size, 1));
    return static_cast<size_t>(cap);
  }
  // Items whose encoding may take no bytes at all cannot be bounded by the input; a count of them
  // beyond this is treated as corrupt input.
  static constexpr uint64_t kMaxZeroSizeItems = uint64_t{1} << 20;
  static constexpr size_t kMaxPrealloc = size_t{1} << 20;

 private:
  const uint8_t* begin_;
  const uint8_t* cur_;
  const uint8_t* end_;
  bool failed_ = false;
  std::string error_;
  Bytes* donor_ = nullptr;
  size_t donor_min_ = 0;
  Bytes* spliced_ = nullptr;
  size_t spliced_at_ = 0;
  bool spliced_taken_ = false;
  std::optional<Cut> cut_;
};

}  // namespace wire
}  // namespace molvex
