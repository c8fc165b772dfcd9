// Byte counters of one node's stream connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace molvex::comm {

// Held by the connection settings of a transport: every connection the transport makes or
// accepts counts here, so that two nodes in one process each see their own traffic.
struct ConnectionCounters {
  // Frame bytes read and written (above any TLS or WebSocket layer). Only ever increased.
  // Each on its own cache line: the receive and send sides of a connection usually run on
  // different threads.
  alignas(64) std::atomic<uint64_t> socket_rx_bytes{0};
  alignas(64) std::atomic<uint64_t> socket_tx_bytes{0};
  // Received task data not yet processed by the worker (positive nbytes of bulk-data frames).
  alignas(64) std::atomic<int64_t> inbound_in_flight_bytes{0};
};
using ConnectionCountersPtr = std::shared_ptr<ConnectionCounters>;

}  // namespace molvex::comm
