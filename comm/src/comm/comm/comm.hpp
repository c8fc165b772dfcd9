// The three interfaces every peer-to-peer exchange goes through: Comm (one message
// connection), Transport (a scheme that listens and connects) and Listener (a bound
// endpoint yielding inbound connections).
//
// Every asynchronous operation is a lazily started coroutine that may be resumed on any
// thread. Arguments are taken by value, except spans, which the caller keeps alive until
// the operation has finished. Connections are shared handles compared by identity.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "comm/comm/error.hpp"
#include "comm/comm/receive_data.hpp"
#include "comm/comm/settings.hpp"
#include "core/messages/message.hpp"

namespace molvex::comm {

template <class T>
using Task = boost::asio::awaitable<CommResult<T>>;

// (write start, write end) in now_ns nanoseconds.
using WriteTimes = std::pair<uint64_t, uint64_t>;

class Comm {
 public:
  virtual ~Comm() = default;

  // Delivers one message whole; on failure the message is lost.
  virtual Task<void> send(Message msg) = 0;
  // The next whole message; task data comes back decompressed.
  virtual Task<Message> recv() = 0;
  // Delivers the messages in order; an empty list succeeds at once.
  virtual Task<void> send_batch(std::vector<Message> msgs) = 0;
  // One message, waiting for it, then those already arriving, up to `max` (at least one).
  virtual Task<std::vector<Message>> recv_batch(size_t max) = 0;
  // Ends the connection for all its users. Synchronous, idempotent, any thread.
  virtual void close() = 0;
  // Like recv, but task data may come back still compressed. Default: recv, Decoded.
  virtual Task<RawMessage> recv_raw();
  // Delivers a ReceiveData to `target` whose buffers the caller has compressed already:
  // entry i of `data` belongs to `entries[i]`, whose buffers are not read. Default:
  // decompress again and send an ordinary message.
  virtual Task<WriteTimes> send_precompressed(WorkerAddress target, std::span<const ReceiveDataEntry> entries,
                                              std::string source, uint64_t send_start_ns,
                                              PreCompressedReceiveData data);
  // Frames received from now on (`next_only`: the next frame only) may carry at most
  // `max_bytes` (decompressed, for a message); a larger one is a Serialization error that
  // closes the connection. For peers that have not said who they are. Default: nothing to
  // limit (in-process ends carry no bytes).
  virtual void limit_frames(uint64_t max_bytes, bool next_only);
  // Whether messages reach the other end as values in this process, never as bytes: a
  // sender has nothing to gain from compressing or framing what it sends. Default: false.
  virtual bool carries_values() const { return false; }
  // Whether send_batch_now() may be called: the connection takes a batch at once, from the
  // caller's own thread, with nothing to wait for (an in-process channel). Default: false.
  virtual bool sends_without_waiting() const { return false; }
  // send_batch() done before returning, for a connection that sends without waiting. It saves
  // the caller a coroutine and a turn of its loop per batch. Default: an Io error (nothing
  // is sent).
  virtual CommResult<void> send_batch_now(std::vector<Message> msgs);
};

using CommPtr = std::shared_ptr<Comm>;

class Listener {
 public:
  virtual ~Listener() = default;
  // The next inbound connection; an error means the listener can accept no more.
  virtual Task<CommPtr> accept() = 0;
  // The text a peer passes to connect to reach this listener.
  virtual const std::string& address() const = 0;
};

class Transport {
 public:
  // `settings`: those of the node the transport belongs to; none, the process's. Whatever
  // they are, the transport's connections count their bytes apart from any other
  // transport's: a node's traffic is that of its transport.
  explicit Transport(ConnectionSettingsPtr settings = {})
      : settings_(ConnectionSettings::counted_apart(settings ? *settings : *ConnectionSettings::process())) {}
  virtual ~Transport() = default;
  virtual Task<std::unique_ptr<Listener>> listen(std::string address) = 0;
  // No time-out of its own: callers add one.
  virtual Task<CommPtr> connect(std::string address) = 0;
  // An address on which a fresh local listener can be bound. Default "127.0.0.1:0".
  virtual std::string new_address();
  // What every connection of this transport, and whoever compresses for one, works with;
  // its counters hold the bytes of this transport's connections.
  const ConnectionSettingsPtr& connection_settings() const noexcept { return settings_; }

 private:
  ConnectionSettingsPtr settings_;
};

using TransportPtr = std::shared_ptr<Transport>;

// "precompressed key count mismatch: keys=K compressed=C" when the counts differ.
std::optional<CommError> check_precompressed_counts(size_t entries, size_t compressed);

}  // namespace molvex::comm
