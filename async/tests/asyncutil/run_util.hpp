// Running coroutines to completion in tests.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace molvex::testing {

// Runs `a` on `io` (on this thread) until it finishes and returns its result. There is no
// time limit here: how long a coroutine takes depends on how loaded the machine is, and a
// stuck one is ended by the test runner's timeout.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  auto fut = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  // Bounded slices: the coroutine may be finished from another thread while the loop is idle.
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  return fut.get();
}

// Runs `io` (on this thread) until `done()` holds, in bounded slices so work finished from
// other threads is seen. Like run_on, no time limit: a stuck test is ended by the runner.
template <class Pred>
void run_until(boost::asio::io_context& io, Pred done) {
  while (!done()) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
}

// Waits on this thread until `pred()` holds; false if it still does not after a minute. A
// hang guard for conditions other threads bring about, not a timing: where the waiting
// thread must go on either way (to report a task that never ran), the runner's timeout
// cannot stand in.
template <class Pred>
bool eventually(Pred pred) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

template <class T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  return run_on(io, std::move(a));
}

}  // namespace molvex::testing
