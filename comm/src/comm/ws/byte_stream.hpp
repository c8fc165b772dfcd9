// One WebSocket connection as a plain byte stream, for the framing and for TLS carried
// inside the WebSocket: every byte written leaves in binary messages, and the payloads of
// received binary messages are read as one continuous stream. Message boundaries mean
// nothing; pings, pongs and empty messages are invisible.
//
// WsByteStream is an Asio stream (async_read_some, async_write_some, next_layer,
// lowest_layer), so it serves both under AsioByteStream and as the transport of a TLS
// session. Like the WebSocket connection beneath it, it allows one read and one write in
// progress at a time, all from one strand.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "comm/comm/asio_byte_stream.hpp"
#include "comm/comm/settings.hpp"

namespace molvex::comm {

// The largest payload of one outgoing message unless the node's settings say otherwise.
inline constexpr size_t kWsDefaultWriteChunk = size_t(8) << 20;

// What a WebSocket peer may send that a byte stream cannot carry.
enum class WsStreamErrc {
  text_message = 1,  // "ws text frame on binary-only transport"; the stream stays usable
  closed = 2,        // "ws closed", or with the peer's code and reason (see error_text)
};
const boost::system::error_category& ws_stream_category() noexcept;
inline boost::system::error_code make_error_code(WsStreamErrc e) noexcept {
  return {static_cast<int>(e), ws_stream_category()};
}

// "ws closed" without a status code; otherwise "ws closed: code=<c> reason=<r>".
std::string ws_close_text(const boost::beast::websocket::close_reason& reason);

// Incoming messages may be this large. Outgoing ones are at most the write chunk.
inline constexpr size_t kWsReadMessageMax = 64u << 20;
// A masked (client) message leaves through a buffer of this size.
inline constexpr size_t kWsWriteBufferBytes = 128u << 10;

// The settings every WebSocket connection of the transports runs with.
template <class Ws>
void configure_ws(Ws& ws) {
  ws.binary(true);
  ws.auto_fragment(false);  // one frame per message
  ws.read_message_max(kWsReadMessageMax);
  ws.write_buffer_bytes(kWsWriteBufferBytes);
}

template <class Next>
class WsByteStream {
 public:
  using websocket_type = boost::beast::websocket::stream<Next>;
  using executor_type = typename websocket_type::executor_type;
  using next_layer_type = websocket_type;
  using lowest_layer_type = boost::beast::lowest_layer_type<websocket_type>;

  // `ws` has finished its opening handshake; `chunk` (above 0) bounds each outgoing message,
  // the connection settings' ws_write_chunk where a transport builds the stream.
  explicit WsByteStream(websocket_type ws, size_t chunk = kWsDefaultWriteChunk)
      : ws_(std::move(ws)), chunk_(std::max<size_t>(chunk, 1)) {}
  WsByteStream(WsByteStream&&) noexcept = default;

  executor_type get_executor() noexcept { return ws_.get_executor(); }
  websocket_type& next_layer() noexcept { return ws_; }
  lowest_layer_type& lowest_layer() noexcept { return boost::beast::get_lowest_layer(ws_); }

  // Payload bytes of binary messages into the first non-empty buffer. The end of the
  // connection is asio::error::eof; a text message fails one read (the next read goes on
  // after it); a close from the peer fails one read with WsStreamErrc::closed, and every
  // later read is the end; any other failure ends the stream after it is reported.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return start(read_op(first_buffer<boost::asio::mutable_buffer>(buffers)), std::forward<Token>(token));
  }

  // At most the write chunk's bytes of the first non-empty buffer, as one unfragmented binary
  // message; completes once the message is on the transport. An empty buffer sends an empty
  // message. Fails once the connection is closing or closed.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return start(write_op(first_buffer<boost::asio::const_buffer>(buffers)), std::forward<Token>(token));
  }

  // Sends one close message without status code (a second call sends nothing) and waits for
  // the peer's answer to it.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start(shutdown_op(), std::forward<Token>(token));
  }

  // How an error reported by this stream reads to users.
  std::string error_text(const boost::system::error_code& ec) const {
    if (ec == make_error_code(WsStreamErrc::closed) && !close_text_.empty()) return close_text_;
    return os_error_text(ec);
  }

 private:
  using Outcome = std::pair<boost::system::error_code, size_t>;
  static constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  template <class Buffer, class Buffers>
  static Buffer first_buffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  // Runs `op` on the handler's executor (the strand of the layer above) and completes the
  // handler there with (error, bytes). The handler's cancellation slot reaches the
  // WebSocket operation inside, as it would a socket's: a cancelled read ends at once
  // instead of holding its caller until the peer sends or the connection drops.
  template <class Token>
  auto start(boost::asio::awaitable<Outcome> op, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, boost::asio::awaitable<Outcome> op) {
          auto ex = boost::asio::get_associated_executor(handler, ws_.get_executor());
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          boost::asio::co_spawn(ex, std::move(op),
                                boost::asio::bind_cancellation_slot(
                                    slot, [h = std::move(handler)](std::exception_ptr e, Outcome out) mutable {
                                      if (e) out = Outcome{boost::asio::error::operation_aborted, 0};
                                      std::move(h)(out.first, out.second);
                                    }));
        },
        token, std::move(op));
  }

  // An error that ends the stream for reading.
  Outcome read_failed(boost::system::error_code ec) {
    ended_ = true;
    if (ec == boost::beast::websocket::error::closed) {
      close_text_ = ws_close_text(ws_.reason());
      return {make_error_code(WsStreamErrc::closed), 0};
    }
    return {ec, 0};
  }

  boost::asio::awaitable<Outcome> read_op(boost::asio::mutable_buffer into) {
    // Like a socket, a read with no room completes at once: asking the WebSocket for bytes
    // it cannot hand over would spin.
    if (into.size() == 0) co_return Outcome{{}, 0};
    for (;;) {
      if (ended_) co_return Outcome{boost::asio::error::eof, 0};
      auto [ec, n] = co_await ws_.async_read_some(into, use_tuple);
      if (ec) co_return read_failed(ec);
      if (ws_.got_text()) {
        // The whole text message goes; the stream goes on with the message after it.
        std::array<char, 4096> scratch;
        while (!ws_.is_message_done()) {
          auto [ec2, n2] = co_await ws_.async_read_some(boost::asio::buffer(scratch), use_tuple);
          (void)n2;
          if (ec2) co_return read_failed(ec2);
        }
        co_return Outcome{make_error_code(WsStreamErrc::text_message), 0};
      }
      if (n > 0) co_return Outcome{{}, n};
      // An empty message or frame: nothing for the reader yet.
    }
  }

  boost::asio::awaitable<Outcome> write_op(boost::asio::const_buffer from) {
    size_t n = std::min(from.size(), chunk_);
    auto [ec, written] = co_await ws_.async_write(boost::asio::buffer(from.data(), n), use_tuple);
    (void)written;
    if (ec) co_return Outcome{ec, 0};
    co_return Outcome{{}, n};
  }

  boost::asio::awaitable<Outcome> shutdown_op() {
    if (closing_) co_return Outcome{};
    closing_ = true;
    auto [ec] = co_await ws_.async_close(boost::beast::websocket::close_reason(), use_tuple);
    if (ec == boost::beast::websocket::error::closed) ec = {};
    co_return Outcome{ec, 0};
  }

  websocket_type ws_;
  size_t chunk_;
  bool ended_ = false;    // reads report the end of the stream
  bool closing_ = false;  // a close message has been sent
  std::string close_text_;
};

// The error texts of the WebSocket stacks, under AsioByteStream.
template <class Next>
struct StreamErrorText<WsByteStream<Next>> {
  static std::string text(WsByteStream<Next>& s, const boost::system::error_code& ec) { return s.error_text(ec); }
};
template <class Next>
struct StreamErrorText<boost::asio::ssl::stream<WsByteStream<Next>>> {
  static std::string text(boost::asio::ssl::stream<WsByteStream<Next>>& s, const boost::system::error_code& ec) {
    return s.next_layer().error_text(ec);
  }
};

}  // namespace molvex::comm
