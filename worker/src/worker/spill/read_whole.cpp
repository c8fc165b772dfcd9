/*
 * Moves the blocking read and decode of one spill file onto a pool thread, and turns a failed pool
 * task into the same kind of error result as a failed read.
 */
#include "worker/spill/read_whole.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace molvex::worker::spill {

boost::asio::awaitable<IoResult<SerializedValue>> read_spill_file(std::filesystem::path path,
                                                                  async::BlockingPool* pool, uint64_t decode_cap) {
  async::BlockingPool& p = pool ? *pool : async::blocking_pool_of(co_await boost::asio::this_coro::executor);
  try {
    // The job owns its path, so it refers to nothing in this frame.
    auto job = [path = std::move(path), decode_cap] { return read_spill_file_blocking(path, decode_cap); };
    co_return co_await async::run_blocking(p, std::move(job));
  } catch (const async::BlockingTaskError& e) {
    co_return IoError{0, fmt::format("spill read task failed: {}", e.what())};
  }
}

}  // namespace molvex::worker::spill
