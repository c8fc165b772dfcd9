// A spill file read back whole as a value, for the readers that need its bytes without
// putting it back into worker memory (values streamed to clients, pushes to peers).
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "async/asyncutil/blocking.hpp"
#include "worker/spill/spill_file.hpp"

namespace molvex::worker::spill {

// Reads, checks and decompresses the file on the blocking pool; an I/O error (the
// system's, or invalid data) when it cannot.
boost::asio::awaitable<IoResult<SerializedValue>> read_spill_file(std::filesystem::path path,
                                                                  async::BlockingPool* pool = nullptr,
                                                                  uint64_t decode_cap = kDefaultDecodeCap);

}  // namespace molvex::worker::spill
