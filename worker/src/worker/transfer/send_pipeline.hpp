// The send pipeline to one peer: a compression stage that compresses each submitted transfer
// once, off the async threads, with codec choices informed by earlier sends of the same task
// prefix, and a write stage that merges what is queued into one bulk-data frame, writes it
// under a time-out and the worker-wide write limiter, and accounts the write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "async/asyncutil/channel.hpp"
#include "async/asyncutil/task_set.hpp"
#include "async/asyncutil/time.hpp"
#include "comm/comm/comm.hpp"
#include "comm/compression/choice.hpp"
#include "worker/lib/io_stats.hpp"
#include "worker/lib/records.hpp"
#include "worker/transfer/permits.hpp"

namespace molvex::worker::transfer {

// What one submitted transfer spent where; the write stage turns these into metrics.
struct TransferTiming {
  uint64_t keys = 0;
  uint64_t logical_bytes = 0;
  uint64_t wire_bytes = 0;
  uint64_t send_start_ns = 0;
  uint64_t serialize_start_ns = 0;
  uint64_t serialize_end_ns = 0;
  uint64_t compress_start_ns = 0;
  uint64_t compress_end_ns = 0;
};

// Values gathered for one peer, serialised, not yet compressed.
struct PreparedTransfer {
  std::vector<comm::ReceiveDataEntry> values;
  std::vector<TaskKey> keys;  // the keys of `values`, same order
  std::optional<CurrentBytes> serialized_bytes;
  WorkerAddress to_worker;
  std::string from_worker;
  uint64_t send_start_ns = 0;
  uint64_t serialize_start_ns = 0;
  uint64_t serialize_end_ns = 0;
  uint64_t total_bytes = 0;
};

// One or more transfers compressed and ready to write as one frame.
struct CompressedTransfer {
  std::vector<comm::ReceiveDataEntry> values;
  comm::PreCompressedReceiveData compressed;
  std::vector<TaskKey> keys;
  std::vector<CurrentBytes> serialized_bytes;
  std::vector<CurrentBytes> compressed_bytes;
  std::vector<TransferTiming> timings;
  WorkerAddress to_worker;
  std::string from_worker;
  uint64_t send_start_ns = 0;
};

// The keys of each submitted transfer in `batch`, in merge order.
std::vector<std::vector<TaskKey>> keys_per_transfer(const CompressedTransfer& batch);

// Appends `next` to `batch`: one frame, the first transfer's destination.
void merge_into(CompressedTransfer& batch, CompressedTransfer next);

// Merges into `batch` what is already queued, without waiting, while the batch's logical
// bytes are under `limit`: the transfer that reaches the limit is still taken, so a batch
// exceeds it by at most one transfer. A limit of 0 merges nothing.
void merge_queued(CompressedTransfer& batch, async::Receiver<CompressedTransfer>& rx, uint64_t limit);

// Header and out-of-band bytes of every value of `t`, borrowed ones included.
uint64_t logical_bytes(const PreparedTransfer& t);

// Adds to `group` what is already queued, without waiting, while the group's logical bytes
// are under `limit`, with the same rule as merge_queued: the compression stage compresses
// the group in one job and hands it on as one batch. A limit of 0 gathers nothing.
void gather_queued(std::vector<PreparedTransfer>& group, async::Receiver<PreparedTransfer>& rx, uint64_t limit);

// Compressed-to-raw ratios seen per task prefix, in the slots lz4, zstd, lz4+shuffle,
// zstd+shuffle; shared by every pipeline of a worker.
class CompressionEstimates {
 public:
  static constexpr size_t kMaxPrefixes = 512;
  struct Slots {
    std::optional<double> lz4, zstd, lz4_shuffle, zstd_shuffle;
  };
  // The estimates to compress a value of `prefix` with; `cold` where nothing was seen.
  compression::RatioEstimates lookup(std::string_view prefix, double cold) const;
  // Learns from one written value: the codecs it used, then its sample test.
  void observe(std::string_view prefix, const CodecBuckets& codecs,
               const std::optional<compression::RatioEstimates>& tested);
  std::optional<Slots> slots(std::string_view prefix) const;

 private:
  mutable std::mutex m_;
  std::unordered_map<std::string, Slots> rows_;
};

// The values ready for a peer in this process, which receives them as they are: borrowed
// buffers become owned copies (the one copy: what the receiver holds can no longer change
// with the sender's objects), and nothing is compressed. The sizes are filled as for a
// raw send. Blocking.
comm::PreCompressedReceiveData hand_off_values(std::vector<comm::ReceiveDataEntry>& values);

// Compresses every value's buffers (the borrowed ones when it has them) with its ratio
// estimates, the bandwidth and the connection's settings, then lets go of the borrowed
// buffers. Blocking.
comm::PreCompressedReceiveData compress_values(std::vector<comm::ReceiveDataEntry>& values,
                                               const std::vector<compression::RatioEstimates>& ratios,
                                               double bandwidth, const comm::ConnectionSettings& settings);

// What every pipeline of a worker shares.
struct PipelineContext {
  std::shared_ptr<WorkerIoStats> stats;
  async::Sender<OutboundMessage> outbound;
  WorkerAddress address;
  std::shared_ptr<Permits> write_limiter;
  std::shared_ptr<CompressionEstimates> estimates;
  // Those of the connections the pipelines write to: how the values are compressed.
  comm::ConnectionSettingsPtr connection = comm::ConnectionSettings::process();
  std::chrono::nanoseconds send_timeout;
  // Times the send time-out; none: the steady clock.
  std::shared_ptr<async::Clock> clock;
  uint64_t merge_bytes = 0;
  // Bytes per second that replace the measured network bandwidth; none: the measurement.
  std::optional<double> net_bandwidth;
  // Where the stages run: the owner's task set, so its shutdown stops and awaits them.
  async::TaskSet tasks;
};

class PeerSendPipeline {
 public:
  static constexpr size_t kQueueDepth = 8;
  // Starts both stages on `ex` in the context's task set; they end on their own once every
  // `tx` is gone, or when the set is cancelled. A closed set starts neither: the pipeline
  // then refuses what is submitted to it.
  static std::shared_ptr<PeerSendPipeline> create(const boost::asio::any_io_executor& ex, comm::CommPtr comm,
                                                  PipelineContext ctx);

  async::Sender<PreparedTransfer> tx;
  std::shared_ptr<std::atomic<bool>> failed;
  bool dead() const { return failed->load(); }
};

// "30s", "250ms", or the nanoseconds when neither fits.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace molvex::worker::transfer
