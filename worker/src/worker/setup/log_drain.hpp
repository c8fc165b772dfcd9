// Moves the worker's captured log entries into the log buffer kept in its task state.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "async/asyncutil/cancel.hpp"
#include "worker/lib/state_cell.hpp"
#include "core/logs/capture.hpp"

namespace molvex::worker {

inline constexpr auto kLogDrainPeriod = std::chrono::milliseconds(10);

// Every 10 ms, under the state lock, moves what the capture channel holds into the
// state's log buffer. Runs until cancelled through the returned handle.
async::TaskHandle start_log_drain(boost::asio::any_io_executor ex, logs::LogReceiver rx,
                                  std::shared_ptr<StateCell> state);

// One drain step: what the channel holds now, into the buffer. Returns how many moved.
size_t drain_captured_logs(logs::LogReceiver& rx, WorkerStateData& state);

}  // namespace molvex::worker
