// Reading a worker's task state from a plain OS thread (a Python caller), which cannot
// await the state's async mutex: the lock is taken at once when free, else awaited on a
// small run loop of the calling thread. Never called with the interpreter lock held: the
// worker's own threads take the interpreter lock while they hold the state.
#pragma once

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "worker/lib/state_cell.hpp"

namespace molvex::pyhost {

template <class F>
auto read_state(worker::StateCell& cell, F&& read) {
  if (auto g = cell.try_lock()) return read(**g);
  boost::asio::io_context io;
  std::optional<worker::StateCell::Guard> guard;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { guard.emplace(co_await cell.lock()); }, boost::asio::detached);
  io.run();
  return read(**guard);
}

}  // namespace molvex::pyhost
