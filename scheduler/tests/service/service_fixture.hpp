// Running the scheduler service on one io_context in tests, with scripted peers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/messages/message.hpp"

namespace molvex::service::testing {

// Turns a test's io_context on the calling thread in 5 ms slices until a coroutine's result or a
// predicate is ready, and builds the small messages and specs that scripted peers use. Both
// drivers restart the context before each slice, because one that ran out of work stays stopped
// and would return at once. Neither has a time limit, and run_on rethrows what the coroutine
// threw.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  auto fut = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return fut.get();
}

template <class Pred>
void run_until(boost::asio::io_context& io, Pred done) {
  // The predicate is checked before the loop turns, so a condition that already holds runs no
  // handlers.
  while (!done()) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
}

inline Message to_sched(SchedulerMessage m) { return envelope::ToScheduler{std::move(m)}; }

inline Message reg_worker(const std::string& address) {
  sched_msg::RegisterWorker r;
  r.address = WorkerAddress(address);
  r.nthreads = 4;
  return to_sched(std::move(r));
}

inline TaskSpec task(const std::string& key, std::vector<TaskKey> deps = {}) {
  TaskSpec t;
  t.key = TaskKey(key);
  t.run_spec = wire::SharedBytes(std::string_view("run"));
  t.dependencies = std::move(deps);
  return t;
}

inline ComputeTaskSpec compute(const std::string& key) {
  ComputeTaskSpec c;
  c.key = TaskKey(key);
  return c;
}

}  // namespace molvex::service::testing
