// Task data for a worker on its way through a stream connection: compressed before the
// bulk-data frame is written (PreCompressedReceiveData), and as read from one with its
// buffers still compressed (CompressedReceiveData).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "comm/comm/settings.hpp"
#include "comm/compression/choice.hpp"
#include "core/messages/message.hpp"
#include "core/records/worker_metrics.hpp"
#include "core/values/serialized_value.hpp"

namespace molvex::comm {

using Bytes = wire::Bytes;
// One value of a ReceiveData message: task key, serialised value, sender's byte size.
using ReceiveDataEntry = std::tuple<TaskKey, SerializedValue, int64_t>;

// One value of a received bulk-data frame.
struct KeyData {
  TaskKey key;
  Bytes header;
  int64_t nbytes = 0;
  std::vector<Bytes> buffers;  // one compression container each, as received
  // Empty, or per buffer: the head of a raw container that was read apart from its payload,
  // which alone is then in `buffers` (so the payload already starts its allocation), or
  // nothing when the buffer is the whole container.
  std::vector<Bytes> raw_heads;

  // The container's length on the wire.
  uint64_t container_size(size_t i) const {
    return buffers[i].size() + (i < raw_heads.size() ? raw_heads[i].size() : 0);
  }
};

struct ReceiveDataDecompressError {
  std::vector<TaskKey> keys;  // every key of the frame, in frame order
  std::string error_text;     // "LZ4 decompress: " + the decoder's text
  WorkerAddress target;
  std::string source;
  uint64_t total_nbytes = 0;  // sum of the positive nbytes
  const std::string& message() const { return error_text; }
};

// A bulk-data frame as read, buffers still compressed. Its positive nbytes are counted in
// the process's inbound in-flight bytes until the worker has processed the data.
struct CompressedReceiveData {
  std::vector<KeyData> keys;
  WorkerAddress target;
  std::string source;
  uint64_t send_start_ns = 0;
  uint64_t write_start_ns = 0;
  uint64_t read_done_ns = 0;  // when the frame's last byte had been read; 0 if unknown

  struct Outcome;
  // The ToWorker/ReceiveData message, or the failure of the first buffer that would not
  // decode. CPU-bound: run it off the async threads.
  Outcome decompress() &&;
};

struct CompressedReceiveData::Outcome {
  std::optional<Message> message;
  std::optional<ReceiveDataDecompressError> error;
  bool ok() const { return message.has_value(); }
};

// What the receiver hands to the caller of recv_raw.
struct RawMessage {
  std::optional<Message> decoded;                // Decoded
  std::optional<CompressedReceiveData> compressed;  // Compressed
  bool is_compressed() const { return compressed.has_value(); }
};

// The buffers of one ReceiveData, compressed ahead of the frame write. Lists hold one entry
// per key, in key order.
struct PreCompressedReceiveData {
  std::vector<std::vector<Bytes>> compressed;  // per key, one container per buffer
  // Empty, or per key and buffer like `compressed`: bytes that end the container and are
  // written from where they lie (the payload behind a raw container's head). Whoever holds
  // them keeps them alive until the write is over.
  std::vector<std::vector<std::span<const uint8_t>>> tails;
  std::vector<uint64_t> raw_bytes;             // header + uncompressed buffers
  std::vector<uint64_t> wire_bytes;            // header + containers
  std::vector<CodecBuckets> codecs;
  std::vector<std::optional<compression::RatioEstimates>> measured_ratios;
  uint64_t total_raw_bytes = 0;
  uint64_t test_bytes = 0;
  uint64_t compress_start_ns = 0;
  uint64_t compress_end_ns = 0;

  // The tail of container `b` of key `k`; empty when it has none.
  std::span<const uint8_t> tail(size_t k, size_t b) const {
    if (k >= tails.size() || b >= tails[k].size()) return {};
    return tails[k][b];
  }
};

struct PrecompressInput {
  std::vector<Bytes> buffers;  // owned copies
  size_t header_len = 0;
};

// Compresses every buffer with the connection's settings (raw when they say so, cold ratio
// estimates, no bandwidth figure). Never fails.
PreCompressedReceiveData precompress_receive_data(std::vector<PrecompressInput> keys,
                                                  const ConnectionSettings& settings);

// The per-key inputs of precompress_receive_data for a ReceiveData message (copies).
std::vector<PrecompressInput> precompress_inputs(const worker_msg::ReceiveData& rd);

}  // namespace molvex::comm
