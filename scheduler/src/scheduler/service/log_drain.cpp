/*
 * Runs one coroutine that hands the receiving end of the log channel to the state on each interval
 * tick; nothing in the loop ends it, so it stops only from outside.
 */
#include "scheduler/service/log_drain.hpp"

#include <utility>

namespace molvex::service {

namespace {

// Parameters are taken by value so that the coroutine's frame owns them: it goes on running after
// start_log_drain has returned.
boost::asio::awaitable<void> log_drain_loop(async::Interval interval, logs::LogReceiver rx,
                                            std::shared_ptr<scheduler::SchedulerState> state) {
  for (;;) {
    co_await interval.tick();
    state->drain_logs(rx);
  }
}

}  // namespace

async::TaskHandle start_log_drain(boost::asio::any_io_executor executor, logs::LogReceiver receiver,
                                  std::shared_ptr<scheduler::SchedulerState> state,
                                  std::shared_ptr<async::Clock> clock) {
  async::Interval interval = clock ? async::Interval(std::move(clock), kLogDrainPeriod, async::Interval::Missed::Burst)
                                   : async::Interval(executor, kLogDrainPeriod, async::Interval::Missed::Burst);
  return async::spawn(executor, log_drain_loop(std::move(interval), std::move(receiver), std::move(state)));
}

}  // namespace molvex::service
