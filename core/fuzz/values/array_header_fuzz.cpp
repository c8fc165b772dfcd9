// Reads arbitrary bytes as an array value: two bytes give the header length, the header
// follows and the rest is the data buffer. Whatever from_serialized accepts must describe
// exactly its data, and must survive to_serialized and from_serialized again unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/values/data_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t header_len = static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8);
  data += 2;
  size -= 2;
  if (header_len > size) header_len = size;
  molvex::SerializedValue v;
  v.header.assign(data, data + header_len);
  if (size > header_len) v.buffers.emplace_back(data + header_len, data + size);

  auto a = molvex::from_serialized(v);
  if (!a) return 0;
  const auto nbytes = a->nbytes();
  const auto& shared = std::get<molvex::SharedArrayOwner>(a->owner());
  if (!nbytes || *nbytes != shared.data.size()) std::abort();
  if (a->strides().size() != a->shape().size()) std::abort();

  molvex::SerializedValue again = molvex::to_serialized(*a);
  // The canonical header is the accepted one without its trailing bytes.
  if (again.header.size() > v.header.size() ||
      std::memcmp(again.header.data(), v.header.data(), again.header.size()) != 0)
    std::abort();
  auto b = molvex::from_serialized(again);
  if (!b || !(*b == *a)) std::abort();
  return 0;
}
