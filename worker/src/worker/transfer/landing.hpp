// Task data pushed by peers, taken into the worker's task state: decompressing a received
// bulk-data frame off the async threads, deserialising its values, updating the receive
// metrics and the network bandwidth estimate, and feeding one DataReceived event.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "comm/comm/receive_data.hpp"
#include "worker/lib/worker.hpp"
#include "worker/transfer/permits.hpp"

namespace molvex::worker::transfer {

// One landing: the values of a transfer and what is known of its journey.
struct Landing {
  std::vector<comm::ReceiveDataEntry> entries;
  WorkerAddress from_worker;
  uint64_t send_start_ns = 0;
  uint64_t write_start_ns = 0;
  uint64_t received_ns = 0;
  uint64_t wire_bytes = 0;
  uint64_t queue_ns = 0;
  uint64_t decompress_ns = 0;
  // What this transfer holds in the process's inbound in-flight bytes; given back once
  // the landing ends, however it ends. 0 for values that arrived already decoded.
  uint64_t in_flight = 0;
};

// A value's logical size: header plus every buffer.
uint64_t logical_size(const SerializedValue& value);

// The network bandwidth after one received transfer: an exponential average (weight 0.25)
// of wire bytes per second, from transfers of at least 4 MiB with a positive wire time and
// a rate of at most 1e11 bytes per second; `old` unchanged otherwise (0.0 until the first
// measurement is taken as it is).
double next_net_bandwidth(double old, uint64_t wire_bytes, uint64_t wire_ns);

// Spreads one transfer's times over the prefixes of its keys, by logical size (evenly
// when the transfer has no bytes), so each transfer adds 1 to the sum of `recv_msgs`.
void record_recv_prefixes(WorkerIoStats& stats, const std::vector<std::pair<TaskKey, uint64_t>>& sizes,
                          uint64_t logical_bytes, uint64_t wire_ns, uint64_t queue_ns, uint64_t decompress_ns,
                          uint64_t deserialize_ns);

// Lands the values in memory, or in receive-to-disk files under memory pressure. The
// resident size is read afresh first (the worker's `read_resident_bytes`, else /proc; a
// reading of 0 keeps the state's figure) and the pause rule applied to it. Values that do
// not deserialise are reported to the scheduler with TransferFailed and left out of the
// event.
boost::asio::awaitable<void> process_received_keys(Worker& worker, Landing landing);

// The receive task of one bulk-data frame: waits for a receive permit, decompresses the
// frame on the blocking-task pool and lands it. A frame that does not decompress is
// reported with TransferFailed; its in-flight bytes are given back on every road.
boost::asio::awaitable<void> receive_frame(Worker& worker, comm::CompressedReceiveData frame, uint64_t received_ns,
                                           uint64_t wire_bytes, size_t key_count, std::shared_ptr<Permits> permits);

}  // namespace molvex::worker::transfer
