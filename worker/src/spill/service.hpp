// Spill storage wired into a Worker: the set-up of its spill directory, the spill and
// unspill pipelines behind the dispatch's submit hooks, the whole-file reader, and the two
// result loops that turn pipeline outcomes into state-machine events.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "lib/worker.hpp"
#include "spill/spill_pipeline.hpp"
#include "spill/unspill_pipeline.hpp"

namespace molvex::worker {

// Installs every spill service on the record (before `run`). The pipelines start on the
// worker's runtime at their first use, after the host has installed its callbacks.
void install_spill_services(Worker& worker);

// The disk write bandwidth after one spill: an exponential average (weight 0.25) of
// container bytes per second, from spills of at least 4 MiB with a non-zero write time
// and a sample of at most 1e11 bytes/s; `old` unchanged otherwise.
double next_disk_bandwidth(double old, uint64_t container_bytes, uint64_t write_ns);
// Adds one value written to a spill file to the cumulative and per-prefix spill figures.
void count_spill(WorkerStateData& st, const TaskKey& key, const spill::SpillSuccess& ok);

// The result loops, one outcome at a time in channel order; each returns when its channel
// is closed and empty.
boost::asio::awaitable<void> spill_result_loop(Worker& worker, async::Receiver<spill::SpillOutcome> outcomes);
boost::asio::awaitable<void> unspill_result_loop(Worker& worker, async::Receiver<spill::UnspillResult> results);

}  // namespace molvex::worker
