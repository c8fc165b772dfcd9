// The timing spans of peer transfers: the send pipeline's stages per submitted transfer and
// its writes, and the landing of received values. Nothing is built while span capture is off.
#pragma once

#include <cstdint>
#include <vector>

#include "worker/transfer/send_pipeline.hpp"

namespace molvex::worker::transfer {

// Per submitted transfer of the written batch "tcp.send.queue", "tcp.send.write_queue",
// "tcp.send.serialize" and "tcp.send.compress", then one "tcp.send.write" for the batch.
// A batch without bytes records none.
void record_send_spans(const CompressedTransfer& batch, uint64_t write_start, uint64_t write_end);

// "worker.deserialize" over the values of one landing: counted by their declared sizes.
void record_deserialize_span(const std::vector<TaskKey>& keys, uint64_t declared_bytes, uint64_t start,
                             uint64_t end);

// "worker.transfer.recv": from the sender's write (or submission) to the frame's receipt.
void record_recv_span(std::vector<TaskKey> keys, uint64_t logical_bytes, uint64_t start, uint64_t received);

}  // namespace molvex::worker::transfer
