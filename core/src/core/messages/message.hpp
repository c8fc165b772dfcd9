// The envelope of everything on the wire, and the calls the connection layer uses to turn one into a
// frame body and back.
//
// Building messages:
//   Message m = envelope::ToWorker{address, worker_msg::FreeKeys{{key}}};
//   Message q = envelope::ToScheduler{sched_msg::RegisterClient{client_id}};
// Taking them apart: std::visit / std::get_if on the enums (each is a std::variant).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/messages/peer_messages.hpp"
#include "core/messages/scheduler_message.hpp"
#include "core/wire/wire.hpp"

namespace molvex::envelope {

// Client or worker to scheduler; also made inside the scheduler for a closed connection.
struct ToScheduler {
  static constexpr bool wire_newtype = true;
  SchedulerMessage msg;
  friend bool operator==(const ToScheduler&, const ToScheduler&) = default;
};
BOOST_DESCRIBE_STRUCT(ToScheduler, (), (msg))

// Scheduler to the worker at `worker`.
struct ToWorker {
  WorkerAddress worker;
  WorkerMessage msg;
  friend bool operator==(const ToWorker&, const ToWorker&) = default;
};
BOOST_DESCRIBE_STRUCT(ToWorker, (), (worker, msg))

// Scheduler to the client `client`.
struct ToClient {
  ClientId client;
  ClientMessage msg;
  friend bool operator==(const ToClient&, const ToClient&) = default;
};
BOOST_DESCRIBE_STRUCT(ToClient, (), (client, msg))

// Scheduler to the asking client.
struct QueryResponse {
  static constexpr bool wire_newtype = true;
  SchedulerQueryResponse response;
  friend bool operator==(const QueryResponse&, const QueryResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(QueryResponse, (), (response))

// Worker to worker, on a peer connection.
struct PeerData {
  static constexpr bool wire_newtype = true;
  WorkerDataMessage msg;
  friend bool operator==(const PeerData&, const PeerData&) = default;
};
BOOST_DESCRIBE_STRUCT(PeerData, (), (msg))

}  // namespace molvex::envelope

namespace molvex {

using MessageVariant = std::variant<envelope::ToScheduler, envelope::ToWorker, envelope::ToClient,
                                    envelope::QueryResponse, envelope::PeerData>;

struct Message : MessageVariant {
  using variant_type = MessageVariant;
  using variant_type::variant_type;
  using variant_type::operator=;
  Message() = default;
  const variant_type& variant() const noexcept { return *this; }
  variant_type& variant() noexcept { return *this; }
};
static_assert(std::variant_size_v<MessageVariant> == 5);

// A message or the decoder's error text (reported by connections as their serialization error).
struct DecodedMessage {
  Message message;
  std::string error;    // empty on success
  size_t consumed = 0;  // bytes the message took; anything after it is ignored
  bool ok() const noexcept { return error.empty(); }
  explicit operator bool() const noexcept { return ok(); }
};

// The frame body of one message: a size pass, then one allocation of exactly that size.
wire::Bytes encode_message(const Message& message);
// Appends the encoding to `out` (several messages into one batch buffer), growing it once.
void encode_message_append(wire::Bytes& out, const Message& message);
// Appends the encoding to `out` but for the value bytes of `ref_from` bytes or more, which
// are recorded in `refs` and stay in the message (which must outlive them). Returns the
// length of the whole encoding.
size_t encode_message_append_referencing(wire::Bytes& out, const Message& message,
                                         std::vector<wire::Writer::Ref>& refs, size_t ref_from);
// The exact encoded length of a message.
size_t encoded_message_size(const Message& message);
// One message from the start of `body`; bytes after it are ignored.
DecodedMessage decode_message(std::span<const uint8_t> body);
// The same for a body that lies inside `buffer`: a byte string of `min_size` bytes or more
// that fills half of the buffer takes it over instead of being copied (`buffer` may be
// left empty).
DecodedMessage decode_message_taking(std::span<const uint8_t> body, wire::Bytes& buffer, size_t min_size);
// The same for a body that lacks the bytes of one byte string, which are in `spliced`: its
// length ends at `spliced_at` in `body`, and `body` goes on there with what followed it.
DecodedMessage decode_message_spliced(std::span<const uint8_t> body, wire::Bytes& buffer, size_t min_size,
                                      size_t spliced_at, wire::Bytes& spliced);
// In the first bytes of a message's encoding: where the byte string that they end inside of
// begins and how long it is declared to be; nullopt when they end elsewhere or are not the
// beginning of a message.
std::optional<wire::Reader::Cut> find_cut_message_bytes(std::span<const uint8_t> start);

// `ToScheduler(RegisterClient { client: "abc" })`.
std::string debug_string(const Message& message);
std::string debug_string(const SchedulerMessage& message);
std::string debug_string(const WorkerMessage& message);
std::string debug_string(const ClientMessage& message);
std::string debug_string(const SchedulerQueryResponse& message);
std::string debug_string(const WorkerDataMessage& message);

// The variant name alone ("ToWorker", "ComputeTask"): safe to log, since it carries no payload.
std::string_view kind_name(const Message& message) noexcept;
// The name of the message inside the envelope ("RegisterClient" in a ToScheduler).
std::string_view inner_kind_name(const Message& message) noexcept;
std::string_view kind_name(const SchedulerMessage& message) noexcept;
std::string_view kind_name(const WorkerMessage& message) noexcept;
std::string_view kind_name(const ClientMessage& message) noexcept;
std::string_view kind_name(const SchedulerQueryResponse& message) noexcept;
std::string_view kind_name(const WorkerDataMessage& message) noexcept;

}  // namespace molvex
