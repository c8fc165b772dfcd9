// The parts of a worker that live in other areas (spill storage, the peer server and
// sender, process health), as the record and its loops see them. The worker runtime owns
// one of each and points the record at them; a bare record (tests of the loops and the
// dispatch) has none, and then each step is skipped or each request refused as its caller
// says.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "comm/comm/comm.hpp"
#include "worker/lib/records.hpp"

namespace molvex::worker {

class Worker;

// A spill file read back whole, or the text of why it could not be.
using SpillReadResult = std::variant<SerializedValue, std::string>;

// The worker's values on disk.
class SpillStore {
 public:
  virtual ~SpillStore() = default;
  // Creates the spill directory and its lock file and gives the state its memory limit.
  virtual boost::asio::awaitable<void> setup_directory(Worker& worker) = 0;
  // Submits the spill and unspill requests of one instruction list, in order.
  virtual boost::asio::awaitable<void> submit_spills(Worker& worker, std::vector<instr::SpillToDisk> batch) = 0;
  virtual boost::asio::awaitable<void> submit_unspills(Worker& worker, std::vector<instr::Unspill> batch) = 0;
  // Reads one spill file back whole (values streamed to clients and peers).
  virtual boost::asio::awaitable<SpillReadResult> read_file(std::filesystem::path path) = 0;
  // The loops turning pipeline outcomes into events; each runs once per worker.
  virtual boost::asio::awaitable<void> spill_result_loop(Worker& worker) = 0;
  virtual boost::asio::awaitable<void> unspill_result_loop(Worker& worker) = 0;
};

// Task data to and from peer workers.
class PeerService {
 public:
  virtual ~PeerService() = default;
  // Serves the peer listener until it closes or the loop is cancelled.
  virtual boost::asio::awaitable<void> accept_loop(Worker& worker, std::unique_ptr<comm::Listener> listener) = 0;
  // Starts pushing task data to a peer; returns without waiting for the send.
  virtual boost::asio::awaitable<void> send_data(Worker& worker, instr::SendDataToWorker send) = 0;
};

// The worker process's health: allocator settings, its placement, heartbeats and the
// SIGTERM death dump.
class ProcessHealth {
 public:
  virtual ~ProcessHealth() = default;
  // Made first at every start.
  virtual void configure_allocator() = 0;
  // Asked only for an address that is not loopback.
  virtual boost::asio::awaitable<std::optional<std::string>> probe_instance_type() = 0;
  virtual boost::asio::awaitable<void> heartbeat_loop(Worker& worker) = 0;
  // Runs only on a worker with `sigterm_dump` set.
  virtual boost::asio::awaitable<void> sigterm_dump_loop(Worker& worker) = 0;
};

}  // namespace molvex::worker
