// The client's outbound side: messages that Python threads queue go to the scheduler in
// batches of at most 100, an UpdateGraph always alone, consecutive key releases merged
// into messages of up to 1000 keys per batch.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/asyncutil/channel.hpp"
#include "python/client_io/shared_state.hpp"
#include "comm/comm/comm.hpp"

namespace molvex::client_io {

inline constexpr size_t kMaxBatchMessages = 100;
inline constexpr size_t kMaxReleasedPerBatch = 1000;

// Appends `msg` to `batch`, merging a ClientReleasesKeys into the batch's last release of
// the same client while the batch carries fewer than kMaxReleasedPerBatch released keys
// (`released` counts them). Keys that do not fit come back as a leftover release.
std::optional<Message> push_client_send_message(std::vector<Message>& batch, Message msg, size_t& released);

// Takes messages off `outbound` and sends them in batches until the channel is closed or a
// send fails (`outbound` must outlive the task); a failure records "scheduler send failed: ..." and cuts the client off.
boost::asio::awaitable<void> run_sender(async::Receiver<Message>& outbound, comm::CommPtr comm, SharedPtr shared);

}  // namespace molvex::client_io
