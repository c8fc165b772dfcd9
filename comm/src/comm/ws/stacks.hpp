// The WebSocket stacks under a connection: the byte stream over TCP or over outer TLS, and
// TLS inside either. Every stack shares one strand per connection.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/comm/asio_byte_stream.hpp"
#include "comm/comm/stream_comm.hpp"
#include "comm/ws/byte_stream.hpp"

namespace molvex::comm {

// The completion token of the stacks' handshakes and reads: errors come back as values.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

using WsOverTcp = WsByteStream<boost::asio::ip::tcp::socket>;
using WsOverTls = WsByteStream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

template <class Stream>
CommPtr make_ws_comm(Stream s, ConnectionSettingsPtr settings = {}) {
  return StreamComm::create(std::make_unique<AsioByteStream<Stream>>(std::move(s), Concurrency::Strand),
                            std::move(settings));
}

}  // namespace molvex::comm
