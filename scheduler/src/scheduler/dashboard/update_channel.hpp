// The broadcast channel from the scheduler thread's update loop to the dashboard's
// WebSocket sessions: the 64 newest updates, each session reading them in order from the
// moment it subscribed, and told how many it missed when it fell more than 64 behind.
// Publishing never waits for a session.
#pragma once

#include <cstddef>
#include <memory>

#include "async/asyncutil/broadcast.hpp"
#include "scheduler/dashboard/update.hpp"

namespace molvex::dashboard {

inline constexpr size_t kUpdateChannelCapacity = 64;

using UpdatePtr = std::shared_ptr<const PublishedUpdate>;
using UpdateChannel = async::Broadcast<UpdatePtr>;

inline std::shared_ptr<UpdateChannel> new_update_channel() { return UpdateChannel::create(kUpdateChannelCapacity); }

}  // namespace molvex::dashboard
