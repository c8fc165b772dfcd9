/*
 * Brings spilled values back from disk through two coroutine stages joined by bounded channels.
 * submit wraps a request in a slot and queues it; the read stage loads the file on the blocking
 * pool, and the decode stage checks, decompresses and deserializes it there and sends the result.
 * The slot travels with the request from stage to stage, so a holder that drops it unanswered
 * still sends a failure for its key. Gauge reservations travel the same way, and both stages share
 * one settings block through a shared pointer.
 */
#include "worker/spill/unspill_pipeline.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/logs/log.hpp"
#include "worker/spill/spans.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::worker::spill {

namespace asio = boost::asio;

namespace {

uint64_t since(std::chrono::steady_clock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count();
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

UnspillResult failure(TaskKey key, std::string text, uint64_t started, uint64_t completed) {
  UnspillResult r;
  r.key = std::move(key);
  r.result = std::move(text);
  r.started_at_ns = started;
  r.completed_at_ns = completed;
  return r;
}

}  // namespace

// The one result a request is owed (see SpillSlot).
class UnspillSlot {
 public:
  UnspillSlot(TaskKey key, async::Sender<UnspillResult> results)
      : key_(std::move(key)), results_(std::move(results)), armed_(true) {}
  // The source is disarmed as its key is moved out, so in a chain of moves just the last slot
  // reports and the emptied ones are destroyed silently.
  UnspillSlot(UnspillSlot&& o) noexcept
      : key_(std::move(o.key_)), results_(std::move(o.results_)), armed_(std::exchange(o.armed_, false)) {}
  // Assigning over an armed slot would lose the result owed for the key it already holds.
  UnspillSlot& operator=(UnspillSlot&&) = delete;
  ~UnspillSlot() {
    if (armed_) {
      uint64_t now = now_ns();
      fulfil(failure(key_, "unspill pipeline stopped before the value was read back", now, now));
    }
  }
  const TaskKey& key() const { return key_; }
  // Disarms before sending, so the destructor stays quiet even when the send returns false. Call
  // it once per slot, as the key's one result goes out here.
  bool fulfil(UnspillResult r) {
    armed_ = false;
    return results_.send(std::move(r));
  }

 private:
  TaskKey key_;
  async::Sender<UnspillResult> results_;
  bool armed_;
};

struct UnspillPipeline::Item {
  UnspillSlot slot;
  std::filesystem::path path;
};

namespace {

struct ReadItem {
  UnspillSlot slot;
  FileContents file;
  // Counts the file's size on the gauge from the end of the read until decoding has ended, or
  // until the item is dropped.
  Reservation compressed_bytes;
  uint64_t started_at_ns = 0;
};

struct Stages {
  SpillGauges gauges;
  Deserializer deserialize;
  UnspillSettings settings;
  async::BlockingPool* pool;
};

asio::awaitable<void> read_stage(std::shared_ptr<Stages> st, async::Receiver<UnspillPipeline::Item> rx,
                                 async::Sender<ReadItem> tx) {
  while (auto item = co_await rx.recv()) {
    const uint64_t started = now_ns();
    std::optional<IoResult<FileContents>> r;
    try {
      // The job gets a copy of the path while the slot stays in the coroutine, ready to report if
      // the task throws.
      auto job = [path = item->path] { return read_file_unverified(path); };
      auto read = co_await async::run_blocking(*st->pool, std::move(job));
      r.emplace(std::move(read));
    } catch (const async::BlockingTaskError& e) {
      r.emplace(IoError{0, fmt::format("unspill read task failed: {}", e.what())});
    }
    if (!r->ok()) {
      MOLVEX_ERROR("spill", "UnspillPipeline read failed for {}: {}", item->slot.key(), r->error().text);
      item->slot.fulfil(failure(item->slot.key(), r->error().text, started, now_ns()));
      continue;
    }
    FileContents file = std::move(*r).value();
    record_read_spans(item->slot.key(), file.read_ns, file.mutex_wait_ns, file.file_bytes);
    Reservation held(st->gauges.unspill_current_compressed, file.file_bytes);
    ReadItem next{std::move(item->slot), std::move(file), std::move(held), started};
    // Waits while the channel to the decode stage is full, which in turn holds up reading: file
    // contents cannot pile up without bound.
    if (!co_await tx.async_send(std::move(next))) {
      MOLVEX_DEBUG("spill", "UnspillPipeline decompress channel closed");
      break;
    }
  }
  MOLVEX_DEBUG("spill", "UnspillPipeline reader exiting");
}

asio::awaitable<void> decode_stage(std::shared_ptr<Stages> st, async::Receiver<ReadItem> rx) {
  while (auto item = co_await rx.recv()) {
    const TaskKey key = item->slot.key();
    // Copied now because the file is moved into the job, while the spans, the log line and the
    // result need these figures afterwards.
    const uint64_t file_bytes = item->file.file_bytes;
    const uint64_t read_ns = item->file.read_ns;
    std::variant<Decoded, std::string> r;
    try {
      // The job shares ownership of st, so the deserializer and gauges it uses stay alive even if
      // this coroutine is destroyed while the job runs.
      auto job = [file = std::move(item->file), st]() mutable {
        return decompress_and_deserialize(std::move(file), st->gauges.unspill_decompressed, st->deserialize,
                                          st->settings.decode_cap);
      };
      r = co_await async::run_blocking(*st->pool, std::move(job));
    } catch (const async::BlockingTaskError& e) {
      r = fmt::format("unspill decompress task failed: {}", e.what());
    }
    const uint64_t completed = now_ns();
    UnspillResult out;
    if (auto* err = std::get_if<std::string>(&r)) {
      MOLVEX_ERROR("spill", "UnspillPipeline decode failed for {}: {}", key, *err);
      out = failure(key, std::move(*err), completed, completed);
    } else {
      Decoded& d = std::get<Decoded>(r);
      record_decode_spans(key, d.decompress_ns, d.deserialize_ns, d.logical_bytes, file_bytes);
      // An empty file counts as 1.0x instead of dividing by zero; 12 MB decoded from a 4 MB file
      // gives 3.0x.
      double ratio = file_bytes ? static_cast<double>(d.logical_bytes) / static_cast<double>(file_bytes) : 1.0;
      MOLVEX_DEBUG("spill",
                   "Unspilled {} from disk: {} <- {} ({:.1f}x) in {:.1f}ms (read: {:.1f}ms, decompress: {:.1f}ms, "
                   "deser: {:.1f}ms)",
                   key, logs::format_size(d.logical_bytes), logs::format_size(file_bytes), ratio,
                   static_cast<double>(read_ns + d.decompress_ns + d.deserialize_ns) / 1e6,
                   static_cast<double>(read_ns) / 1e6, static_cast<double>(d.decompress_ns) / 1e6,
                   static_cast<double>(d.deserialize_ns) / 1e6);
      out.key = key;
      out.result = std::move(d.value);
      out.decompressed_bytes.emplace(std::move(d.decompressed_bytes));
      out.started_at_ns = item->started_at_ns;
      out.completed_at_ns = completed;
      out.logical_bytes = d.logical_bytes;
      out.file_bytes = file_bytes;
      out.read_ns = read_ns;
      out.decompress_ns = d.decompress_ns;
      out.deserialize_ns = d.deserialize_ns;
    }
    // Given back on success and failure alike, and before the result is sent, so a receiver does
    // not see the result while its compressed bytes are still counted.
    item->compressed_bytes.release();
    if (!item->slot.fulfil(std::move(out))) {
      MOLVEX_DEBUG("spill", "UnspillPipeline result channel closed");
      break;
    }
  }
  MOLVEX_DEBUG("spill", "UnspillPipeline decompressor exiting");
}

}  // namespace

std::variant<Decoded, std::string> decompress_and_deserialize(FileContents&& file, const Gauge& decompressed_gauge,
                                                              const Deserializer& deserialize, uint64_t decode_cap) {
  // The clock starts before the checksum check and the lock, so decompress_ns also holds the time
  // spent waiting for the compress mutex.
  const auto t0 = std::chrono::steady_clock::now();
  // The reader summed the file as it read it; the sums are checked against the stored one
  // before the compress mutex is taken.
  if (auto e = verify_contents(file)) return std::move(*e);
  std::lock_guard cm(compress_mutex());
  auto bufs = decode_contents(file, decode_cap);
  if (auto* err = std::get_if<std::string>(&bufs)) return std::move(*err);
  Decoded d;
  d.decompress_ns = since(t0);
  SerializedValue v;
  v.header = std::move(file.header);
  v.buffers = std::move(std::get<std::vector<Bytes>>(bufs));
  // The sizes are summed while v still holds its buffers, as the call to deserialize takes them
  // away. If deserializing then fails, d is destroyed and the bytes reserved below are given back.
  d.logical_bytes = v.header.size();
  for (const auto& b : v.buffers) d.logical_bytes += b.size();
  d.decompressed_bytes = Reservation(decompressed_gauge, d.logical_bytes);
  const auto t2 = std::chrono::steady_clock::now();
  auto value = deserialize(std::move(v));
  d.deserialize_ns = since(t2);
  if (auto* err = std::get_if<std::string>(&value)) return "deserialize error: " + *err;
  d.value = std::move(std::get<DataValue>(value));
  return d;
}

std::shared_ptr<UnspillPipeline> UnspillPipeline::create(asio::any_io_executor ex, SpillGauges gauges,
                                                         Deserializer deserialize,
                                                         async::Sender<UnspillResult> results,
                                                         UnspillSettings settings, async::BlockingPool* pool,
                                                         const async::TaskSet* tasks) {
  auto st = std::make_shared<Stages>(
      Stages{std::move(gauges), std::move(deserialize), settings, pool ? pool : &async::blocking_pool_of(ex)});
  auto [tx, rx] = async::channel<Item>(8);
  auto [dtx, drx] = async::channel<ReadItem>(8);
  // A set that has closed refuses the stages: their channel ends go with them, and a
  // submit then fails at once.
  const async::TaskSet set = tasks ? *tasks : async::TaskSet();
  set.spawn(ex, read_stage(st, std::move(rx), std::move(dtx)));
  set.spawn(ex, decode_stage(st, std::move(drx)));
  std::shared_ptr<UnspillPipeline> p(new UnspillPipeline());
  // The stages hold no sender for results themselves: submit copies this one into each slot.
  p->results_ = std::move(results);
  p->tx_ = std::move(tx);
  return p;
}

UnspillPipeline::~UnspillPipeline() = default;

// Closes just the intake; the channel between the stages and the result channel are not touched
// here.
void UnspillPipeline::close() { tx_.close(); }

asio::awaitable<bool> UnspillPipeline::submit(PreparedUnspill request) {
  // Made before the closed check, so whichever way this call ends, the slot is there to answer for
  // the key.
  UnspillSlot slot(request.key, results_);
  if (tx_.is_closed()) {
    uint64_t now = now_ns();
    slot.fulfil(failure(request.key, "Pipeline submit failed", now, now));
    co_return false;
  }
  Item queued{std::move(slot), std::move(request.path)};
  co_return co_await tx_.async_send(std::move(queued));
}

}  // namespace molvex::worker::spill
