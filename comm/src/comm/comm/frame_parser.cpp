#include "comm/comm/frame_parser.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include <sys/mman.h>

#include <fmt/format.h>

#include "comm/comm/framing.hpp"
#include "comm/comm/settings.hpp"
#include "comm/compression/container.hpp"
#include "core/types/utf8.hpp"
#include "core/wire/wire.hpp"

namespace molvex::comm {

namespace {

// Lists sized by a count from the wire reserve at most this many entries ahead.
constexpr size_t kMaxReserve = 1024;
// Room handed out for a direct read grows in steps of at most this much.
constexpr size_t kMaxRoomStep = 1 << 20;

// A large field is read straight into a buffer that is then filled end to end. Backing it
// with huge pages faults it in 512 times less often: with the worker's low trim threshold
// every large buffer is a fresh mapping, so each frame's payload would otherwise fault in
// page by page. Only whole huge pages inside the buffer are advised, so nothing outside it
// becomes resident, and none in its first huge page's worth: a fault then brings in at most
// as much as has already arrived, so a peer that declares a huge field and stalls still
// costs only about what it sent. Advice only: a refusal changes nothing.
constexpr size_t kHugePage = 2u << 20;
constexpr uint64_t kAdviseHugeFrom = 4 * kHugePage;

void advise_huge_pages(uint8_t* data, size_t size) {
  if (size <= kHugePage) return;
  auto begin = (reinterpret_cast<uintptr_t>(data) + 2 * kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~uintptr_t(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Little-endian fields of a container head (the wire encoding assumes a little-endian host).
uint64_t le64_at(const uint8_t* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint32_t le32_at(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::string_view text_of(const wire::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

FrameParser::FrameParser(uint64_t max, ConnectionCountersPtr counters) : limit_(max) {
  bulk_.in_flight = InFlightTicket(counters ? std::move(counters) : ConnectionSettings::process()->counters);
}

size_t FrameParser::number_width() const {
  switch (state_) {
    case State::Type: return 1;
    case State::SendStart:
    case State::WriteStart:
    case State::NBytes:
    case State::BufLen: return 8;
    default: return 4;
  }
}

size_t FrameParser::feed(std::span<const uint8_t> in) {
  size_t used = 0;
  while (used < in.size() && state_ != State::Done && state_ != State::Failed) {
    if (field_) {
      uint64_t want = field_len_ - field_got_;
      const bool may_splice = state_ == State::MsgBody && !splice_tried_ && type_ == kFrameCompressed &&
                              field_len_ >= kSpliceFrom;
      // The body's first bytes stop short where the splice is decided, before it grows.
      if (may_splice) want = std::min<uint64_t>(want, kDirectFrom - field_got_);
      size_t n = static_cast<size_t>(std::min<uint64_t>(in.size() - used, want));
      append(in.subspan(used, n));
      used += n;
      if (state_ == State::Failed) continue;
      if (may_splice && field_got_ == kDirectFrom) try_splice();
      if (field_ && field_got_ == field_len_) on_field_done();
      continue;
    }
    size_t w = number_width();
    size_t n = std::min(in.size() - used, w - num_got_);
    std::memcpy(num_ + num_got_, in.data() + used, n);
    num_got_ += n;
    used += n;
    if (num_got_ < w) continue;
    uint64_t v = 0;
    for (size_t i = 0; i < w; ++i) v = (v << 8) | num_[i];
    num_got_ = 0;
    on_number(v);
  }
  return used;
}

void FrameParser::on_number(uint64_t v) {
  auto& d = bulk_.data;
  switch (state_) {
    case State::Type:
      type_ = static_cast<uint8_t>(v);
      if (type_ == kFramePlain || type_ == kFrameCompressed) {
        state_ = State::MsgLen;
      } else if (type_ == kFrameBulk) {
        state_ = State::TargetLen;
      } else {
        fail(CommError::serialization(fmt::format("unknown message type: {}", type_)));
      }
      return;
    case State::MsgLen:
      message_.type = type_;
      return start_field(message_.body, v, State::MsgBody);
    case State::TargetLen: return start_field(text_, v, State::Target);
    case State::SourceLen: return start_field(text_, v, State::Source);
    case State::SendStart:
      d.send_start_ns = v;
      state_ = State::WriteStart;
      return;
    case State::WriteStart:
      d.write_start_ns = v;
      state_ = State::KeyCount;
      return;
    case State::KeyCount:
      keys_left_ = static_cast<uint32_t>(v);
      d.keys.reserve(std::min<size_t>(keys_left_, kMaxReserve));
      past_key_count_ = true;
      return next_key_or_done();
    case State::KeyLen: return start_field(text_, v, State::Key);
    case State::HeaderLen: return start_field(key_.header, v, State::Header);
    case State::NBytes:
      key_.nbytes = static_cast<int64_t>(v);
      bulk_.in_flight.add(key_.nbytes);
      state_ = State::BufCount;
      return;
    case State::BufCount:
      bufs_left_ = static_cast<uint32_t>(v);
      key_.buffers.reserve(std::min<size_t>(bufs_left_, kMaxReserve));
      return next_buffer_or_key();
    case State::BufLen:
      if (v > kMaxBulkBuffer) return fail(CommError::serialization(too_large_text("ReceiveData buffer", v, kMaxBulkBuffer)), true);
      key_.buffers.emplace_back();
      if (v >= kHeadApartFrom) {
        buf_len_ = v;
        return start_field(text_, compression::kRawHeadSize, State::BufHead);
      }
      return start_field(key_.buffers.back(), v, State::Buf);
    default: return;
  }
}

void FrameParser::start_field(wire::Bytes& out, uint64_t len, State field_state) {
  if (len > limit_ - declared_) {
    return fail(CommError::serialization(too_large_text("frame", declared_ + len, limit_)), true);
  }
  declared_ += len;
  begin_field(out, len, field_state);
}

// A field whose length is already counted against the frame limit.
void FrameParser::begin_field(wire::Bytes& out, uint64_t len, State field_state) {
  out.clear();
  field_ = &out;
  field_len_ = len;
  field_got_ = 0;
  field_state_ = field_state;
  state_ = field_state;
  if (len == 0) return on_field_done();
  // Exact for short fields; a long one gets its full size only once its bytes flow.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(len, kDirectFrom)));
}

// Called once the first kDirectFrom bytes of a long compressed message body are in: when the
// body is a raw container whose message's long byte string begins in them, the rest of that
// string goes to a buffer of its own and what follows it to the tail.
void FrameParser::try_splice() {
  splice_tried_ = true;
  auto& body = message_.body;
  constexpr size_t kHead = compression::kRawHeadSize;
  if (!std::equal(compression::kRawTag.begin(), compression::kRawTag.end(), body.begin()) ||
      le64_at(body.data() + compression::kTagSize) != field_len_ - kHead) {
    return;
  }
  auto cut = find_cut_message_bytes(std::span<const uint8_t>(body).subspan(kHead));
  if (!cut) return;
  const size_t at = kHead + cut->at;
  if (cut->len > field_len_ - at || cut->len < kSpliceFrom || cut->len < field_len_ - cut->len) return;
  auto& bytes = message_.spliced;
  try {
    bytes.reserve(static_cast<size_t>(cut->len));
  } catch (const std::bad_alloc&) {
    return;  // read whole instead
  }
  if (cut->len >= kAdviseHugeFrom) advise_huge_pages(bytes.data(), bytes.capacity());
  bytes.insert(bytes.end(), body.begin() + static_cast<ptrdiff_t>(at), body.end());
  const size_t got = bytes.size();
  tail_len_ = field_len_ - at - cut->len;
  body.resize(at);
  body.shrink_to_fit();
  message_.spliced_at = at;
  field_ = &bytes;
  field_len_ = cut->len;
  field_got_ = got;
  field_state_ = state_ = State::MsgSpliced;
}

// The rest of a container whose first bytes are in `text_`: a raw container's payload on its
// own, with the head kept apart, or else the whole container, those bytes first.
void FrameParser::start_buffer_after_head() {
  auto& out = key_.buffers.back();
  const uint64_t rest = buf_len_ - text_.size();
  const bool raw = std::equal(compression::kRawTag.begin(), compression::kRawTag.end(), text_.begin()) &&
                   le64_at(text_.data() + compression::kTagSize) == rest;
  if (raw) {
    key_.raw_heads.resize(key_.buffers.size());
    key_.raw_heads.back() = text_;
    return start_field(out, rest, State::Buf);
  }
  start_field(out, rest, State::Buf);
  if (state_ == State::Failed) return;
  // As though the head's bytes had arrived as the field's first.
  out.insert(out.end(), text_.begin(), text_.end());
  field_len_ = buf_len_;
  field_got_ = text_.size();
}

void FrameParser::append(std::span<const uint8_t> in) {
  auto& out = *field_;
  size_t fit = std::min(in.size(), out.size() - static_cast<size_t>(field_got_));
  std::memcpy(out.data() + field_got_, in.data(), fit);
  if (fit < in.size()) {
    size_t need = out.size() + (in.size() - fit);
    if (need > out.capacity()) {
      try {
        out.reserve(static_cast<size_t>(field_len_));  // one buffer of the declared size
        if (field_len_ >= kAdviseHugeFrom) advise_huge_pages(out.data(), out.capacity());
      } catch (const std::bad_alloc&) {
        try {
          out.reserve(std::max(need, std::min<size_t>(static_cast<size_t>(field_len_), 2 * out.capacity())));
        } catch (const std::bad_alloc&) {
          return fail(CommError::serialization(fmt::format("cannot allocate a field of {} bytes", field_len_)), true);
        }
      }
    }
    out.insert(out.end(), in.begin() + static_cast<ptrdiff_t>(fit), in.end());
  }
  field_got_ += in.size();
}

std::span<uint8_t> FrameParser::direct_room() {
  if (!field_) return {};
  uint64_t remaining = field_len_ - field_got_;
  if (field_got_ < kDirectFrom || remaining < kDirectFrom) return {};
  auto& out = *field_;
  if (out.size() == field_got_) {
    uint64_t step = std::min<uint64_t>({remaining, std::max<uint64_t>(kDirectFrom, field_got_), kMaxRoomStep});
    size_t want = static_cast<size_t>(field_got_ + step);
    try {
      if (want > out.capacity()) {
        out.reserve(static_cast<size_t>(field_len_));
        if (field_len_ >= kAdviseHugeFrom) advise_huge_pages(out.data(), out.capacity());
      }
      out.resize(want);
    } catch (const std::bad_alloc&) {
      return {};  // the buffered path grows it step by step instead
    }
  }
  return {out.data() + field_got_, out.size() - static_cast<size_t>(field_got_)};
}

void FrameParser::filled(size_t n) {
  field_got_ += n;
  if (field_got_ == field_len_) on_field_done();
}

void FrameParser::on_field_done() {
  field_ = nullptr;
  auto& d = bulk_.data;
  auto checked_text = [&]() -> bool {
    if (auto e = molvex::utf8_error(text_of(text_))) {
      fail(CommError::serialization(std::move(*e)));
      return false;
    }
    return true;
  };
  switch (field_state_) {
    case State::MsgBody: state_ = State::Done; return;
    case State::MsgSpliced:
      if (tail_len_ == 0) {
        state_ = State::Done;
        return;
      }
      return begin_field(tail_, tail_len_, State::MsgTail);
    case State::MsgTail:
      message_.body.insert(message_.body.end(), tail_.begin(), tail_.end());
      tail_ = {};
      state_ = State::Done;
      return;
    case State::Target:
      if (!checked_text()) return;
      d.target = WorkerAddress(text_of(text_));
      state_ = State::SourceLen;
      return;
    case State::Source:
      if (!checked_text()) return;
      d.source.assign(text_of(text_));
      state_ = State::SendStart;
      return;
    case State::Key:
      if (!checked_text()) return;
      key_.key = TaskKey(text_of(text_));
      state_ = State::HeaderLen;
      return;
    case State::Header:
      bulk_.compressed_bytes += key_.header.size();
      state_ = State::NBytes;
      return;
    case State::BufHead: return start_buffer_after_head();
    case State::Buf:
      bulk_.compressed_bytes += key_.container_size(key_.buffers.size() - 1);
      --bufs_left_;
      return next_buffer_or_key();
    default: return;
  }
}

void FrameParser::next_buffer_or_key() {
  if (bufs_left_ > 0) {
    state_ = State::BufLen;
    return;
  }
  bulk_.data.keys.push_back(std::move(key_));
  key_ = KeyData();
  --keys_left_;
  next_key_or_done();
}

void FrameParser::next_key_or_done() { state_ = keys_left_ > 0 ? State::KeyLen : State::Done; }

void FrameParser::fail(CommError e, bool fatal) {
  state_ = State::Failed;
  field_ = nullptr;
  error_ = std::move(e);
  fatal_ = fatal;
}

ParsedFrame FrameParser::take() {
  if (type_ == kFrameBulk) return ParsedFrame(std::in_place_type<BulkFrame>, std::move(bulk_));
  return ParsedFrame(std::in_place_type<MessageFrameBody>, std::move(message_));
}

std::optional<WholeMessageFrame> FrameParser::whole_message_frame(std::span<const uint8_t> bytes) {
  if (bytes.size() < 5 || (bytes[0] != kFramePlain && bytes[0] != kFrameCompressed)) return std::nullopt;
  uint32_t n = get_be32(bytes.data() + 1);
  if (bytes.size() - 5 < n) return std::nullopt;
  return WholeMessageFrame{bytes[0], bytes.subspan(5, n), 5 + size_t(n)};
}

namespace {

// A value byte string this large that fills half of the buffer holding a message takes the
// buffer over instead of being copied out of it.
constexpr size_t kTakeOverFrom = 1 << 20;

// A message behind which nothing may follow (a sender compresses exactly one encoding:
// anything behind it was put there by someone else). `holder`, when given, is the buffer
// that `plain` lies in, which a large value may take over.
CommResult<Message> decode_whole(std::span<const uint8_t> plain, wire::Bytes* holder) {
  auto d = holder ? decode_message_taking(plain, *holder, kTakeOverFrom) : decode_message(plain);
  if (!d) return CommError::serialization(std::move(d.error));
  if (d.consumed != plain.size()) {
    return CommError::serialization(fmt::format("{} bytes after the end of the message", plain.size() - d.consumed));
  }
  return std::move(d.message);
}

CommResult<Message> decode_frame(uint8_t type, std::span<const uint8_t> body, uint64_t max_plain,
                                 wire::Bytes* holder) {
  if (type == kFrameCompressed) {
    // A raw container is checked and decoded where it lies, not unwrapped into a copy first.
    if (auto crc = compression::raw_payload_crc(body); crc && body.size() - compression::kRawHeadSize <= max_plain) {
      auto payload = body.subspan(compression::kRawHeadSize);
      if (compression::crc32_of(payload) != *crc) {
        return CommError::serialization("LZ4 decompress: " +
                                        compression::DecompressError::invalid("raw checksum mismatch").message());
      }
      return decode_whole(payload, holder);
    }
    auto plain = compression::decompress(body, max_plain);
    if (!plain.ok()) return CommError::serialization("LZ4 decompress: " + plain.error().message());
    return decode_whole(plain.value(), &plain.value());
  }
  auto d = holder ? decode_message_taking(body, *holder, kTakeOverFrom) : decode_message(body);
  if (!d) return CommError::serialization(std::move(d.error));
  return std::move(d.message);
}

}  // namespace

CommResult<Message> decode_message_frame(uint8_t type, std::span<const uint8_t> body, uint64_t max_plain) {
  return decode_frame(type, body, max_plain, nullptr);
}

CommResult<Message> decode_message_frame(uint8_t type, wire::Bytes&& body, uint64_t max_plain) {
  wire::Bytes held = std::move(body);
  return decode_frame(type, held, max_plain, &held);
}

CommResult<Message> decode_message_frame(MessageFrameBody&& f, uint64_t max_plain) {
  if (f.spliced.empty()) return decode_message_frame(f.type, std::move(f.body), max_plain);
  constexpr size_t kHead = compression::kRawHeadSize;
  auto& body = f.body;
  const uint64_t plain = f.size() - kHead;
  // Only a raw container's body is read apart, its head checked first; anything else is put
  // back together and decoded as it came.
  const bool raw = f.type == kFrameCompressed && f.spliced_at >= kHead && f.spliced_at <= body.size() &&
                   plain <= max_plain &&
                   std::equal(compression::kRawTag.begin(), compression::kRawTag.end(), body.begin()) &&
                   le64_at(body.data() + compression::kTagSize) == plain;
  if (!raw) {
    wire::Bytes whole;
    whole.reserve(f.size());
    const auto at = body.begin() + static_cast<ptrdiff_t>(std::min(f.spliced_at, body.size()));
    whole.insert(whole.end(), body.begin(), at);
    whole.insert(whole.end(), f.spliced.begin(), f.spliced.end());
    whole.insert(whole.end(), at, body.end());
    const uint8_t type = f.type;
    f = {};
    return decode_message_frame(type, std::move(whole), max_plain);
  }
  auto rest = std::span<const uint8_t>(body).subspan(kHead);
  const size_t at = f.spliced_at - kHead;
  // The string read apart is summed on its own and joined to the rest: once the whole body
  // checks out, that sum is the string's own checksum, which it carries into the value, so
  // passing the value on frames it without summing it again.
  const wire::Bytes& spliced = f.spliced;
  const uint32_t spliced_crc = compression::crc32_of(spliced);
  uint32_t crc = compression::crc32_extend(0, rest.first(at));
  crc = compression::crc32_concat(crc, spliced_crc, spliced.size());
  crc = compression::crc32_extend(crc, rest.subspan(at));
  if (crc != le32_at(body.data() + compression::kTagSize + 8)) {
    return CommError::serialization("LZ4 decompress: " +
                                    compression::DecompressError::invalid("raw checksum mismatch").message());
  }
  f.spliced.carry_crc32(spliced_crc);
  auto d = decode_message_spliced(rest, body, kTakeOverFrom, at, f.spliced);
  if (!d) return CommError::serialization(std::move(d.error));
  if (d.consumed != rest.size()) {
    return CommError::serialization(fmt::format("{} bytes after the end of the message", rest.size() - d.consumed));
  }
  return std::move(d.message);
}

}  // namespace molvex::comm
