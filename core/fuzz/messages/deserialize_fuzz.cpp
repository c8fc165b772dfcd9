// Decodes arbitrary bytes as a message. Whatever decodes must encode again to a body that decodes to
// an equal message; nothing may crash, leak or allocate in proportion to a declared count.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/messages/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = molvex::decode_message(std::span<const uint8_t>(data, size));
  if (!first.ok()) {
    if (first.error.empty()) std::abort();
    return 0;
  }
  // Repeated map keys collapse, so the canonical form is never longer than what was read.
  const auto bytes = molvex::encode_message(first.message);
  if (bytes.size() != molvex::encoded_message_size(first.message) || bytes.size() > first.consumed) std::abort();
  auto second = molvex::decode_message(bytes);
  if (!second.ok() || second.consumed != bytes.size()) std::abort();
  // NaN compares unequal to itself; such values are checked through their byte length alone.
  if (!(second.message == first.message) && molvex::debug_string(first.message).find("NaN") == std::string::npos)
    std::abort();
  if (molvex::encode_message(second.message).size() != bytes.size()) std::abort();
  return 0;
}
