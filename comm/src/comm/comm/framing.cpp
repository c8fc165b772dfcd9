/*
 * Builds outgoing frames in memory, either as one contiguous byte string or as an OutFrame whose
 * pieces are to be written in order. A message frame starts with a plain head and a zero length,
 * which are filled in or replaced once the size of the encoding is known. The OutFrame route
 * leaves large values where they lie and still lets a codec be tried on the whole encoding. Bulk
 * frames are laid out field by field through a small builder, which relies on
 * check_bulk_frame_fits having accepted the same arguments.
 */
#include "comm/comm/framing.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "comm/comm/settings.hpp"
#include "comm/compression/choice.hpp"
#include "comm/compression/container.hpp"

namespace molvex::comm {

// Shared by the message and bulk checks, so the errors read alike: "message body of 4294967296
// bytes exceeds the frame limit of 4294967295 bytes".
std::string too_large_text(std::string_view what, uint64_t len, uint64_t limit) {
  return fmt::format("{} of {} bytes exceeds the frame limit of {} bytes", what, len, limit);
}

namespace {

wire::Bytes compress_body(std::span<const uint8_t> encoding, const ConnectionSettings& settings) {
  auto c = compression::compress_buffer(encoding, settings.force_raw, 1,
                                        compression::RatioEstimates::cold(settings.compression.cold_ratio), 0,
                                        compression::CompressConfig::of(settings.compression));
  return std::move(c.container);
}

}  // namespace

namespace {

// Puts the frame that carries `container` at `p`, in place of whatever `out` holds from
// there on; refused, with `out` cut back to `p`, when the container overflows the length field.
CommResult<void> put_compressed_frame(wire::Bytes& out, size_t p, std::span<const uint8_t> container) {
  // Cutting back before the size check is what leaves `out` ending at `p` when the container is
  // refused.
  out.resize(p);
  if (container.size() > kMaxField32) {
    return CommError::serialization(too_large_text("message body", container.size(), kMaxField32));
  }
  out.insert(out.end(), {kFrameCompressed, 0, 0, 0, 0});
  // The check above guarantees that the cast drops no bits.
  put_be32(out.data() + p + 1, static_cast<uint32_t>(container.size()));
  out.insert(out.end(), container.begin(), container.end());
  return {};
}

// Completes the frame begun at `p` whose encoding follows its five head bytes in `out`:
// type 0 when short, else type 2 with the encoding's container in its place (on failure
// `out` is cut back to `p`).
CommResult<void> finish_contiguous_frame(wire::Bytes& out, size_t p, const ConnectionSettings& settings) {
  // `out` holds p earlier bytes, five head bytes and the encoding: with p = 100 and a size of 405,
  // n is 300.
  size_t n = out.size() - p - 5;
  if (n < kCompressFrom) {
    put_be32(out.data() + p + 1, static_cast<uint32_t>(n));
    return {};
  }
  // The encoding is copied out because put_compressed_frame cuts `out` back to `p` before it
  // appends the container.
  wire::Bytes encoding(out.begin() + static_cast<ptrdiff_t>(p + 5), out.end());
  auto container = compress_body(encoding, settings);
  encoding = {};
  return put_compressed_frame(out, p, container);
}

}  // namespace

// All or nothing: each message is encoded straight into `out`, and one failure takes back the
// frames of the messages before it too.
CommResult<void> frame_batch(std::span<const Message> msgs, wire::Bytes& out, const ConnectionSettings& settings) {
  const size_t entry_size = out.size();
  for (const Message& m : msgs) {
    size_t p = out.size();
    out.insert(out.end(), {kFramePlain, 0, 0, 0, 0});
    encode_message_append(out, m);
    // The failed call has cut `out` back only to this message's start. If the third message fails,
    // the first two frames are still there and are removed here.
    if (auto r = finish_contiguous_frame(out, p, settings); !r) {
      out.resize(entry_size);
      return r;
    }
  }
  return {};
}

// Returns the body without a frame head, so the length is still to be written by the caller. It
// switches to a container at the same size as finish_contiguous_frame: 4095 bytes stay plain, 4096
// do not.
CommResult<MessageFrame> encode_message_frame(const Message& msg, const ConnectionSettings& settings) {
  auto encoding = encode_message(msg);
  if (encoding.size() < kCompressFrom) return MessageFrame{kFramePlain, std::move(encoding)};
  auto container = compress_body(encoding, settings);
  if (container.size() > kMaxField32) {
    return CommError::serialization(too_large_text("message body", container.size(), kMaxField32));
  }
  return MessageFrame{kFrameCompressed, std::move(container)};
}

namespace {

// Fields up to this size are gathered; larger ones are written from where they lie.
constexpr size_t kGatherUpTo = 64 << 10;

// Appends pieces to an OutFrame, joining consecutive runs of its gathered bytes.
void add_gathered(OutFrame& f, size_t offset, size_t size) {
  // Two referenced strings with nothing between them give an empty run, which must not become a
  // piece.
  if (size == 0) return;
  if (!f.pieces.empty()) {
    OutFrame::Piece& last = f.pieces.back();
    // A run at offset 40 after a piece of offset 0 and size 40 extends that piece, so a batch of
    // small messages ends up as one piece. An external piece is excluded because its offset says
    // nothing about `gathered`.
    if (!last.external && last.offset + last.size == offset) {
      last.size += size;
      return;
    }
  }
  f.pieces.push_back({nullptr, offset, size});
}

// Appends one message frame to `f`. Large value bytes stay in the message: the body is
// then the encoding's raw container, its head gathered and the value bytes referenced,
// unless a codec shrinks the encoding, which is then put together to be compressed.
CommResult<void> append_message_frame(OutFrame& f, const Message& m, std::vector<wire::Writer::Ref>& refs,
                                      const ConnectionSettings& settings) {
  auto& g = f.gathered;
  // Kept as an index, since `g` may reallocate while it grows.
  const size_t p = g.size();
  g.insert(g.end(), {kFramePlain, 0, 0, 0, 0});
  refs.clear();
  const size_t n = encode_message_append_referencing(g, m, refs, kGatherUpTo);
  // With nothing referenced, the whole encoding lies in `g` and the frame is finished just as
  // frame_batch does it.
  if (refs.empty()) {
    if (auto r = finish_contiguous_frame(g, p, settings); !r) return r;
    add_gathered(f, p, g.size() - p);
    return {};
  }
  // The head goes in front of the gathered part of the encoding.
  const size_t head_at = p + 5;
  // The space is reserved now and filled last, because the head contains a checksum over the whole
  // encoding. The insertion moves the gathered part back, so the positions in `refs`, which count
  // from the start of `g`, move by the same amount.
  g.insert(g.begin() + static_cast<ptrdiff_t>(head_at), compression::kRawHeadSize, 0);
  for (auto& r : refs) r.at += compression::kRawHeadSize;
  const size_t enc_at = head_at + compression::kRawHeadSize;
  // The encoding in order: gathered runs between the referenced strings.
  std::vector<std::span<const uint8_t>> segments;
  // At most one gathered run before each reference, the reference itself and one run at the end:
  // two references give up to five segments. The spans point into `g`, which must not change while
  // they are in use.
  segments.reserve(2 * refs.size() + 1);
  size_t from = enc_at;
  for (const auto& r : refs) {
    if (r.at > from) segments.push_back({g.data() + from, r.at - from});
    segments.push_back({r.data, r.size});
    from = r.at;
  }
  if (g.size() > from) segments.push_back({g.data() + from, g.size() - from});

  // Raw stands unless choose_codec picks something else; with force_raw set it is not asked.
  compression::Decision decision{compression::CodecChoice::Raw, 1};
  const auto cfg = compression::CompressConfig::of(settings.compression);
  if (!settings.force_raw) {
    wire::Bytes scratch;
    // Presents the scattered segments as one encoding to choose_codec. A range inside one segment
    // is returned as a view; a range that crosses segments is joined in `scratch`, so that view
    // lasts only until the next joined read.
    auto read = [&](size_t at, size_t len) -> std::span<const uint8_t> {
      size_t base = 0;
      for (auto seg : segments) {
        if (at < base + seg.size()) {
          if (at + len <= base + seg.size()) return seg.subspan(at - base, len);
          break;
        }
        base += seg.size();
      }
      scratch.clear();
      scratch.reserve(len);
      base = 0;
      for (auto seg : segments) {
        // The overlap of the wanted range with this segment. For at = 90 and len = 20 over a first
        // segment of 100 bytes, it is 90 to 100 there and 100 to 110 in the next.
        size_t lo = std::max(at, base), hi = std::min(at + len, base + seg.size());
        if (lo < hi) scratch.insert(scratch.end(), seg.begin() + (lo - base), seg.begin() + (hi - base));
        base += seg.size();
      }
      return scratch;
    };
    decision =
        compression::choose_codec(n, read, 1, compression::RatioEstimates::cold(settings.compression.cold_ratio), 0, cfg)
            .decision;
  }
  // Compression needs contiguous input, so here the referenced values are copied after all. The
  // resulting frame lies wholly in `g` and refers to nothing in the message.
  if (decision.codec != compression::CodecChoice::Raw) {
    auto encoding = wire::reserved_bytes(n);
    for (auto seg : segments) encoding.insert(encoding.end(), seg.begin(), seg.end());
    auto container = compression::write_container(decision, encoding, cfg.chunks);
    encoding = {};
    if (auto r = put_compressed_frame(g, p, container); !r) return r;
    add_gathered(f, p, g.size() - p);
    return {};
  }
  // Added in 64 bits, so that the comparison with the limit sees the true size.
  const uint64_t body = compression::kRawHeadSize + uint64_t{n};
  if (body > kMaxField32) {
    // No piece has been added for this message yet, so cutting `g` back removes all trace of it.
    g.resize(p);
    return CommError::serialization(too_large_text("message body", body, kMaxField32));
  }
  // A referenced string that arrives with its CRC-32 (a received value passed on) is joined
  // in by its checksum instead of being summed again.
  uint32_t crc = 0;
  {
    // Summing starts behind the reserved raw head, which is not part of the encoding.
    size_t from = enc_at;
    // Sums the gathered bytes up to `to`. It must run before each reference is joined in, as the
    // checksum depends on the order of the bytes.
    auto extend = [&](size_t to) {
      if (to > from) crc = compression::crc32_extend(crc, {g.data() + from, to - from});
      from = to;
    };
    for (const auto& r : refs) {
      extend(r.at);
      crc = r.crc ? compression::crc32_concat(crc, *r.crc, r.size)
                  : compression::crc32_extend(crc, {r.data, r.size});
    }
    extend(g.size());
  }
  auto head = compression::raw_head(n, crc);
  std::copy(head.begin(), head.end(), g.begin() + static_cast<ptrdiff_t>(head_at));
  // The head was begun as a plain frame; type and length now describe a container of the raw head
  // plus n bytes.
  g[p] = kFrameCompressed;
  put_be32(g.data() + p + 1, static_cast<uint32_t>(body));
  // Starting at `p` puts the frame head, the raw head and the first gathered bytes into one run.
  // After that, gathered runs and references alternate in encoding order.
  size_t at = p;
  for (const auto& r : refs) {
    add_gathered(f, at, r.at - at);
    f.pieces.push_back({r.data, 0, r.size, r.owned});
    at = r.at;
  }
  add_gathered(f, at, g.size() - at);
  return {};
}

// Counts pieces instead of `gathered`, which lacks the referenced bytes.
uint64_t pieces_size(const OutFrame& f) {
  uint64_t n = 0;
  for (const auto& piece : f.pieces) n += piece.size;
  return n;
}

}  // namespace

// Finds the first field that ends after `at`. With ends 1, 5 and 300, byte 0 is in the type, byte
// 1 in the length and byte 5 in the body. Empty fields share their predecessor's end and are
// passed over. `fields` must not be empty.
const char* OutFrame::label_at(uint64_t at) const {
  auto it = std::upper_bound(fields.begin(), fields.end(), at, [](uint64_t a, const Field& f) { return a < f.end; });
  return it != fields.end() ? it->label : fields.back().label;
}

// Steps back from the first unfinished field to the end of the one before it: with ends 1, 5 and
// 300, 4 bytes done give 1 and 5 give 5.
uint64_t OutFrame::whole_fields_in(uint64_t done) const {
  auto it = std::upper_bound(fields.begin(), fields.end(), done, [](uint64_t a, const Field& f) { return a < f.end; });
  return it == fields.begin() ? 0 : std::prev(it)->end;
}

CommResult<OutFrame> message_out_frame(const Message& msg, const ConnectionSettings& settings) {
  OutFrame f;
  std::vector<wire::Writer::Ref> refs;
  if (auto r = append_message_frame(f, msg, refs, settings); !r) return r.error();
  // The ends are cumulative, so the last one is the size of the whole frame.
  f.fields = {{1, "message type"}, {5, "message length"}, {pieces_size(f), "message body"}};
  return f;
}

CommResult<OutFrame> batch_out_frame(std::span<const Message> msgs, const ConnectionSettings& settings) {
  OutFrame f;
  // Only a starting guess; later growth is harmless because gathered pieces hold offsets, not
  // pointers.
  f.gathered.reserve(64 * msgs.size());
  std::vector<wire::Writer::Ref> refs;
  for (const Message& m : msgs) {
    if (auto r = append_message_frame(f, m, refs, settings); !r) return r.error();
  }
  // As a single field, the batch counts as written only when all its bytes are out.
  f.fields = {{pieces_size(f), "message batch"}};
  return f;
}

// Covers the values that bulk_out_frame writes through u32, and returns the first that does not
// fit. Buffer lengths are absent because they are written as 64 bits.
std::optional<CommError> check_bulk_frame_fits(const WorkerAddress& target, std::span<const ReceiveDataEntry> entries,
                                               const std::string& source, const PreCompressedReceiveData& data) {
  auto big = [](std::string_view what, uint64_t n) {
    return CommError::serialization(too_large_text(what, n, kMaxField32));
  };
  if (target.size() > kMaxField32) return big("ReceiveData target", target.size());
  if (source.size() > kMaxField32) return big("ReceiveData source", source.size());
  if (entries.size() > kMaxField32) return big("ReceiveData key count", entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [key, value, nbytes] = entries[i];
    if (key.size() > kMaxField32) return big("ReceiveData key", key.size());
    if (value.header.size() > kMaxField32) return big("ReceiveData header", value.header.size());
    if (i < data.compressed.size() && data.compressed[i].size() > kMaxField32) {
      return big("ReceiveData buffer count", data.compressed[i].size());
    }
  }
  return std::nullopt;
}

namespace {

// Appends fields in wire order. Small ones collect in `gathered` from `gathered_from_` on, until a
// large field or finish() turns that run into a piece, while `end_` counts both kinds. Fields of
// 30, 100000 and 8 bytes give pieces of those sizes, the last at gathered offset 30, and ends 30,
// 100030 and 100038.
class BulkFrameBuilder {
 public:
  explicit BulkFrameBuilder(OutFrame& f) : f_(f) {}
  // Keeps only the low 32 bits, hence the need for the check beforehand.
  void u32(uint64_t v, const char* label) {
    uint8_t b[4];
    put_be32(b, static_cast<uint32_t>(v));
    bytes({b, 4}, label);
  }
  void u64(uint64_t v, const char* label) {
    uint8_t b[8];
    put_be64(b, v);
    bytes({b, 8}, label);
  }
  void text(std::string_view s, const char* label) {
    bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, label);
  }
  // A large field becomes a piece of its own, referring to the caller's bytes.
  void bytes(std::span<const uint8_t> b, const char* label) {
    if (b.size() <= kGatherUpTo) {
      f_.gathered.insert(f_.gathered.end(), b.begin(), b.end());
    } else {
      // The waiting small fields precede this one on the wire, so their piece has to be added
      // first.
      close_gathered();
      f_.pieces.push_back({b.data(), 0, b.size()});
      gathered_from_ = f_.gathered.size();
    }
    end_ += b.size();
    f_.fields.push_back({end_, label});
  }
  // Without this call, small fields after the last large one would have labels but no piece to be
  // written from.
  void finish() { close_gathered(); }

 private:
  void close_gathered() {
    if (f_.gathered.size() > gathered_from_) {
      f_.pieces.push_back({nullptr, gathered_from_, f_.gathered.size() - gathered_from_});
      gathered_from_ = f_.gathered.size();
    }
  }
  OutFrame& f_;
  size_t gathered_from_ = 0;
  uint64_t end_ = 0;
};

}  // namespace

// A target, source, key or tail above 64 KiB is referenced as well and must also outlive the
// frame. `data.compressed` needs a list for each entry, as it is indexed without a bounds check.
OutFrame bulk_out_frame(const WorkerAddress& target, std::span<const ReceiveDataEntry> entries,
                        const std::string& source, const PreCompressedReceiveData& data, uint64_t send_start_ns,
                        uint64_t write_start_ns) {
  OutFrame f;
  f.gathered.reserve(64 + target.size() + source.size() + entries.size() * 64);
  BulkFrameBuilder b(f);
  uint8_t type = kFrameBulk;
  // A local variable can be passed because a field this small is copied into `gathered`.
  b.bytes({&type, 1}, "ReceiveData type");
  b.u32(target.size(), "ReceiveData target length");
  b.text(target.view(), "ReceiveData target");
  b.u32(source.size(), "ReceiveData source length");
  b.text(source, "ReceiveData source");
  b.u64(send_start_ns, "ReceiveData send_start_ns");
  b.u64(write_start_ns, "ReceiveData write_start_ns");
  b.u32(entries.size(), "ReceiveData key count");
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [key, value, nbytes] = entries[i];
    b.u32(key.size(), "ReceiveData key length");
    b.text(key.view(), "ReceiveData key");
    b.u32(value.header.size(), "ReceiveData header length");
    b.bytes(value.header, "ReceiveData header");
    // A negative size keeps its bit pattern: -1 travels as eight 0xFF bytes.
    b.u64(static_cast<uint64_t>(nbytes), "ReceiveData nbytes");
    b.u32(data.compressed[i].size(), "ReceiveData buffer count");
    for (size_t j = 0; j < data.compressed[i].size(); ++j) {
      const auto& c = data.compressed[i][j];
      auto tail = data.tail(i, j);
      // One length covers container and tail, which are a single buffer to the receiver: a 20-byte
      // head with a 1000-byte tail is announced as 1020.
      b.u64(c.size() + tail.size(), "ReceiveData buffer length");
      b.bytes(c, "ReceiveData buffer");
      if (!tail.empty()) b.bytes(tail, "ReceiveData buffer");
    }
  }
  b.finish();
  return f;
}

}  // namespace molvex::comm
