/*
 * Binds the generic wire codec to Message and gives names to messages for logs. The encode and
 * decode calls keep no state here: they forward their arguments, and the decoders repack the
 * codec's result, failures included, as a DecodedMessage. The naming calls visit whichever
 * alternative a variant currently holds.
 */
#include "core/messages/message.hpp"

namespace molvex {

size_t encoded_message_size(const Message& message) { return wire::encoded_size(message); }

wire::Bytes encode_message(const Message& message) { return wire::encode(message); }

void encode_message_append(wire::Bytes& out, const Message& message) { wire::encode_append(out, message); }

size_t encode_message_append_referencing(wire::Bytes& out, const Message& message,
                                         std::vector<wire::Writer::Ref>& refs, size_t ref_from) {
  // The returned length also counts the bytes left in the message, so it can exceed the growth of
  // `out`.
  return wire::encode_append_referencing(out, message, refs, ref_from);
}

DecodedMessage decode_message(std::span<const uint8_t> body) {
  auto r = wire::decode<Message>(body);
  // All three parts are passed on even when decoding failed, so callers must test ok() before
  // using `message`.
  return DecodedMessage{std::move(r.value), std::move(r.error), r.consumed};
}

// Since `body` points into `buffer`, rely on neither after the call: the storage may now belong to
// the message.
DecodedMessage decode_message_taking(std::span<const uint8_t> body, wire::Bytes& buffer, size_t min_size) {
  auto r = wire::decode_taking<Message>(body, buffer, min_size);
  return DecodedMessage{std::move(r.value), std::move(r.error), r.consumed};
}

// If a string's length field ends at offset 40, spliced_at is 40, `spliced` holds the string's
// bytes, and body[40] is the first byte that followed them.
DecodedMessage decode_message_spliced(std::span<const uint8_t> body, wire::Bytes& buffer, size_t min_size,
                                      size_t spliced_at, wire::Bytes& spliced) {
  auto r = wire::decode_spliced<Message>(body, buffer, min_size, spliced_at, spliced);
  return DecodedMessage{std::move(r.value), std::move(r.error), r.consumed};
}

std::optional<wire::Reader::Cut> find_cut_message_bytes(std::span<const uint8_t> start) {
  return wire::find_cut_bytes<Message>(start);
}

std::string debug_string(const Message& m) { return wire::debug_string(m); }
std::string debug_string(const SchedulerMessage& m) { return wire::debug_string(m); }
std::string debug_string(const WorkerMessage& m) { return wire::debug_string(m); }
std::string debug_string(const ClientMessage& m) { return wire::debug_string(m); }
std::string debug_string(const SchedulerQueryResponse& m) { return wire::debug_string(m); }
std::string debug_string(const WorkerDataMessage& m) { return wire::debug_string(m); }

namespace {
template <class V>
std::string_view variant_name(const V& v) noexcept {
  // The name comes from the alternative's type alone, so no field is read. remove_cvref_t is
  // needed because decltype(alt) is a const reference. The variant must hold a value: visiting a
  // valueless one throws, which ends the process under noexcept.
  return std::visit([](const auto& alt) { return wire::type_name<std::remove_cvref_t<decltype(alt)>>(); }, v);
}
}  // namespace

std::string_view kind_name(const Message& m) noexcept { return variant_name(m.variant()); }
std::string_view kind_name(const SchedulerMessage& m) noexcept { return variant_name(m.variant()); }
std::string_view kind_name(const WorkerMessage& m) noexcept { return variant_name(m.variant()); }
std::string_view kind_name(const ClientMessage& m) noexcept { return variant_name(m.variant()); }
std::string_view kind_name(const SchedulerQueryResponse& m) noexcept { return variant_name(m.variant()); }
std::string_view kind_name(const WorkerDataMessage& m) noexcept { return variant_name(m.variant()); }

std::string_view inner_kind_name(const Message& m) noexcept {
  // There is no catch-all overload, so a new envelope alternative fails to compile until it is
  // handled here. For a ToScheduler holding RegisterClient, kind_name(e.msg) picks the
  // SchedulerMessage overload and yields "RegisterClient".
  struct Visitor {
    std::string_view operator()(const envelope::ToScheduler& e) const noexcept { return kind_name(e.msg); }
    std::string_view operator()(const envelope::ToWorker& e) const noexcept { return kind_name(e.msg); }
    std::string_view operator()(const envelope::ToClient& e) const noexcept { return kind_name(e.msg); }
    std::string_view operator()(const envelope::QueryResponse& e) const noexcept { return kind_name(e.response); }
    std::string_view operator()(const envelope::PeerData& e) const noexcept { return kind_name(e.msg); }
  };
  return std::visit(Visitor{}, m.variant());
}

}  // namespace molvex
