// The scheduler thread's captured log records reach its state's log buffer here: logging
// only puts a record on the capture channel (it may happen while the state is in use), and
// this task moves what waits there into the buffer every 10 ms, between other tasks.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "async/asyncutil/cancel.hpp"
#include "async/asyncutil/time.hpp"
#include "core/logs/capture.hpp"
#include "core/scheduler/state.hpp"

namespace molvex::service {

inline constexpr std::chrono::milliseconds kLogDrainPeriod{10};

// Runs until cancelled or until the executor's loop is torn down, also after every sending
// side of the channel is gone; keeps `state` alive meanwhile. Missed periods are caught up
// one after the other. `clock` null: the executor's steady clock.
async::TaskHandle start_log_drain(boost::asio::any_io_executor executor, logs::LogReceiver receiver,
                                  std::shared_ptr<scheduler::SchedulerState> state,
                                  std::shared_ptr<async::Clock> clock = nullptr);

}  // namespace molvex::service
