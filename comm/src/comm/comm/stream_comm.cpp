#include "comm/comm/stream_comm.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/asyncutil/blocking.hpp"
#include "async/asyncutil/time.hpp"
#include "comm/comm/counters.hpp"
#include "comm/comm/settings.hpp"
#include "core/logs/log.hpp"
#include "core/tracing/tracing.hpp"
#include "core/wire/buffer_cache.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace molvex::comm {

// The read half: the stream and a buffer that grows with the traffic. Its bytes are never
// initialised ahead of the data read into them.
struct StreamComm::Reader {
  Reader(std::shared_ptr<ByteStream> s, ConnectionCounters* c) : stream(std::move(s)), counters(c) {}
  std::shared_ptr<ByteStream> stream;
  ConnectionCounters* counters;  // the connection's settings keep them
  std::unique_ptr<uint8_t[]> buf;
  size_t cap = 0, pos = 0, end = 0;
  // The failure that ended a batch after some messages had been read; the next receive
  // reports it.
  std::optional<CommError> pending;

  size_t buffered() const { return end - pos; }
  std::span<const uint8_t> bytes() const { return {buf.get() + pos, end - pos}; }
  void consume(size_t n) {
    pos += n;
    counters->socket_rx_bytes.fetch_add(n, std::memory_order_relaxed);
  }
  // Free room after the buffered bytes; called with nothing buffered that a parser could take.
  std::span<uint8_t> room() {
    if (pos == end) pos = end = 0;
    if (!buf) {
      cap = kReadBufferInitial;
      buf.reset(new uint8_t[cap]);  // not zero-filled
    } else if (end == cap && pos > 0) {
      std::memmove(buf.get(), buf.get() + pos, end - pos);
      end -= pos;
      pos = 0;
    }
    return {buf.get() + end, cap - end};
  }
  void filled(size_t n, size_t offered) {
    end += n;
    if (n == offered && cap < kReadBufferLargest) {  // the peer sends faster than we take: grow
      auto bigger = std::unique_ptr<uint8_t[]>(new uint8_t[cap * 2]);
      std::memcpy(bigger.get(), buf.get() + pos, end - pos);
      end -= pos;
      pos = 0;
      cap *= 2;
      buf = std::move(bigger);
    }
  }
};

// One frame as the receive paths need it: a decoded message, or task data still compressed.
struct StreamComm::Received {
  std::optional<Message> message;
  std::optional<BulkFrame> bulk;
  uint64_t start_ns = 0;  // when reading the frame (recv_batch: its keys) began
};

namespace {

std::vector<TaskKey> keys_of(const std::vector<KeyData>& keys) {
  std::vector<TaskKey> out;
  out.reserve(keys.size());
  for (auto& kd : keys) out.push_back(kd.key);
  return out;
}

bool is_bulk(const Message& m) {
  auto* tw = std::get_if<envelope::ToWorker>(&m.variant());
  return tw && std::holds_alternative<worker_msg::ReceiveData>(tw->msg.variant());
}

// Closes the connection when a frame was left half written or half read: on unwinding
// (an abandoned operation) while armed.
class FrameGuard {
 public:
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

asio::awaitable<bool> cancelled() {
  auto st = co_await asio::this_coro::cancellation_state;
  co_return st.cancelled() != asio::cancellation_type::none;
}

template <class F>
auto on_blocking_pool(F job) -> asio::awaitable<std::invoke_result_t<F>> {
  co_return co_await async::run_blocking(std::move(job));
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

// Decodes a message body; a large compressed one on the blocking pool.
asio::awaitable<CommResult<Message>> decode_body(MessageFrameBody f, uint64_t max_plain) {
  if (f.type != kFrameCompressed || f.size() < kDecodeOffThreadFrom) {
    co_return decode_message_frame(std::move(f), max_plain);
  }
  auto job = [f = std::move(f), max_plain]() mutable { return decode_message_frame(std::move(f), max_plain); };
  try {
    co_return co_await on_blocking_pool(std::move(job));
  } catch (const async::BlockingTaskError& e) {
    co_return CommError::io(fmt::format("spawn_blocking decompress failed: {}", e.what()));
  }
}

// Decompresses a bulk-data frame, on the blocking pool when it is large. The frame's
// in-flight bytes stay counted when it succeeds.
asio::awaitable<CommResult<Message>> decompress_bulk(BulkFrame f, bool off_thread) {
  CompressedReceiveData::Outcome outcome;
  InFlightTicket ticket = std::move(f.in_flight);
  if (!off_thread) {
    outcome = std::move(f.data).decompress();
  } else {
    auto job = [crd = std::move(f.data)]() mutable { return std::move(crd).decompress(); };
    try {
      outcome = co_await on_blocking_pool(std::move(job));
    } catch (const async::BlockingTaskError& e) {
      co_return CommError::io(fmt::format("spawn_blocking failed: {}", e.what()));
    }
  }
  if (!outcome.ok()) co_return CommError::serialization(outcome.error->error_text);
  ticket.keep();
  co_return std::move(*outcome.message);
}

}  // namespace

std::shared_ptr<StreamComm> StreamComm::create(std::unique_ptr<ByteStream> stream, ConnectionSettingsPtr settings) {
  if (!settings) settings = ConnectionSettings::process();
  return std::shared_ptr<StreamComm>(
      new StreamComm(std::shared_ptr<ByteStream>(std::move(stream)), std::move(settings)));
}

StreamComm::StreamComm(std::shared_ptr<ByteStream> stream, ConnectionSettingsPtr settings)
    : settings_(std::move(settings)),
      reader_(std::make_shared<ReaderSlot>(std::make_unique<Reader>(stream, settings_->counters.get()))),
      writer_(std::make_shared<WriterSlot>(stream)),
      stream_(stream),
      exec_(stream->executor()) {}

StreamComm::~StreamComm() = default;

bool StreamComm::stream_released() const {
  auto r = reader_->try_lock();
  auto w = writer_->try_lock();
  return r && w && !**r && !**w;
}

size_t StreamComm::read_buffer_capacity() const {
  auto r = reader_->try_lock();
  return r && **r ? (**r)->cap : 0;
}

void StreamComm::limit_frames(uint64_t max_bytes, bool next_only) {
  frame_limit_.store(max_bytes);
  limit_once_.store(next_only);
}

uint64_t StreamComm::take_frame_limit() {
  uint64_t limit = frame_limit_.load();
  if (limit_once_.exchange(false)) frame_limit_.store(FrameParser::kNoFrameLimit);
  return limit;
}

// ---- close ------------------------------------------------------------------------------

void StreamComm::close() {
  if (closed_.exchange(true)) return;
  close_notify_.notify_all();
  // A write in progress could wait forever on a peer that stopped reading: end it.
  if (auto s = stream_.lock()) s->abort();
  // Release both halves now when nobody holds them; otherwise once the operations in
  // progress let go.
  if (auto w = writer_->try_lock()) {
    if (auto r = reader_->try_lock()) {
      (*r)->reset();
      (*w)->reset();
      return;
    }
  }
  auto release = [](std::shared_ptr<ReaderSlot> reader, std::shared_ptr<WriterSlot> writer) -> asio::awaitable<void> {
    auto r = co_await reader->lock();
    auto w = co_await writer->lock();
    r->reset();
    w->reset();
  };
  asio::co_spawn(exec_, release(reader_, writer_), asio::detached);
}

// ---- writing ----------------------------------------------------------------------------

// A value too large for the buffer cache is unmapped when its message is freed. Until then a
// sender would hold all of it while the receiver (another connection of this process, on an
// in-process cluster; the next hop of a forwarded value) fills its own copy: its written
// pages go back as it goes out, a few MiB at a time to keep the calls few.
constexpr size_t kDiscardStep = size_t{4} << 20;

Task<void> StreamComm::write_out(ByteStream& w, const OutFrame& f, bool spent) {
  uint64_t done = 0;
  for (size_t i = 0; i < f.pieces.size(); ++i) {
    auto piece = f.piece(i);
    const bool discard = spent && f.pieces[i].owned && piece.size() >= wire::kLargeBufferFrom &&
                         !wire::large_buffer_would_be_kept(piece.size());
    size_t at = 0, discarded = 0;
    while (at < piece.size()) {
      auto io = co_await w.write_some(piece.subspan(at));
      std::optional<StreamError> err = io.error;
      if (!err && io.n == 0) err = StreamError{0, "write zero"};
      if (err) {
        // Count the fields that went out whole, as a write per field would have.
        settings_->counters->socket_tx_bytes.fetch_add(f.whole_fields_in(done + at), std::memory_order_relaxed);
        co_return write_failure(*err, f.label_at(done + at));
      }
      at += io.n;
      if (discard && at - discarded >= kDiscardStep) {
        wire::discard_pages(piece.data() + discarded, at - discarded);
        discarded = at;
      }
    }
    done += piece.size();
  }
  settings_->counters->socket_tx_bytes.fetch_add(done, std::memory_order_relaxed);
  co_return CommResult<void>();
}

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

// ---- send paths -------------------------------------------------------------------------

Task<void> StreamComm::send(Message msg) {
  if (closed_.load()) co_return CommError::channel_closed();
  auto self = shared_from_this();
  std::optional<PreCompressedReceiveData> pre;
  CommResult<OutFrame> frame = OutFrame{};
  if (is_bulk(msg)) {
    auto& rd = std::get<worker_msg::ReceiveData>(std::get<envelope::ToWorker>(msg.variant()).msg.variant());
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto job = [inputs = precompress_inputs(rd), settings = settings_]() mutable {
      return precompress_receive_data(std::move(inputs), *settings);
    };
    try {
      pre.emplace(co_await on_blocking_pool(std::move(job)));
    } catch (const async::BlockingTaskError& e) {
      co_return CommError::io(fmt::format("spawn_blocking compress failed: {}", e.what()));
    }
  } else {
    frame = message_out_frame(msg, *settings_);
    if (!frame) co_return frame.error();
  }
  auto w = co_await writer_->lock();
  // A connection closed (or poisoned by a failed send) while this one waited gets nothing more.
  if (!*w || closed_.load()) co_return CommError::channel_closed();
  ByteStream& stream = **w;
  if (auto lat = settings_->latency) {
    co_await async::sleep_for(*lat);
    if (closed_.load()) co_return CommError::channel_closed();
  }
  FrameGuard poison(this);
  if (pre) {
    auto& tw = std::get<envelope::ToWorker>(msg.variant());
    auto& rd = std::get<worker_msg::ReceiveData>(tw.msg.variant());
    if (auto e = check_bulk_frame_fits(tw.worker, rd.keys, rd.from_worker, *pre)) co_return *e;
    uint64_t write_start = now_ns();
    OutFrame bulk = bulk_out_frame(tw.worker, rd.keys, rd.from_worker, *pre, rd.send_start_ns, write_start);
    poison.arm();
    if (auto r = co_await write_out(stream, bulk); !r) co_return r;
    uint64_t write_end = now_ns();
    if (tracing_enabled() && pre->total_raw_bytes != 0) {
      uint64_t wire = 0;
      for (auto v : pre->wire_bytes) wire += v;
      std::vector<TaskKey> keys;
      keys.reserve(rd.keys.size());
      for (auto& e : rd.keys) keys.push_back(std::get<0>(e));
      auto meta = byte_metadata(pre->total_raw_bytes, wire);
      record_span("tcp.send.compress", pre->compress_start_ns, pre->compress_end_ns, pre->total_raw_bytes, keys,
                  meta);
      record_span("tcp.send.write", write_start, write_end, pre->total_raw_bytes, std::move(keys), std::move(meta));
    }
  } else {
    poison.arm();
    if (auto r = co_await write_out(stream, *frame, true); !r) co_return r;
  }
  if (auto r = co_await flush_or_fail(stream, "message"); !r) co_return r;
  poison.disarm();
  co_return CommResult<void>();
}

Task<void> StreamComm::send_batch(std::vector<Message> msgs) {
  if (closed_.load()) co_return CommError::channel_closed();
  if (msgs.empty()) co_return CommResult<void>();
  auto self = shared_from_this();
  // The frame refers to large value bytes of the messages: they stay until it is written.
  auto frame = batch_out_frame(msgs, *settings_);
  if (!frame) co_return frame.error();
  auto w = co_await writer_->lock();
  if (!*w || closed_.load()) co_return CommError::channel_closed();
  ByteStream& stream = **w;
  if (auto lat = settings_->latency) {
    co_await async::sleep_for(*lat);
    if (closed_.load()) co_return CommError::channel_closed();
  }
  FrameGuard poison(this);
  poison.arm();
  if (auto r = co_await write_out(stream, *frame, true); !r) co_return r;
  if (auto r = co_await flush_or_fail(stream, "message batch"); !r) co_return r;
  poison.disarm();
  co_return CommResult<void>();
}

Task<WriteTimes> StreamComm::send_precompressed(WorkerAddress target, std::span<const ReceiveDataEntry> entries,
                                                std::string source, uint64_t send_start_ns,
                                                PreCompressedReceiveData data) {
  if (closed_.load()) co_return CommError::channel_closed();
  if (auto e = check_precompressed_counts(entries.size(), data.compressed.size())) co_return *e;
  if (auto e = check_bulk_frame_fits(target, entries, source, data)) co_return *e;
  auto self = shared_from_this();
  auto w = co_await writer_->lock();
  if (!*w || closed_.load()) co_return CommError::channel_closed();
  ByteStream& stream = **w;
  uint64_t write_start = now_ns();
  if (auto lat = settings_->latency) co_await async::sleep_for(*lat);
  if (auto lat = settings_->peer_latency) co_await async::sleep_for(*lat);
  if (closed_.load()) co_return CommError::channel_closed();
  OutFrame frame = bulk_out_frame(target, entries, source, data, send_start_ns, write_start);
  FrameGuard poison(this);
  poison.arm();
  if (auto r = co_await write_out(stream, frame); !r) co_return r.error();
  uint64_t write_end = now_ns();
  if (auto r = co_await flush_or_fail(stream, "precompressed ReceiveData"); !r) co_return r.error();
  poison.disarm();
  co_return WriteTimes{write_start, write_end};
}

// ---- reading ----------------------------------------------------------------------------

// One read from the stream into `into`, ended by close(). A stream that close() can abort
// is read directly; any other races its read against the close notification.
Task<void> StreamComm::read_into(Reader& r, std::span<uint8_t> into, size_t& n) {
  IoOutcome io;
  if (r.stream->can_abort()) {
    io = co_await r.stream->read_some(into);
  } else {
    auto ticket = close_notify_.subscribe();
    if (closed_.load()) co_return CommError::channel_closed();
    auto outcome = co_await (r.stream->read_some(into) || ticket.wait_or_cancelled());
    if (outcome.index() == 1) co_return CommError::channel_closed();
    io = std::get<0>(std::move(outcome));
  }
  if (closed_.load()) co_return CommError::channel_closed();
  if (io.error) co_return CommError::io(io.error->text);
  if (io.n == 0) co_return CommError::io("early eof");
  n = io.n;
  co_return CommResult<void>();
}

// Waits until the buffer holds something. An idle connection waits here, in a small frame.
Task<void> StreamComm::wait_for_bytes(Reader& r) {
  if (closed_.load()) co_return CommError::channel_closed();
  auto into = r.room();
  size_t n = 0;
  if (auto rr = co_await read_into(r, into, n); !rr) co_return rr;
  r.filled(n, into.size());
  co_return CommResult<void>();
}

// Feeds the parser until it has a whole frame or fails. Buffered bytes go first; a long
// field whose bytes flow is read straight into place; everything else through the buffer.
// `keys_read_ns`: set to now_ns once a bulk-data frame's key count has been read.
Task<void> StreamComm::fill_frame(Reader& r, FrameParser& p, uint64_t* keys_read_ns) {
  for (;;) {
    if (closed_.load()) co_return CommError::channel_closed();
    if (r.buffered()) r.consume(p.feed(r.bytes()));
    if (keys_read_ns && *keys_read_ns == 0 && p.past_key_count()) *keys_read_ns = now_ns();
    if (p.done() || p.failed()) co_return CommResult<void>();
    std::span<uint8_t> into = p.direct_room();
    const bool direct = !into.empty();
    if (!direct) into = r.room();
    size_t n = 0;
    if (auto rr = co_await read_into(r, into, n); !rr) co_return rr;
    if (direct) {
      r.counters->socket_rx_bytes.fetch_add(n, std::memory_order_relaxed);
      p.filled(n);
    } else {
      r.filled(n, into.size());
    }
  }
}

// A message frame that already lies whole in the buffer, decoded in place: without a copy,
// without waiting and without a nested operation.
std::optional<CommResult<Message>> StreamComm::take_whole_message(Reader& r) {
  auto whole = FrameParser::whole_message_frame(r.bytes());
  if (!whole) return std::nullopt;
  if (closed_.load()) return CommResult<Message>(CommError::channel_closed());
  if (whole->body.size() > frame_limit_.load()) return std::nullopt;  // the parser refuses it
  uint64_t limit = take_frame_limit();
  auto m = decode_message_frame(whole->type, whole->body, std::min<uint64_t>(limit, kMaxField32));
  r.consume(whole->frame_size);
  return m;
}

Task<StreamComm::Received> StreamComm::next_frame(Reader& r, bool batch) {
  Received out;
  if (auto m = take_whole_message(r)) {
    if (!*m) co_return m->error();
    out.message.emplace(std::move(*m).value());
    co_return out;
  }
  out.start_ns = batch ? 0 : now_ns();
  const uint64_t limit = take_frame_limit();
  FrameParser p(limit, settings_->counters);
  if (auto rr = co_await fill_frame(r, p, batch ? &out.start_ns : nullptr); !rr) co_return rr.error();
  if (p.failed()) {
    if (p.fatal()) close();
    co_return p.error();
  }
  ParsedFrame f = p.take();
  if (auto* body = std::get_if<MessageFrameBody>(&f)) {
    auto m = co_await decode_body(std::move(*body), std::min<uint64_t>(limit, kMaxField32));
    if (!m) co_return m.error();
    out.message.emplace(std::move(m).value());
    co_return out;
  }
  out.bulk.emplace(std::move(std::get<BulkFrame>(f)));
  out.bulk->data.read_done_ns = now_ns();
  co_return out;
}

// "tcp.recv.read" of a bulk-data frame read by recv or recv_raw.
void record_bulk_read(const BulkFrame& b, uint64_t start) {
  if (!tracing_enabled()) return;
  record_span("tcp.recv.read", start, b.data.read_done_ns, std::nullopt, keys_of(b.data.keys),
              {{"compressed_bytes", std::to_string(b.compressed_bytes)}});
}

// The receives wait for the first bytes of a frame before anything else, so that an idle
// connection's pending receive holds only small coroutine frames.
Task<Message> StreamComm::recv() {
  if (closed_.load()) co_return CommError::channel_closed();
  auto self = shared_from_this();
  auto rl = co_await reader_->lock();
  if (!*rl) co_return CommError::channel_closed();
  if (auto e = std::exchange((*rl)->pending, std::nullopt)) co_return *e;
  if ((*rl)->buffered() == 0) {
    if (auto w = co_await wait_for_bytes(**rl); !w) co_return w.error();
  }
  co_return co_await recv_locked(std::move(rl));
}

Task<Message> StreamComm::recv_locked(ReaderAccess rl) {
  BulkFrame bulk;
  {
    FrameGuard abandon(this);
    abandon.arm();
    auto got = co_await next_frame(**rl, false);
    if (co_await cancelled()) co_return CommError::channel_closed();  // abandoned: the guard closes
    abandon.disarm();
    if (!got) co_return got.error();
    if (got->message) co_return std::move(*got->message);
    record_bulk_read(*got->bulk, got->start_ns);
    bulk = std::move(*got->bulk);
  }
  rl.unlock();
  // Decompressed off the async threads, with the reader free for the next frame.
  co_return co_await decompress_bulk(std::move(bulk), true);
}

Task<RawMessage> StreamComm::recv_raw() {
  if (closed_.load()) co_return CommError::channel_closed();
  auto self = shared_from_this();
  auto rl = co_await reader_->lock();
  if (!*rl) co_return CommError::channel_closed();
  if (auto e = std::exchange((*rl)->pending, std::nullopt)) co_return *e;
  if ((*rl)->buffered() == 0) {
    if (auto w = co_await wait_for_bytes(**rl); !w) co_return w.error();
  }
  co_return co_await recv_raw_locked(**rl);
}

Task<RawMessage> StreamComm::recv_raw_locked(Reader& r) {
  FrameGuard abandon(this);
  abandon.arm();
  auto got = co_await next_frame(r, false);
  if (co_await cancelled()) co_return CommError::channel_closed();  // abandoned: the guard closes
  abandon.disarm();
  if (!got) co_return got.error();
  RawMessage raw;
  if (got->message) {
    raw.decoded.emplace(std::move(*got->message));
  } else {
    record_bulk_read(*got->bulk, got->start_ns);
    got->bulk->in_flight.keep();  // the worker releases it
    raw.compressed.emplace(std::move(got->bulk->data));
  }
  co_return raw;
}

Task<std::vector<Message>> StreamComm::recv_batch(size_t max) {
  if (closed_.load()) co_return CommError::channel_closed();
  auto self = shared_from_this();
  auto rl = co_await reader_->lock();
  if (!*rl) co_return CommError::channel_closed();
  if (auto e = std::exchange((*rl)->pending, std::nullopt)) co_return *e;
  auto span = SpanGuard::start(0, 0, "comm.recv");
  if ((*rl)->buffered() == 0) {
    if (auto w = co_await wait_for_bytes(**rl); !w) co_return w.error();
  }
  co_return co_await recv_batch_locked(**rl, max, std::move(span));
}

Task<std::vector<Message>> StreamComm::recv_batch_locked(Reader& r, size_t max, std::optional<SpanGuard> span) {
  FrameGuard abandon(this);
  abandon.arm();
  const size_t limit = std::max<size_t>(max, 1);
  std::vector<Message> out;
  out.reserve(std::min<size_t>(limit, 1024));
  // Task data of this batch stays counted only once the batch is handed over.
  std::vector<InFlightTicket> tickets;
  std::optional<CommError> failure;
  // The first frame is waited for; later ones are taken while their start is buffered.
  while (out.size() < limit && (out.empty() || r.buffered() > 3)) {
    if (auto m = take_whole_message(r)) {
      if (!*m) {
        failure = m->error();
        break;
      }
      out.push_back(std::move(*m).value());
      continue;
    }
    auto got = co_await next_frame(r, true);
    if (got && got->bulk) {
      BulkFrame& b = *got->bulk;
      uint64_t start = got->start_ns, read_end = b.data.read_done_ns;
      b.data.read_done_ns = 0;  // no queueing: it is decompressed right away
      std::vector<TaskKey> keys;
      if (tracing_enabled()) keys = keys_of(b.data.keys);
      tickets.emplace_back(std::move(b.in_flight));
      uint64_t wire = b.compressed_bytes;
      bool off_thread = wire >= kDecodeOffThreadFrom;
      auto m = co_await decompress_bulk(std::move(b), off_thread);
      if (!m) {
        tickets.pop_back();
        got = m.error();
      } else {
        // decompress_bulk kept nothing: the ticket taken above holds the frame's bytes.
        if (tracing_enabled()) {
          auto& rd = std::get<worker_msg::ReceiveData>(std::get<envelope::ToWorker>(m->variant()).msg.variant());
          uint64_t raw = 0;
          for (auto& e : rd.keys) raw += std::get<1>(e).total_bytes();
          if (raw != 0)
            record_span("tcp.recv.read", start, read_end, raw, std::move(keys), byte_metadata(raw, wire));
        }
        got->message.emplace(std::move(m).value());
      }
    }
    if (!got) {
      if (co_await cancelled()) co_return CommError::channel_closed();  // abandoned: the guard closes
      failure = got.error();
      break;
    }
    out.push_back(std::move(*got->message));
  }
  if (co_await cancelled()) co_return CommError::channel_closed();  // abandoned: task data goes with it
  abandon.disarm();
  if (failure) {
    if (out.empty()) co_return *failure;
    // What was read is delivered; the failure comes with the next receive.
    r.pending = std::move(failure);
  }
  for (auto& t : tickets) t.keep();
  if (span) span->set_count(out.size());
  co_return out;
}

}  // namespace molvex::comm
