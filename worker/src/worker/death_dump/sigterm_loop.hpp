// The SIGTERM loop: one of the worker's service loops. On the first SIGTERM it takes a
// snapshot of the process, tries the worker-state lock for up to 50 ms (every 1 ms,
// never waiting on it), builds the full or the minimal death dump, prints and writes it,
// and lets SIGTERM end the process as it would have without the loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/asyncutil/mutex.hpp"
#include "async/asyncutil/time.hpp"
#include "comm/comm/counters.hpp"
#include "worker/death_dump/document.hpp"
#include "core/worker/state.hpp"

namespace molvex::worker {

// The figures of the moment the signal was handled, read from the process (resident
// bytes, cgroup, allocator) and the worker's connections (inbound bytes in flight).
SigtermSnapshot take_sigterm_snapshot(const comm::ConnectionCounters& connections);

// Tries the lock every 1 ms on `clock` until it is taken (full dump) or 50 ms have passed
// (minimal dump). `snapshot` and `counters` are copied into the document.
// Runs a function on the worker state when the worker-state lock can be taken at once;
// false (without running it) when the lock is held.
using TryWithState = std::function<bool(const std::function<void(const WorkerStateData&)>&)>;

// TryWithState over any lock cell whose try_lock() yields an optional guard.
template <class Cell>
TryWithState try_locked_access(std::shared_ptr<Cell> cell) {
  return [cell](const std::function<void(const WorkerStateData&)>& fn) {
    auto guard = cell->try_lock();
    if (!guard) return false;
    fn(**guard);
    return true;
  };
}

boost::asio::awaitable<boost::json::value> build_best_effort_dump(TryWithState try_with_state, std::string address,
                                                                  SigtermSnapshot snapshot,
                                                                  TransferCountersCopy counters,
                                                                  std::shared_ptr<async::Clock> clock);

// Sets SIGTERM back to its default action and raises it; exits with status 143 should the
// process survive that.
[[noreturn]] void reraise_sigterm();

struct SigtermLoopDeps {
  std::string address;
  TryWithState try_with_state;
  std::function<TransferCountersCopy()> counters;  // a copy of the worker's transfer counters
  comm::ConnectionCountersPtr connection_counters;  // the worker's; none: of connections of no node
  bool enabled = true;  // false (an in-process worker): pending forever, SIGTERM untouched
};

// Never completes: it stays pending, or the process ends inside it.
boost::asio::awaitable<void> sigterm_dump_loop(SigtermLoopDeps deps);

}  // namespace molvex::worker
