// The time limit on a sender's worker sends, kept with one timer for the sender's whole life.
//
// A watchdog per send (a timer started and cancelled around every batch) costs a timer
// operation and a cancellation for each send, which on a busy cluster is one per few tasks.
// Here the timer is armed only when a send starts and the timer is idle; when it expires it
// looks at the send in progress: one that has run for the whole limit gets its connection
// closed (a connection's send need not stop when its waiter goes away, and closing ends any
// write in progress); one that started later re-arms the timer for its own deadline; with
// no send in progress the timer stays idle. So a stream of short sends re-arms the timer
// about once per limit, and nothing is cancelled on the way.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "comm/comm/comm.hpp"

namespace molvex::service {

class SendWatchdog {
 public:
  SendWatchdog(boost::asio::any_io_executor ex, comm::CommPtr comm, std::chrono::nanoseconds limit);
  // Stops the timer; its pending wait ends without touching the connection.
  ~SendWatchdog();
  SendWatchdog(const SendWatchdog&) = delete;
  SendWatchdog& operator=(const SendWatchdog&) = delete;

  // A send starts (at most one at a time).
  void begin();
  // The send ended; true when the watchdog closed the connection while it ran.
  bool end();

  // Times the timer was armed (for tests: far fewer than the sends).
  uint64_t arms() const;

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& s, std::chrono::steady_clock::time_point deadline);
  std::shared_ptr<State> s_;
};

}  // namespace molvex::service
