/*
 * Fills the peer-sending settings from the configuration getters.
 */
#include "worker/lib/peer_send_settings.hpp"

#include <algorithm>

#include "core/config/config.hpp"

namespace molvex::worker {

PeerSendSettings PeerSendSettings::from_config() {
  PeerSendSettings s;
  s.net_bandwidth = config::net_bandwidth_gbps();
  // A configured 0 becomes 1, keeping the minimum the field promises.
  s.write_concurrency = std::max<uint64_t>(config::peer_write_concurrency(), 1);
  s.send_timeout = config::peer_send_timeout();
  s.merge_bytes = config::peer_merge_bytes();
  return s;
}

}  // namespace molvex::worker
