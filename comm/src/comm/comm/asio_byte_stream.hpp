// The byte stream of a connection over any Asio async stream: a TCP socket, a WebSocket
// stream, TLS under or inside a WebSocket. Layered stacks plug in here and share the
// one framing path of StreamComm.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "async/asyncutil/run_on.hpp"
#include "comm/comm/byte_stream.hpp"
#include "comm/comm/settings.hpp"

namespace molvex::comm {

// Whether the stream's reads and writes may run at the same time from different threads.
// A plain socket allows it; a stream with shared state between its two directions (TLS,
// WebSocket) does not and gets a strand on which all its operations run.
enum class Concurrency : uint8_t { FullDuplex, Strand };

// How an error of `Stream` reads to users. A layer whose errors carry texts of their own
// (a peer's close reason, say) specializes it.
template <class Stream>
struct StreamErrorText {
  static std::string text(Stream&, const boost::system::error_code& ec) { return os_error_text(ec); }
};

template <class Stream>
class AsioByteStream final : public ByteStream {
 public:
  AsioByteStream(Stream s, Concurrency c)
      : stream_(std::move(s)),
        strand_(boost::asio::make_strand(stream_.get_executor())),
        use_strand_(c == Concurrency::Strand) {}

  boost::asio::awaitable<IoOutcome> read_some(std::span<uint8_t> buf) override {
    if (!use_strand_) co_return co_await do_read(buf);
    co_return co_await async::run_on(strand_, do_read(buf));
  }

  boost::asio::awaitable<IoOutcome> write_some(std::span<const uint8_t> buf) override {
    // After the first failure the stream is unusable: fail at once instead of trying again.
    if (write_error_) {
      IoOutcome failed;
      failed.error = write_error_;
      co_return failed;
    }
    // Plain statements only: g++ 12 destroys temporaries of a co_await inside ?: twice.
    IoOutcome out;
    if (use_strand_) {
      out = co_await async::run_on(strand_, do_write(buf));
    } else {
      out = co_await do_write(buf);
    }
    if (out.error) write_error_ = out.error;
    co_return out;
  }

  boost::asio::awaitable<std::optional<StreamError>> flush() override { co_return std::nullopt; }

  boost::asio::any_io_executor executor() const override {
    return const_cast<Stream&>(stream_).get_executor();
  }

  // Shuts the socket beneath every layer down in both directions. A plain system call on
  // the descriptor: safe from any thread, and it wakes the operations waiting on it.
  void abort() noexcept override {
    auto& socket = boost::beast::get_lowest_layer(stream_);
    if (socket.is_open()) ::shutdown(socket.native_handle(), SHUT_RDWR);
  }

  bool can_abort() const noexcept override { return true; }

  Stream& stream() { return stream_; }

 private:
  static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  boost::asio::awaitable<IoOutcome> do_read(std::span<uint8_t> buf) {
    auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec == boost::asio::error::eof) co_return IoOutcome{0, std::nullopt};
    if (ec) co_return IoOutcome{n, StreamError{ec.value(), StreamErrorText<Stream>::text(stream_, ec)}};
    co_return IoOutcome{n, std::nullopt};
  }

  boost::asio::awaitable<IoOutcome> do_write(std::span<const uint8_t> buf) {
    auto [ec, n] = co_await stream_.async_write_some(boost::asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec) co_return IoOutcome{n, StreamError{ec.value(), StreamErrorText<Stream>::text(stream_, ec)}};
    co_return IoOutcome{n, std::nullopt};
  }

  Stream stream_;
  boost::asio::strand<typename Stream::executor_type> strand_;
  bool use_strand_;
  std::optional<StreamError> write_error_;
};

}  // namespace molvex::comm
