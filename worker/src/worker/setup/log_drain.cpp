/*
 * Empties the captured-log channel into the task state on a periodic timer, in a spawned task that
 * owns the receiver and shares the state.
 */
#include "worker/setup/log_drain.hpp"

#include "async/asyncutil/time.hpp"

namespace molvex::worker {

size_t drain_captured_logs(logs::LogReceiver& rx, WorkerStateData& state) {
  return logs::drain_into(rx, state.logs());
}

async::TaskHandle start_log_drain(boost::asio::any_io_executor ex, logs::LogReceiver rx,
                                  std::shared_ptr<StateCell> state) {
  auto body = [](boost::asio::any_io_executor ex, logs::LogReceiver rx,
                 std::shared_ptr<StateCell> state) -> boost::asio::awaitable<void> {
    async::Interval tick(ex, kLogDrainPeriod, async::Interval::Missed::Burst);
    for (;;) {
      co_await tick.tick();
      // Scoped to one pass, so the state lock is released before the next tick is awaited.
      auto st = co_await state->lock();
      drain_captured_logs(rx, *st);
    }
  };
  return async::spawn(ex, body(ex, std::move(rx), std::move(state)));
}

}  // namespace molvex::worker
