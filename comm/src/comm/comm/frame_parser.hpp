// Turns the bytes of a stream connection back into frames, without doing any I/O: the
// connection feeds it what it has read, and it says what it still needs. One parser reads
// one frame of any type.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "comm/comm/error.hpp"
#include "comm/comm/framing.hpp"
#include "comm/comm/in_flight.hpp"
#include "comm/comm/receive_data.hpp"
#include "core/messages/message.hpp"

namespace molvex::comm {

// The body of a message frame (type 0 or 2), not yet decoded.
struct MessageFrameBody {
  uint8_t type = 0;
  wire::Bytes body;
  // When not empty: the bytes of the one long byte string of the message, read apart so that
  // they start an allocation of their own. `body` lacks them; they belong at `spliced_at`,
  // where `body` goes on with what followed them.
  wire::Bytes spliced;
  size_t spliced_at = 0;

  size_t size() const { return body.size() + spliced.size(); }
};

// A bulk-data frame with its buffers still compressed, and what it added to the in-flight
// bytes (given back unless the ticket is kept).
struct BulkFrame {
  CompressedReceiveData data;
  InFlightTicket in_flight;
  uint64_t compressed_bytes = 0;  // header and buffer bytes
};

using ParsedFrame = std::variant<MessageFrameBody, BulkFrame>;

// A message frame that lies whole at the start of `bytes`: its type, body and length.
struct WholeMessageFrame {
  uint8_t type;
  std::span<const uint8_t> body;
  size_t frame_size;
};

class FrameParser {
 public:
  // Fields longer than this are read straight into place once this much of them arrived.
  static constexpr size_t kDirectFrom = 64 << 10;
  // A raw-container message body this long whose first bytes end inside a byte string that
  // makes up half of it or more has that string read apart, into a buffer of its own, which
  // then becomes the value's bytes as it is.
  static constexpr size_t kSpliceFrom = 1 << 20;
  // Task-data buffers this long have their first bytes read apart: when they are the head
  // of a raw container, the payload is read to the front of its own buffer, which then
  // becomes the value's bytes as it is.
  static constexpr size_t kHeadApartFrom = kDirectFrom;

  // At most `max` bytes of declared field lengths per frame (message body, or the texts,
  // headers and buffers of a bulk-data frame); a frame that declares more fails, fatally,
  // before anything of that size is held. The declared sizes of task data count in the
  // in-flight bytes of `counters` (none: those of connections that belong to no node).
  explicit FrameParser(uint64_t max = kNoFrameLimit, ConnectionCountersPtr counters = {});
  static constexpr uint64_t kNoFrameLimit = UINT64_MAX;

  // Takes what it can of `in` (never beyond the end of the frame) and returns how much.
  size_t feed(std::span<const uint8_t> in);

  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Failed; }
  // The failure once failed(); `fatal` when the stream cannot be trusted for anything more.
  const CommError& error() const { return *error_; }
  bool fatal() const { return fatal_; }
  // Nothing of a frame has been taken yet.
  bool at_start() const { return state_ == State::Type && num_got_ == 0; }
  // A bulk-data frame whose key count has been read.
  bool past_key_count() const { return past_key_count_; }

  // When a long field is being collected and its bytes are flowing: room for the next
  // bytes of the field, to be read into directly and reported with filled(). Empty
  // otherwise. The room grows with what already arrived and is never zero-filled.
  std::span<uint8_t> direct_room();
  void filled(size_t n);

  // The frame, once done(). The parser is then spent.
  ParsedFrame take();

  // A whole message frame at the start of `bytes`, decodable in place; nullopt when the
  // next frame is of another type or not whole yet.
  static std::optional<WholeMessageFrame> whole_message_frame(std::span<const uint8_t> bytes);

 private:
  enum class State : uint8_t {
    Type, MsgLen, MsgBody, MsgSpliced, MsgTail,
    TargetLen, Target, SourceLen, Source, SendStart, WriteStart, KeyCount,
    KeyLen, Key, HeaderLen, Header, NBytes, BufCount, BufLen, BufHead, Buf,
    Done, Failed,
  };

  size_t number_width() const;
  void on_number(uint64_t v);
  void start_field(wire::Bytes& out, uint64_t len, State next_state);
  void start_buffer_after_head();
  void begin_field(wire::Bytes& out, uint64_t len, State field_state);
  void try_splice();
  void on_field_done();
  void next_key_or_done();
  void next_buffer_or_key();
  void fail(CommError e, bool fatal = false);
  void append(std::span<const uint8_t> in);

  State state_ = State::Type;
  State field_state_ = State::Type;
  uint8_t num_[8];
  size_t num_got_ = 0;
  wire::Bytes* field_ = nullptr;
  uint64_t field_len_ = 0, field_got_ = 0;
  std::optional<CommError> error_;
  bool fatal_ = false;
  bool past_key_count_ = false;

  uint8_t type_ = 0;
  MessageFrameBody message_;
  BulkFrame bulk_;
  wire::Bytes text_;
  KeyData key_;
  uint32_t keys_left_ = 0, bufs_left_ = 0;
  uint64_t buf_len_ = 0;  // the container being read, when its head is read first
  bool splice_tried_ = false;
  uint64_t tail_len_ = 0;  // of a message body, behind its spliced bytes
  wire::Bytes tail_;
  uint64_t limit_;
  uint64_t declared_ = 0;  // field lengths of this frame so far
};

// A message frame body as the parser gives it, spliced bytes and all.
CommResult<Message> decode_message_frame(MessageFrameBody&& f, uint64_t max_plain = kMaxField32);
// Decodes the body of a message frame: type 0 as it is (bytes after the message are
// ignored), type 2 after decompression up to `max_plain` bytes (bytes after the message
// are an error).
CommResult<Message> decode_message_frame(uint8_t type, std::span<const uint8_t> body,
                                         uint64_t max_plain = kMaxField32);
// The same for a body the caller gives up: a large value byte string in it may keep the
// body's allocation as its own rather than be copied out of it.
CommResult<Message> decode_message_frame(uint8_t type, wire::Bytes&& body,
                                         uint64_t max_plain = kMaxField32);

}  // namespace molvex::comm
