// Running coroutines to completion in tests.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace molvex::testing {

// Runs `a` on `io` (on this thread) until it finishes and returns its result; fails the
// test by exception when it has not finished within `limit`.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> a,
         std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto fut = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("coroutine did not finish in time");
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  return fut.get();
}

template <class T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  return run_on(io, std::move(a));
}

}  // namespace molvex::testing
