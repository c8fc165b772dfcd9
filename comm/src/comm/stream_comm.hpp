// The message connection over any byte stream (plain TCP, TLS, WebSocket, TLS inside
// WebSocket): frames on the wire, one receive and one send in progress at a time.
//
// Sends hold the writer lock for a whole frame (or batch); receives hold the reader lock
// for a whole frame (or batch). close() wakes every waiting receive with ChannelClosed and
// releases the stream once in-flight operations let go of it.
//
// A send that fails or is abandoned after its first byte has been written closes the
// connection before anything else can be written to it: the peer could not find the next
// frame behind a partial one. The same holds for a receive abandoned in the middle of a frame.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "asyncutil/mutex.hpp"
#include "asyncutil/notify.hpp"
#include "comm/byte_stream.hpp"
#include "comm/comm.hpp"

namespace molvex::comm {

inline constexpr size_t kReadBufferSize = 262144;

class StreamComm final : public Comm, public std::enable_shared_from_this<StreamComm> {
 public:
  static std::shared_ptr<StreamComm> create(std::unique_ptr<ByteStream> stream);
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

  bool is_closed() const noexcept { return closed_.load(); }
  // True once close() has released both halves of the stream (tests).
  bool stream_released() const;

  struct Reader;  // the buffered read half

 private:
  explicit StreamComm(std::shared_ptr<ByteStream> stream);

  using ReaderSlot = async::AsyncLocked<std::unique_ptr<Reader>>;
  using WriterSlot = async::AsyncLocked<std::shared_ptr<ByteStream>>;

  Task<void> read_exact_or_closed(Reader& r, std::span<uint8_t> dst);
  Task<void> read_vec(Reader& r, uint64_t len, std::vector<uint8_t>& out);
  Task<Message> read_message(Reader& r);
  Task<Message> read_plain_message(Reader& r);
  Task<Message> read_compressed_message(Reader& r);
  Task<CompressedReceiveData> read_receive_data_compressed(Reader& r, bool for_batch, uint64_t& start);
  Task<void> write_all_or_fail(ByteStream& w, std::span<const uint8_t> bytes, const char* label);
  Task<void> flush_or_fail(ByteStream& w, const char* label);
  Task<WriteTimes> write_receive_data_precompressed(ByteStream& w, const WorkerAddress& target,
                                                    std::span<const ReceiveDataEntry> entries,
                                                    const std::string& source, const PreCompressedReceiveData& data,
                                                    uint64_t send_start_ns, uint64_t write_start_ns);

  std::shared_ptr<ReaderSlot> reader_;
  std::shared_ptr<WriterSlot> writer_;
  async::Notify close_notify_;
  std::atomic<bool> closed_{false};
  boost::asio::any_io_executor exec_;
};

// Checks that every length and count of a bulk-data frame fits its field.
std::optional<CommError> check_bulk_frame_fits(const WorkerAddress& target, std::span<const ReceiveDataEntry> entries,
                                               const std::string& source, const PreCompressedReceiveData& data);

}  // namespace molvex::comm
