/*
 * Stores serialized values as spill files and reads them back. A file is a little-endian 8-byte
 * header length, the header, an 8-byte buffer count, each container behind its own 8-byte length,
 * and a CRC-32 of everything before it. Writing computes the checksum first and then holds the
 * process-wide disk mutex for the file work. Reading checks the sum before any length is believed,
 * then turns the body into ranges that decode_buffers expands under a byte limit. read_file_only
 * stops at the ranges so that decoding can happen elsewhere, while read_spill_file_blocking goes
 * on to the finished value.
 */
#include "spill/spill_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "compression/container.hpp"
#include "compression/pool.hpp"
#include "config/config.hpp"

namespace molvex::worker::spill {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t since(Clock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters: 01 02
// followed by six zero bytes gives 0x0201, or 513.
uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Closes on every path.
struct Fd {
  // -1 means nothing is held. Code that closes early swaps -1 in first, so the destructor does not
  // close the same number twice.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because write() may accept only part of the bytes. A return of 0 is treated as an error,
// with code 0, since retrying it could spin forever. On failure err is set and part of the data
// may already be in the file.
bool write_all(int fd, const uint8_t* p, size_t n, IoError& err) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = IoError::from_errno(errno);
      return false;
    }
    if (w == 0) {
      err = {0, "failed to write whole buffer"};
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A file read whole, with the CRC-32 of its body (every byte before the checksum).
struct ReadBack {
  Bytes data;
  uint32_t body_crc = 0;
};

// Reads [at, at + len) of the file into dst, summing the body bytes among them as they
// arrive, while they are still in the cache.
bool read_piece(int fd, uint8_t* dst, uint64_t at, size_t len, uint64_t body_len, uint32_t& crc, IoError& err) {
  constexpr size_t kStep = size_t{256} << 10;
  size_t got = 0;
  while (got < len) {
    // pread takes its own offset and leaves the descriptor's position alone, which lets several
    // pieces read through one descriptor at the same time.
    ssize_t r = ::pread(fd, dst + got, std::min(kStep, len - got), static_cast<off_t>(at + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      err = IoError::from_errno(errno);
      return false;
    }
    // The end came before the size fstat reported, so the file shrank meanwhile. Failing here
    // keeps the zero-filled rest of the buffer from passing as data.
    if (r == 0) {
      err = IoError{0, "failed to fill whole buffer"};
      return false;
    }
    const uint64_t from = at + got, to = from + static_cast<uint64_t>(r);
    // Leaves the trailing checksum out of the sum: with a body of 1000 bytes in a file of 1004, a
    // read of 900 to 1004 adds 100 bytes.
    if (from < body_len)
      crc = compression::crc32_extend(crc, {dst + got, static_cast<size_t>(std::min(to, body_len) - from)});
    got += static_cast<size_t>(r);
  }
  return true;
}

// Reads the file whole into one allocation of the size fstat reports. Large files are
// read in pieces on the compression pool, each piece summed as it is read, and the sums
// joined: the checksum costs no pass of its own over the bytes.
IoResult<ReadBack> read_whole(const std::filesystem::path& path) {
  constexpr size_t kPiece = size_t{2} << 20;
  Fd f;
  // O_NONBLOCK: a FIFO put at the path must not hang the reader (no effect on files).
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (f.fd < 0) return IoError::from_errno(errno);
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return IoError::from_errno(errno);
  // The non-blocking open succeeds on a FIFO, so this is where one is turned away.
  if (!S_ISREG(st.st_mode)) return IoError::invalid("spill file is not a regular file");
  const size_t size = static_cast<size_t>(st.st_size);
  // A file shorter than the checksum has no body; check_read_back rejects it by its size.
  const uint64_t body_len = size >= kChecksumSize ? size - kChecksumSize : 0;
  ReadBack out;
  out.data.resize(size);
  // Below 4 MiB there would not be two full pieces, so the calling thread reads it alone.
  if (size < 2 * kPiece) {
    IoError err;
    if (!read_piece(f.fd, out.data.data(), 0, size, body_len, out.body_crc, err)) return err;
    return out;
  }
  compression::CompressPool& pool = compression::compress_pool();
  // One piece per pool thread at most, and none planned below 2 MiB: 10 MiB with a concurrency of
  // 4 gives min(4, 5) = 4 pieces of 2.5 MiB. The size per piece is rounded up so that the pieces
  // cover the file, and the last may be shorter.
  const size_t pieces = std::max<size_t>(1, std::min(pool.concurrency(), size / kPiece));
  const size_t per = (size + pieces - 1) / pieces;
  std::vector<uint32_t> sums(pieces, 0);
  std::vector<std::optional<IoError>> errors(pieces);
  // Each piece writes only its own part of the buffer and its own slots in sums and errors, so no
  // lock is needed. The code below relies on run returning after every piece is done.
  pool.run(pieces, [&](size_t i) {
    const size_t at = i * per, len = std::min(per, size - at);
    IoError err;
    if (!read_piece(f.fd, out.data.data() + at, at, len, body_len, sums[i], err)) errors[i] = std::move(err);
  });
  for (auto& e : errors)
    if (e) return std::move(*e);
  out.body_crc = sums[0];
  // Joined in file order, because a CRC depends on the order of the bytes. The join needs the
  // length of the right-hand part, counted in body bytes only.
  for (size_t i = 1; i < pieces; ++i) {
    const size_t at = i * per;
    // A piece that starts past the body has summed nothing, and the subtraction below would wrap
    // for it.
    if (at >= body_len) break;
    const uint64_t summed = std::min<uint64_t>(at + std::min(per, size - at), body_len) - at;
    out.body_crc = compression::crc32_concat(out.body_crc, sums[i], summed);
  }
  return out;
}

std::string checksum_mismatch(uint32_t stored, uint32_t actual) {
  return fmt::format("spill file checksum mismatch (stored {:08x}, computed {:08x}): the file is corrupt", stored,
                     actual);
}

// The layout of a file read whole whose body sum is already known.
std::variant<SpillLayout, std::string> check_read_back(const ReadBack& r) {
  // The sum is compared before parsing, so a damaged file is reported as corrupt rather than as
  // some odd layout error.
  if (r.data.size() < kChecksumSize) return std::string("spill file too short for its checksum");
  ByteView body = ByteView(r.data).first(r.data.size() - kChecksumSize);
  const uint32_t stored = le32(r.data.data() + body.size());
  if (stored != r.body_crc) return checksum_mismatch(stored, r.body_crc);
  return parse_spill_layout(body);
}

}  // namespace

IoError IoError::from_errno(int e) { return {e, std::strerror(e)}; }

// Held by write_compressed_spill and read_file_only during their file work, so these run one at a
// time across the process.
std::mutex& disk_mutex() {
  static std::mutex m;
  return m;
}

// Taken in this file only by read_spill_file_blocking, around the decoding.
std::mutex& compress_mutex() {
  static std::mutex m;
  return m;
}

WriteOptions WriteOptions::process() { return {config::spill_fsync(), config::spill_drop_cache()}; }

uint32_t spill_checksum(ByteView body) { return compression::crc32_of(body); }

// The returned body is a view into file, without the checksum, and is valid only as long as the
// caller's bytes are.
std::variant<ByteView, std::string> verify_spill_checksum(ByteView file) {
  if (file.size() < kChecksumSize) return std::string("spill file too short for its checksum");
  ByteView body = file.first(file.size() - kChecksumSize);
  const uint32_t stored = le32(file.data() + body.size());
  const uint32_t actual = spill_checksum(body);
  if (stored != actual) return checksum_mismatch(stored, actual);
  return body;
}

std::variant<SpillLayout, std::string> check_spill_file(ByteView file) {
  auto body = verify_spill_checksum(file);
  if (auto* e = std::get_if<std::string>(&body)) return std::move(*e);
  return parse_spill_layout(std::get<ByteView>(body));
}

// Takes the body without its checksum. Lengths are compared with the bytes left, size - p, and not
// added to p first, so a claimed length near 2^64 cannot wrap past a check. Example: a 3-byte
// header and one 5-byte buffer make 32 bytes; p goes 11, 19, 27, the range is {27, 5}, and p ends
// at 32.
std::variant<SpillLayout, std::string> parse_spill_layout(ByteView file) {
  const uint64_t size = file.size();
  SpillLayout out;
  if (size < 8) return std::string("spill file too short for its header length");
  const uint64_t h = le64(file.data());
  if (h > size - 8) return std::string("spill file header length past the end");
  out.header_len = h;
  uint64_t p = 8 + h;
  if (size - p < 8) return std::string("spill file too short for its buffer count");
  const uint64_t n = le64(file.data() + p);
  p += 8;
  // Every buffer takes at least its length word.
  if (n > (size - p) / 8) return std::string("spill file buffer count larger than the file allows");
  out.ranges.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    // Still needed after the count check: earlier buffers may have used up the bytes that check
    // counted on for length words.
    if (size - p < 8) return std::string("spill file too short for a buffer length");
    const uint64_t len = le64(file.data() + p);
    p += 8;
    if (len > size - p) return std::string("spill file buffer length past the end");
    out.ranges.push_back({p, len});
    p += len;
  }
  if (p != size) return std::string("spill file has bytes after its last buffer");
  return out;
}

IoResult<WriteTimings> write_compressed_spill(const std::filesystem::path& path, ByteView header,
                                              const std::vector<Bytes>& containers, const WriteOptions& opt) {
  // Sealed before the disk mutex is taken, so checksumming never holds up other writers. A
  // raw container already states its payload's sum: the file's is joined from it rather
  // than read out of the payload again. A payload that no longer matches its statement
  // then fails the file's checksum on reading.
  uint8_t word[8];
  // The sum has to take in the same bytes in the same order as the writes below; a change to one
  // without the other makes every file fail its check on reading.
  uint32_t crc = 0;
  put_le64(word, header.size());
  crc = compression::crc32_extend(crc, {word, 8});
  crc = compression::crc32_extend(crc, header);
  put_le64(word, containers.size());
  crc = compression::crc32_extend(crc, {word, 8});
  for (const Bytes& c : containers) {
    put_le64(word, c.size());
    crc = compression::crc32_extend(crc, {word, 8});
    // The container's head is summed as bytes, then the payload's stated sum is joined on, with
    // the payload length the join requires.
    if (auto payload_crc = compression::raw_payload_crc(c)) {
      crc = compression::crc32_extend(crc, ByteView(c).first(compression::kRawHeadSize));
      crc = compression::crc32_concat(crc, *payload_crc, c.size() - compression::kRawHeadSize);
    } else {
      crc = compression::crc32_extend(crc, c);
    }
  }
  uint8_t trailer[kChecksumSize];
  put_le32(trailer, crc);

  WriteTimings t;
  const auto t0 = Clock::now();
  // Held until the function returns, so syncing and the clean-up after a failure also happen under
  // the lock.
  std::lock_guard disk(disk_mutex());
  t.mutex_wait_ns = since(t0);

  const auto t1 = Clock::now();
  // O_EXCL makes open fail if the name exists, so the file written is always a new one; mode 0600
  // keeps it to its owner.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Fd f;
  f.fd = ::open(path.c_str(), kFlags, 0600);
  if (f.fd < 0 && errno == EEXIST) {
    // A name we generated is taken only by an earlier copy of ours; unlink() does not
    // follow a symlink, so whatever sits there is removed, never written through.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) f.fd = ::open(path.c_str(), kFlags, 0600);
  }
  if (f.fd < 0) return IoError::from_errno(errno);

  IoError err;
  // Returns err by reference capture, so err must be set before the call. The half-written file is
  // removed, so a failed write leaves no partial spill behind.
  auto fail = [&]() -> IoResult<WriteTimings> {
    ::close(std::exchange(f.fd, -1));
    ::unlink(path.c_str());
    return err;
  };
  put_le64(word, header.size());
  if (!write_all(f.fd, word, 8, err) || !write_all(f.fd, header.data(), header.size(), err)) return fail();
  put_le64(word, containers.size());
  if (!write_all(f.fd, word, 8, err)) return fail();
  for (const Bytes& c : containers) {
    put_le64(word, c.size());
    if (!write_all(f.fd, word, 8, err) || !write_all(f.fd, c.data(), c.size(), err)) return fail();
  }
  if (!write_all(f.fd, trailer, kChecksumSize, err)) return fail();

  const auto t2 = Clock::now();
  if (opt.fsync && ::fdatasync(f.fd) != 0) {
    err = IoError::from_errno(errno);
    return fail();
  }
  // POSIX_FADV_DONTNEED does not drop dirty pages, so the data is flushed first. This time is
  // counted in fsync_ns too.
  if (opt.drop_cache) {
    (void)::fdatasync(f.fd);
    (void)::posix_fadvise(f.fd, 0, 0, POSIX_FADV_DONTNEED);
  }
  t.fsync_ns = since(t2);
  const uint64_t total = since(t1);
  // t1 was taken before the open, so the sync time is taken out here: 10 ms in total with 4 ms of
  // syncing reports 6 ms of writing.
  t.write_ns = total > t.fsync_ns ? total - t.fsync_ns : 0;
  // close() can report a delayed write error, which fails the spill. EINTR is accepted because
  // Linux has already released the descriptor by then.
  if (::close(std::exchange(f.fd, -1)) != 0 && errno != EINTR) {
    err = IoError::from_errno(errno);
    ::unlink(path.c_str());
    return err;
  }
  return t;
}

// The disk mutex covers the read alone; comparing the checksum and parsing happen after it is
// released. The containers stay compressed in data, with ranges saying where they lie.
IoResult<FileContents> read_file_only(const std::filesystem::path& path) {
  FileContents out;
  ReadBack back;
  const auto t0 = Clock::now();
  {
    std::lock_guard disk(disk_mutex());
    out.mutex_wait_ns = since(t0);
    const auto t1 = Clock::now();
    auto read = read_whole(path);
    if (!read) return read.error();
    back = std::move(read).value();
    out.read_ns = since(t1);
  }
  // Has to run before data is moved out of back. The ranges are offsets, not pointers, so they
  // still hold for the moved buffer.
  auto layout = check_read_back(back);
  out.data = std::move(back.data);
  out.file_bytes = out.data.size();
  if (auto* e = std::get_if<std::string>(&layout)) return IoError::invalid(std::move(*e));
  auto& l = std::get<SpillLayout>(layout);
  out.header.assign(out.data.begin() + static_cast<ptrdiff_t>(l.header_start),
                    out.data.begin() + static_cast<ptrdiff_t>(l.header_start + l.header_len));
  out.ranges = std::move(l.ranges);
  return out;
}

// Bounds one container's decoded size by what its length could plausibly expand to. With a cap of
// 64 MiB, 1 KiB may give 32 MiB, 4 KiB gets the full cap, and 10 bytes are raised to the 1 MiB
// floor. Comparing with cap / kRatio first keeps the product from overflowing, and the cap wins
// over the floor when it is smaller.
uint64_t container_decode_limit(uint64_t container_len, uint64_t cap) {
  // Zstandard's run-length blocks reach about 32768:1; LZ4 stays near 255:1.
  constexpr uint64_t kRatio = 32768;
  constexpr uint64_t kFloor = 1 << 20;
  uint64_t by_ratio = container_len > cap / kRatio ? cap : container_len * kRatio;
  return std::min(std::max(by_ratio, kFloor), cap);
}

// Returns one decoded buffer per range, in order, or the first error with nothing kept. The
// checksum must have been verified beforehand, since raw payloads are copied without a check of
// their own.
std::variant<std::vector<Bytes>, std::string> decode_buffers(ByteView data, const std::vector<BufferRange>& ranges,
                                                             uint64_t cap) {
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  // The cap is shared by the whole file: with 10 MiB, a first raw buffer of 6 MiB leaves 4 MiB,
  // and a second of 6 MiB fails.
  uint64_t left = cap;
  for (const BufferRange& r : ranges) {
    // The second test subtracts only once start is known to be inside the data, so neither
    // comparison can wrap.
    if (r.start > data.size() || r.len > data.size() - r.start)
      return std::string("decompress error: buffer range outside the file");
    ByteView c = data.subspan(static_cast<size_t>(r.start), static_cast<size_t>(r.len));
    const uint64_t limit = container_decode_limit(r.len, left);
    if (compression::raw_payload_crc(c)) {
      // The file's checksum covered these bytes: the payload's own sum is not computed again.
      const uint64_t n = c.size() - compression::kRawHeadSize;
      if (n > limit)
        return fmt::format("decompress error: invalid compressed data: decoded size of {} bytes exceeds the limit of "
                           "{} bytes",
                           n, limit);
      left -= std::min<uint64_t>(left, n);
      out.emplace_back(c.begin() + compression::kRawHeadSize, c.end());
      continue;
    }
    auto d = compression::decompress(c, static_cast<size_t>(limit));
    if (!d.ok()) return "decompress error: " + d.error().message();
    left -= std::min<uint64_t>(left, d.value().size());
    out.push_back(std::move(d).value());
  }
  return out;
}

// Does the whole job on the calling thread, and cap limits the decoded buffers together. The
// compress mutex is taken after the file is read, so waiting on the disk does not hold up other
// decoding.
IoResult<SerializedValue> read_spill_file_blocking(const std::filesystem::path& path, uint64_t cap) {
  auto data = read_whole(path);
  if (!data) return data.error();
  auto layout = check_read_back(data.value());
  if (auto* e = std::get_if<std::string>(&layout)) return IoError::invalid(std::move(*e));
  auto& l = std::get<SpillLayout>(layout);
  SerializedValue v;
  const Bytes& d = data.value().data;
  v.header.assign(d.begin() + static_cast<ptrdiff_t>(l.header_start),
                  d.begin() + static_cast<ptrdiff_t>(l.header_start + l.header_len));
  std::variant<std::vector<Bytes>, std::string> bufs;
  {
    std::lock_guard cm(compress_mutex());
    bufs = decode_buffers(d, l.ranges, cap);
  }
  if (auto* e = std::get_if<std::string>(&bufs)) {
    // The decompressor's own message, without the pipeline's prefix.
    constexpr std::string_view kPrefix = "decompress error: ";
    std::string text = e->starts_with(kPrefix) ? e->substr(kPrefix.size()) : *e;
    return IoError::invalid(std::move(text));
  }
  v.buffers = std::move(std::get<std::vector<Bytes>>(bufs));
  return v;
}

}  // namespace molvex::worker::spill
