// The spill pipeline: values leave worker memory for spill files without occupying an async
// thread. submit -> [8] -> compress stage (blocking pool) -> [8] -> write stage (blocking
// pool) -> one SpillOutcome per value on the result channel.
//
// Every submitted value gets exactly one outcome, whatever happens to it: a failed or
// cancelled stage, a stage that ends with values still queued, or a submit after the
// pipeline stopped all report a failure for that key. Reservations go with the values
// and are given back when they are dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/asyncutil/blocking.hpp"
#include "async/asyncutil/channel.hpp"
#include "async/asyncutil/task_set.hpp"
#include "core/records/worker_metrics.hpp"
#include "worker/spill/gauges.hpp"
#include "worker/spill/spill_file.hpp"
#include "core/types/task_key.hpp"
#include "core/values/serialized_value.hpp"
#include "core/worker/events.hpp"

namespace molvex::worker::spill {

// What one value written to its file cost.
using SpillSuccess = SpillFigures;

struct SpillOutcome {
  TaskKey key;
  std::filesystem::path path;
  std::variant<SpillSuccess, std::string> outcome;
  bool ok() const { return outcome.index() == 0; }
};

// What the dispatch hands in: the value serialised under the state lock.
struct PreparedSpill {
  TaskKey key;
  std::filesystem::path path;
  SerializedValue value;
  uint64_t total_bytes = 0;  // header + owned buffers: what submit reserves
  uint64_t serialize_ns = 0;
};

// A value's buffers as containers, ready for the disk. A buffer left raw is its container's
// head alone, followed on disk by the value's own bytes (`payloads`), which stay alive here
// until written: the payload is never copied into a container.
struct CompressedSpill {
  TaskKey key;
  std::filesystem::path path;
  Bytes header;
  std::vector<Bytes> containers;     // per buffer: a codec's container, or a raw container's head
  std::vector<ByteView> payloads;    // per buffer: what follows the head (empty after a codec's)
  std::vector<Bytes> owned;          // the value's owned buffers, when payloads point into them
  std::vector<ZeroCopyBuffer> borrowed;  // the same for borrowed ones; let go of once written
  Reservation compressed_bytes;
  uint64_t logical_bytes = 0;
  uint64_t container_bytes = 0;
  uint64_t serialize_ns = 0;
  uint64_t compress_ns = 0;
  CodecBuckets codecs;
};

// The container size from which a compressed buffer is written raw instead: compression
// that saves less than 2% of the payload costs a decode on every read for nothing.
uint64_t raw_worthwhile_size(uint64_t payload_bytes);

// Compresses a value's buffers (the zero-copy ones when it has them, else the owned ones)
// under the compress mutex. References to Python memory are dropped at once unless a raw
// payload is still to be written from it. A value that holds both kinds is refused:
// writing one list would lose the other. Blocking.
std::variant<CompressedSpill, std::string> compress_spill(PreparedSpill&& item, double disk_bandwidth,
                                                          bool force_raw);

// Writes a compressed value to its file, then drops what it still held of the value (under
// the interpreter lock, for Python memory). Blocking.
IoResult<WriteTimings> write_compressed(CompressedSpill& spill, const WriteOptions& opt);

class SpillPipeline {
 public:
  // Starts the two stages on `ex` as tasks of `tasks` (the owner's set, which cancels and
  // awaits them as it stops; none: a set of the pipeline's own); blocking work goes to
  // `pool` (none: the pool of `ex`'s runtime).
  static std::shared_ptr<SpillPipeline> create(boost::asio::any_io_executor ex, SpillGauges gauges,
                                               async::Sender<SpillOutcome> results,
                                               SpillSettings settings,
                                               async::BlockingPool* pool = nullptr,
                                               const async::TaskSet* tasks = nullptr);
  ~SpillPipeline();

  // Reserves total_bytes on the serialized gauge and queues the value, waiting while 8
  // are queued. False when the pipeline has stopped; the value's failure outcome
  // ("Pipeline submit failed") is then already on the result channel.
  boost::asio::awaitable<bool> submit(PreparedSpill item);

  // Stops taking values; queued ones are still written.
  void close();

  struct Item;

 private:
  SpillPipeline() = default;
  SpillGauges gauges_;
  async::Sender<SpillOutcome> results_;
  async::Sender<Item> tx_;
};

}  // namespace molvex::worker::spill
