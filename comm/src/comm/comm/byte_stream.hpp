// What a stream connection needs of its byte stream. Each transport (TCP, TLS, WebSocket,
// TLS inside WebSocket) supplies one implementation; the connection never sees which.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace molvex::comm {

struct StreamError {
  int os_errno = 0;  // the operating-system error number, 0 when there is none
  std::string text;  // the stream's own description, as users see it
};

struct IoOutcome {
  size_t n = 0;
  std::optional<StreamError> error;
};

// One bidirectional byte stream. The connection keeps at most one read and one write (or
// flush) in progress at a time, and the two may overlap: an implementation must allow a
// read and a write to be in progress together, from different threads.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to buf.size() bytes (at least one); n == 0 without an error is the end of the
  // stream. A cancelled read consumes nothing.
  virtual boost::asio::awaitable<IoOutcome> read_some(std::span<uint8_t> buf) = 0;
  // Writes some of `buf`; n == 0 without an error means the stream took nothing.
  virtual boost::asio::awaitable<IoOutcome> write_some(std::span<const uint8_t> buf) = 0;
  // Pushes out whatever the stream holds back.
  virtual boost::asio::awaitable<std::optional<StreamError>> flush() = 0;
  // The executor of the stream's I/O object; clean-up after close() runs there.
  virtual boost::asio::any_io_executor executor() const = 0;
  // Makes every read and write in progress, and every later one, end with an error. Called
  // from any thread, while operations may be running: close() uses it so that no write
  // waits forever on a peer that stopped reading. A stream that cannot do this leaves it
  // empty (its reads still end on close; a write in progress then finishes first).
  virtual void abort() noexcept {}
  // True when abort() does end operations in progress: reads then need no watch for close
  // of their own.
  virtual bool can_abort() const noexcept { return false; }
};

}  // namespace molvex::comm
