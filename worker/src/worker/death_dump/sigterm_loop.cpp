/*
 * Waits for SIGTERM and turns it into a death dump before letting the process die. The figures are
 * captured first, then the state lock is polled for the full document, with the minimal one as the
 * fallback; the result is written and the signal raised again. The order matters: once the default
 * action is restored and the signal raised, nothing more can be saved.
 */
#include "worker/death_dump/sigterm_loop.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "async/asyncutil/notify.hpp"
#include "comm/comm/settings.hpp"
#include "worker/death_dump/dump_files.hpp"
#include "core/logs/log.hpp"
#include "worker/malloc_trim/allocator.hpp"

namespace molvex::worker {

namespace {

uint64_t ns_between(async::Clock::time_point a, async::Clock::time_point b) {
  // Guards the cast: a negative difference would become a huge unsigned number.
  if (b <= a) return 0;
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
  return static_cast<uint64_t>(d);
}

// Nothing else can reach the local Notify, so the wait is not woken; the coroutine stays suspended
// until it is destroyed.
boost::asio::awaitable<void> pending_forever() {
  async::Notify never;
  auto ticket = never.subscribe();  // named: g++ 12 destroys temporaries of a co_await twice
  co_await ticket.wait();
}

}  // namespace

SigtermSnapshot take_sigterm_snapshot(const comm::ConnectionCounters& connections) {
  SigtermSnapshot s;
  s.timestamp_ns = wall_clock_ns();
  s.pid = static_cast<uint32_t>(::getpid());
  s.fresh_rss_bytes = sysmem::current_rss_bytes();
  int64_t inbound = connections.inbound_in_flight_bytes.load();
  s.inbound_in_flight_bytes = inbound > 0 ? inbound : 0;
  s.cgroup = cgroup::read();
  s.allocator = read_allocator();
  return s;
}

boost::asio::awaitable<boost::json::value> build_best_effort_dump(TryWithState try_with_state, std::string address,
                                                                  SigtermSnapshot snapshot,
                                                                  TransferCountersCopy counters,
                                                                  std::shared_ptr<async::Clock> clock) {
  const auto start = clock->now();
  // Captures `clock` by reference, which holds because the parameter lives in this coroutine's
  // frame and `mono` is used only inside it.
  auto mono = [&clock] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock->now().time_since_epoch()).count());
  };
  for (;;) {
    std::optional<boost::json::value> dump;
    // The lock is held only while the document is built.
    bool taken = try_with_state([&](const WorkerStateData& st) {
      // The wait is measured inside the callback, when the lock has just been taken, so building
      // time is not counted in it.
      dump = build_locked_dump(st, snapshot, counters, ns_between(start, clock->now()), mono);
    });
    if (taken) co_return std::move(*dump);
    auto now = clock->now();
    // Tested after a failed attempt, so the lock is tried at least once. If it stays held,
    // attempts come at about 0, 1, 2 ms and so on, and the first failure at 50 ms or later gives
    // the minimal dump.
    if (now - start >= std::chrono::milliseconds(kStateLockTimeoutMs))
      co_return build_minimal_dump(address, snapshot, counters, ns_between(start, now));
    co_await clock->wait_until(now + std::chrono::milliseconds(1));
  }
}

void reraise_sigterm() {
  ::signal(SIGTERM, SIG_DFL);
  ::raise(SIGTERM);
  // 143 is 128 + 15, the status a shell reports for a process ended by SIGTERM.
  std::exit(143);
}

boost::asio::awaitable<void> sigterm_dump_loop(SigtermLoopDeps deps) {
  // Comes before the signal_set is built, since adding SIGTERM to one replaces the process's
  // handling of that signal.
  if (!deps.enabled) co_await pending_forever();
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<boost::asio::signal_set> signals;
  try {
    signals.emplace(ex, SIGTERM);
  } catch (const std::exception& e) {
    MOLVEX_WARN("lifecycle", "failed to install SIGTERM death dump handler: {}", e.what());
    signals.reset();
  }
  // Outside the handler above because co_await is not allowed in a catch block.
  if (!signals) co_await pending_forever();
  // The subscription stays for the rest of the process: a second SIGTERM while the dump is
  // built is absorbed by it.
  auto [ec, signo] = co_await signals->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_await pending_forever();  // cancelled: the worker is going away without a signal
  (void)signo;
  SigtermSnapshot snap = take_sigterm_snapshot(deps.connection_counters ? *deps.connection_counters
                                                                        : *comm::ConnectionSettings::process()->counters);
  // Copied before the lock is polled, so the counters belong to the same moment as the snapshot
  // and not to the end of the wait.
  TransferCountersCopy counters = deps.counters ? deps.counters() : TransferCountersCopy{};
  auto clock = async::steady_clock(ex);
  auto building = build_best_effort_dump(deps.try_with_state, deps.address, snap, counters, clock);
  auto dump = co_await std::move(building);
  write_dump(std::move(dump));
  reraise_sigterm();
}

}  // namespace molvex::worker
