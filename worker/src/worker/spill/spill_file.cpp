#include "worker/spill/spill_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "comm/compression/container.hpp"
#include "comm/compression/pool.hpp"

namespace molvex::worker::spill {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t since(Clock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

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
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes every byte the vectors name, in order; `iov` is consumed.
bool write_all(int fd, std::vector<iovec>& iov, IoError& err) {
  size_t i = 0;
  while (i < iov.size()) {
    const int count = static_cast<int>(std::min<size_t>(iov.size() - i, IOV_MAX));
    ssize_t w = ::writev(fd, iov.data() + i, count);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = IoError::from_errno(errno);
      return false;
    }
    if (w == 0) {
      err = {0, "failed to write whole buffer"};
      return false;
    }
    auto done = static_cast<size_t>(w);
    while (i < iov.size() && done >= iov[i].iov_len) done -= iov[i++].iov_len;
    if (done > 0) {
      iov[i].iov_base = static_cast<uint8_t*>(iov[i].iov_base) + done;
      iov[i].iov_len -= done;
    }
  }
  return true;
}

// Reads [at, at + len) of the file into dst, summing the bytes into `crc` (unless null) as
// they arrive, while they are still in the cache.
bool read_piece(int fd, uint8_t* dst, uint64_t at, size_t len, uint32_t* crc, IoError& err) {
  constexpr size_t kStep = size_t{256} << 10;
  size_t got = 0;
  while (got < len) {
    // Unsummed, a piece is asked for in one call.
    ssize_t r = ::pread(fd, dst + got, crc ? std::min(kStep, len - got) : len - got, static_cast<off_t>(at + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      err = IoError::from_errno(errno);
      return false;
    }
    if (r == 0) {
      err = IoError{0, "failed to fill whole buffer"};
      return false;
    }
    if (crc) *crc = compression::crc32_extend(*crc, {dst + got, static_cast<size_t>(r)});
    got += static_cast<size_t>(r);
  }
  return true;
}

// Reads [at, at + len) of the file into dst and extends `crc` (unless null) over it. Spans
// of 2 MiB and up are read in pieces of about 1 MiB on the compression pool, each piece
// summed as it is read, and the sums joined: the checksum costs no pass of its own over
// the bytes, and the copy out of the page cache into memory that is not in the CPU's
// caches (a value's fresh buffer) runs on several cores instead of one.
bool read_span(int fd, uint8_t* dst, uint64_t at, size_t len, uint32_t* crc, IoError& err) {
  constexpr size_t kPiece = size_t{1} << 20;
  constexpr size_t kAlign = size_t{64} << 10;
  if (len < 2 * kPiece) return read_piece(fd, dst, at, len, crc, err);
  compression::CompressPool& pool = compression::compress_pool();
  const size_t wanted = std::max<size_t>(1, std::min(pool.concurrency(), (len + kPiece - 1) / kPiece));
  // Whole 64 KiB blocks per piece, so that a destination that starts on a page boundary
  // has every piece start on one; the rounding can leave fewer pieces than wanted, never
  // an empty one.
  const size_t per = ((len + wanted - 1) / wanted + kAlign - 1) / kAlign * kAlign;
  const size_t pieces = (len + per - 1) / per;
  std::vector<uint32_t> sums(pieces, 0);
  std::vector<std::optional<IoError>> errors(pieces);
  pool.run(pieces, [&](size_t i) {
    const size_t from = i * per, n = std::min(per, len - from);
    IoError e;
    if (!read_piece(fd, dst + from, at + from, n, crc ? &sums[i] : nullptr, e)) errors[i] = std::move(e);
  });
  for (auto& e : errors)
    if (e) {
      err = std::move(*e);
      return false;
    }
  for (size_t i = 0; crc && i < pieces; ++i) {
    const size_t from = i * per;
    if (from >= len) break;
    *crc = compression::crc32_concat(*crc, sums[i], std::min(per, len - from));
  }
  return true;
}

// A file read whole, with the CRC-32 of its body (every byte before the checksum).
struct ReadBack {
  Bytes data;
  uint32_t body_crc = 0;
};

// Reads an open file whole into one allocation of `size` bytes.
IoResult<ReadBack> read_whole(int fd, size_t size) {
  const size_t body_len = size >= kChecksumSize ? size - kChecksumSize : 0;
  ReadBack out;
  out.data.resize(size);
  IoError err;
  if (!read_span(fd, out.data.data(), 0, body_len, &out.body_crc, err) ||
      !read_piece(fd, out.data.data() + body_len, body_len, size - body_len, nullptr, err))
    return err;
  return out;
}

// Opens a spill file for reading; its size through `size`.
IoResult<int> open_spill(const std::filesystem::path& path, size_t& size) {
  // O_NONBLOCK: a FIFO put at the path must not hang the reader (no effect on files).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return IoError::from_errno(errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return IoError::from_errno(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return IoError::invalid("spill file is not a regular file");
  }
  size = static_cast<size_t>(st.st_size);
  return fd;
}

std::string checksum_mismatch(uint32_t stored, uint32_t actual) {
  return fmt::format("spill file checksum mismatch (stored {:08x}, computed {:08x}): the file is corrupt", stored,
                     actual);
}

std::string too_large(uint64_t n, uint64_t limit) {
  return fmt::format("decompress error: invalid compressed data: decoded size of {} bytes exceeds the limit of {} bytes",
                     n, limit);
}

// The layout of a file read whole whose body sum is already known.
std::variant<SpillLayout, std::string> check_read_back(const ReadBack& r) {
  if (r.data.size() < kChecksumSize) return std::string("spill file too short for its checksum");
  ByteView body = ByteView(r.data).first(r.data.size() - kChecksumSize);
  const uint32_t stored = le32(r.data.data() + body.size());
  if (stored != r.body_crc) return checksum_mismatch(stored, r.body_crc);
  return parse_spill_layout(body);
}

// Reads a file's body front to back: the small fields through a staging buffer, anything
// of some size straight into where it is to stay. Every byte is summed while it is still
// in the CPU's caches: what passes through the staging buffer as it is delivered, a large
// stretch of a buffer piece by piece as it is read (see read_span), its sum recorded in
// order among the others so that verify_contents only joins sums.
class BodyReader {
 public:
  BodyReader(int fd, uint64_t body_len, std::vector<SumPart>& parts) : fd_(fd), body_len_(body_len), parts_(parts) {}
  uint64_t left() const { return body_len_ - pos_; }

  // The next n bytes of the body (n <= left()) into dst, which lies inside `buffer` (an
  // index into the file's buffers, starting at `base`) when it is not negative.
  bool take(uint8_t* dst, size_t n, IoError& err, int64_t buffer = -1, const uint8_t* base = nullptr) {
    uint8_t* const start = dst;
    size_t staged = 0;
    if (pos_ >= stage_at_ && pos_ < stage_at_ + stage_len_ && n > 0) {
      staged = static_cast<size_t>(std::min<uint64_t>(n, stage_at_ + stage_len_ - pos_));
      // When the rest is read straight into place, the read starts at a page boundary of the
      // destination: the kernel's copy runs about a quarter slower into a misaligned one
      // (where it reads from in the file makes no difference).
      if (n - staged >= kStage) {
        const size_t over = (reinterpret_cast<uintptr_t>(dst) + staged) % kPage;
        staged = over <= staged ? staged - over : 0;
      }
      std::memcpy(dst, stage_.get() + (pos_ - stage_at_), staged);
      dst += staged;
      n -= staged;
      pos_ += staged;
    }
    // The bytes of a buffer that came through the staging buffer are summed with the rest of
    // it read straight into place: one stretch of the buffer, one sum, which is the buffer's
    // own checksum when the stretch is all of it.
    if (n >= kStage && buffer >= 0) {
      uint32_t c = 0;
      if (!read_span(fd_, dst, pos_, n, &c, err)) return false;
      flush();
      const uint32_t head = staged > 0 ? compression::crc32_of({start, staged}) : 0;
      parts_.push_back({compression::crc32_concat(head, c, n), staged + n, buffer, static_cast<uint64_t>(start - base)});
      pos_ += n;
      return true;
    }
    if (staged > 0) summed(start, staged);
    if (n == 0) return true;
    if (n >= kStage) {
      uint32_t c = 0;
      if (!read_span(fd_, dst, pos_, n, &c, err)) return false;
      run_crc_ = compression::crc32_concat(run_crc_, c, n);
      run_len_ += n;
      pos_ += n;
      return true;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kStage, left()));
    if (!read_piece(fd_, stage_.get(), pos_, want, nullptr, err)) return false;
    stage_at_ = pos_;
    stage_len_ = want;
    return take(dst, n, err, buffer, base);
  }

  bool take_u64(uint64_t& v, IoError& err) {
    uint8_t b[8];
    if (!take(b, 8, err)) return false;
    v = le64(b);
    return true;
  }

  // Closes the last run of summed bytes.
  void flush() {
    if (run_len_ > 0) parts_.push_back({run_crc_, run_len_, -1, 0});
    run_crc_ = 0;
    run_len_ = 0;
  }

 private:
  void summed(const uint8_t* p, size_t n) {
    run_crc_ = compression::crc32_extend(run_crc_, {p, n});
    run_len_ += n;
  }

  static constexpr size_t kStage = size_t{64} << 10;
  static constexpr size_t kPage = 4096;
  int fd_;
  uint64_t body_len_;
  std::vector<SumPart>& parts_;
  uint64_t pos_ = 0;
  uint32_t run_crc_ = 0;
  uint64_t run_len_ = 0;
  std::unique_ptr<uint8_t[]> stage_ = std::make_unique_for_overwrite<uint8_t[]>(kStage);
  uint64_t stage_at_ = 0;
  uint64_t stage_len_ = 0;
};

// Streams a file's body into `out`, each raw payload into a buffer of its own. False with
// `err` set on a read failure; false with `malformed` set when a length does not fit, in
// which case nothing about the file is concluded yet.
bool stream_body(BodyReader& in, FileContents& out, bool& malformed, IoError& err) {
  auto bad = [&] {
    malformed = true;
    return false;
  };
  uint64_t h = 0, n = 0;
  if (in.left() < 8) return bad();
  if (!in.take_u64(h, err)) return false;
  if (h > in.left()) return bad();
  out.header.resize(static_cast<size_t>(h));
  if (!in.take(out.header.data(), out.header.size(), err)) return false;
  if (in.left() < 8) return bad();
  if (!in.take_u64(n, err)) return false;
  // Every buffer takes at least its length word.
  if (n > in.left() / 8) return bad();
  out.buffers.reserve(static_cast<size_t>(n));
  out.encoded.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t len = 0;
    if (in.left() < 8) return bad();
    if (!in.take_u64(len, err)) return false;
    if (len > in.left()) return bad();
    Bytes b;
    bool encoded = true;
    if (len >= compression::kRawHeadSize) {
      uint8_t head[compression::kRawHeadSize];
      if (!in.take(head, sizeof head, err)) return false;
      const uint64_t rest = len - sizeof head;
      encoded = std::memcmp(head, compression::kRawTag.data(), compression::kTagSize) != 0 || le64(head + 16) != rest;
      if (encoded) {
        b.reserve(static_cast<size_t>(len));
        b.assign(head, head + sizeof head);
      }
      b.resize(b.size() + static_cast<size_t>(rest));
      if (!in.take(b.data() + (encoded ? sizeof head : 0), static_cast<size_t>(rest), err,
                   static_cast<int64_t>(out.buffers.size()), b.data()))
        return false;
    } else {
      b.resize(static_cast<size_t>(len));
      if (!in.take(b.data(), b.size(), err, static_cast<int64_t>(out.buffers.size()), b.data())) return false;
    }
    out.buffers.push_back(std::move(b));
    out.encoded.push_back(encoded);
  }
  if (in.left() != 0) return bad();
  return true;
}

// The file whole as FileContents, for a file whose layout or checksum the streamed read
// refused: the whole read names the fault (a failed checksum before any length that does
// not fit).
IoResult<FileContents> read_contents_whole(int fd, size_t size) {
  auto read = read_whole(fd, size);
  if (!read) return read.error();
  auto layout = check_read_back(read.value());
  if (auto* e = std::get_if<std::string>(&layout)) return IoError::invalid(std::move(*e));
  const Bytes& d = read.value().data;
  auto& l = std::get<SpillLayout>(layout);
  FileContents out;
  out.file_bytes = size;
  // Verified above: the body's sum is the stored one.
  out.stored_crc = read.value().body_crc;
  out.sum_parts.push_back({out.stored_crc, size - kChecksumSize, -1, 0});
  out.header.assign(d.begin() + static_cast<ptrdiff_t>(l.header_start),
                    d.begin() + static_cast<ptrdiff_t>(l.header_start + l.header_len));
  for (const BufferRange& r : l.ranges) {
    out.buffers.emplace_back(d.begin() + static_cast<ptrdiff_t>(r.start),
                             d.begin() + static_cast<ptrdiff_t>(r.start + r.len));
    out.encoded.push_back(true);
  }
  return out;
}

IoResult<FileContents> read_open_file(int fd, size_t size) {
  // Smaller than the smallest valid file: the whole read gives the reason.
  if (size < kChecksumSize + 16) return read_contents_whole(fd, size);
  const uint64_t body_len = size - kChecksumSize;
  FileContents out;
  out.file_bytes = size;
  BodyReader in(fd, body_len, out.sum_parts);
  bool malformed = false;
  IoError err;
  if (!stream_body(in, out, malformed, err)) {
    if (malformed) return read_contents_whole(fd, size);
    return err;
  }
  in.flush();
  uint8_t trailer[kChecksumSize];
  if (!read_piece(fd, trailer, body_len, kChecksumSize, nullptr, err)) return err;
  out.stored_crc = le32(trailer);
  return out;
}

// Decodes one container into `out`, within what is `left` of the bound.
std::optional<std::string> decode_one(ByteView c, uint64_t& left, std::vector<Bytes>& out) {
  const uint64_t limit = container_decode_limit(c.size(), left);
  if (compression::raw_payload_crc(c)) {
    // The file's checksum covered these bytes: the payload's own sum is not computed again.
    const uint64_t n = c.size() - compression::kRawHeadSize;
    if (n > limit) return too_large(n, limit);
    left -= std::min<uint64_t>(left, n);
    out.emplace_back(c.begin() + compression::kRawHeadSize, c.end());
    return std::nullopt;
  }
  auto d = compression::decompress(c, static_cast<size_t>(limit));
  if (!d.ok()) return "decompress error: " + d.error().message();
  left -= std::min<uint64_t>(left, d.value().size());
  out.push_back(std::move(d).value());
  return std::nullopt;
}

}  // namespace

IoError IoError::from_errno(int e) { return {e, std::strerror(e)}; }

std::mutex& disk_mutex() {
  static std::mutex m;
  return m;
}

std::mutex& compress_mutex() {
  static std::mutex m;
  return m;
}


uint32_t spill_checksum(ByteView body) { return compression::crc32_of(body); }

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

IoResult<WriteTimings> write_spill(const std::filesystem::path& path, ByteView header,
                                   std::span<const SpillPiece> buffers, const WriteOptions& opt) {
  // Sealed before the disk mutex is taken, so checksumming never holds up other writers. A
  // raw container already states its payload's sum: the file's is joined from it rather
  // than read out of the payload again. A payload that no longer matches its statement
  // then fails the file's checksum on reading.
  const size_t n = buffers.size();
  // The length words in file order: header length, buffer count, one per buffer.
  std::vector<std::array<uint8_t, 8>> words(2 + n);
  put_le64(words[0].data(), header.size());
  put_le64(words[1].data(), n);
  uint32_t crc = 0;
  crc = compression::crc32_extend(crc, words[0]);
  crc = compression::crc32_extend(crc, header);
  crc = compression::crc32_extend(crc, words[1]);
  for (size_t i = 0; i < n; ++i) {
    const SpillPiece& b = buffers[i];
    put_le64(words[2 + i].data(), b.head.size() + b.payload.size());
    crc = compression::crc32_extend(crc, words[2 + i]);
    // A raw container's payload may start inside the head (a whole container) or after it.
    constexpr size_t kHead = compression::kRawHeadSize;
    const uint64_t after_head = b.head.size() >= kHead ? b.head.size() - kHead + b.payload.size() : 0;
    const bool stated = b.head.size() >= kHead &&
                        std::memcmp(b.head.data(), compression::kRawTag.data(), compression::kTagSize) == 0 &&
                        le64(b.head.data() + 16) == after_head;
    if (stated) {
      crc = compression::crc32_extend(crc, b.head.first(kHead));
      crc = compression::crc32_concat(crc, le32(b.head.data() + 24), after_head);
    } else {
      crc = compression::crc32_extend(crc, b.head);
      crc = compression::crc32_extend(crc, b.payload);
    }
  }
  uint8_t trailer[kChecksumSize];
  put_le32(trailer, crc);

  std::vector<iovec> iov;
  iov.reserve(4 + 3 * n);
  auto add = [&](const void* p, size_t len) {
    if (len > 0) iov.push_back({const_cast<void*>(p), len});
  };
  add(words[0].data(), 8);
  add(header.data(), header.size());
  add(words[1].data(), 8);
  for (size_t i = 0; i < n; ++i) {
    add(words[2 + i].data(), 8);
    add(buffers[i].head.data(), buffers[i].head.size());
    add(buffers[i].payload.data(), buffers[i].payload.size());
  }
  add(trailer, kChecksumSize);

  WriteTimings t;
  const auto t0 = Clock::now();
  std::lock_guard disk(disk_mutex());
  t.mutex_wait_ns = since(t0);

  const auto t1 = Clock::now();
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
  auto fail = [&]() -> IoResult<WriteTimings> {
    ::close(std::exchange(f.fd, -1));
    ::unlink(path.c_str());
    return err;
  };
  if (!write_all(f.fd, iov, err)) return fail();

  const auto t2 = Clock::now();
  if (opt.fsync && ::fdatasync(f.fd) != 0) {
    err = IoError::from_errno(errno);
    return fail();
  }
  if (opt.drop_cache) {
    (void)::fdatasync(f.fd);
    (void)::posix_fadvise(f.fd, 0, 0, POSIX_FADV_DONTNEED);
  }
  t.fsync_ns = since(t2);
  const uint64_t total = since(t1);
  t.write_ns = total > t.fsync_ns ? total - t.fsync_ns : 0;
  if (::close(std::exchange(f.fd, -1)) != 0 && errno != EINTR) {
    err = IoError::from_errno(errno);
    ::unlink(path.c_str());
    return err;
  }
  return t;
}

IoResult<WriteTimings> write_compressed_spill(const std::filesystem::path& path, ByteView header,
                                              const std::vector<Bytes>& containers, const WriteOptions& opt) {
  std::vector<SpillPiece> pieces;
  pieces.reserve(containers.size());
  for (const Bytes& c : containers) pieces.push_back({c, {}});
  return write_spill(path, header, pieces, opt);
}

namespace {

IoResult<FileContents> read_unverified(const std::filesystem::path& path) {
  size_t size = 0;
  auto opened = open_spill(path, size);
  if (!opened) return opened.error();
  Fd f;
  f.fd = opened.value();
  return read_open_file(f.fd, size);
}

// Under the disk mutex, with its timings.
IoResult<FileContents> read_timed(const std::filesystem::path& path, bool verify) {
  const auto t0 = Clock::now();
  std::lock_guard disk(disk_mutex());
  const uint64_t waited = since(t0);
  const auto t1 = Clock::now();
  auto r = read_unverified(path);
  if (!r) return r;
  if (verify) {
    if (auto e = verify_contents(r.value())) return IoError::invalid(std::move(*e));
  }
  r.value().mutex_wait_ns = waited;
  r.value().read_ns = since(t1);
  return r;
}

}  // namespace

std::optional<std::string> verify_contents(FileContents& file) {
  uint32_t crc = 0;
  uint64_t total = 0;
  // Raw payloads summed whole on their own: once the file checks out, each carries its sum,
  // so sending the value on frames it without summing it again.
  std::vector<std::pair<size_t, uint32_t>> whole;
  for (const SumPart& p : file.sum_parts) {
    uint32_t part = p.crc;
    if (p.buffer >= 0) {
      const auto i = static_cast<size_t>(p.buffer);
      const Bytes& b = file.buffers.at(i);
      if (p.offset == 0 && p.len == b.size() && !(i < file.encoded.size() && file.encoded[i])) whole.emplace_back(i, part);
    }
    crc = compression::crc32_concat(crc, part, p.len);
    total += p.len;
  }
  // Summed once: a second call finds the one part it leaves.
  file.sum_parts.assign(1, SumPart{crc, total, -1, 0});
  if (crc != file.stored_crc) return checksum_mismatch(file.stored_crc, crc);
  for (auto [i, sum] : whole) file.buffers[i].carry_crc32(sum);
  return std::nullopt;
}

IoResult<FileContents> read_contents(const std::filesystem::path& path) {
  auto r = read_unverified(path);
  if (!r) return r;
  if (auto e = verify_contents(r.value())) return IoError::invalid(std::move(*e));
  return r;
}

IoResult<FileContents> read_file_only(const std::filesystem::path& path) { return read_timed(path, true); }

IoResult<FileContents> read_file_unverified(const std::filesystem::path& path) { return read_timed(path, false); }

uint64_t container_decode_limit(uint64_t container_len, uint64_t cap) {
  // Zstandard's run-length blocks reach about 32768:1; LZ4 stays near 255:1.
  constexpr uint64_t kRatio = 32768;
  constexpr uint64_t kFloor = 1 << 20;
  uint64_t by_ratio = container_len > cap / kRatio ? cap : container_len * kRatio;
  return std::min(std::max(by_ratio, kFloor), cap);
}

std::variant<std::vector<Bytes>, std::string> decode_buffers(ByteView data, const std::vector<BufferRange>& ranges,
                                                             uint64_t cap) {
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  uint64_t left = cap;
  for (const BufferRange& r : ranges) {
    if (r.start > data.size() || r.len > data.size() - r.start)
      return std::string("decompress error: buffer range outside the file");
    if (auto e = decode_one(data.subspan(static_cast<size_t>(r.start), static_cast<size_t>(r.len)), left, out))
      return std::move(*e);
  }
  return out;
}

std::variant<std::vector<Bytes>, std::string> decode_contents(FileContents& file, uint64_t cap) {
  if (auto e = verify_contents(file)) return std::move(*e);
  std::vector<Bytes> out;
  out.reserve(file.buffers.size());
  uint64_t left = cap;
  for (size_t i = 0; i < file.buffers.size(); ++i) {
    Bytes& b = file.buffers[i];
    if (i < file.encoded.size() && file.encoded[i]) {
      if (auto e = decode_one(b, left, out)) return std::move(*e);
      Bytes().swap(b);  // decoded: the container's memory can go
      continue;
    }
    // A raw payload, already where it stays; bound like the container it came in.
    const uint64_t n = b.size();
    const uint64_t limit = container_decode_limit(n + compression::kRawHeadSize, left);
    if (n > limit) return too_large(n, limit);
    left -= std::min<uint64_t>(left, n);
    out.push_back(std::move(b));
  }
  return out;
}

IoResult<SerializedValue> read_spill_file_blocking(const std::filesystem::path& path, uint64_t cap) {
  auto file = read_contents(path);
  if (!file) return file.error();
  SerializedValue v;
  v.header = std::move(file.value().header);
  std::variant<std::vector<Bytes>, std::string> bufs;
  {
    std::lock_guard cm(compress_mutex());
    bufs = decode_contents(file.value(), cap);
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
