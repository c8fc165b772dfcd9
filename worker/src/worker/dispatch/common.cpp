// The instructions that need nothing of the worker but its two queues.
#include <filesystem>
#include <future>
#include <system_error>

#include <fmt/format.h>
#include <fmt/std.h>

#include "async/asyncutil/blocking.hpp"
#include "worker/dispatch/dispatch.hpp"
#include "core/logs/log.hpp"
#include "core/metrics/metrics.hpp"

namespace molvex::worker {

namespace {

// Runs the removal on the blocking pool so that a slow disk does not stall the calling thread. The
// task's future is dropped, so the log is the only place a failure shows.
void delete_spill_file_on(async::BlockingPool& pool, std::filesystem::path path) {
  std::packaged_task<void()> job([path = std::move(path)] {
    std::error_code ec;
    // remove returns false without setting an error when the file does not exist; that case is
    // given an error code so that it is logged too.
    if (!std::filesystem::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) MOLVEX_WARN("molvex_worker::dispatch", "Failed to delete spill file {:?}: {}", path.string(), ec.message());
  });
  if (!pool.post(std::move(job)))
    MOLVEX_WARN("molvex_worker::dispatch", "Failed to delete spill file: blocking pool is shut down");
}

}  // namespace

void execute_common_instruction(const async::BlockingSender<ExecuteTask>& exec_tx,
                                const async::Sender<OutboundMessage>& outbound_tx, async::BlockingPool& pool,
                                WorkerInstruction instruction, WorkerCounters& metrics) {
  // The numbers are positions in the WorkerInstruction variant and must match the types passed to
  // std::get, which throws on a mismatch. execute_instructions sends only 0, 2 and 7 here, so
  // reordering the variant means changing both switches.
  switch (instruction.index()) {
    case 0: {
      auto& ex = std::get<instr::Execute>(instruction);
      exec_tx.send(ExecuteTask{std::move(ex.key), std::move(ex.run_spec), std::move(ex.dependencies), ex.trace_ctx,
                               ex.dispatch_id});
      return;
    }
    case 2: {
      metrics.messages_sent.add(1);
      auto& msg = std::get<instr::SendToScheduler>(instruction).message;
      // A finished task travels as its own outbound type, built by moving the fields out of the
      // message; other messages are wrapped whole.
      if (auto* tf = std::get_if<sched_msg::TaskFinished>(&msg)) {
        outbound_tx.send(outbound::TaskFinished{TaskFinishedSpec{std::move(tf->key), tf->nbytes, tf->trace_ctx,
                                                                 tf->thread_id, std::move(tf->startstops),
                                                                 std::move(tf->released_keys)}});
      } else {
        outbound_tx.send(outbound::Scheduler{std::move(msg)});
      }
      return;
    }
    case 7: {
      auto& path = std::get<instr::DeleteSpillFile>(instruction).path;
      // Logged before the call below moves `path` away.
      MOLVEX_DEBUG("spill", "Deleting spill file: {:?}", path.string());
      delete_spill_file_on(pool, std::move(path));
      return;
    }
    default:
      MOLVEX_WARN("molvex_worker::dispatch",
                  "Unexpected instruction {} in a context without access to the worker; dropped",
                  instruction.index());
  }
}

// For example, `why` as "requested by client c1" gives "data not found on <address>: requested by
// client c1".
std::string data_not_found_reason(const WorkerAddress& address, std::string_view why) {
  return fmt::format("data not found on {}: {}", address, why);
}

}  // namespace molvex::worker
