/*
 * Fills the client's settings from the configuration, raising a configured map batch size of 0 to
 * 1.
 */
#include "python/client/client_settings.hpp"

#include <algorithm>
#include <cstdint>

#include "core/config/config.hpp"

namespace molvex::client {

ClientSettings ClientSettings::from_config() {
  ClientSettings s;
  s.map_batch_size = static_cast<size_t>(std::max<uint64_t>(config::map_batch_size(), 1));
  return s;
}

}  // namespace molvex::client
