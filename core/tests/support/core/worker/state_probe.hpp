// The one way tests reach inside a worker state: the same state, with its fields and a few
// of its inner operations opened up, for cases no short event sequence builds (a memory
// figure set outright, a decision of the disk policy asked for on its own).
#pragma once

#include "core/worker/state.hpp"

namespace molvex::worker::testing {

// Lets a test build a worker state whose inner fields and operations it can read, write and call
// directly. The class adds no data or behaviour: it inherits the base constructors, and each
// using-declaration names a base member again under public access. A test must construct the probe
// itself, and can then pass it wherever a reference to the base is taken. Assigning a field runs
// none of the base's code, so a test that sets one figure must also set the others its case relies
// on. A member renamed or removed in the base stops this class from compiling until its line here
// follows.
class WorkerStateProbe : public WorkerStateData {
 public:
  using WorkerStateData::WorkerStateData;

  using WorkerStateData::address;
  using WorkerStateData::nthreads;
  using WorkerStateData::memory_limit;
  using WorkerStateData::cgroup_memory_max;
  using WorkerStateData::spill_dir;
  using WorkerStateData::tasks;
  using WorkerStateData::ready;
  using WorkerStateData::waiting_on_disk;
  using WorkerStateData::waiting;
  using WorkerStateData::executing;
  using WorkerStateData::data;
  using WorkerStateData::nbytes;
  using WorkerStateData::spilled;
  using WorkerStateData::dependents;
  using WorkerStateData::pending_sends;
  using WorkerStateData::transfer_startstops;
  using WorkerStateData::unspill_startstops;
  using WorkerStateData::spilling;
  using WorkerStateData::unspilling;
  using WorkerStateData::freed_while_spilling;
  using WorkerStateData::freed_while_unspilling;
  using WorkerStateData::restored_while_spilling;
  using WorkerStateData::restored_while_unspilling;
  using WorkerStateData::receiving_to_disk;
  using WorkerStateData::freed_while_receiving;
  using WorkerStateData::landed_while_freed;
  using WorkerStateData::spill_failed;
  using WorkerStateData::spill_prefixes;
  using WorkerStateData::spill_file_readers;
  using WorkerStateData::delete_after_read;
  using WorkerStateData::next_dispatch_id;
  using WorkerStateData::managed_bytes;
  using WorkerStateData::process_memory_bytes;
  using WorkerStateData::cgroup_nonreclaimable_bytes;
  using WorkerStateData::cgroup_current_bytes;
  using WorkerStateData::spill_fraction;
  using WorkerStateData::spill_target_fraction;
  using WorkerStateData::pause_fraction;
  using WorkerStateData::resume_fraction;
  using WorkerStateData::receive_to_disk_fraction;
  using WorkerStateData::paused;
  using WorkerStateData::paused_since;
  using WorkerStateData::pause_count;
  using WorkerStateData::idle_since;
  using WorkerStateData::current_spilled_bytes;
  using WorkerStateData::spill_file_counter;
  using WorkerStateData::spill_count;
  using WorkerStateData::spill_bytes;
  using WorkerStateData::spill_compressed_bytes;
  using WorkerStateData::serialize_ns;
  using WorkerStateData::compress_ns;
  using WorkerStateData::write_ns;
  using WorkerStateData::fsync_ns;
  using WorkerStateData::unspill_count;
  using WorkerStateData::unspill_bytes;
  using WorkerStateData::unspill_compressed_bytes;
  using WorkerStateData::read_ns;
  using WorkerStateData::decompress_ns;
  using WorkerStateData::deserialize_ns;
  using WorkerStateData::recv_count;
  using WorkerStateData::recv_bytes;
  using WorkerStateData::recv_ns;
  using WorkerStateData::recv_deserialize_ns;
  using WorkerStateData::recv_keys;
  using WorkerStateData::recv_wire_ns;
  using WorkerStateData::recv_queue_ns;
  using WorkerStateData::recv_decompress_ns;
  using WorkerStateData::recv_to_disk_count;
  using WorkerStateData::recv_to_disk_bytes;
  using WorkerStateData::transfer_wait_ns;
  using WorkerStateData::transfer_write_ns;
  using WorkerStateData::log_buffer;
  using WorkerStateData::clock;

  using WorkerStateData::maybe_do_io;
  using WorkerStateData::maybe_start_executing;
  using WorkerStateData::update_pause_state;
  using WorkerStateData::pressure;
  using WorkerStateData::spill_pressure;
  using WorkerStateData::spill_candidate;
  using WorkerStateData::spill_candidates;
  using WorkerStateData::store_data;
  using WorkerStateData::remove_data;
  using WorkerStateData::transition;
  using WorkerStateData::receive_to_disk_failed;
  using WorkerStateData::begin_spill_read;
};

}  // namespace molvex::worker::testing
