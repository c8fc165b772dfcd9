/*
 * Sizes, copies, encodes and decodes a value whose data lies in owned buffers or in memory
 * borrowed from Python objects. Materializing copies the borrowed bytes and only then gives up
 * their owners. Encoding reads either form into the same layout, and decoding fills owned buffers
 * only.
 */
#include "core/values/serialized_value.hpp"

#include "core/logs/log.hpp"

namespace molvex {

size_t SerializedValue::total_bytes() const noexcept {
  size_t n = header.size();
  for (size_t i = 0, k = buffer_count(); i < k; ++i) n += buffer(i).size();
  return n;
}

void materialize_buffers(SerializedValue& value, CopyBuffer copy) {
  // Owned buffers take precedence, as in `encode`: when some exist, the borrowed ones are neither
  // copied nor dropped here.
  if (value.zero_copy_buffers.empty() || !value.buffers.empty()) return;
  size_t total = 0;
  for (const auto& b : value.zero_copy_buffers) total += b.len;
  MOLVEX_DEBUG("molvex_core::messages", "materialize_buffers: {} buffers, {} bytes total",
               value.zero_copy_buffers.size(), total);

  // The owners keep the memory valid and nothing writes to it: copy without the lock.
  std::vector<wire::Bytes> owned;
  owned.reserve(value.zero_copy_buffers.size());
  for (const auto& b : value.zero_copy_buffers) {
    if (copy != nullptr) {
      owned.push_back(copy(b.bytes()));
      continue;
    }
    wire::Bytes& mine = owned.emplace_back(wire::reserved_bytes(b.len));
    mine.insert(mine.end(), b.data, b.data + b.len);
  }
  // Owners go last, because `b.data` is readable only while its owner is held.
  value.buffers = std::move(owned);
  drop_borrowed_buffers(value);
}

void drop_borrowed_buffers(SerializedValue& value) {
  if (value.zero_copy_buffers.empty()) return;
  // Drop every owner reference under one hold of the lock.
  with_interpreter_lock([&] {
    for (auto& b : value.zero_copy_buffers) {
      // Detaching empties the handle, so the `clear` below does not release the same reference a
      // second time.
      if (void* obj = b.owner.detach()) {
        const PyHooks* h = py_hooks();
        if (h) {
          h->decref(obj);
        } else {
          // Without hooks the lambda runs with no lock and nothing can decrement the count, so the
          // release is queued.
          defer_py_release(obj);
        }
      }
    }
  });
  value.zero_copy_buffers.clear();
}

}  // namespace molvex

namespace molvex::wire {

void Codec<SerializedValue>::encode(Writer& w, const SerializedValue& v) {
  w.put_bytes_large(v.header);
  if (v.buffers.empty() && !v.zero_copy_buffers.empty()) {
    // Same bytes as after materialize_buffers; reading borrowed memory needs no lock.
    w.put_len(v.zero_copy_buffers.size());
    for (const auto& b : v.zero_copy_buffers) w.put_bytes_large(b.bytes());
    return;
  }
  w.put_len(v.buffers.size());
  for (const auto& b : v.buffers) w.put_bytes_large(b);
}

void Codec<SerializedValue>::decode(Reader& r, SerializedValue& v) {
  // Neither field is on the wire; clearing them keeps a reused `v` from mixing old borrowed data
  // or item sizes with the decoded value.
  v.zero_copy_buffers.clear();
  v.buffer_itemsizes.clear();
  decode_value(r, v.header);
  if (r.ok()) decode_value(r, v.buffers);
}

void Debug<ZeroCopyBuffer>::print(std::string& out, const ZeroCopyBuffer& b) {
  out += "ZeroCopyBuffer { len: ";
  out += std::to_string(b.len);
  out += " }";
}

}  // namespace molvex::wire
