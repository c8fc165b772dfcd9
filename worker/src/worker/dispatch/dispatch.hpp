// Carrying out what the worker task state machine returns.
//
// Every event source follows one pattern: lock the state, feed one event, unlock, then
// await `execute_instructions` with the returned list. The state mutex is never held
// while instructions are carried out.
#pragma once

#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/asyncutil/blocking.hpp"

#include "worker/lib/worker.hpp"

namespace molvex::worker {

// Execute, SendToScheduler and DeleteSpillFile: the instructions that need only the two
// queues and the runtime's blocking pool (file deletion). Never waits. Any other kind is
// logged and dropped.
void execute_common_instruction(const async::BlockingSender<ExecuteTask>& exec_tx,
                                const async::Sender<OutboundMessage>& outbound_tx, async::BlockingPool& pool,
                                WorkerInstruction instruction, WorkerCounters& metrics);

// One instruction list: every instruction that is neither a spill nor an unspill, in
// order; then the unspill requests; then the spill requests.
boost::asio::awaitable<void> execute_instructions(Worker& worker, Instructions instructions);

// Feeds one event to the state machine under its mutex, then carries out the result.
boost::asio::awaitable<void> feed_event(Worker& worker, WorkerEvent event);

// A spill file read back whole through the worker's reader, or the text of why it could
// not be. The caller brackets the read (`begin_reading_spilled` ... SpillReadDone).
boost::asio::awaitable<SpillReadResult> read_back(Worker& worker, const std::filesystem::path& path);

// The value of `key` read back from its spill file, ending the read the caller began.
// A file that cannot be read (gone, truncated, failing its checksum) loses the value: the
// state machine drops the key and tells the scheduler, and nothing is returned. Every
// reader of a spilled value for someone else goes through here.
boost::asio::awaitable<std::optional<SerializedValue>> read_back_or_lose(Worker& worker,
                                                                         const std::filesystem::path& path,
                                                                         const TaskKey& key);

// The text that tells the scheduler this worker does not hold a key ("data not found"
// is what its transfer-failure handling keys on).
std::string data_not_found_reason(const WorkerAddress& address, std::string_view why);

}  // namespace molvex::worker
