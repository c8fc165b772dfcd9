// The byte stream of a "tls://" connection: one TLS session that reads and writes its TCP
// socket itself. Records go from the session straight to the kernel and back, with no
// in-memory transport between them to copy through, and a read takes in as many records
// as the socket holds (up to kTlsReadAhead bytes) with one system call.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "comm/comm/byte_stream.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace molvex::comm {

// The most a session reads from its socket in one call: several full records, so that a
// large frame costs one system call per few records rather than two per record.
inline constexpr size_t kTlsReadAhead = size_t{64} << 10;
// The most one read_some or write_some moves before it returns: a frame of many records
// then takes few trips through the connection's loops, and one large frame does not keep
// its thread from other work for long.
inline constexpr size_t kTlsBytesPerCall = size_t{1} << 20;
// How many bytes of records a session gathers before it sends them in one system call.
inline constexpr size_t kTlsSendBatch = size_t{64} << 10;

class TlsSocketStream final : public ByteStream {
 public:
  enum class Role : uint8_t { Client, Server };

  // A session of `ctx` for `role` on the connected `socket`. Null with the TLS library's
  // text in `error` when the session cannot be made.
  static std::unique_ptr<TlsSocketStream> create(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx, Role role,
                                                 std::string& error);
  ~TlsSocketStream() override;

  // Runs the handshake to its end: an empty code on success, else the code whose text
  // handshake_error_text gives (the end of the stream is asio's eof or stream_truncated).
  boost::asio::awaitable<boost::system::error_code> handshake();

  SSL* native_handle() noexcept { return ssl_; }

  // Where the session's records go: the socket, and the records gathered for it.
  struct Link {
    int fd = -1;
    std::unique_ptr<uint8_t[]> out = std::make_unique_for_overwrite<uint8_t[]>(kTlsSendBatch);
    size_t pending = 0;  // bytes in `out`
    // Sends what it can of `out` without waiting: 0, or the errno of the socket's failure.
    int send_pending();
  };

  boost::asio::awaitable<IoOutcome> read_some(std::span<uint8_t> buf) override;
  boost::asio::awaitable<IoOutcome> write_some(std::span<const uint8_t> buf) override;
  boost::asio::awaitable<std::optional<StreamError>> flush() override { co_return std::nullopt; }
  boost::asio::any_io_executor executor() const override;
  void abort() noexcept override;
  bool can_abort() const noexcept override { return true; }

 private:
  struct Step;
  TlsSocketStream(boost::asio::ip::tcp::socket socket, SSL* ssl, std::unique_ptr<Link> link);
  // Waits until the socket can do what the session asked for; false with `ec` set when the
  // wait ended otherwise.
  boost::asio::awaitable<bool> wait_for(int want, boost::system::error_code& ec);

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_;
  std::unique_ptr<Link> link_;  // the session's socket channel points here: outlives ssl_
  // The session's state is shared by its two directions, which may run on two threads at
  // once: every call into it holds this, never across a wait.
  std::mutex mutex_;
  std::optional<StreamError> write_error_;
  // How the stream ended or failed, met by a read that had data to return first.
  std::unique_ptr<Step> read_end_;
};

}  // namespace molvex::comm
