/*
 * Turns task data into compression containers before sending and back into values after receiving.
 * For sending, precompress_inputs copies the buffers out of the message and
 * precompress_receive_data compresses them, keeping its lists in key order. On receipt,
 * decompress() chooses a route for each buffer by its form: a raw payload is checked and moved,
 * and other data is decoded under a size cap. The outcome is a complete message or one error for
 * the whole frame.
 */
#include "comm/comm/receive_data.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "comm/comm/framing.hpp"
#include "comm/comm/settings.hpp"
#include "comm/compression/container.hpp"
#include "comm/compression/settings.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::comm {

namespace {

bool starts_with_raw_tag(const Bytes& b) {
  return b.size() >= compression::kTagSize &&
         std::equal(compression::kRawTag.begin(), compression::kRawTag.end(), b.begin());
}

// Container heads are little-endian, unlike the frame's own fields: bytes 01 02 followed by zeros
// read as 513.
uint64_t read_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint32_t read_le32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Tag, 8-byte payload length, 4-byte CRC-32.
constexpr size_t kRawHead = compression::kTagSize + 8 + 4;

// Checks a RAW container given as its head and what follows the head.
std::optional<compression::DecompressError> check_raw(const uint8_t* head, std::span<const uint8_t> rest) {
  uint64_t len = read_le64(head + compression::kTagSize);
  uint32_t crc = read_le32(head + compression::kTagSize + 8);
  // The length must match exactly, so surplus bytes are refused as well as missing ones.
  if (len != rest.size()) return compression::DecompressError::invalid("raw data truncated");
  if (compression::crc32_of(rest) != crc) return compression::DecompressError::invalid("raw checksum mismatch");
  return std::nullopt;
}

// A RAW container is unwrapped inside its own allocation: the payload moves to the front.
std::optional<compression::DecompressError> unwrap_raw_in_place(Bytes& b) {
  // Must come first: the head is read at fixed offsets, and the subtractions below would wrap on a
  // shorter buffer.
  if (b.size() < kRawHead) return compression::DecompressError::invalid("raw data too short");
  if (auto e = check_raw(b.data(), {b.data() + kRawHead, b.size() - kRawHead})) return e;
  // Source and destination can overlap, which memcpy does not allow. The move overwrites the head,
  // so it has to follow the check.
  std::memmove(b.data(), b.data() + kRawHead, b.size() - kRawHead);
  b.resize(b.size() - kRawHead);
  return std::nullopt;
}

// The payload of a RAW container whose head was read apart already starts its allocation.
std::optional<compression::DecompressError> check_raw_apart(const Bytes& head, const Bytes& payload) {
  if (head.size() != kRawHead || !starts_with_raw_tag(head)) {
    return compression::DecompressError::invalid("raw data too short");
  }
  return check_raw(head.data(), payload);
}

// The most one task-data buffer may decode to: the value's declared size. The declared size
// is the sender's estimate of the value, which can fall short of its buffers (an estimate
// that sees only an array view's header), so it is widened to what a container of this
// length can fairly hold: an LZ4 ratio, and never less than 1 MiB.
size_t decoded_limit(int64_t nbytes, size_t container_len) {
  constexpr uint64_t kFloor = 1 << 20;
  constexpr uint64_t kRatio = 256;
  uint64_t declared = nbytes > 0 ? static_cast<uint64_t>(nbytes) : 0;
  // Dividing the cap avoids overflow in the product. With 100 bytes declared, a 10000-byte
  // container may decode to 2560000 bytes, while a 1000-byte one gets the 1 MiB floor, since
  // 256000 is less.
  uint64_t by_ratio = container_len > kMaxBulkBuffer / kRatio ? kMaxBulkBuffer : container_len * kRatio;
  return static_cast<size_t>(std::min<uint64_t>(std::max({declared, by_ratio, kFloor}), kMaxBulkBuffer));
}

}  // namespace

// Consumes the object: buffers, headers and finally target and source are moved out, so it must
// not be used again.
CompressedReceiveData::Outcome CompressedReceiveData::decompress() && {
  uint64_t start = now_ns();
  std::vector<ReceiveDataEntry> entries;
  entries.reserve(keys.size());
  std::vector<TaskKey> span_keys;
  span_keys.reserve(keys.size());
  uint64_t uncompressed = 0, wire_total = 0;
  for (size_t k = 0; k < keys.size(); ++k) {
    KeyData& kd = keys[k];
    span_keys.push_back(kd.key);
    uncompressed += kd.header.size();
    wire_total += kd.header.size();
    std::vector<Bytes> decoded;
    decoded.reserve(kd.buffers.size());
    for (size_t i = 0; i < kd.buffers.size(); ++i) {
      Bytes& buf = kd.buffers[i];
      std::optional<compression::DecompressError> err;
      // Taken before the branches below, which move, shrink or empty the buffer.
      uint64_t wire_len = kd.container_size(i);
      // Tested before the empty case, so that a raw container with an empty payload still has its
      // length and checksum checked.
      if (i < kd.raw_heads.size() && !kd.raw_heads[i].empty()) {
        err = check_raw_apart(kd.raw_heads[i], buf);
        if (!err) decoded.push_back(std::move(buf));
      } else if (buf.empty()) {
        // An empty buffer still takes its place, keeping the later ones at their index.
        decoded.emplace_back();
      } else if (starts_with_raw_tag(buf)) {
        err = unwrap_raw_in_place(buf);
        if (!err) decoded.push_back(std::move(buf));
      } else {
        auto r = compression::decompress(buf, decoded_limit(kd.nbytes, buf.size()));
        if (r.ok()) {
          decoded.push_back(std::move(r).value());
        } else {
          err = r.error();
        }
        // Swapping with a temporary frees the compressed bytes at once, so they do not pile up
        // beside the decoded ones.
        Bytes().swap(buf);
      }
      if (err) {
        // One bad buffer fails the frame: values already decoded are dropped and all keys are
        // reported, including those not reached yet.
        ReceiveDataDecompressError e;
        e.keys.reserve(keys.size());
        for (auto& key : keys) {
          e.keys.push_back(key.key);
          if (key.nbytes > 0) e.total_nbytes += static_cast<uint64_t>(key.nbytes);
        }
        e.error_text = "LZ4 decompress: " + err->message();
        e.target = target;
        e.source = source;
        return Outcome{std::nullopt, std::move(e)};
      }
      // Without an error, each branch has added exactly one buffer, so back() is this one.
      uncompressed += decoded.back().size();
      wire_total += wire_len;
    }
    SerializedValue value;
    value.header = std::move(kd.header);
    value.buffers = std::move(decoded);
    entries.emplace_back(kd.key, std::move(value), kd.nbytes);  // the key stays for a later failure
  }
  uint64_t end = now_ns();
  if (tracing_enabled() && uncompressed > 0) {
    auto meta = byte_metadata(uncompressed, wire_total);
    // The waiting time is recorded only when the read time is known and lies before the start.
    // This span copies the keys and metadata, which the next one moves away.
    if (read_done_ns != 0 && read_done_ns < start)
      record_span("tcp.recv.queue", read_done_ns, start, uncompressed, span_keys, meta);
    record_span("tcp.recv.decompress", start, end, uncompressed, std::move(span_keys), std::move(meta));
  }
  worker_msg::ReceiveData rd;
  rd.keys = std::move(entries);
  rd.from_worker = std::move(source);
  rd.send_start_ns = send_start_ns;
  rd.write_start_ns = write_start_ns;
  Message m = envelope::ToWorker{std::move(target), WorkerMessage(std::move(rd))};
  return Outcome{std::move(m), std::nullopt};
}

// Only the length of the header is taken, since headers travel uncompressed and matter here just
// for the totals.
std::vector<PrecompressInput> precompress_inputs(const worker_msg::ReceiveData& rd) {
  std::vector<PrecompressInput> out;
  out.reserve(rd.keys.size());
  for (const auto& [key, value, nbytes] : rd.keys) {
    PrecompressInput in;
    in.header_len = value.header.size();
    in.buffers.reserve(value.buffer_count());
    for (size_t i = 0; i < value.buffer_count(); ++i) {
      auto b = value.buffer(i);
      in.buffers.emplace_back(b.begin(), b.end());
    }
    out.push_back(std::move(in));
  }
  return out;
}

PreCompressedReceiveData precompress_receive_data(std::vector<PrecompressInput> keys,
                                                  const ConnectionSettings& settings) {
  PreCompressedReceiveData out;
  out.compress_start_ns = now_ns();
  const bool force_raw = settings.force_raw;
  const auto est = compression::RatioEstimates::cold(settings.compression.cold_ratio);
  const auto cfg = compression::CompressConfig::of(settings.compression);
  out.compressed.reserve(keys.size());
  out.raw_bytes.reserve(keys.size());
  out.wire_bytes.reserve(keys.size());
  out.codecs.reserve(keys.size());
  for (auto& in : keys) {
    // The header counts equally in both sums: 100 header bytes and a 10000-byte buffer packed into
    // 4000 give raw 10100 and wire 4100.
    uint64_t raw = in.header_len, wire = in.header_len;
    out.total_raw_bytes += in.header_len;
    CodecBuckets buckets;
    std::vector<Bytes> containers;
    containers.reserve(in.buffers.size());
    for (auto& buf : in.buffers) {
      auto c = compression::compress_buffer(buf, force_raw, 1, est, 0, cfg);
      // The container is tallied and measured before it is moved into the list.
      buckets.add(c.container, buf.size());
      raw += buf.size();
      out.total_raw_bytes += buf.size();
      wire += c.container.size();
      containers.push_back(std::move(c.container));
      // Each input copy is freed once compressed, so inputs and containers are not all held
      // together.
      Bytes().swap(buf);
    }
    out.raw_bytes.push_back(raw);
    out.wire_bytes.push_back(wire);
    out.codecs.push_back(buckets);
    out.compressed.push_back(std::move(containers));
    // An empty entry keeps this list as long as the others, which are all indexed by key.
    out.measured_ratios.emplace_back();
  }
  out.compress_end_ns = now_ns();
  return out;
}

}  // namespace molvex::comm
