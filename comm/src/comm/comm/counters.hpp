// Process-wide byte counters of the stream connections.
#pragma once

#include <atomic>
#include <cstdint>

namespace molvex::comm {

// Frame bytes read and written by every stream connection of the process (above any TLS or
// WebSocket layer). Only ever increased. Each on its own cache line: the receive and send
// sides of a connection usually run on different threads.
alignas(64) inline std::atomic<uint64_t> SOCKET_RX_BYTES{0};
alignas(64) inline std::atomic<uint64_t> SOCKET_TX_BYTES{0};

// Received task data not yet processed by the worker (positive nbytes of bulk-data frames).
inline std::atomic<int64_t> INBOUND_IN_FLIGHT_BYTES{0};
inline std::atomic<int64_t>& inbound_in_flight_bytes() { return INBOUND_IN_FLIGHT_BYTES; }

}  // namespace molvex::comm
