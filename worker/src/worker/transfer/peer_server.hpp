// The worker's peer server: the accept loop of its peer listener and one request task per
// connection, which hands pushed task data to the landing and answers GetData requests.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "comm/comm/comm.hpp"
#include "worker/lib/worker.hpp"
#include "worker/transfer/send_manager.hpp"

namespace molvex::worker::transfer {

// How many transfers of one connection are decompressed or landed at the same time.
inline constexpr size_t kReceivePermits = 8;

// Reads one peer connection until it ends.
boost::asio::awaitable<void> handle_peer_request(Worker& worker, comm::CommPtr comm);

// The wait before the next accept after `failures` accept errors in a row: 10 ms doubling
// up to 1 s.
std::chrono::milliseconds accept_backoff(unsigned failures);

// Accepts peer connections and starts one request task for each. A failed accept is
// retried after a back-off; the loop ends only when the listener reports it is closed (or
// the loop is cancelled), and then closes the connections it started.
boost::asio::awaitable<void> peer_accept_loop(Worker& worker, std::unique_ptr<comm::Listener> listener);

// The worker's peer service: this server and the sender of send_manager.hpp.
class PeerServer final : public PeerService {
 public:
  boost::asio::awaitable<void> accept_loop(Worker& worker, std::unique_ptr<comm::Listener> listener) override;
  boost::asio::awaitable<void> send_data(Worker& worker, instr::SendDataToWorker send) override;

 private:
  PeerSender sender_;
};

}  // namespace molvex::worker::transfer
