// A listener for transports that must finish handshakes (TLS, WebSocket) on every inbound
// TCP connection before it becomes a connection. Each handshake runs in a task of its own
// with a deadline, apart from the wait for the next TCP connection: accept() yields only
// peers whose handshakes succeeded, and a slow, silent or failing peer never holds up the
// peers behind it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/asyncutil/time.hpp"
#include "comm/comm/comm.hpp"

namespace molvex::comm {

// Every handshake of one inbound socket (Nagle's algorithm is already off): the finished
// connection, or why it failed.
using InboundHandshake = std::function<boost::asio::awaitable<CommResult<CommPtr>>(boost::asio::ip::tcp::socket)>;
// Told of every peer given up on: the handshake's error, or timed_out when the deadline
// shut the socket (the handshake's own error then says nothing useful).
using HandshakeFailed = std::function<void(const CommError& error, bool timed_out)>;

// How many handshakes may be in progress at once. Anyone can open connections, so when the
// cap is full the one that has waited longest is given up for a newcomer, but only once it
// has had `grace` to finish: until then the newcomer waits and the listener takes no other
// connection (they wait in the kernel's backlog), and a handshake that ends lets the
// newcomer in at once. A burst of real peers
// larger than the cap (a big cluster starting at once) is then paced instead of cut off
// mid-handshake, while idle sockets still push out only their own oldest members.
struct HandshakeLimits {
  size_t max_in_handshake;
  std::chrono::nanoseconds grace = std::chrono::milliseconds(200);
  // The node's cap on connections not yet registered, at least 1.
  static HandshakeLimits of(const ConnectionSettings& settings);
};

// A transient accept failure (is_transient_accept_error) is logged and retried after the
// AcceptBackoff waits; any other one is what accept() reports from then on. Dropping the
// listener ends the handshakes in progress; a pending accept() holds what it
// needs itself and ends with "listener closed" once the background tasks let go.
// The grace and the accept back-off are timed on `clock` (none: the steady clock).
std::unique_ptr<Listener> make_handshake_listener(boost::asio::ip::tcp::acceptor acceptor, std::string address,
                                                  InboundHandshake handshake, HandshakeFailed failed,
                                                  std::chrono::nanoseconds timeout,
                                                  HandshakeLimits limits,
                                                  std::shared_ptr<async::Clock> clock = nullptr);

}  // namespace molvex::comm
