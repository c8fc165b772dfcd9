// The message connection over any byte stream (plain TCP, TLS, WebSocket, TLS inside
// WebSocket): frames on the wire, one receive and one send in progress at a time.
//
// Sends hold the writer lock for a whole frame (or batch); receives hold the reader lock
// for a whole frame (or batch). close() wakes every waiting receive with ChannelClosed,
// aborts the stream so that no write stays stuck on a peer that stopped reading, and
// releases the stream once in-flight operations let go of it.
//
// A send that fails or is abandoned after its first byte has been written closes the
// connection before anything else can be written to it: the peer could not find the next
// frame behind a partial one. A send that gets the writer lock on a closed connection
// writes nothing. The same holds for a receive abandoned in the middle of a frame.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "async/asyncutil/mutex.hpp"
#include "async/asyncutil/notify.hpp"
#include "comm/comm/byte_stream.hpp"
#include "comm/comm/comm.hpp"
#include "comm/comm/frame_parser.hpp"
#include "comm/comm/framing.hpp"
#include "comm/comm/settings.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::comm {

// The read buffer starts this small and doubles while reads fill it, up to the largest size.
inline constexpr size_t kReadBufferInitial = 4 << 10;
inline constexpr size_t kReadBufferLargest = 64 << 10;
// Compressed bodies and task data larger than this are decoded on the blocking pool.
inline constexpr size_t kDecodeOffThreadFrom = 1 << 20;

class StreamComm final : public Comm, public std::enable_shared_from_this<StreamComm> {
 public:
  // `settings`: those of the node the connection belongs to; none, the process's.
  static std::shared_ptr<StreamComm> create(std::unique_ptr<ByteStream> stream, ConnectionSettingsPtr settings = {});
  ~StreamComm() override;

  Task<void> send(Message msg) override;
  Task<Message> recv() override;
  Task<void> send_batch(std::vector<Message> msgs) override;
  Task<std::vector<Message>> recv_batch(size_t max) override;
  void close() override;
  Task<RawMessage> recv_raw() override;
  Task<WriteTimes> send_precompressed(WorkerAddress target, std::span<const ReceiveDataEntry> entries,
                                      std::string source, uint64_t send_start_ns,
                                      PreCompressedReceiveData data) override;
  void limit_frames(uint64_t max_bytes, bool next_only) override;

  bool is_closed() const noexcept { return closed_.load(); }
  // True once close() has released both halves of the stream (tests).
  bool stream_released() const;
  // Bytes held by the read buffer (tests and benchmarks).
  size_t read_buffer_capacity() const;

  struct Reader;  // the buffered read half
  struct Received;

 private:
  StreamComm(std::shared_ptr<ByteStream> stream, ConnectionSettingsPtr settings);

  using ReaderSlot = async::AsyncLocked<std::unique_ptr<Reader>>;
  using WriterSlot = async::AsyncLocked<std::shared_ptr<ByteStream>>;

  Task<void> read_into(Reader& r, std::span<uint8_t> into, size_t& n);
  Task<void> wait_for_bytes(Reader& r);
  Task<void> fill_frame(Reader& r, FrameParser& p, uint64_t* keys_read_ns);
  using ReaderAccess = async::AsyncLocked<std::unique_ptr<Reader>>::Access;
  Task<Message> recv_locked(ReaderAccess rl);
  Task<RawMessage> recv_raw_locked(Reader& r);
  Task<std::vector<Message>> recv_batch_locked(Reader& r, size_t max, std::optional<SpanGuard> span);
  std::optional<CommResult<Message>> take_whole_message(Reader& r);
  // The next frame, whole.
  Task<Received> next_frame(Reader& r, bool batch);
  // `spent`: the messages the frame refers to are freed once it is written and nothing
  // reads their bytes before that, so the pages of their large owned buffers can go as they
  // are written.
  Task<void> write_out(ByteStream& w, const OutFrame& f, bool spent = false);
  Task<void> flush_or_fail(ByteStream& w, const char* label);

  const ConnectionSettingsPtr settings_;
  std::shared_ptr<ReaderSlot> reader_;
  std::shared_ptr<WriterSlot> writer_;
  std::weak_ptr<ByteStream> stream_;  // to abort it on close
  async::Notify close_notify_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> frame_limit_{FrameParser::kNoFrameLimit};
  std::atomic<bool> limit_once_{false};
  // The limit for the frame about to be read; a one-frame limit lapses with it.
  uint64_t take_frame_limit();
  boost::asio::any_io_executor exec_;
};

}  // namespace molvex::comm
