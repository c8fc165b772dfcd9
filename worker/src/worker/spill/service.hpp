// A worker's spill storage: the set-up of its spill directory, the spill and unspill
// pipelines behind the dispatch's submits, the whole-file reader, and the two result loops
// that turn pipeline outcomes into state-machine events.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "worker/lib/worker.hpp"
#include "worker/spill/spill_pipeline.hpp"
#include "worker/spill/unspill_pipeline.hpp"

namespace molvex::worker {

// One per worker, owned by its runtime. The pipelines start on the worker's runtime at their
// first use, after the record has its callbacks; their stages run in the worker's task set.
class SpillService final : public SpillStore {
 public:
  // The gauges are the worker's I/O statistics'.
  explicit SpillService(const Worker& worker);
  ~SpillService() override;

  boost::asio::awaitable<void> setup_directory(Worker& worker) override;
  boost::asio::awaitable<void> submit_spills(Worker& worker, std::vector<instr::SpillToDisk> batch) override;
  boost::asio::awaitable<void> submit_unspills(Worker& worker, std::vector<instr::Unspill> batch) override;
  boost::asio::awaitable<SpillReadResult> read_file(std::filesystem::path path) override;
  boost::asio::awaitable<void> spill_result_loop(Worker& worker) override;
  boost::asio::awaitable<void> unspill_result_loop(Worker& worker) override;

  struct Pipelines;

 private:
  std::shared_ptr<Pipelines> p_;
};

// The disk write bandwidth after one spill: an exponential average (weight 0.25) of
// container bytes per second, from spills of at least 4 MiB with a non-zero write time
// and a sample of at most 1e11 bytes/s; `old` unchanged otherwise.
double next_disk_bandwidth(double old, uint64_t container_bytes, uint64_t write_ns);

// The result loops, one outcome at a time in channel order; each returns when its channel
// is closed and empty.
boost::asio::awaitable<void> spill_result_loop(Worker& worker, async::Receiver<spill::SpillOutcome> outcomes);
boost::asio::awaitable<void> unspill_result_loop(Worker& worker, async::Receiver<spill::UnspillResult> results);

}  // namespace molvex::worker
