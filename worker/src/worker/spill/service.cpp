/*
 * Carries values between worker memory and disk for the state machine. Spill and unspill
 * instructions become prepared items submitted to a pipeline, whose outcomes come back over a
 * channel to a result loop; the loop makes each one an event, hands it to the state under its lock
 * and executes the instructions that come out. The state lock is released before values are
 * serialized, items submitted or instructions executed.
 */
#include "worker/spill/service.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "worker/dispatch/dispatch.hpp"
#include "core/logs/log.hpp"
#include "worker/spill/read_whole.hpp"
#include "worker/spill/spill_dir.hpp"
#include "worker/lib/value_to_serialize.hpp"

namespace molvex::worker {

namespace asio = boost::asio;

namespace {

// A difference below zero gives 0, since the unsigned cast would turn it into a huge duration.
uint64_t since(std::chrono::steady_clock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count();
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

spill::Gauge gauge_of(const std::shared_ptr<WorkerIoStats>& s, CurrentBytesKind k) {
  return spill::Gauge(s, &s->gauges[static_cast<size_t>(k)]);
}

}  // namespace

// The result channels (made with the service, so the loops can wait on them from the start)
// and the pipelines (made at their first use).
struct SpillService::Pipelines {
  // Filled by the service's constructor, before either pipeline can be created from it.
  spill::SpillGauges gauges;
  async::Sender<spill::SpillOutcome> spill_tx;
  async::Receiver<spill::SpillOutcome> spill_rx;
  async::Sender<spill::UnspillResult> unspill_tx;
  async::Receiver<spill::UnspillResult> unspill_rx;
  // Guards the creation of the two pipelines below, so that overlapping batches cannot make one
  // twice.
  std::mutex m;
  std::shared_ptr<spill::SpillPipeline> spill;
  std::shared_ptr<spill::UnspillPipeline> unspill;

  // The stages are tasks of the worker's set: its run cancels and awaits them.
  std::shared_ptr<spill::SpillPipeline> spill_pipeline(const asio::any_io_executor& ex, const async::TaskSet& tasks,
                                                        const spill::SpillSettings& settings) {
    std::lock_guard l(m);
    // The first call's executor, task set and settings are the ones used; later calls get the
    // existing pipeline and their arguments are ignored.
    if (!spill) spill = spill::SpillPipeline::create(ex, gauges, spill_tx, settings, nullptr, &tasks);
    return spill;
  }
  std::shared_ptr<spill::UnspillPipeline> unspill_pipeline(const asio::any_io_executor& ex,
                                                            const DeserializeCallback& des, const async::TaskSet& tasks) {
    std::lock_guard l(m);
    if (!unspill) unspill = spill::UnspillPipeline::create(ex, gauges, des, unspill_tx, {}, nullptr, &tasks);
    return unspill;
  }
};

namespace {

// Without a memory limit nothing is set up. Otherwise the address is copied under a first lock,
// and a second one publishes the limit and the directory.
asio::awaitable<void> setup_directory(Worker& w) {
  if (!w.memory_limit) co_return;
  WorkerAddress address;
  {
    auto st = co_await w.state->lock();
    address = st->inspect().address;
  }
  // Runs with the state unlocked because it works on the file system and may sleep on a contested
  // lock file: up to 250 waits of 2 ms, about half a second, in a round.
  auto lock = spill::setup_spill_directory(spill::spill_base(w.spill_dir, w.spill_settings.temp_dir), address.view(),
                                          *w.memory_limit);
  auto st = co_await w.state->lock();
  // The limit holds whether or not there is a spill directory: without one the worker
  // cannot spill, but it still pauses before memory runs out.
  st->set_memory_limit(w.memory_limit);
  if (!lock) co_return;
  st->set_spill_dir(lock->dir());
  // A descriptor from an earlier set-up would leak, and keep its lock, if it were just
  // overwritten.
  if (w.lock_file_fd >= 0) ::close(w.lock_file_fd);
  // Taking the descriptor empties the lock object, whose destructor would otherwise close it and
  // give up the directory.
  w.lock_file_fd = lock->take_fd();
}

// Works through the batch one key at a time: the next value is not serialized until the pipeline
// has answered for the current one.
asio::awaitable<void> submit_spills(Worker& w, std::shared_ptr<SpillService::Pipelines> rt,
                                    std::vector<instr::SpillToDisk> batch) {
  auto ex = co_await asio::this_coro::executor;
  for (auto& s : batch) {
    const auto t0 = std::chrono::steady_clock::now();
    // Filled under the state lock so that serialization can run after it is released; the
    // looked-up pointer is not used beyond that block.
    std::optional<ValueToSerialize> held;
    {
      auto st = co_await w.state->lock();
      if (const DataValue* v = st->value_in_memory(s.key)) {
        held.emplace(*v, w.serialize_callback);
      } else {
        MOLVEX_WARN("spill", "SpillToDisk: key {} not in data", s.key);
      }
    }
    std::optional<SerializedValue> value;
    if (held) value = std::move(*held).serialize(w.serialize_callback);
    // Drops what the holder still has before the submit, which may wait.
    held.reset();
    // Counted from before the state lock was requested, so waiting for it is included.
    const uint64_t serialize_ns = since(t0);
    // The failure goes straight to the result channel, bypassing the pipeline, so the state
    // machine still gets a SpillFailed event for the key.
    if (!value) {
      rt->spill_tx.send(spill::SpillOutcome{std::move(s.key), std::move(s.path), std::string("Key not found in data")});
      continue;
    }
    spill::PreparedSpill p;
    // Copied rather than moved, because the log after a refused submit still names the key.
    p.key = s.key;
    p.path = std::move(s.path);
    p.total_bytes = value->header.size();
    // Must come before the value is moved out. The file's length words and checksum are not
    // counted: a 100-byte header with buffers of 1000 and 500 bytes gives 1600.
    for (const auto& b : value->buffers) p.total_bytes += b.size();
    p.value = std::move(*value);
    p.serialize_ns = serialize_ns;
    auto pipeline = rt->spill_pipeline(ex, w.tasks, w.spill_settings);
    if (!co_await pipeline->submit(std::move(p)))
      MOLVEX_ERROR("spill", "SpillPipeline submit failed for {}: {}", s.key, "channel closed");
  }
}

asio::awaitable<void> submit_unspills(Worker& w, std::shared_ptr<SpillService::Pipelines> rt,
                                      std::vector<instr::Unspill> batch) {
  auto ex = co_await asio::this_coro::executor;
  auto pipeline = rt->unspill_pipeline(ex, w.deserialize_callback, w.tasks);
  for (auto& u : batch) {
    // The request takes the original key on the next line; this copy is for the log.
    TaskKey key = u.key;
    spill::PreparedUnspill p{std::move(u.path), std::move(u.key)};
    // A refused request already has its failure on the result channel: the key does not
    // wait for a read that never comes.
    if (!co_await pipeline->submit(std::move(p)))
      MOLVEX_ERROR("spill", "UnspillPipeline submit failed for {}: {}", key, "channel closed");
  }
}

// Uses the blocking pool of the caller's executor and the default decode cap. A failure keeps only
// its text, not its error code.
asio::awaitable<SpillReadResult> read_whole(std::filesystem::path path) {
  auto r = co_await spill::read_spill_file(std::move(path));
  if (r.ok()) co_return std::move(r).value();
  co_return r.error().text;
}

}  // namespace

// For example, with `old` at 1e9, 8 MiB written in 4 ms is a sample of about 2.1e9 and gives about
// 1.27e9.
double next_disk_bandwidth(double old, uint64_t container_bytes, uint64_t write_ns) {
  if (container_bytes < (uint64_t(4) << 20) || write_ns == 0) return old;
  double sample = static_cast<double>(container_bytes) * 1e9 / static_cast<double>(write_ns);
  if (sample > 1e11) return old;
  // An `old` of zero means no measurement yet, so the first sample is taken whole instead of being
  // averaged with zero.
  return old > 0 ? 0.75 * old + 0.25 * sample : sample;
}

asio::awaitable<void> spill_result_loop(Worker& w, async::Receiver<spill::SpillOutcome> outcomes) {
  while (auto o = co_await outcomes.recv()) {
    WorkerEvent ev;
    if (auto* ok = std::get_if<spill::SpillSuccess>(&o->outcome)) {
      auto& bw = w.io_stats->disk_bandwidth;
      // The load and the store are separate steps, so this relies on no other writer changing the
      // average in between.
      bw.store(next_disk_bandwidth(bw.load(std::memory_order_relaxed), ok->container_bytes, ok->write_ns),
               std::memory_order_relaxed);
      ev = event::SpillComplete{std::move(o->key), std::move(o->path), std::move(*ok)};
    } else {
      ev = event::SpillFailed{std::move(o->key), std::move(std::get<std::string>(o->outcome))};
    }
    // Declared outside the block so that the instructions run with the state unlocked; submitting
    // spills, for one, takes that lock itself.
    Instructions out;
    {
      auto st = co_await w.state->lock();
      out = st->handle_event(std::move(ev));
    }
    co_await execute_instructions(w, std::move(out));
  }
}

asio::awaitable<void> unspill_result_loop(Worker& w, async::Receiver<spill::UnspillResult> results) {
  while (auto r = co_await results.recv()) {
    WorkerEvent ev;
    if (auto* value = std::get_if<DataValue>(&r->result)) {
      UnspillFigures f{r->logical_bytes,  r->file_bytes,     r->read_ns,         r->decompress_ns,
                       r->deserialize_ns, r->started_at_ns, r->completed_at_ns};
      ev = event::UnspillComplete{r->key, std::move(*value), f};
    } else {
      ev = event::UnspillFailed{r->key, std::get<std::string>(r->result)};
    }
    Instructions out;
    {
      auto st = co_await w.state->lock();
      out = st->handle_event(std::move(ev));
    }
    co_await execute_instructions(w, std::move(out));
    // The restored value stays counted until its instructions have been carried out.
    r->decompressed_bytes.reset();
  }
}

SpillService::SpillService(const Worker& w) : p_(std::make_shared<Pipelines>()) {
  p_->gauges.spill_serialized = gauge_of(w.io_stats, CurrentBytesKind::SpillSerialized);
  p_->gauges.spill_compressed = gauge_of(w.io_stats, CurrentBytesKind::SpillCompressed);
  p_->gauges.unspill_current_compressed = gauge_of(w.io_stats, CurrentBytesKind::UnspillCurrentCompressed);
  p_->gauges.unspill_decompressed = gauge_of(w.io_stats, CurrentBytesKind::UnspillDecompressed);
  // Points at one field but shares ownership of the whole statistics object, which keeps the
  // atomic valid for as long as the pointer is held.
  p_->gauges.disk_bandwidth = std::shared_ptr<std::atomic<double>>(w.io_stats, &w.io_stats->disk_bandwidth);
  std::tie(p_->spill_tx, p_->spill_rx) = async::channel<spill::SpillOutcome>();
  std::tie(p_->unspill_tx, p_->unspill_rx) = async::channel<spill::UnspillResult>();
}

SpillService::~SpillService() = default;

// The qualified name picks the namespace function; unqualified, the call would find this member
// and recurse.
asio::awaitable<void> SpillService::setup_directory(Worker& w) { return worker::setup_directory(w); }

asio::awaitable<void> SpillService::submit_spills(Worker& w, std::vector<instr::SpillToDisk> batch) {
  // The coroutine gets its own share of the pipelines, so they outlive the service while a batch
  // is still being submitted.
  return worker::submit_spills(w, p_, std::move(batch));
}

asio::awaitable<void> SpillService::submit_unspills(Worker& w, std::vector<instr::Unspill> batch) {
  return worker::submit_unspills(w, p_, std::move(batch));
}

asio::awaitable<SpillReadResult> SpillService::read_file(std::filesystem::path path) {
  return read_whole(std::move(path));
}

asio::awaitable<void> SpillService::spill_result_loop(Worker& w) {
  // Moves the receiver out, so the loop can be started only once per service.
  return worker::spill_result_loop(w, std::move(p_->spill_rx));
}

asio::awaitable<void> SpillService::unspill_result_loop(Worker& w) {
  return worker::unspill_result_loop(w, std::move(p_->unspill_rx));
}

}  // namespace molvex::worker
