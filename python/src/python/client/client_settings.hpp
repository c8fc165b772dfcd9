// What a client is configured with: read from the configuration once, where the client is
// built, and held by it.
#pragma once

#include <cstddef>

namespace molvex::client {

struct ClientSettings {
  // Tasks per UpdateGraph message that map() sends (MOLVEX_MAP_BATCH_SIZE), at least 1.
  size_t map_batch_size = 1000;

  static ClientSettings from_config();
};

}  // namespace molvex::client
