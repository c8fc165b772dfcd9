// One spilled value on the worker's disk, and the two disk operations on it.
//
// Layout (integers little-endian):
//   u64 header length H | header (H bytes) | u64 buffer count N |
//   N x (u64 length L_i | one container) | u32 CRC-32 of every byte before it
// The smallest file is 20 bytes; the last buffer ends where the checksum starts. The
// checksum is verified before anything read is decoded or handed out: a flipped bit
// anywhere (a length, the value's header, an LZ4 block that still decodes) fails the read
// rather than yielding a different value.
//
// Files are read back from a directory other processes of this user can touch, so the
// readers check every length against the bytes actually there before using it, and
// decode containers only up to a bound (never sized by a count the file claims).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/values/serialized_value.hpp"
#include "worker/lib/spill_settings.hpp"

namespace molvex::worker::spill {

using Bytes = wire::Bytes;
using ByteView = std::span<const uint8_t>;

// A failed disk operation: the system error number (0 for malformed contents or a
// failed task) and the text the logs and outcomes carry.
struct IoError {
  int errnum = 0;
  std::string text;
  static IoError from_errno(int e);
  static IoError invalid(std::string text) { return {0, std::move(text)}; }
};

template <class T>
class IoResult {
 public:
  IoResult() = default;
  IoResult(T v) : v_(std::move(v)) {}
  IoResult(IoError e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const IoError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, IoError> v_;
};

// Serialises every spill-file write and every pipeline read of the process.
std::mutex& disk_mutex();
// Serialises spill compression, unspill decompression (with the deserializer) and whole
// reads' decompression, process-wide; taken before the interpreter lock, never after.
std::mutex& compress_mutex();

struct BufferRange {
  uint64_t start = 0;  // offset of the container inside the file bytes
  uint64_t len = 0;
};

// Where the parts of a file lie inside its bytes.
struct SpillLayout {
  uint64_t header_start = 8;
  uint64_t header_len = 0;
  std::vector<BufferRange> ranges;
};

inline constexpr size_t kChecksumSize = 4;

// The checksum a file's body (every byte before the checksum) is sealed with.
uint32_t spill_checksum(ByteView body);

// The body of a whole file whose checksum matches it; an error text otherwise.
std::variant<ByteView, std::string> verify_spill_checksum(ByteView file);

// Checks the layout of a file's body (the file without its checksum); an error text when
// any length does not fit or bytes follow the last buffer. Allocates at most one range per
// 8 bytes of input.
std::variant<SpillLayout, std::string> parse_spill_layout(ByteView body);

// verify_spill_checksum, then parse_spill_layout of the body.
std::variant<SpillLayout, std::string> check_spill_file(ByteView file);

struct WriteTimings {
  uint64_t write_ns = 0;  // open through the last byte
  uint64_t fsync_ns = 0;  // the sync phase
  uint64_t mutex_wait_ns = 0;
};

// One buffer as it goes to disk: `head`, then `payload`. A codec's container is all head;
// a raw container is its head (tag, length, the payload's CRC-32) with the payload written
// from where it already lies, never copied into a container first.
struct SpillPiece {
  ByteView head;
  ByteView payload;
};

// Writes one file, created 0600 with O_EXCL|O_NOFOLLOW (a file already at the path is
// unlinked first: names are ours, so it can only be a stale copy of ours). On any
// failure the partly written file is unlinked. Blocking.
IoResult<WriteTimings> write_spill(const std::filesystem::path& path, ByteView header,
                                   std::span<const SpillPiece> buffers, const WriteOptions& opt);

// write_spill of whole containers.
IoResult<WriteTimings> write_compressed_spill(const std::filesystem::path& path, ByteView header,
                                              const std::vector<Bytes>& containers, const WriteOptions& opt);

// One stretch of a file's body, in file order, summed into `crc` as it was read. When
// `buffer` is not negative the stretch is bytes [offset, offset + len) of buffers[buffer]:
// one that is a whole raw payload gives that payload its carried checksum once the file's
// checksum has been verified.
struct SumPart {
  uint32_t crc = 0;
  uint64_t len = 0;
  int64_t buffer = -1;
  uint64_t offset = 0;
};

// A file read back: its header and buffers, its layout checked. A raw container's payload
// is read straight into its own buffer, which the value takes over as it is; any other
// container is read as it lies, to be decoded by decode_contents.
struct FileContents {
  Bytes header;
  std::vector<Bytes> buffers;
  std::vector<bool> encoded;  // per buffer: a container still to decode
  std::vector<SumPart> sum_parts;
  uint32_t stored_crc = 0;
  uint64_t read_ns = 0;
  uint64_t file_bytes = 0;
  uint64_t mutex_wait_ns = 0;
};

// Sums what the reader left unsummed and compares the body's checksum with the stored one;
// the mismatch text when they differ. Nothing of a file may be decoded or handed out
// before this passes.
std::optional<std::string> verify_contents(FileContents& file);

// Reads one file under the disk mutex and checks it, checksum included. Blocking.
IoResult<FileContents> read_file_only(const std::filesystem::path& path);

// Reads one file under the disk mutex, its checksum not yet compared with the stored one
// (decode_contents does that). Blocking.
IoResult<FileContents> read_file_unverified(const std::filesystem::path& path);

// Reads one file and checks it, without the disk mutex. Blocking.
IoResult<FileContents> read_contents(const std::filesystem::path& path);

// The most one container of a file may decode to: what a container of its length can
// hold at the best ratio any of our codecs reaches, never less than 1 MiB, and never more
// than `cap`.
uint64_t container_decode_limit(uint64_t container_len, uint64_t cap);
inline constexpr uint64_t kDefaultDecodeCap = uint64_t(1) << 40;

// Decodes every container of a file whose checksum was verified into owned buffers (a raw
// container's payload is copied out without summing it again); "decompress error: ..."
// text on failure. Takes no lock.
std::variant<std::vector<Bytes>, std::string> decode_buffers(ByteView data, const std::vector<BufferRange>& ranges,
                                                             uint64_t cap = kDefaultDecodeCap);

// The buffers of a file read back: verify_contents first, then raw payloads as they were
// read and every other container decoded, all within the same bound as decode_buffers.
// Takes no lock.
std::variant<std::vector<Bytes>, std::string> decode_contents(FileContents& file, uint64_t cap = kDefaultDecodeCap);

// A whole file back as a value (owned, decompressed buffers; no item sizes), without the
// disk mutex; decompression under the compress mutex. Blocking.
IoResult<SerializedValue> read_spill_file_blocking(const std::filesystem::path& path,
                                                   uint64_t cap = kDefaultDecodeCap);

}  // namespace molvex::worker::spill
