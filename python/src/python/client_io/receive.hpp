// The client's inbound side: every batch read from the scheduler becomes updates of the
// shared state, applied in message order.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "python/client_io/shared_state.hpp"
#include "comm/comm/comm.hpp"

namespace molvex::client_io {

inline constexpr size_t kMaxReceiveBatch = 100;

// One inbound batch: query answers are handed over first, then the client messages are
// applied in order. Outcomes and notices that precede a ClusterRestarted (or the late
// completion of a restart this client gave up on) belong to the old cluster and are
// dropped with it, so they never answer a Future made after it.
void apply_batch(ClientShared& shared, std::vector<Message> batch);

// Reads batches until the connection fails, then records "scheduler recv ended: ..." and
// cuts the client off.
boost::asio::awaitable<void> run_receiver(comm::CommPtr comm, SharedPtr shared);

}  // namespace molvex::client_io
