// Any bytes a WebSocket client may send after its upgrade request, read as the listener's
// byte stream reads them: no crash, no hang, never more payload handed over than the client
// sent, and the stream ends.
//
// Input: [split][read size][mode] then the client's bytes. The bytes before `split` arrive
// right behind the request (as early bytes do), the rest over the socket; `mode` 0 reads
// the stream directly, 1 reads it as a connection's message frames.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "comm/comm/asio_byte_stream.hpp"
#include "comm/comm/stream_comm.hpp"
#include "comm/ws/byte_stream.hpp"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
namespace comm = molvex::comm;
using Local = asio::local::stream_protocol::socket;
using Stream = comm::WsByteStream<Local>;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

const std::string kRequest =
    "GET /molvex HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Reads the stream directly until it ends; a text message fails one read only.
asio::awaitable<void> read_bytes(Stream& s, size_t read_size, size_t sent) {
  std::vector<uint8_t> buf(read_size);
  size_t got = 0;
  for (int i = 0; i < 4096; ++i) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    got += n;
    if (got > sent) std::abort();
    if (ec == comm::make_error_code(comm::WsStreamErrc::text_message)) continue;
    if (ec) co_return;
  }
  std::abort();  // the stream never ended
}

asio::awaitable<void> read_messages(comm::CommPtr c) {
  for (int i = 0; i < 4096; ++i) {
    auto r = co_await c->recv_batch(8);
    if (!r) co_return;
  }
  std::abort();
}

asio::awaitable<void> serve(Local server, std::string raw, size_t read_size, int mode, size_t sent) {
  websocket::stream<Local> ws(std::move(server));
  comm::configure_ws(ws);
  auto [aec] = co_await ws.async_accept(asio::buffer(raw), use_tuple);
  if (aec) std::abort();  // the request is well formed
  Stream s(std::move(ws));
  if (mode == 0) {
    co_await read_bytes(s, read_size, sent);
  } else {
    auto c = comm::StreamComm::create(
        std::make_unique<comm::AsioByteStream<Stream>>(std::move(s), comm::Concurrency::Strand));
    co_await read_messages(c);
    c->close();
  }
}

// The client's late bytes, then the end of its side; it never reads what the server says.
asio::awaitable<void> send(Local& client, std::vector<uint8_t> late) {
  co_await asio::async_write(client, asio::buffer(late), use_tuple);
  boost::system::error_code ec;
  client.shutdown(Local::shutdown_send, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t body = size - 3;
  size_t split = body == 0 ? 0 : data[0] % (body + 1);
  size_t read_size = 1 + data[1] % 64;
  int mode = data[2] % 2;
  const uint8_t* bytes = data + 3;

  asio::io_context io;
  Local server(io), client(io);
  asio::local::connect_pair(server, client);
  std::string raw = kRequest + std::string(reinterpret_cast<const char*>(bytes), split);
  // Both end within run(); an exception out of either is a finding, not something to drop.
  const auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(io, serve(std::move(server), std::move(raw), read_size, mode, body), rethrow);
  asio::co_spawn(io, send(client, std::vector<uint8_t>(bytes + split, bytes + body)), rethrow);
  io.run();
  return 0;
}
