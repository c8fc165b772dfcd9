#include "core/values/data_value.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/types/utf8.hpp"

namespace molvex {
namespace {

constexpr uint64_t kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

bool mul_overflows(uint64_t a, uint64_t b, uint64_t& out) noexcept { return __builtin_mul_overflow(a, b, &out); }

void put_le(wire::Bytes& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get_le(const uint8_t* p, int width) noexcept {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Copies an R x C plane (row stride s0, element stride s1) into `dst` in C
// order, in square tiles so that the strided side of a transpose stays in
// cache instead of touching a new line for every element.
template <class Copy>
void gather_plane_tiled(const uint8_t* src, uint64_t rows, uint64_t cols, ptrdiff_t s0, ptrdiff_t s1,
                        uint64_t itemsize, uint8_t* dst, Copy copy) {
  constexpr uint64_t kTile = 32;
  for (uint64_t rb = 0; rb < rows; rb += kTile) {
    const uint64_t re = std::min(rows, rb + kTile);
    for (uint64_t cb = 0; cb < cols; cb += kTile) {
      const uint64_t ce = std::min(cols, cb + kTile);
      for (uint64_t r = rb; r < re; ++r) {
        const uint8_t* in = src + static_cast<ptrdiff_t>(r) * s0 + static_cast<ptrdiff_t>(cb) * s1;
        uint8_t* out = dst + (r * cols + cb) * itemsize;
        for (uint64_t c = cb; c < ce; ++c, in += s1, out += itemsize) copy(out, in);
      }
    }
  }
}

void gather_plane(const uint8_t* src, uint64_t rows, uint64_t cols, ptrdiff_t s0, ptrdiff_t s1, uint64_t itemsize,
                  uint8_t* dst) {
  // Fixed-size copies for the common item sizes compile to single moves.
  switch (itemsize) {
    case 1:
      return gather_plane_tiled(src, rows, cols, s0, s1, 1, dst, [](uint8_t* o, const uint8_t* i) { *o = *i; });
    case 2:
      return gather_plane_tiled(src, rows, cols, s0, s1, 2, dst,
                                [](uint8_t* o, const uint8_t* i) { std::memcpy(o, i, 2); });
    case 4:
      return gather_plane_tiled(src, rows, cols, s0, s1, 4, dst,
                                [](uint8_t* o, const uint8_t* i) { std::memcpy(o, i, 4); });
    case 8:
      return gather_plane_tiled(src, rows, cols, s0, s1, 8, dst,
                                [](uint8_t* o, const uint8_t* i) { std::memcpy(o, i, 8); });
    case 16:
      return gather_plane_tiled(src, rows, cols, s0, s1, 16, dst,
                                [](uint8_t* o, const uint8_t* i) { std::memcpy(o, i, 16); });
    default:
      return gather_plane_tiled(src, rows, cols, s0, s1, itemsize, dst,
                                [itemsize](uint8_t* o, const uint8_t* i) { std::memcpy(o, i, itemsize); });
  }
}

// Copies the elements of a non-contiguous array into `dst` in C order of its
// logical indices. Whole rows move at once when the last dimension is packed;
// otherwise the last two dimensions are copied as tiled planes.
void gather(const uint8_t* first, const std::vector<uint64_t>& shape, const std::vector<int64_t>& strides,
            uint64_t itemsize, uint8_t* dst) {
  const size_t nd = shape.size();
  const bool packed_rows = strides[nd - 1] == static_cast<int64_t>(itemsize);
  // Dimensions walked one index tuple at a time; the rest are one block.
  const size_t outer = packed_rows || nd == 1 ? nd - 1 : nd - 2;
  const uint64_t rows = outer == nd - 1 ? 1 : shape[nd - 2];
  const ptrdiff_t row_stride = outer == nd - 1 ? 0 : strides[nd - 2];
  const uint64_t cols = shape[nd - 1];
  const uint64_t block_bytes = rows * cols * itemsize;
  std::vector<uint64_t> idx(outer, 0);
  ptrdiff_t offset = 0;
  for (;;) {
    const uint8_t* src = first + offset;
    if (packed_rows) {
      std::memcpy(dst, src, block_bytes);
    } else {
      gather_plane(src, rows, cols, row_stride, strides[nd - 1], itemsize, dst);
    }
    dst += block_bytes;
    // Odometer over the outer dimensions, last of them fastest.
    size_t k = outer;
    for (;;) {
      if (k == 0) return;
      --k;
      offset += strides[k];
      if (++idx[k] < shape[k]) break;
      offset -= strides[k] * static_cast<ptrdiff_t>(shape[k]);
      idx[k] = 0;
    }
  }
}

}  // namespace

std::optional<std::vector<int64_t>> c_order_strides(std::span<const uint64_t> shape, uint64_t itemsize) {
  std::vector<int64_t> strides(shape.size());
  uint64_t stride = itemsize;
  if (stride > kI64Max) return std::nullopt;
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = static_cast<int64_t>(stride);
    if (i > 0 && (mul_overflows(stride, shape[i], stride) || stride > kI64Max)) return std::nullopt;
  }
  return strides;
}

ArrayMeta::ArrayMeta(ArrayOwner owner, std::string dtype, std::vector<uint64_t> shape, std::vector<int64_t> strides,
                     uint64_t itemsize)
    : owner_(std::move(owner)),
      dtype_(std::move(dtype)),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      itemsize_(itemsize) {
  if (strides_.size() != shape_.size()) {
    throw std::invalid_argument("array strides must have one entry per dimension");
  }
}

ArrayMeta ArrayMeta::c_order(ArrayOwner owner, std::string dtype, std::vector<uint64_t> shape, uint64_t itemsize) {
  auto strides = c_order_strides(shape, itemsize);
  if (!strides) throw std::invalid_argument("array strides do not fit in 64 bits");
  return ArrayMeta(std::move(owner), std::move(dtype), std::move(shape), std::move(*strides), itemsize);
}

std::optional<uint64_t> ArrayMeta::element_count() const noexcept {
  uint64_t n = 1;
  for (uint64_t d : shape_) {
    if (mul_overflows(n, d, n)) return std::nullopt;
  }
  return n;
}

std::optional<uint64_t> ArrayMeta::nbytes() const noexcept {
  auto n = element_count();
  uint64_t total;
  if (!n || mul_overflows(*n, itemsize_, total)) return std::nullopt;
  return total;
}

bool ArrayMeta::is_c_contiguous() const noexcept {
  uint64_t expected = itemsize_;
  for (size_t i = shape_.size(); i-- > 0;) {
    if (shape_[i] == 1) continue;
    if (strides_[i] < 0 || static_cast<uint64_t>(strides_[i]) != expected) return false;
    expected *= shape_[i];
  }
  return true;
}

std::optional<wire::Bytes> array_header(const std::string& dtype, std::span<const uint64_t> shape,
                                        uint64_t itemsize) {
  if (itemsize > 0xFFFFFFFFu || dtype.size() > 0xFFFF || shape.size() > 0xFFFF) return std::nullopt;
  wire::Bytes h;
  h.reserve(16 + dtype.size() + 8 * shape.size());
  h.insert(h.end(), kArrayMagic, kArrayMagic + sizeof kArrayMagic);
  put_le(h, itemsize, 4);
  put_le(h, dtype.size(), 2);
  h.insert(h.end(), dtype.begin(), dtype.end());
  put_le(h, shape.size(), 2);
  for (uint64_t d : shape) put_le(h, d, 8);
  return h;
}

SerializedValue to_serialized(const ArrayMeta& array) {
  SerializedValue v;
  auto header = array_header(array.dtype(), array.shape(), array.itemsize());
  auto nbytes = array.nbytes();
  // Neither can happen for an array that lives in memory; refuse rather than
  // write a header that misdescribes the data.
  if (!header || !nbytes) return v;
  v.header = std::move(*header);
  v.buffer_itemsizes.push_back(clamp_itemsize(array.itemsize()));
  if (*nbytes == 0) return v;

  if (const auto* shared = std::get_if<SharedArrayOwner>(&array.owner())) {
    // The data starts at the buffer's first byte. Bytes past the array's end
    // are not part of it: sending them would make the receiver's length check
    // reject the whole value.
    auto bytes = shared->bytes().first(std::min<uint64_t>(shared->bytes().size(), *nbytes));
    wire::Bytes& copy = v.buffers.emplace_back(wire::reserved_bytes(bytes.size()));
    copy.insert(copy.end(), bytes.begin(), bytes.end());
    return v;
  }
  const auto& py = std::get<PythonArrayOwner>(array.owner());
  if (array.is_c_contiguous()) {
    v.zero_copy_buffers.push_back(ZeroCopyBuffer{PyObjectRef::retain(py.obj.get()), py.first, *nbytes});
    return v;
  }
  // The owner reference held by `array` keeps the memory alive; the gather
  // only reads it and needs no interpreter lock.
  wire::Bytes data(*nbytes);
  gather(py.first, array.shape(), array.strides(), array.itemsize(), data.data());
  v.buffers.push_back(std::move(data));
  return v;
}

namespace {

// What an array header says, with the data it describes.
struct ParsedArray {
  std::string dtype;
  std::vector<uint64_t> shape;
  std::vector<int64_t> strides;
  uint64_t itemsize = 0;
  std::span<const uint8_t> data;
  // The data is the first owned buffer (not borrowed memory).
  bool owned = false;
};

std::optional<ParsedArray> parse_array(const SerializedValue& value) {
  const wire::Bytes& h = value.header;
  if (h.size() < 14) return std::nullopt;
  if (std::memcmp(h.data(), kArrayMagic, sizeof kArrayMagic) != 0) return std::nullopt;
  ParsedArray a;
  a.itemsize = get_le(h.data() + 8, 4);
  const size_t dtype_len = get_le(h.data() + 12, 2);
  if (h.size() < dtype_len + 16) return std::nullopt;
  a.dtype.assign(reinterpret_cast<const char*>(h.data() + 14), dtype_len);
  if (!valid_utf8(a.dtype)) return std::nullopt;
  const size_t ndim = get_le(h.data() + 14 + dtype_len, 2);
  if (h.size() < 16 + dtype_len + 8 * ndim) return std::nullopt;
  a.shape.resize(ndim);
  for (size_t i = 0; i < ndim; ++i) a.shape[i] = get_le(h.data() + 16 + dtype_len + 8 * i, 8);

  // Shape times item size must be representable (counting only non-empty
  // dimensions, so strides fit too) and must match the data that came along.
  uint64_t nonzero = a.itemsize == 0 ? 1 : a.itemsize;
  uint64_t total = a.itemsize;
  for (uint64_t d : a.shape) {
    if (d != 0 && (mul_overflows(nonzero, d, nonzero) || nonzero > kI64Max)) return std::nullopt;
    total *= d;  // cannot overflow: bounded by `nonzero` or 0
  }
  if (!value.zero_copy_buffers.empty()) {
    a.data = value.zero_copy_buffers.front().bytes();
  } else if (!value.buffers.empty()) {
    a.data = {value.buffers.front().data(), value.buffers.front().size()};
    a.owned = true;
  }
  if (a.data.size() != total) return std::nullopt;

  auto strides = c_order_strides(a.shape, a.itemsize);
  if (!strides) return std::nullopt;
  a.strides = std::move(*strides);
  return a;
}

ArrayMeta array_over(ParsedArray a, wire::SharedBytes data) {
  return ArrayMeta(SharedArrayOwner{std::move(data)}, std::move(a.dtype), std::move(a.shape), std::move(a.strides),
                   a.itemsize);
}

}  // namespace

std::optional<ArrayMeta> from_serialized(const SerializedValue& value) {
  auto a = parse_array(value);
  if (!a) return std::nullopt;
  auto data = a->data;
  return array_over(std::move(*a), wire::SharedBytes(data));
}

std::optional<ArrayMeta> from_serialized(SerializedValue&& value) {
  auto a = parse_array(value);
  if (!a) return std::nullopt;
  if (!a->owned) {
    auto data = a->data;
    return array_over(std::move(*a), wire::SharedBytes(data));
  }
  wire::Bytes buffer = std::move(value.buffers.front());
  value = SerializedValue{};
  return array_over(std::move(*a), wire::SharedBytes(std::move(buffer)));
}

std::optional<ArrayMeta> from_serialized(std::shared_ptr<const SerializedValue> value) {
  if (!value) return std::nullopt;
  auto a = parse_array(*value);
  if (!a) return std::nullopt;
  auto data = a->data;
  if (!a->owned) return array_over(std::move(*a), wire::SharedBytes(data));
  return array_over(std::move(*a), wire::SharedBytes(std::move(value), data.data(), data.size()));
}

}  // namespace molvex
