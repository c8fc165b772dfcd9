// Sending task data to peers: one pipeline per peer address, connected on first use and
// replaced once its write stage has failed, and the send task that gathers the values of a
// SendDataToWorker from memory and spill files and queues them on the peer's pipeline.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "async/asyncutil/mutex.hpp"
#include "worker/lib/worker.hpp"
#include "worker/transfer/send_pipeline.hpp"

namespace molvex::worker::transfer {

class SendPipelineManager {
 public:
  // Pipelines with the worker's peer-send settings and the transport's connection
  // settings; their stages run in `tasks`.
  static std::shared_ptr<SendPipelineManager> create(comm::TransportPtr transport, std::shared_ptr<WorkerIoStats> stats,
                                                     async::Sender<OutboundMessage> outbound, WorkerAddress address,
                                                     async::TaskSet tasks, const PeerSendSettings& settings);
  // The same, with the settings given.
  static std::shared_ptr<SendPipelineManager> create(comm::TransportPtr transport, PipelineContext ctx);

  // The live pipeline to `peer`, connecting when there is none (one connection however
  // many tasks ask at once); the text of the connect failure otherwise.
  boost::asio::awaitable<std::variant<std::shared_ptr<PeerSendPipeline>, std::string>> get_pipeline(WorkerAddress peer);

  const PipelineContext& context() const { return ctx_; }

 private:
  comm::TransportPtr transport_;
  PipelineContext ctx_;
  async::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<PeerSendPipeline>>> pipelines_;
  async::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<async::AsyncMutex>>> connect_locks_;
};

// Gathers the values of `keys` and queues them for `to_worker`; reports what it cannot
// send with TransferFailed. Returns once the transfer is queued, not written.
boost::asio::awaitable<void> execute_send_data_to_worker_pipelined(Worker& worker, SendPipelineManager& manager,
                                                                   std::vector<TaskKey> keys, WorkerAddress to_worker);

// The worker's sender: its pipeline manager, made by the first send (by then `run` has
// settled the address), and one send task per SendDataToWorker in the worker's task set.
class PeerSender {
 public:
  PeerSender();
  ~PeerSender();
  // Starts the send task; returns without waiting for it.
  boost::asio::awaitable<void> start(Worker& worker, instr::SendDataToWorker send);

 private:
  std::mutex m_;
  std::shared_ptr<SendPipelineManager> manager_;
};

}  // namespace molvex::worker::transfer
