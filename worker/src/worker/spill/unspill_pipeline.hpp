// The unspill pipeline: spilled values come back into worker memory without occupying an
// async thread. submit -> [8] -> read stage (blocking pool, disk mutex) -> [8] ->
// decompress and deserialize stage (blocking pool, compress mutex) -> one UnspillResult per
// request on the result channel.
//
// Every submitted request gets exactly one result: a failed or cancelled stage, a stage
// that ends with requests still queued, or a submit after the pipeline stopped all report
// a failure for that key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/asyncutil/blocking.hpp"
#include "async/asyncutil/channel.hpp"
#include "async/asyncutil/task_set.hpp"
#include "worker/spill/gauges.hpp"
#include "worker/spill/spill_file.hpp"
#include "core/types/task_key.hpp"
#include "core/values/data_value.hpp"

namespace molvex::worker::spill {

// The worker's deserializer: a value back from its serialised form, or an error text.
using Deserializer = std::function<std::variant<DataValue, std::string>(SerializedValue)>;

struct PreparedUnspill {
  std::filesystem::path path;
  TaskKey key;
};

struct UnspillResult {
  TaskKey key;
  std::variant<DataValue, std::string> result;
  // The restored value's bytes, counted until whoever drops the result.
  std::optional<Reservation> decompressed_bytes;
  uint64_t started_at_ns = 0;
  uint64_t completed_at_ns = 0;
  uint64_t logical_bytes = 0;
  uint64_t file_bytes = 0;
  uint64_t read_ns = 0;
  uint64_t decompress_ns = 0;
  uint64_t deserialize_ns = 0;
  bool ok() const { return result.index() == 0; }
};

struct UnspillSettings {
  // The most one file may decode to in total (see container_decode_limit).
  uint64_t decode_cap = kDefaultDecodeCap;
};

// Decodes a read file's containers, rebuilds the value and deserializes it, all under the
// compress mutex. Blocking.
struct Decoded {
  DataValue value;
  uint64_t logical_bytes = 0;
  uint64_t decompress_ns = 0;
  uint64_t deserialize_ns = 0;
  Reservation decompressed_bytes;
};
std::variant<Decoded, std::string> decompress_and_deserialize(FileContents&& file, const Gauge& decompressed_gauge,
                                                              const Deserializer& deserialize, uint64_t decode_cap);

class UnspillPipeline {
 public:
  static std::shared_ptr<UnspillPipeline> create(boost::asio::any_io_executor ex, SpillGauges gauges,
                                                 Deserializer deserialize, async::Sender<UnspillResult> results,
                                                 UnspillSettings settings = {}, async::BlockingPool* pool = nullptr,
                                                 const async::TaskSet* tasks = nullptr);
  ~UnspillPipeline();

  // Queues a request, waiting while 8 are queued. False when the pipeline has stopped;
  // the request's failure ("Pipeline submit failed") is then already on the result channel.
  boost::asio::awaitable<bool> submit(PreparedUnspill request);
  void close();

  struct Item;

 private:
  UnspillPipeline() = default;
  async::Sender<UnspillResult> results_;
  async::Sender<Item> tx_;
};

}  // namespace molvex::worker::spill
