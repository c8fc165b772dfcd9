/*
 * Carries framed messages over one byte stream, with the receiving and the sending half behind
 * separate locks so that one receive and one send can run at the same time. A send prepares its
 * data first, then takes the writer, writes the frame and flushes. A receive takes the reader,
 * serves what is already buffered and waits on the stream only for the rest. Closing sets a flag,
 * wakes waiting reads and empties both halves once their locks are free, so an operation must look
 * into its half again after locking it. A frame abandoned midway closes the connection.
 */
#include "comm/stream_comm.hpp"

// g++ 12 misreports the sized operator delete of coroutine frames (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "asyncutil/blocking.hpp"
#include "asyncutil/cancel.hpp"
#include "asyncutil/time.hpp"
#include "comm/counters.hpp"
#include "comm/framing.hpp"
#include "comm/settings.hpp"
#include "compression/container.hpp"
#include "logs/log.hpp"
#include "tracing/tracing.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace molvex::comm {

// The receiving half. It lives in the reader slot and is used only under that slot's lock; an
// empty slot means the connection has been released.
struct StreamComm::Reader {
  explicit Reader(std::shared_ptr<ByteStream> s) : stream(std::move(s)), buf(kReadBufferSize, 0) {}
  std::shared_ptr<ByteStream> stream;
  std::vector<uint8_t> buf;
  // The unread bytes are buf[pos, end). A refill starts again at index 0, so it may happen only
  // when pos has reached end.
  size_t pos = 0, end = 0;
  // The failure that ended a batch after some messages had been read; the next receive
  // reports it.
  std::optional<CommError> pending;
  size_t buffered() const { return end - pos; }
  std::optional<CommError> take_pending() { return std::exchange(pending, std::nullopt); }
};

namespace {

// Fields whose length came from the wire are filled in steps. Up to kReserveAhead bytes
// of address space are reserved at once (the pages are only committed as the bytes arrive
// and are written); beyond that the buffer grows with what has arrived.
constexpr uint64_t kAllocStep = 1 << 20;
// 64 MiB. A claimed length above this gets no reservation in advance, see read_vec.
constexpr uint64_t kReserveAhead = 64 << 20;
// Upper limit for reserving by an element count taken from the wire or from a caller. Larger
// counts still work, as the vector grows while elements are added.
constexpr size_t kMaxReserve = 1024;
// 64 KiB. Below this a read goes through the buffer, where one system call can also pick up the
// small fields that follow.
constexpr size_t kDirectReadFrom = 64 << 10;

// Takes back what a bulk-data frame added to the in-flight bytes unless it was handed on.
// Sums are taken modulo 2^64 (as the atomic counter itself does), so a peer's huge nbytes
// cannot overflow a signed sum; what is given back is exactly what was added.
struct InFlightGuard {
  // Grows together with the global counter. Clearing `armed` hands the duty to give the bytes back
  // to whoever receives the data.
  uint64_t total = 0;
  bool armed = true;
  void add(int64_t n) {
    // Zero and negative sizes are not counted. positive_nbytes applies the same test, so both
    // arrive at the same sum for the same keys.
    if (n > 0) {
      inbound_in_flight_bytes().fetch_add(n);
      total += static_cast<uint64_t>(n);
    }
  }
  ~InFlightGuard() {
    if (armed && total != 0) inbound_in_flight_bytes().fetch_sub(static_cast<int64_t>(total));
  }
};

bool is_bulk(const Message& m) {
  auto* tw = std::get_if<envelope::ToWorker>(&m.variant());
  return tw && std::holds_alternative<worker_msg::ReceiveData>(tw->msg.variant());
}

// Recomputes what InFlightGuard::add counted for these keys, for code that takes over the duty to
// give it back. Sizes 10, -1 and 5 give 15.
uint64_t positive_nbytes(const std::vector<KeyData>& keys) {
  uint64_t t = 0;
  for (auto& k : keys)
    if (k.nbytes > 0) t += static_cast<uint64_t>(k.nbytes);
  return t;
}

// Takes keys and metadata by value, so a caller that records two spans from the same data copies
// them into the first call and moves them into the second.
void record(std::string_view name, uint64_t start, uint64_t end, std::optional<uint64_t> count,
            std::vector<TaskKey> keys, std::vector<std::pair<std::string, std::string>> meta) {
  SpanEvent e;
  e.span_id = next_span_id();
  e.name = name;
  e.start_ns = start;
  e.end_ns = end;
  e.count = count;
  e.keys = std::move(keys);
  e.metadata = std::move(meta);
  record_span(std::move(e));
}

// Closes the connection when a frame was left half written or half read: on unwinding
// (an abandoned operation) while armed.
class FrameGuard {
 public:
  // Holds a plain pointer, so the operation must keep the StreamComm alive through its `self`. The
  // guard is declared after the slot lock and therefore destroyed before it: close() then finds
  // that half locked and leaves the release to its spawned coroutine.
  explicit FrameGuard(StreamComm* c) : c_(c) {}
  FrameGuard(const FrameGuard&) = delete;
  ~FrameGuard() {
    if (armed_) c_->close();
  }
  void arm() { armed_ = true; }
  void disarm() { armed_ = false; }

 private:
  StreamComm* c_;
  bool armed_ = false;
};

// Asks the calling coroutine's own cancellation state. This is how a receive tells that it was
// abandoned from an ordinary closed or failed stream, since both can come back as channel_closed.
asio::awaitable<bool> cancelled() {
  auto st = co_await asio::this_coro::cancellation_state;
  co_return st.cancelled() != asio::cancellation_type::none;
}

// The error of a failed write of the field `label`, with the no-buffer-space warning.
CommError write_failure(const StreamError& err, const char* label) {
  if (is_no_buffer_space(err.os_errno, err.text)) {
    MOLVEX_WARN("transfers",
                "ENOBUFS while writing {}; tearing the connection down (the transfer is re-issued, never "
                "resumed mid-stream)",
                label);
  }
  return CommError::io(fmt::format("writing {}: {}", label, err.text));
}

// Small fields of a bulk-data frame, gathered so that they go out in one write instead of
// one system call (and, with Nagle off, one packet) each. Each field's end and label are
// kept: a failed write names the first field it did not finish, as a write per field would.
struct StagedFields {
  // Fields up to this size are gathered; larger ones are written from where they lie.
  static constexpr size_t kGatherUpTo = 64 << 10;
  // Gathered bytes are written out once they reach this much.
  static constexpr size_t kWriteFrom = 256 << 10;
  std::vector<uint8_t> bytes;
  // Running end offsets in ascending order. Fields of 1, 4 and 10 bytes give the ends 1, 5 and 15.
  std::vector<std::pair<size_t, const char*>> ends;
  void add(std::span<const uint8_t> field, const char* label) {
    bytes.insert(bytes.end(), field.begin(), field.end());
    ends.emplace_back(bytes.size(), label);
  }
  void clear() {
    bytes.clear();
    ends.clear();
  }
};

// Writes everything gathered and empties `f` for the next round; clearing a vector keeps its
// capacity, so later rounds reuse the memory. After a failure `f` is left as it was, because the
// caller gives up the whole frame.
Task<void> write_staged_or_fail(ByteStream& w, StagedFields& f) {
  size_t done = 0;
  while (done < f.bytes.size()) {
    auto io = co_await w.write_some(std::span<const uint8_t>(f.bytes).subspan(done));
    std::optional<StreamError> err = io.error;
    // A write that takes nothing and reports no error would make this loop spin forever, so it
    // counts as a failure.
    if (!err && io.n == 0) err = StreamError{0, "write zero"};
    if (err) {
      // Count the fields that went out whole, as separate writes would have.
      auto first_unfinished = std::upper_bound(f.ends.begin(), f.ends.end(), done,
                                               [](size_t d, const auto& e) { return d < e.first; });
      // With ends 1, 5 and 15 and a failure after 7 bytes, the first end above 7 is 15: 5 bytes
      // are counted as sent and the error names the third field.
      if (first_unfinished != f.ends.begin()) SOCKET_TX_BYTES.fetch_add(std::prev(first_unfinished)->first);
      const char* label = first_unfinished != f.ends.end() ? first_unfinished->second : f.ends.back().second;
      co_return write_failure(*err, label);
    }
    done += io.n;
  }
  SOCKET_TX_BYTES.fetch_add(f.bytes.size());
  f.clear();
  co_return CommResult<void>();
}

}  // namespace

// Operations call shared_from_this, which needs the object to be owned by a shared_ptr from the
// start.
std::shared_ptr<StreamComm> StreamComm::create(std::unique_ptr<ByteStream> stream) {
  return std::shared_ptr<StreamComm>(new StreamComm(std::shared_ptr<ByteStream>(std::move(stream))));
}

// Both slots share one stream, so emptying a single slot does not destroy it. The executor is kept
// separately so that close() can spawn its release without looking into a slot that another
// operation has locked.
StreamComm::StreamComm(std::shared_ptr<ByteStream> stream)
    : reader_(std::make_shared<ReaderSlot>(std::make_unique<Reader>(stream))),
      writer_(std::make_shared<WriterSlot>(stream)),
      exec_(stream->executor()) {}

StreamComm::~StreamComm() = default;

// True only if both locks are free at this moment and both slots are empty. While an operation
// still holds a half the answer is false, even after close().
bool StreamComm::stream_released() const {
  auto r = reader_->try_lock();
  auto w = writer_->try_lock();
  return r && w && !**r && !**w;
}

// ---- close ------------------------------------------------------------------------------

void StreamComm::close() {
  // Only the first caller goes on. The flag is set before the waiters are notified, and a read
  // subscribes before it tests the flag, so a read either sees the flag or is woken; in the
  // reverse order a close could slip between the two.
  if (closed_.exchange(true)) return;
  close_notify_.notify_all();
  // Release both halves now when nobody holds them; otherwise once the operations in
  // progress let go (a send already writing finishes first).
  if (auto w = writer_->try_lock()) {
    // Both locks are needed here. If the reader is busy, the writer lock is dropped at the end of
    // the outer `if`, so the coroutine below can take it again.
    if (auto r = reader_->try_lock()) {
      (*r)->reset();
      (*w)->reset();
      return;
    }
  }
  // The coroutine gets its own references to the slots and does not use `this`, as it may outlive
  // the StreamComm.
  auto reader = reader_;
  auto writer = writer_;
  // The slots are parameters and not captures: parameters are kept in the coroutine frame, while
  // captures would vanish with the lambda object when close() returns.
  auto release = [](std::shared_ptr<ReaderSlot> reader, std::shared_ptr<WriterSlot> writer) -> asio::awaitable<void> {
    // Waiting for both locks in turn cannot deadlock with the operations in this file, since sends
    // lock only the writer and receives only the reader. Reads give way quickly because close()
    // has woken them.
    auto r = co_await reader->lock();
    auto w = co_await writer->lock();
    r->reset();
    w->reset();
  };
  // Detached, so close() does not wait; stream_released() tells when the halves are gone.
  asio::co_spawn(exec_, release(std::move(reader), std::move(writer)), asio::detached);
}

// ---- stream operations ----------------------------------------------------------------

Task<void> StreamComm::read_exact_or_closed(Reader& r, std::span<uint8_t> dst) {
  // Fills all of `dst`, first from the buffer and then from the stream, or fails. The caller must
  // hold the reader lock. A zero-length field ends in this branch as well and never waits.
  if (r.buffered() >= dst.size()) {
    // Nothing to wait for: no close registration needed.
    if (closed_.load()) co_return CommError::channel_closed();
    std::memcpy(dst.data(), r.buf.data() + r.pos, dst.size());
    r.pos += dst.size();
    SOCKET_RX_BYTES.fetch_add(dst.size());
    co_return CommResult<void>();
  }
  {
    auto ticket = close_notify_.subscribe();
    // Tested before any buffered byte is taken, so a connection found closed here leaves the read
    // position unchanged.
    if (closed_.load()) co_return CommError::channel_closed();
  }
  // The buffer holds less than `dst` needs at this point, so this takes all of it. The loop below
  // relies on that when it refills the buffer from the start.
  size_t got = std::min(r.buffered(), dst.size());
  if (got) {
    std::memcpy(dst.data(), r.buf.data() + r.pos, got);
    r.pos += got;
  }
  while (got < dst.size()) {
    // The way is chosen anew in each round. For 100 KiB wanted, the first read goes straight into
    // `dst`; if it brings 40 KiB, the remaining 60 KiB are below the limit and go through the
    // buffer.
    size_t want = dst.size() - got;
    // A large remainder is read straight into its destination (never past it, so nothing
    // is copied twice); a small one through the buffer, which also takes what follows it.
    std::span<uint8_t> into = want >= kDirectReadFrom ? dst.subspan(got) : std::span<uint8_t>(r.buf);
    // A fresh ticket in each round, taken before the flag is tested, so that a close between the
    // test and the wait still ends the wait.
    auto ticket = close_notify_.subscribe();
    if (closed_.load()) co_return CommError::channel_closed();
    // Whichever finishes first cancels the other. Index 1 means that the connection was closed or
    // this receive was cancelled; callers that must tell the two apart ask cancelled().
    auto outcome = co_await (r.stream->read_some(into) || ticket.wait_or_cancelled());
    if (outcome.index() == 1) co_return CommError::channel_closed();
    IoOutcome io = std::get<0>(std::move(outcome));
    if (io.error) co_return CommError::io(io.error->text);
    // Zero bytes without an error is the end of the stream, and it came inside a field that was
    // still being read.
    if (io.n == 0) co_return CommError::io("early eof");
    // The start address tells which destination this round used.
    if (into.data() == r.buf.data()) {
      r.pos = 0;
      r.end = io.n;
      // With 10 bytes wanted and 50 arrived, 10 are copied out, pos becomes 10 and end 50, and the
      // other 40 wait for the next field.
      size_t take = std::min(io.n, want);
      std::memcpy(dst.data() + got, r.buf.data(), take);
      r.pos = take;
      got += take;
    } else {
      got += io.n;
    }
  }
  // Counted once the whole field is there. A field cut short adds nothing, including the part that
  // did arrive.
  SOCKET_RX_BYTES.fetch_add(dst.size());
  co_return CommResult<void>();
}

// Reads `len` bytes into `out`, replacing its content. Memory beyond the reserve is taken only as
// earlier bytes arrive, so a large claimed length alone does not cause a large allocation. After a
// failure `out` holds a partly filled field and must not be used.
Task<void> StreamComm::read_vec(Reader& r, uint64_t len, std::vector<uint8_t>& out) {
  out.clear();
  if (len <= kReserveAhead) out.reserve(len);
  const bool reserved = len <= kReserveAhead;
  uint64_t got = 0;
  while (got < len) {
    // Reserved: fixed steps, so the zeroed pages are still in cache when the bytes land on
    // them. Beyond the reserve: doubling steps, so regrowth stays linear.
    uint64_t step = std::min(len - got, reserved ? kAllocStep : std::max(kAllocStep, got));
    // 3 MiB are read as three steps of 1 MiB with no reallocation. 200 MiB are read in steps of 1,
    // 1, 2, 4, 8, 16, 32 and 64 MiB and a last one of 72.
    out.resize(got + step);
    auto rr = co_await read_exact_or_closed(r, std::span<uint8_t>(out.data() + got, step));
    if (!rr) co_return rr.error();
    got += step;
  }
  co_return CommResult<void>();
}

// Repeats short writes until all bytes are out. The sent-bytes counter grows only when the whole
// field went out, the same rule that write_staged_or_fail keeps for each gathered field. An empty
// field succeeds without a write.
Task<void> StreamComm::write_all_or_fail(ByteStream& w, std::span<const uint8_t> bytes, const char* label) {
  size_t done = 0;
  while (done < bytes.size()) {
    auto io = co_await w.write_some(bytes.subspan(done));
    std::optional<StreamError> err = io.error;
    if (!err && io.n == 0) err = StreamError{0, "write zero"};
    if (err) co_return write_failure(*err, label);
    done += io.n;
  }
  SOCKET_TX_BYTES.fetch_add(bytes.size());
  co_return CommResult<void>();
}

// Reports failures in the same form as write_failure but says "flushing", so a log shows whether
// the bytes had already been handed to the stream.
Task<void> StreamComm::flush_or_fail(ByteStream& w, const char* label) {
  auto err = co_await w.flush();
  if (err) {
    if (is_no_buffer_space(err->os_errno, err->text)) {
      MOLVEX_WARN("transfers", "ENOBUFS while flushing {}; tearing the connection down", label);
    }
    co_return CommError::io(fmt::format("flushing {}: {}", label, err->text));
  }
  co_return CommResult<void>();
}

// ---- send path ----------------------------------------------------------------------------

std::optional<CommError> check_bulk_frame_fits(const WorkerAddress& target, std::span<const ReceiveDataEntry> entries,
                                               const std::string& source, const PreCompressedReceiveData& data) {
  // These lengths and counts travel as 32-bit numbers, and the writer simply casts them, so a
  // larger value would be cut off and the receiver would lose its place in the stream. Callers
  // check before the first byte is written, so a refusal leaves the connection usable.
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
    // The index test allows fewer compressed lists than entries. Single buffer lengths are not
    // checked here because they travel as 64-bit numbers.
    if (i < data.compressed.size() && data.compressed[i].size() > kMaxField32) {
      return big("ReceiveData buffer count", data.compressed[i].size());
    }
  }
  return std::nullopt;
}

// Writes the type byte and all fields of a bulk-data frame, without flushing. The order must match
// read_receive_data_compressed field for field, since nothing on the wire names a field. The
// caller holds the writer lock, has armed a FrameGuard and provides at least one compressed list
// per entry.
Task<WriteTimes> StreamComm::write_receive_data_precompressed(ByteStream& w, const WorkerAddress& target,
                                                              std::span<const ReceiveDataEntry> entries,
                                                              const std::string& source,
                                                              const PreCompressedReceiveData& data,
                                                              uint64_t send_start_ns, uint64_t write_start_ns) {
  StagedFields staged;
  // Ten entries reserve 64 + 640 = 704 bytes. The upper limit of 320 KiB is enough for any frame:
  // gathered bytes stay below 256 KiB between fields, and one more gathered field adds at most 64
  // KiB.
  staged.bytes.reserve(std::min<size_t>(StagedFields::kWriteFrom + StagedFields::kGatherUpTo,
                                        64 + entries.size() * 64));
  // Shared by put32 and put64, whose spans point into it. That works because fields of 4 or 8
  // bytes are always gathered, and so copied, before the next number overwrites it.
  uint8_t b[8];
  auto put32 = [&](uint64_t v) -> std::span<const uint8_t> {
    put_be32(b, static_cast<uint32_t>(v));
    return {b, 4};
  };
  auto put64 = [&](uint64_t v) -> std::span<const uint8_t> {
    put_be64(b, v);
    return {b, 8};
  };
  auto bytes = [](std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
// Macros and not lambdas, because the co_return on failure has to leave this coroutine.
#define MOLVEX_WRITE_STAGED()                                     \
  do {                                                            \
    auto wr = co_await write_staged_or_fail(w, staged);           \
    if (!wr) co_return wr.error();                                \
  } while (0)
  // A small field joins the gathered ones; a large one is written where it lies, after them.
#define MOLVEX_WRITE(SPAN, LABEL)                                       \
  do {                                                                  \
    std::span<const uint8_t> field = (SPAN);                            \
    if (field.size() <= StagedFields::kGatherUpTo) {                    \
      staged.add(field, (LABEL));                                       \
      if (staged.bytes.size() >= StagedFields::kWriteFrom) MOLVEX_WRITE_STAGED(); \
    } else {                                                            \
      if (!staged.bytes.empty()) MOLVEX_WRITE_STAGED();                 \
      auto wr = co_await write_all_or_fail(w, field, (LABEL));          \
      if (!wr) co_return wr.error();                                    \
    }                                                                   \
  } while (0)
  // The type byte is gathered too, so the start of a small frame shares one write with the fields
  // after it.
  uint8_t type = kFrameBulk;
  MOLVEX_WRITE(std::span<const uint8_t>(&type, 1), "ReceiveData type");
  MOLVEX_WRITE(put32(target.size()), "ReceiveData target length");
  MOLVEX_WRITE(bytes(target.view()), "ReceiveData target");
  MOLVEX_WRITE(put32(source.size()), "ReceiveData source length");
  MOLVEX_WRITE(bytes(source), "ReceiveData source");
  MOLVEX_WRITE(put64(send_start_ns), "ReceiveData send_start_ns");
  MOLVEX_WRITE(put64(write_start_ns), "ReceiveData write_start_ns");
  MOLVEX_WRITE(put32(entries.size()), "ReceiveData key count");
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [key, value, nbytes] = entries[i];
    MOLVEX_WRITE(put32(key.size()), "ReceiveData key length");
    MOLVEX_WRITE(bytes(key.view()), "ReceiveData key");
    MOLVEX_WRITE(put32(value.header.size()), "ReceiveData header length");
    MOLVEX_WRITE(std::span<const uint8_t>(value.header), "ReceiveData header");
    // The signed size travels as its 64 bits and is cast back by the reader, so a negative value
    // arrives unchanged.
    MOLVEX_WRITE(put64(static_cast<uint64_t>(nbytes)), "ReceiveData nbytes");
    // Indexed without a test, so `compressed` must have a list for each entry.
    MOLVEX_WRITE(put32(data.compressed[i].size()), "ReceiveData buffer count");
    for (const auto& c : data.compressed[i]) {
      MOLVEX_WRITE(put64(c.size()), "ReceiveData buffer length");
      MOLVEX_WRITE(std::span<const uint8_t>(c), "ReceiveData buffer");
    }
  }
  // Whatever stayed below the 256 KiB mark goes out here; without this the end of most frames
  // would stay behind.
  if (!staged.bytes.empty()) MOLVEX_WRITE_STAGED();
#undef MOLVEX_WRITE
#undef MOLVEX_WRITE_STAGED
  // The end time is taken after the last write and before the caller's flush, so it does not
  // include the flush.
  co_return WriteTimes{write_start_ns, now_ns()};
}

// Sends one message as one frame. Task data is compressed on the blocking pool and written as a
// bulk frame; other messages are encoded whole and written with a 5-byte head.
Task<void> StreamComm::send(Message msg) {
  if (closed_.load()) co_return CommError::channel_closed();
  // Keeps this object alive across the suspensions below, even if the caller drops its last
  // reference. FrameGuard depends on it.
  auto self = shared_from_this();
  std::optional<PreCompressedReceiveData> pre;
  // Compression comes before the writer lock, so other sends can go out while it runs.
  if (is_bulk(msg)) {
    auto& rd = std::get<worker_msg::ReceiveData>(std::get<envelope::ToWorker>(msg.variant()).msg.variant());
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto job = [inputs = precompress_inputs(rd)]() mutable { return precompress_receive_data(std::move(inputs)); };
    try {
      pre.emplace(co_await async::run_blocking(async::BlockingPool::shared(), std::move(job)));
    } catch (const async::BlockingTaskError& e) {
      co_return CommError::io(fmt::format("spawn_blocking compress failed: {}", e.what()));
    }
  }
  auto w = co_await writer_->lock();
  // The connection may have been closed and released while this send waited for the lock, so the
  // earlier test of the flag is not enough.
  if (!*w) co_return CommError::channel_closed();
  ByteStream& stream = **w;
  // Slept with the writer locked, so later sends queue up behind the delay. No guard is armed yet:
  // a send abandoned here has written nothing and leaves the connection open.
  if (auto lat = artificial_latency()) co_await async::sleep_for(*lat);
  FrameGuard poison(this);
  if (pre) {
    auto& tw = std::get<envelope::ToWorker>(msg.variant());
    auto& rd = std::get<worker_msg::ReceiveData>(tw.msg.variant());
    // Returns with the guard still unarmed, so a message that is too large fails alone and the
    // connection goes on.
    if (auto e = check_bulk_frame_fits(tw.worker, rd.keys, rd.from_worker, *pre)) co_return *e;
    uint64_t write_start = now_ns();
    // From here until disarm, every early return or unwinding closes the connection. The peer
    // would otherwise take the next frame for the rest of this one.
    poison.arm();
    auto times = co_await write_receive_data_precompressed(stream, tw.worker, rd.keys, rd.from_worker, *pre,
                                                           rd.send_start_ns, write_start);
    if (!times) co_return times.error();
    if (tracing_enabled() && pre->total_raw_bytes != 0) {
      // Wire size of the compressed data, reported beside the raw size in both spans.
      uint64_t wire = 0;
      for (auto v : pre->wire_bytes) wire += v;
      std::vector<TaskKey> keys;
      keys.reserve(rd.keys.size());
      for (auto& e : rd.keys) keys.push_back(std::get<0>(e));
      auto meta = byte_metadata(pre->total_raw_bytes, wire);
      record("tcp.send.compress", pre->compress_start_ns, pre->compress_end_ns, pre->total_raw_bytes, keys, meta);
      record("tcp.send.write", times->first, times->second, pre->total_raw_bytes, std::move(keys), std::move(meta));
    }
  } else {
    // An encoding failure returns before the guard is armed, as nothing has been written.
    auto frame = encode_message_frame(msg);
    if (!frame) co_return frame.error();
    uint8_t head[5];
    head[0] = frame->type;
    // The length covers the body only. A body of 300 bytes is announced as 00 00 01 2C after the
    // type byte.
    put_be32(head + 1, static_cast<uint32_t>(frame->body.size()));
    poison.arm();
    if (auto r = co_await write_all_or_fail(stream, std::span<const uint8_t>(head, 1), "message type"); !r) co_return r;
    if (auto r = co_await write_all_or_fail(stream, std::span<const uint8_t>(head + 1, 4), "message length"); !r) {
      co_return r;
    }
    if (auto r = co_await write_all_or_fail(stream, frame->body, "message body"); !r) co_return r;
  }
  // The guard stays armed during the flush, since after a failed flush it is unknown how much of
  // the frame has left.
  if (auto r = co_await flush_or_fail(stream, "message"); !r) co_return r;
  poison.disarm();
  co_return CommResult<void>();
}

// Frames all messages into one buffer and writes it in one go. The messages keep their order, and
// no other send can come between them, because the writer stays locked throughout.
Task<void> StreamComm::send_batch(std::vector<Message> msgs) {
  if (closed_.load()) co_return CommError::channel_closed();
  if (msgs.empty()) co_return CommResult<void>();
  auto self = shared_from_this();
  std::vector<uint8_t> buf;
  buf.reserve(64 * msgs.size());
  // If framing fails, the whole batch is refused before a byte is written and the connection stays
  // open.
  if (auto r = frame_batch(msgs, buf); !r) co_return r;
  // The messages are now in `buf`, so their memory is given back before the wait for the lock,
  // which may be long.
  msgs.clear();
  auto w = co_await writer_->lock();
  if (!*w) co_return CommError::channel_closed();
  ByteStream& stream = **w;
  if (auto lat = artificial_latency()) co_await async::sleep_for(*lat);
  FrameGuard poison(this);
  poison.arm();
  if (auto r = co_await write_all_or_fail(stream, buf, "message batch"); !r) co_return r;
  if (auto r = co_await flush_or_fail(stream, "message batch"); !r) co_return r;
  poison.disarm();
  co_return CommResult<void>();
}

// Sends task data that the caller has already compressed and returns the start and end of the
// write. `entries` is only a view, so the caller must keep the entries alive until the task ends;
// the other arguments are held by the coroutine.
Task<WriteTimes> StreamComm::send_precompressed(WorkerAddress target, std::span<const ReceiveDataEntry> entries,
                                                std::string source, uint64_t send_start_ns,
                                                PreCompressedReceiveData data) {
  if (closed_.load()) co_return CommError::channel_closed();
  // Needed because the writer indexes the compressed lists by entry number without a test of its
  // own.
  if (auto e = check_precompressed_counts(entries.size(), data.compressed.size())) co_return *e;
  if (auto e = check_bulk_frame_fits(target, entries, source, data)) co_return *e;
  auto self = shared_from_this();
  auto w = co_await writer_->lock();
  if (!*w) co_return CommError::channel_closed();
  ByteStream& stream = **w;
  // Taken after the lock and before the delays: the reported write time leaves out the wait for
  // other sends but includes the artificial latency. In send() the clock starts after the delay.
  uint64_t write_start = now_ns();
  if (auto lat = artificial_latency()) co_await async::sleep_for(*lat);
  if (auto lat = peer_latency()) co_await async::sleep_for(*lat);
  FrameGuard poison(this);
  poison.arm();
  auto times = co_await write_receive_data_precompressed(stream, target, entries, source, data, send_start_ns, write_start);
  if (!times) co_return times.error();
  if (auto r = co_await flush_or_fail(stream, "precompressed ReceiveData"); !r) co_return r.error();
  poison.disarm();
  co_return times;
}

// ---- receive path -------------------------------------------------------------------------

Task<Message> StreamComm::read_plain_message(Reader& r) {
  // Continues after the type byte, which the caller has consumed: a 4-byte big-endian length and
  // then that many bytes of body.
  uint8_t len_be[4];
  if (auto rr = co_await read_exact_or_closed(r, len_be); !rr) co_return rr.error();
  std::vector<uint8_t> body;
  if (auto rr = co_await read_vec(r, get_be32(len_be), body); !rr) co_return rr.error();
  auto d = decode_message(body);
  // The whole body has been read by now, so a message that cannot be decoded leaves the reader at
  // the start of the next frame.
  if (!d) co_return CommError::serialization(std::move(d.error));
  co_return std::move(d.message);
}

Task<Message> StreamComm::read_compressed_message(Reader& r) {
  uint8_t len_be[4];
  if (auto rr = co_await read_exact_or_closed(r, len_be); !rr) co_return rr.error();
  std::vector<uint8_t> body;
  if (auto rr = co_await read_vec(r, get_be32(len_be), body); !rr) co_return rr.error();
  // The limit applies to the decompressed size, which the length on the wire does not bound.
  auto plain = compression::decompress(body, kMaxField32);
  // Frees the compressed body first, so that it does not take up memory while the message is
  // decoded.
  body = {};
  if (!plain.ok()) co_return CommError::serialization("LZ4 decompress: " + plain.error().message());
  auto d = decode_message(plain.value());
  if (!d) co_return CommError::serialization(std::move(d.error));
  co_return std::move(d.message);
}

namespace {

// Returns nullopt for valid UTF-8, including empty text, and otherwise an error with the position
// of the first bad sequence. Names from the wire pass through here before they become addresses,
// keys or strings.
std::optional<CommError> utf8_error(const std::vector<uint8_t>& b) {
  size_t i = 0, n = b.size();
  while (i < n) {
    uint8_t c = b[i];
    // The lead byte gives the sequence length. 0 marks a byte that cannot start a sequence: a
    // stray continuation byte (80 to BF) or F8 and above.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = (b[i + k] & 0xC0) == 0x80;
    // C0 and C1 could only encode values below 80, which must be written as a single byte.
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      uint32_t cp = ((c & 0x0F) << 12) | ((b[i + 1] & 0x3F) << 6) | (b[i + 2] & 0x3F);
      // Refuses values that fit in two bytes, and surrogates: ED A0 80 decodes to D800 and fails.
      ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok && len == 4) {
      uint32_t cp = ((c & 0x07) << 18) | ((b[i + 1] & 0x3F) << 12) | ((b[i + 2] & 0x3F) << 6) | (b[i + 3] & 0x3F);
      // Refuses values that fit in three bytes and those past the end of Unicode: F4 90 80 80
      // decodes to 110000 and fails.
      ok = cp >= 0x10000 && cp <= 0x10FFFF;
    }
    // The index is that of the lead byte even when a later byte is at fault: 41 C3 28 reports
    // index 1.
    if (!ok) return CommError::serialization(fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i));
    i += len;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Takes `n` bytes from the read buffer when they are all there (and the connection is
// open); false leaves everything as it was for the general read.
bool take_buffered_bytes(StreamComm::Reader& r, const std::atomic<bool>& closed, uint8_t* dst, size_t n) {
  // A closed connection also answers false. The general read that follows then reports
  // channel_closed, so the error is made in one place.
  if (r.buffered() < n || closed.load()) return false;
  std::memcpy(dst, r.buf.data() + r.pos, n);
  r.pos += n;
  SOCKET_RX_BYTES.fetch_add(n);
  return true;
}

// The same for a field of variable length. The comparison is made before `out` is touched, so a
// claimed length larger than the buffer takes no memory here.
bool take_buffered_vec(StreamComm::Reader& r, const std::atomic<bool>& closed, uint64_t len, std::vector<uint8_t>& out) {
  if (r.buffered() < len || closed.load()) return false;
  const uint8_t* p = r.buf.data() + r.pos;
  out.assign(p, p + len);
  r.pos += len;
  SOCKET_RX_BYTES.fetch_add(len);
  return true;
}

}  // namespace

// Reads the body of a bulk-data frame. Its positive nbytes stay counted in the in-flight
// bytes when the frame is returned; every other ending takes them back. `for_batch`: the
// read is timed from the key count on and records no span (recv_batch records its own).
Task<CompressedReceiveData> StreamComm::read_receive_data_compressed(Reader& r, bool for_batch, uint64_t& start) {
  start = for_batch ? 0 : now_ns();
  uint8_t b[8];
  auto read_n = [&](size_t n) { return read_exact_or_closed(r, std::span<uint8_t>(b, n)); };
  CompressedReceiveData out;
  std::vector<uint8_t> text;
// Macros for the same reason as in the writer: a failure has to co_return from this coroutine.
// That destroys `in_flight`, which takes back what was counted so far.
#define MOLVEX_TRY(EXPR)            \
  do {                              \
    auto rr = co_await (EXPR);      \
    if (!rr) co_return rr.error();  \
  } while (0)
  // Fields that already lie whole in the buffer are taken without a nested operation.
#define MOLVEX_READ_N(N)                                          \
  do {                                                            \
    if (!take_buffered_bytes(r, closed_, b, (N))) MOLVEX_TRY(read_n(N)); \
  } while (0)
#define MOLVEX_READ_VEC(LEN, OUT)                                 \
  do {                                                            \
    uint64_t len_ = (LEN);                                        \
    if (!take_buffered_vec(r, closed_, len_, (OUT))) MOLVEX_TRY(read_vec(r, len_, (OUT))); \
  } while (0)
// A text field is a 4-byte length, the bytes and then the UTF-8 check.
#define MOLVEX_READ_TEXT(OUT)                      \
  do {                                             \
    MOLVEX_READ_N((4));                         \
    MOLVEX_READ_VEC(get_be32(b), (OUT));   \
    if (auto e = utf8_error(OUT)) co_return *e;    \
  } while (0)
  // From here the order follows write_receive_data_precompressed. `text` serves as scratch space
  // for each text field, so its content must be copied out before the next one.
  MOLVEX_READ_TEXT(text);
  out.target = WorkerAddress(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  MOLVEX_READ_TEXT(text);
  out.source.assign(text.begin(), text.end());
  MOLVEX_READ_N((8));
  out.send_start_ns = get_be64(b);
  MOLVEX_READ_N((8));
  out.write_start_ns = get_be64(b);
  MOLVEX_READ_N((4));
  uint32_t key_count = get_be32(b);
  // A batch may wait long for its next frame; starting the clock here keeps that wait out of the
  // read span.
  if (for_batch) start = now_ns();
  // The count comes from the wire and can be as high as 4294967295. At most 1024 places are
  // reserved, and the rest grow as keys really arrive.
  out.keys.reserve(std::min<size_t>(key_count, kMaxReserve));
  InFlightGuard in_flight;
  uint64_t compressed_bytes = 0;
  for (uint32_t k = 0; k < key_count; ++k) {
    KeyData kd;
    MOLVEX_READ_TEXT(text);
    kd.key = TaskKey(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    MOLVEX_READ_N((4));
    MOLVEX_READ_VEC(get_be32(b), kd.header);
    compressed_bytes += kd.header.size();
    MOLVEX_READ_N((8));
    kd.nbytes = static_cast<int64_t>(get_be64(b));
    // Counted before the buffers are read, so the bytes show as in flight while they are still
    // arriving.
    in_flight.add(kd.nbytes);
    MOLVEX_READ_N((4));
    uint32_t nbuf = get_be32(b);
    kd.buffers.reserve(std::min<size_t>(nbuf, kMaxReserve));
    for (uint32_t i = 0; i < nbuf; ++i) {
      MOLVEX_READ_N((8));
      uint64_t len = get_be64(b);
      // Refused before any memory is taken for it. The rest of the frame is not read, so the
      // position in the stream is lost and the connection is closed. This runs under the reader
      // lock, so the release itself follows once the receive lets go.
      if (len > kMaxBulkBuffer) {
        close();
        co_return CommError::serialization(too_large_text("ReceiveData buffer", len, kMaxBulkBuffer));
      }
      std::vector<uint8_t> buf;
      MOLVEX_READ_VEC(len, buf);
      compressed_bytes += buf.size();
      kd.buffers.push_back(std::move(buf));
    }
    out.keys.push_back(std::move(kd));
  }
#undef MOLVEX_READ_TEXT
#undef MOLVEX_READ_VEC
#undef MOLVEX_READ_N
#undef MOLVEX_TRY
  out.read_done_ns = now_ns();
  // From here the caller owes the release of the positive sizes, or passes that duty on with the
  // data.
  in_flight.armed = false;
  if (!for_batch && tracing_enabled()) {
    std::vector<TaskKey> keys;
    keys.reserve(out.keys.size());
    for (auto& kd : out.keys) keys.push_back(kd.key);
    record("tcp.recv.read", start, out.read_done_ns, std::nullopt, std::move(keys),
           {{"compressed_bytes", std::to_string(compressed_bytes)}});
  }
  co_return out;
}

namespace {

// Gives back the in-flight bytes of task data that is dropped instead of handed on.
void release_in_flight(uint64_t n) {
  if (n) inbound_in_flight_bytes().fetch_sub(static_cast<int64_t>(n));
}

}  // namespace

namespace {

// A message frame (type 0 or 2) that already lies whole in the read buffer is decoded in
// place, without a copy and without waiting; anything else goes the general way.
std::optional<CommResult<Message>> take_buffered_message(StreamComm::Reader& r, const std::atomic<bool>& closed) {
  // nullopt means that nothing was consumed and the general read should take over; any other
  // result is final, be it a message or an error. The 5 bytes are the type and the body length.
  if (r.buffered() < 5) return std::nullopt;
  const uint8_t* p = r.buf.data() + r.pos;
  if (p[0] != kFramePlain && p[0] != kFrameCompressed) return std::nullopt;
  uint32_t n = get_be32(p + 1);
  // Subtracting on the left avoids 5 + n, which wraps in 32 bits: a claimed length of 4294967295
  // would become 4 and look complete.
  if (r.buffered() - 5 < n) return std::nullopt;
  if (closed.load()) return CommResult<Message>(CommError::channel_closed());
  // Points into the read buffer and stays valid only until the next refill. Decoding finishes
  // below without waiting, so no refill can come in between.
  std::span<const uint8_t> body(p + 5, n);
  // Moved on before decoding, so a frame that fails to decode is consumed and the next receive
  // starts at the frame after it.
  r.pos += 5 + n;
  SOCKET_RX_BYTES.fetch_add(5 + n);
  if (p[0] == kFrameCompressed) {
    auto plain = compression::decompress(body, kMaxField32);
    if (!plain.ok()) return CommResult<Message>(CommError::serialization("LZ4 decompress: " + plain.error().message()));
    auto d = decode_message(plain.value());
    if (!d) return CommResult<Message>(CommError::serialization(std::move(d.error)));
    return CommResult<Message>(std::move(d.message));
  }
  auto d = decode_message(body);
  if (!d) return CommResult<Message>(CommError::serialization(std::move(d.error)));
  return CommResult<Message>(std::move(d.message));
}

// Decodes the message frames that lie whole in the read buffer straight into `out`, until
// `out` holds `max` messages or the next frame is not whole (or is bulk data). Returns the
// failure of a frame that could not be decoded; the frames before it stay in `out`.
std::optional<CommError> drain_buffered_messages(StreamComm::Reader& r, const std::atomic<bool>& closed,
                                                 std::vector<Message>& out, size_t max) {
  // Collected so that the shared counter is updated once per call and not once per frame. A frame
  // that then fails to decode is included, as its bytes were consumed.
  uint64_t taken = 0;
  std::optional<CommError> err;
  // `max` limits the total in `out`, including messages that were there before the call.
  while (out.size() < max && r.buffered() >= 5) {
    const uint8_t* p = r.buf.data() + r.pos;
    if (p[0] != kFramePlain && p[0] != kFrameCompressed) break;
    uint32_t n = get_be32(p + 1);
    // An incomplete frame is left untouched, and the caller decides whether to wait for the rest.
    if (r.buffered() - 5 < n) break;
    if (closed.load()) {
      err = CommError::channel_closed();
      break;
    }
    std::span<const uint8_t> body(p + 5, n);
    r.pos += 5 + n;
    taken += 5 + n;
    if (p[0] == kFrameCompressed) {
      auto plain = compression::decompress(body, kMaxField32);
      if (!plain.ok()) {
        err = CommError::serialization("LZ4 decompress: " + plain.error().message());
        break;
      }
      auto d = decode_message(plain.value());
      if (!d) {
        err = CommError::serialization(std::move(d.error));
        break;
      }
      out.push_back(std::move(d.message));
      continue;
    }
    auto d = decode_message(body);
    if (!d) {
      err = CommError::serialization(std::move(d.error));
      break;
    }
    out.push_back(std::move(d.message));
  }
  if (taken) SOCKET_RX_BYTES.fetch_add(taken);
  return err;
}

}  // namespace

// One whole frame of any type, bulk data decompressed on the spot (used by recv_batch).
Task<Message> StreamComm::read_message(Reader& r) {
  // On success the positive sizes of a bulk frame stay counted in flight. Its decompression runs
  // right here under the reader lock, so the messages of a batch keep their order; recv() hands
  // that work to the blocking pool.
  if (auto m = take_buffered_message(r, closed_)) co_return std::move(*m);
  uint8_t type;
  if (auto rr = co_await read_exact_or_closed(r, std::span<uint8_t>(&type, 1)); !rr) co_return rr.error();
  switch (type) {
    case kFramePlain: co_return co_await read_plain_message(r);
    case kFrameCompressed: co_return co_await read_compressed_message(r);
    case kFrameBulk: break;
    default: co_return CommError::serialization(fmt::format("unknown message type: {}", type));
  }
  uint64_t start = 0;
  auto crd = co_await read_receive_data_compressed(r, true, start);
  if (!crd) co_return crd.error();
  uint64_t read_end = crd->read_done_ns;
  // The frame's sizes are still counted at this point, so the failure path below has to give back
  // exactly this sum.
  uint64_t in_flight = positive_nbytes(crd->keys);
  std::vector<TaskKey> keys;
  bool spans = tracing_enabled();
  if (spans) {
    keys.reserve(crd->keys.size());
    // Copied before the loop below moves the keys away.
    for (auto& kd : crd->keys) keys.push_back(kd.key);
  }
  uint64_t dstart = now_ns();
  uint64_t uncompressed = 0, compressed = 0;
  std::vector<ReceiveDataEntry> entries;
  entries.reserve(crd->keys.size());
  for (auto& kd : crd->keys) {
    // Headers are sent uncompressed, so they add the same amount to both sums.
    uncompressed += kd.header.size();
    compressed += kd.header.size();
    SerializedValue v;
    v.header = std::move(kd.header);
    v.buffers.reserve(kd.buffers.size());
    for (auto& c : kd.buffers) {
      auto d = compression::decompress(c, kMaxBulkBuffer);
      if (!d.ok()) {
        // The whole frame is dropped, including entries that were already decompressed, so the
        // whole sum is given back.
        release_in_flight(in_flight);
        co_return CommError::serialization("LZ4 decompress: " + d.error().message());
      }
      compressed += c.size();
      uncompressed += d.value().size();
      // Frees the compressed form as soon as it is used, so the frame is not held twice in memory.
      std::vector<uint8_t>().swap(c);
      v.buffers.push_back(std::move(d).value());
    }
    entries.emplace_back(std::move(kd.key), std::move(v), kd.nbytes);
  }
  uint64_t dend = now_ns();
  if (spans && uncompressed != 0) {
    auto meta = byte_metadata(uncompressed, compressed);
    record("tcp.recv.read", start, read_end, uncompressed, keys, meta);
    record("tcp.recv.decompress", dstart, dend, uncompressed, std::move(keys), std::move(meta));
  }
  worker_msg::ReceiveData rd;
  rd.keys = std::move(entries);
  rd.from_worker = std::move(crd->source);
  rd.send_start_ns = crd->send_start_ns;
  rd.write_start_ns = crd->write_start_ns;
  co_return Message(envelope::ToWorker{std::move(crd->target), WorkerMessage(std::move(rd))});
}

// Receives one message. The reader is locked only while the frame is read; task data is
// decompressed afterwards on the blocking pool, so another recv may deliver the following frame
// before this one is ready.
Task<Message> StreamComm::recv() {
  if (closed_.load()) co_return CommError::channel_closed();
  auto self = shared_from_this();
  std::optional<CompressedReceiveData> bulk;
  {
    auto rl = co_await reader_->lock();
    if (!*rl) co_return CommError::channel_closed();
    Reader& r = **rl;
    // A failure that an earlier recv_batch held back comes before any new data, and is reported
    // once.
    if (auto e = r.take_pending()) co_return *e;
    if (auto m = take_buffered_message(r, closed_)) co_return std::move(*m);
    FrameGuard abandon(this);
    abandon.arm();
    uint8_t type;
    auto rr = co_await read_exact_or_closed(r, std::span<uint8_t>(&type, 1));
    if (!rr) {
      // Not even a type byte was obtained, so no frame has been started and the guard has nothing
      // to close for.
      abandon.disarm();
      co_return rr.error();
    }
    // A starting value only. Each case replaces it, except a bulk frame that was read whole, where
    // `bulk` is set and `m` is not looked at.
    CommResult<Message> m = CommError::channel_closed();
    switch (type) {
      case kFramePlain: m = co_await read_plain_message(r); break;
      case kFrameCompressed: m = co_await read_compressed_message(r); break;
      case kFrameBulk: {
        uint64_t start = 0;
        auto crd = co_await read_receive_data_compressed(r, false, start);
        if (!crd) {
          m = crd.error();
          break;
        }
        bulk.emplace(std::move(crd).value());
        // The frame has been read to its end, so the stream stands at a frame boundary and may go
        // on even if the decompression fails.
        abandon.disarm();
        break;
      }
      default: m = CommError::serialization(fmt::format("unknown message type: {}", type));
    }
    if (!bulk) {
      if (co_await cancelled()) co_return CommError::channel_closed();  // abandoned: the guard closes
      abandon.disarm();
      co_return m;
    }
  }
  // Decompress off the async threads, with the reader free for the next frame.
  InFlightGuard in_flight;
  // Set directly and not through add(), because read_receive_data_compressed has already counted
  // these bytes. The guard only takes over giving them back if the job throws, fails or is
  // abandoned.
  in_flight.total = positive_nbytes(bulk->keys);
  CompressedReceiveData::Outcome outcome;
  auto job = [crd = std::move(*bulk)]() mutable { return std::move(crd).decompress(); };
  try {
    outcome = co_await async::run_blocking(async::BlockingPool::shared(), std::move(job));
  } catch (const async::BlockingTaskError& e) {
    co_return CommError::io(fmt::format("spawn_blocking failed: {}", e.what()));
  }
  // A failed decompression returns with the guard armed, so the in-flight bytes are taken back;
  // only a delivered message keeps them counted.
  if (!outcome.ok()) co_return CommError::serialization(outcome.error->error_text);
  in_flight.armed = false;
  co_return std::move(*outcome.message);
}

// Like recv(), but task data is returned still compressed, and its positive sizes stay counted in
// flight for the caller to settle. Exactly one of `decoded` and `compressed` is set in a result.
Task<RawMessage> StreamComm::recv_raw() {
  if (closed_.load()) co_return CommError::channel_closed();
  auto self = shared_from_this();
  auto rl = co_await reader_->lock();
  if (!*rl) co_return CommError::channel_closed();
  Reader& r = **rl;
  if (auto e = r.take_pending()) co_return *e;
  if (auto m = take_buffered_message(r, closed_)) {
    if (!*m) co_return m->error();
    RawMessage raw;
    raw.decoded.emplace(std::move(*m).value());
    co_return raw;
  }
  FrameGuard abandon(this);
  abandon.arm();
  uint8_t type;
  auto rr = co_await read_exact_or_closed(r, std::span<uint8_t>(&type, 1));
  if (!rr) {
    abandon.disarm();
    co_return rr.error();
  }
  // A starting value that each case below replaces.
  CommResult<RawMessage> out = CommError::channel_closed();
  switch (type) {
    case kFramePlain:
    case kFrameCompressed: {
      CommResult<Message> m;
      if (type == kFramePlain) {
        m = co_await read_plain_message(r);
      } else {
        m = co_await read_compressed_message(r);
      }
      if (m) {
        RawMessage raw;
        raw.decoded.emplace(std::move(m).value());
        out = std::move(raw);
      } else {
        out = m.error();
      }
      break;
    }
    case kFrameBulk: {
      uint64_t start = 0;
      auto crd = co_await read_receive_data_compressed(r, false, start);
      if (crd) {
        RawMessage raw;
        raw.compressed.emplace(std::move(crd).value());
        out = std::move(raw);
      } else {
        out = crd.error();
      }
      break;
    }
    default: out = CommError::serialization(fmt::format("unknown message type: {}", type));
  }
  if (co_await cancelled()) {
    // The frame may have been read whole just as the receive was abandoned. Nobody will get it, so
    // its bytes are given back here.
    if (out && out->compressed) release_in_flight(positive_nbytes(out->compressed->keys));
    co_return CommError::channel_closed();  // abandoned: the guard closes
  }
  abandon.disarm();
  co_return out;
}

// Waits for at least one message and then adds what can be had, up to `max`; a max of 0 counts as
// 1. The reader stays locked for the whole batch.
Task<std::vector<Message>> StreamComm::recv_batch(size_t max) {
  if (closed_.load()) co_return CommError::channel_closed();
  auto self = shared_from_this();
  auto rl = co_await reader_->lock();
  if (!*rl) co_return CommError::channel_closed();
  Reader& r = **rl;
  if (auto e = r.take_pending()) co_return *e;
  auto span = SpanGuard::start(0, 0, "comm.recv");
  FrameGuard abandon(this);
  abandon.arm();
  std::vector<Message> out;
  out.reserve(std::min<size_t>(std::max<size_t>(max, 1), kMaxReserve));
  const size_t limit = std::max<size_t>(max, 1);
  for (;;) {
    // Frames that lie whole in the buffer are decoded in place, without a nested operation.
    CommResult<Message> m;
    // Messages decoded before the failing frame are already in `out`, and the error takes the same
    // path as one from read_message.
    if (auto e = drain_buffered_messages(r, closed_, out, limit)) {
      m = std::move(*e);
    } else if (out.size() >= limit || (!out.empty() && r.buffered() <= 3)) {
      break;
    } else {
      // Reached with an empty batch, or with more than 3 bytes of a further frame in the buffer.
      // With 20 bytes of a 100-byte frame buffered, the batch waits for the other 80.
      m = co_await read_message(r);
    }
    if (!m) {
      if (co_await cancelled()) co_return m.error();  // abandoned: the guard closes
      // An ordinary failure does not close the connection from here; the caller learns of it now
      // or with the next receive.
      abandon.disarm();
      if (out.empty()) co_return m.error();
      // What was read is delivered; the failure comes with the next receive.
      r.pending = m.error();
      break;
    }
    out.push_back(std::move(m).value());
    // Up to 3 leftover bytes cannot hold even the type and length of a frame, so the batch is
    // delivered without waiting for more.
    if (out.size() >= max || r.buffered() <= 3) break;
  }
  // The guard is still armed, so this path also closes the connection: messages already taken from
  // the stream are lost and cannot be read again.
  if (co_await cancelled()) {
    // Abandoned: task data read in this batch is dropped with it.
    for (auto& m : out) {
      if (!is_bulk(m)) continue;
      auto& rd = std::get<worker_msg::ReceiveData>(std::get<envelope::ToWorker>(m.variant()).msg.variant());
      // Only positive sizes were counted when the frame was read, so only those are given back.
      for (auto& e : rd.keys)
        if (std::get<2>(e) > 0) release_in_flight(static_cast<uint64_t>(std::get<2>(e)));
    }
    co_return CommError::channel_closed();
  }
  abandon.disarm();
  // `span` may be empty, so the count is set only when there is one.
  if (span) span->set_count(out.size());
  co_return out;
}

}  // namespace molvex::comm
