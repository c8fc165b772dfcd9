// Task results as a worker keeps them: a Python object, an array described by
// its metadata plus the memory holding it, or plain bytes. Arrays leave the
// process through a fixed-layout header and one buffer of C-order data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/values/py_object.hpp"
#include "core/values/serialized_value.hpp"

namespace molvex {

// A Python object as a worker keeps it, shared by every copy: a copy (the inputs handed to
// an executor thread, a value queued for sending) costs no interpreter lock, where a new
// Python reference needs it; the reference goes when the last copy does. An object that can
// never change may carry its pickle, made where the lock was already held for the task that
// produced it: sending or spilling the value then needs no lock at all either.
class PyValue {
 public:
  PyValue() noexcept = default;
  PyValue(PyObjectRef obj) : PyValue(std::move(obj), std::nullopt) {}  // NOLINT: a value is an object
  PyValue(PyObjectRef obj, std::optional<wire::Bytes> pickled)
      : held_(obj ? std::make_shared<const Held>(Held{std::move(obj), std::move(pickled)}) : nullptr) {}

  void* get() const noexcept { return held_ ? held_->obj.get() : nullptr; }
  explicit operator bool() const noexcept { return get() != nullptr; }
  // The object's pickle, or null when it was not made ahead.
  const wire::Bytes* pickled() const noexcept { return held_ && held_->pickled ? &*held_->pickled : nullptr; }

  // Identity: two values are equal when they hold the same object.
  friend bool operator==(const PyValue& a, const PyValue& b) noexcept { return a.get() == b.get(); }

 private:
  struct Held {
    PyObjectRef obj;
    std::optional<wire::Bytes> pickled;
  };
  std::shared_ptr<const Held> held_;
};

// Array memory owned by a Python object, which every copy of the array shares; `first`
// is the address of the element whose indices are all zero (not the lowest address when
// a stride is negative).
struct PythonArrayOwner {
  PyValue obj;
  const uint8_t* first = nullptr;
  friend bool operator==(const PythonArrayOwner&, const PythonArrayOwner&) = default;
};

// Array memory in a shared buffer, C order from its first byte.
struct SharedArrayOwner {
  wire::SharedBytes data;
  std::span<const uint8_t> bytes() const noexcept { return data.span(); }
  friend bool operator==(const SharedArrayOwner&, const SharedArrayOwner&) = default;
};

using ArrayOwner = std::variant<PythonArrayOwner, SharedArrayOwner>;

// One array: where its memory is, its dtype text, shape, strides and item
// size. Strides always have one entry per dimension. Copies share the memory
// (a new Python reference or one more shared-buffer reference), never the data.
class ArrayMeta {
 public:
  // Throws std::invalid_argument when strides and shape differ in length.
  ArrayMeta(ArrayOwner owner, std::string dtype, std::vector<uint64_t> shape, std::vector<int64_t> strides,
            uint64_t itemsize);
  // An array in C order: strides derived from shape and item size.
  static ArrayMeta c_order(ArrayOwner owner, std::string dtype, std::vector<uint64_t> shape, uint64_t itemsize);

  const ArrayOwner& owner() const noexcept { return owner_; }
  const std::string& dtype() const noexcept { return dtype_; }
  const std::vector<uint64_t>& shape() const noexcept { return shape_; }
  const std::vector<int64_t>& strides() const noexcept { return strides_; }
  uint64_t itemsize() const noexcept { return itemsize_; }

  // Product of the shape (1 for zero dimensions); nullopt when it overflows.
  std::optional<uint64_t> element_count() const noexcept;
  // Element count times item size; nullopt when it overflows.
  std::optional<uint64_t> nbytes() const noexcept;
  // The C-order test: dimensions of size 1 may carry any stride.
  bool is_c_contiguous() const noexcept;

  friend bool operator==(const ArrayMeta&, const ArrayMeta&) = default;

 private:
  ArrayOwner owner_;
  std::string dtype_;
  std::vector<uint64_t> shape_;
  std::vector<int64_t> strides_;
  uint64_t itemsize_ = 0;
};

// C-order strides of a shape; nullopt when a stride does not fit in 64 bits.
std::optional<std::vector<int64_t>> c_order_strides(std::span<const uint64_t> shape, uint64_t itemsize);

// A stored task value, in declaration order: Python object, array, bytes.
using DataValue = std::variant<PyValue, ArrayMeta, wire::Bytes>;

inline constexpr char kArrayMagic[8] = {'M', 'L', 'V', 'X', 'N', 'P', 'Y', '1'};

// The array's header and its data in C order as one buffer: borrowed from the
// Python owner when its memory is already in C order, copied (gathered) into
// an owned buffer otherwise. Never fails; an array whose header fields do not
// fit their widths (item size of 4 GiB, a dtype text of 64 KiB, 64 Ki
// dimensions) gives a value with an empty header, which no reader accepts.
SerializedValue to_serialized(const ArrayMeta& array);

// The array a value made by `to_serialized` describes, with a private copy of
// its data in a shared buffer. nullopt when the header is not a valid array
// header, when shape times item size overflows, or when the data length is
// not shape times item size.
std::optional<ArrayMeta> from_serialized(const SerializedValue& value);
// The same, taking over the value's owned buffer instead of copying it; the
// value is left empty when it is taken, untouched when nullopt. Borrowed
// buffers are still copied: their Python owner may change them later.
std::optional<ArrayMeta> from_serialized(SerializedValue&& value);
// The same, viewing the value's owned buffer, which the array then keeps
// alive through `value`: for a value that is never changed again (a stored
// result read by every conversion of it). Borrowed buffers are copied.
std::optional<ArrayMeta> from_serialized(std::shared_ptr<const SerializedValue> value);

// The array header alone (magic, item size, dtype, shape); nullopt when a
// field does not fit its width.
std::optional<wire::Bytes> array_header(const std::string& dtype, std::span<const uint64_t> shape, uint64_t itemsize);

}  // namespace molvex
