// The worker's cumulative spill, unspill and receive figures, counted from what the
// events that end those operations carry.
#include "core/worker/state.hpp"

namespace molvex::worker {

// Runs for a finished spill and also for each received file that carries write figures, so a
// transfer landing on disk counts as both receive and spill.
void WorkerStateData::count_spill(const TaskKey& key, const SpillFigures& f) {
  spill_count += 1;
  spill_bytes += f.logical_bytes;
  spill_compressed_bytes += f.container_bytes;
  serialize_ns += f.serialize_ns;
  compress_ns += f.compress_ns;
  write_ns += f.write_ns;
  fsync_ns += f.fsync_ns;
  // The first use of a prefix creates a zeroed row, which count_unspill shares.
  auto& row = spill_prefixes[std::string(key_split(key.view()))];
  row.spill_keys += 1;
  row.spill_logical_bytes += f.logical_bytes;
  row.spill_disk_bytes += f.container_bytes;
  row.spill_serialize_ns += f.serialize_ns;
  row.spill_compress_ns += f.compress_ns;
  row.spill_write_ns += f.write_ns;
  row.codecs.merge(f.codecs);
}

void WorkerStateData::count_unspill(const TaskKey& key, const UnspillFigures& f) {
  unspill_count += 1;
  unspill_bytes += f.logical_bytes;
  unspill_compressed_bytes += f.file_bytes;
  read_ns += f.read_ns;
  decompress_ns += f.decompress_ns;
  deserialize_ns += f.deserialize_ns;
  auto& row = spill_prefixes[std::string(key_split(key.view()))];
  row.unspill_keys += 1;
  row.unspill_logical_bytes += f.logical_bytes;
  row.unspill_read_ns += f.read_ns;
  row.unspill_decompress_ns += f.decompress_ns;
  row.unspill_deserialize_ns += f.deserialize_ns;
  // Keeps only the latest read per key; the first finishing task that has the key as an input
  // sends this entry and erases it.
  unspill_startstops.insert_or_assign(key, Startstop{StartstopAction::Disk, f.started_at_ns, f.completed_at_ns});
}

// Leaves out deserialize_ns, which handle_data_received adds itself for values taken into memory.
void WorkerStateData::count_receive(const ReceiveFigures& f) {
  recv_count += 1;
  recv_bytes += f.logical_bytes;
  // Repeated keys count each time: a, a, b adds 3 here but leaves two startstops below.
  recv_keys += f.keys.size();
  recv_ns += f.wire_ns;
  recv_wire_ns += f.wire_ns;
  recv_queue_ns += f.queue_ns;
  recv_decompress_ns += f.decompress_ns;
  for (const auto& key : f.keys)
    transfer_startstops[key] = Startstop{StartstopAction::Transfer, f.start_ns, f.received_ns};
}

}  // namespace molvex::worker
