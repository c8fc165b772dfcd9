/*
 * Carries transfers to one peer through two coroutines joined by channels. The first takes what is
 * queued, compresses it in a single blocking job (or copies it for a peer in the same process) and
 * hands on one batch; the second merges further batches, writes the frame and books the result.
 * Batches keep parallel vectors indexed by value, plus one timing entry per submitted transfer, so
 * merged work can still be split up again for reports and metrics. After a successful write the
 * measured ratios go into the shared estimates, which the compression coroutine reads for later
 * groups. The `failed` flag marks the pipeline as dead, after which arriving batches are reported
 * to the scheduler instead of written.
 */
#include "worker/transfer/send_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/asyncutil/blocking.hpp"
#include "async/asyncutil/cancel.hpp"
#include "async/asyncutil/time.hpp"
#include "comm/comm/settings.hpp"
#include "comm/compression/owned_copy.hpp"
#include "comm/compression/settings.hpp"
#include "core/logs/log.hpp"
#include "core/tracing/tracing.hpp"
#include "worker/transfer/spans.hpp"

namespace molvex::worker::transfer {

namespace asio = boost::asio;

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Durations are differences of separately taken time stamps; if the later one is missing or
// smaller the result is 0, not a wrapped value near 2^64.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }
uint64_t to_u64(double v) {
  // Written as a negated comparison so that NaN also becomes 0; casting NaN or a negative double
  // to an unsigned integer is undefined.
  if (!(v > 0.0)) return 0;
  // The literal rounds to 2^64 as a double, so everything that passes this test fits the cast
  // below.
  if (v >= 18446744073709551615.0) return kMaxU64;
  return static_cast<uint64_t>(v);
}

template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Moving average: the first usable ratio is taken as it is, later ones count for a quarter. A slot
// at 0.5 that sees 0.1 becomes 0.025 + 0.375 = 0.4. Zero, negative and non-finite ratios leave the
// slot untouched.
void update_slot(std::optional<double>& slot, double r) {
  if (!std::isfinite(r) || r <= 0.0) return;
  slot = slot ? 0.25 * r + 0.75 * *slot : r;
}

void report_send_failed(const PipelineContext& ctx, std::vector<TaskKey> keys, const WorkerAddress& to, std::string reason) {
  ctx.outbound.send(outbound::Scheduler{sched_msg::TransferFailed{std::move(keys), ctx.address, to, std::move(reason)}});
}

// One submitted transfer with its compressed data, ready for the write stage.
CompressedTransfer compressed_transfer(PreparedTransfer t, comm::PreCompressedReceiveData pre,
                                       const PipelineContext& ctx) {
  // Counts what the compressed form occupies: container bytes plus the tails still borrowed from
  // the values. For an in-process hand-off the inner vectors are empty, so this stays 0 although
  // wire_bytes is filled.
  uint64_t container_bytes = 0;
  for (size_t k = 0; k < pre.compressed.size(); ++k)
    for (size_t b = 0; b < pre.compressed[k].size(); ++b)
      container_bytes += pre.compressed[k][b].size() + pre.tail(k, b).size();
  CompressedTransfer c;
  if (t.serialized_bytes) c.serialized_bytes.push_back(std::move(*t.serialized_bytes));
  c.compressed_bytes.emplace_back(ctx.stats, container_bytes, CurrentBytesKind::TransferSendCompressed);
  // The timing must be filled before `pre` and `t.keys` are moved away below. Its key count is
  // what later separates this transfer from others merged into the same batch.
  TransferTiming timing;
  timing.keys = t.keys.size();
  timing.logical_bytes = pre.total_raw_bytes;
  for (uint64_t w : pre.wire_bytes) timing.wire_bytes += w;
  timing.send_start_ns = t.send_start_ns;
  timing.serialize_start_ns = t.serialize_start_ns;
  timing.serialize_end_ns = t.serialize_end_ns;
  timing.compress_start_ns = pre.compress_start_ns;
  timing.compress_end_ns = pre.compress_end_ns;
  c.timings.push_back(timing);
  c.values = std::move(t.values);
  c.compressed = std::move(pre);
  c.keys = std::move(t.keys);
  c.to_worker = std::move(t.to_worker);
  c.from_worker = std::move(t.from_worker);
  c.send_start_ns = t.send_start_ns;
  return c;
}

// Ends when the incoming channel is closed and drained, or when the write stage no longer
// receives. Returning destroys `out`, which in turn lets the write stage run out of input and end.
asio::awaitable<void> compression_stage(async::Receiver<PreparedTransfer> rx, PipelineContext ctx,
                                        async::Sender<CompressedTransfer> out, bool in_process) {
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) co_return;
    // What queued up meanwhile is compressed in the same job and handed on as one batch:
    // one transfer at a time, this stage would be slower than the writes and the write
    // stage would never find anything to merge.
    std::vector<PreparedTransfer> group;
    group.push_back(std::move(*next));
    gather_queued(group, rx, ctx.merge_bytes);

    // Read anew for each group, so a changed measurement takes effect with the next job; a
    // configured bandwidth takes precedence over it.
    const double bandwidth = ctx.net_bandwidth.value_or(ctx.stats->net_bandwidth.load());
    const double cold = ctx.connection->compression.cold_ratio;
    std::vector<std::vector<comm::ReceiveDataEntry>> values;
    std::vector<std::vector<compression::RatioEstimates>> ratios;
    values.reserve(group.size());
    ratios.reserve(group.size());
    for (auto& t : group) {
      auto& r = ratios.emplace_back();
      r.reserve(t.values.size());
      // Estimates are looked up before the job starts and hold for the whole group. Batches that
      // are compressed but not yet written have not contributed, because learning happens after
      // the write.
      for (const auto& v : t.values) r.push_back(ctx.estimates->lookup(key_split(std::get<0>(v).view()), cold));
      values.push_back(std::move(t.values));
    }

    std::vector<comm::PreCompressedReceiveData> compressed;
    try {
      // The job owns the values while it runs and returns them with the result: the tails in `pre`
      // point into buffers the values keep alive, so both must travel together. It is mutable
      // because compressing may release borrowed buffers and handing off replaces them.
      auto job = [values = std::move(values), ratios = std::move(ratios), bandwidth, in_process,
                  settings = ctx.connection]() mutable {
        std::vector<comm::PreCompressedReceiveData> pre;
        pre.reserve(values.size());
        for (size_t i = 0; i < values.size(); ++i)
          pre.push_back(in_process ? hand_off_values(values[i])
                                   : compress_values(values[i], ratios[i], bandwidth, *settings));
        return std::make_pair(std::move(values), std::move(pre));
      };
      auto done = co_await async::run_blocking(std::move(job));
      // Gives each transfer its own values back; the results have the same order as the group.
      for (size_t i = 0; i < group.size(); ++i) group[i].values = std::move(done.first[i]);
      compressed = std::move(done.second);
    } catch (const async::BlockingTaskError& e) {
      MOLVEX_ERROR("molvex_worker::transfer", "peer send compression task failed: {}", e.what());
      // The worker knows these keys will not arrive: the scheduler hears it now rather than
      // after its transfer time-out.
      for (auto& t : group)
        report_send_failed(ctx, std::move(t.keys), t.to_worker, fmt::format("peer send compression failed: {}", e.what()));
      continue;
    }

    // The group holds at least the transfer received above, so index 0 exists. Merging in group
    // order keeps keys, values and timings aligned.
    CompressedTransfer batch = compressed_transfer(std::move(group[0]), std::move(compressed[0]), ctx);
    for (size_t i = 1; i < group.size(); ++i)
      merge_into(batch, compressed_transfer(std::move(group[i]), std::move(compressed[i]), ctx));
    if (!co_await out.async_send(std::move(batch))) co_return;
  }
}

// Called after a successful write. Uses the sizes and keys left in the batch, as the containers,
// or in process the values themselves, have already been moved out.
void account_write(const PipelineContext& ctx, const CompressedTransfer& b, uint64_t write_start, uint64_t write_end) {
  WorkerIoStats& s = *ctx.stats;
  const auto& pre = b.compressed;
  uint64_t wire_total = 0;
  for (uint64_t w : pre.wire_bytes) wire_total += w;
  uint64_t queue = 0, write_queue = 0, compress = 0;
  // Summed per transfer, so the totals can exceed elapsed time. Transfers in one group are
  // compressed one after another: waiting for earlier ones counts as queue time, waiting for later
  // ones as write-queue time.
  for (const auto& t : b.timings) {
    queue += sat_sub(t.compress_start_ns, t.send_start_ns);
    write_queue += sat_sub(write_start, t.compress_end_ns);
    compress += sat_sub(t.compress_end_ns, t.compress_start_ns);
  }
  uint64_t write_ns = sat_sub(write_end, write_start);
  s.bytes_sent += pre.total_raw_bytes;
  // One per frame, however many transfers were merged into it.
  s.send_count += 1;
  s.send_ns += write_ns;
  s.keys_sent += b.values.size();
  s.wire_bytes_sent += wire_total;
  s.send_queue_ns += queue;
  s.send_write_queue_ns += write_queue;
  s.compress_ns += compress;

  // At least 1, so the even split used for a frame without bytes cannot divide by zero.
  double n = static_cast<double>(std::max<size_t>(b.values.size(), 1));
  double total = static_cast<double>(pre.total_raw_bytes);
  {
    std::lock_guard lock(s.transfer_prefixes_mutex);
    size_t k = 0;
    // `k` runs over all values of the frame while the outer loop moves from transfer to transfer;
    // this relies on values and timings having been appended in the same order.
    for (const auto& t : b.timings) {
      for (uint64_t i = 0; i < t.keys && k < b.values.size(); ++i, ++k) {
        double raw = static_cast<double>(pre.raw_bytes[k]);
        // `share` is the value's part of the whole frame, `within` its part of its own transfer.
        // With transfers of 300 + 100 and 400 bytes, the first value has a share of 300/800 =
        // 0.375 but a within of 300/400 = 0.75. Write time is spread by share, the stages a
        // transfer went through on its own by within. Without bytes, both fall back to an even
        // split.
        double share = pre.total_raw_bytes == 0 ? 1.0 / n : raw / total;
        double within = t.logical_bytes == 0 ? 1.0 / static_cast<double>(t.keys) : raw / static_cast<double>(t.logical_bytes);
        auto& row = s.transfer_prefixes[std::string(key_split(std::get<0>(b.values[k]).view()))];
        // Fractions of a message: over all prefixes in the frame they add up to about 1, matching
        // the single send_count.
        row.send_msgs += share;
        row.send_keys += 1;
        row.send_logical_bytes += pre.raw_bytes[k];
        row.send_wire_bytes += pre.wire_bytes[k];
        row.send_serialize_ns += to_u64(static_cast<double>(sat_sub(t.serialize_end_ns, t.serialize_start_ns)) * within);
        row.send_queue_ns += to_u64(static_cast<double>(sat_sub(t.compress_start_ns, t.send_start_ns)) * within);
        row.send_compress_ns += to_u64(static_cast<double>(sat_sub(t.compress_end_ns, t.compress_start_ns)) * within);
        row.send_write_queue_ns += to_u64(static_cast<double>(sat_sub(write_start, t.compress_end_ns)) * within);
        row.send_write_ns += to_u64(static_cast<double>(write_ns) * share);
        row.codecs.merge(pre.codecs[k]);
      }
    }
  }
  // Runs after the prefix lock is released, so the statistics mutex and the estimates' mutex are
  // not held together. Handed-off values have empty codec buckets and no measurement, so they
  // teach no ratio.
  for (size_t k = 0; k < b.values.size(); ++k)
    ctx.estimates->observe(key_split(std::get<0>(b.values[k]).view()), pre.codecs[k], pre.measured_ratios[k]);
  if (pre.test_bytes > 0) s.compress_test_bytes += pre.test_bytes;
  record_send_spans(b, write_start, write_end);
}

// Hands the values themselves to a peer in this process: nothing to frame, decompress or copy
// on either side.
comm::Task<comm::WriteTimes> send_values(comm::Comm& comm, CompressedTransfer& batch) {
  const uint64_t write_start = now_ns();
  worker_msg::ReceiveData rd;
  rd.keys.reserve(batch.values.size());
  // The keys stay behind for the accounting.
  for (auto& [key, value, nbytes] : batch.values) rd.keys.emplace_back(key, std::move(value), nbytes);
  // Copied rather than moved, like the destination below: the caller still needs the batch to
  // report a failure.
  rd.from_worker = batch.from_worker;
  rd.send_start_ns = batch.send_start_ns;
  rd.write_start_ns = write_start;
  Message msg = envelope::ToWorker{batch.to_worker, WorkerMessage(std::move(rd))};
  // Named: g++ 12 destroys the temporaries of a co_await expression twice.
  auto sending = comm.send(std::move(msg));
  auto r = co_await std::move(sending);
  if (!r) co_return r.error();
  co_return comm::WriteTimes{write_start, now_ns()};
}

// The time limit on one stage's writes, kept by at most one waiting coroutine. A watchdog
// spawned and cancelled around every write costs a spawn, a timer and an unwound
// cancellation per write, several times the cost of a small write in process. This one
// waits for the deadline of the write that started it; then it closes the connection if
// that write is still going (the write in progress then ends, and a closed connection is
// what a timed-out write leaves anyway), waits on for the deadline of a later write that
// is going, or ends when no write is (the next write starts a new one).
struct WriteWatch {
  // Guards the three fields below, which the write stage and the watchdog both use.
  std::mutex m;
  std::optional<async::Clock::time_point> started;  // the write in progress
  bool watching = false;                            // a watchdog is waiting
  bool fired = false;
};

// Holds the connection weakly, so a waiting watchdog does not keep it alive. With a limit of 30s,
// a write begun at 0s starts the watchdog; if that write ended and another began at 20s, the
// wake-up at 30s finds the later start and waits on until 50s.
asio::awaitable<void> watch_writes(std::weak_ptr<comm::Comm> comm, std::shared_ptr<async::Clock> clock,
                                   std::chrono::nanoseconds limit, std::shared_ptr<WriteWatch> watch,
                                   async::Clock::time_point deadline) {
  for (;;) {
    try {
      co_await clock->wait_until(deadline);
    } catch (...) {
      // Cancelled (the stage ended) or the clock failed: the next write must start anew.
      std::lock_guard lock(watch->m);
      watch->watching = false;
      throw;
    }
    bool fire = false;
    {
      std::lock_guard lock(watch->m);
      // Checking for a running write and clearing `watching` happen under one lock. A write
      // starting at this moment is therefore either seen here or finds `watching` false and starts
      // a new watchdog; it cannot go unwatched.
      if (watch->started) {
        deadline = *watch->started + limit;
        if (clock->now() < deadline) continue;
        fire = watch->fired = true;
      }
      watch->watching = false;
    }
    // Closing happens after the mutex is released, since the write stage takes the same mutex once
    // its write ends.
    if (fire)
      if (comm::CommPtr c = comm.lock()) c->close();
    co_return;
  }
}

asio::awaitable<void> write_stage(async::Receiver<CompressedTransfer> rx, comm::CommPtr comm, PipelineContext ctx,
                                  std::shared_ptr<std::atomic<bool>> failed, bool in_process) {
  auto ex = co_await asio::this_coro::executor;
  const std::shared_ptr<async::Clock> clock = ctx.clock ? ctx.clock : async::steady_clock(ex);
  // A time-out too large to reach is no time-out.
  const bool bounded = ctx.send_timeout < std::chrono::hours(24 * 365 * 100);
  auto watch = std::make_shared<WriteWatch>();
  async::TaskHandle watchdog;
  // A stage that ends (or is cancelled in the middle of a write) takes its watchdog with it.
  auto stop_watchdog = async::on_scope_exit([&watchdog] { watchdog.cancel(); });
  for (;;) {
    auto first = co_await rx.recv();
    if (!first) co_return;
    CompressedTransfer batch = std::move(*first);
    // The stage keeps receiving after a failure: leaving would drop queued transfers without the
    // scheduler hearing of them.
    if (failed->load()) {
      // One report per submitted transfer, also for those compressed together.
      for (auto& keys : keys_per_transfer(batch))
        report_send_failed(ctx, std::move(keys), batch.to_worker, "peer send pipeline already failed");
      continue;
    }
    // Reached when the pipeline was created without a connection. The failure branches below also
    // reset `comm`, but they set `failed` first, so later batches stop at the check above.
    if (!comm) {
      failed->store(true);
      report_send_failed(ctx, std::move(batch.keys), batch.to_worker, "peer send pipeline connection already closed");
      continue;
    }
    // Acquired before merging, so transfers that arrive while this waits can join the frame. The
    // write's time limit starts afterwards and does not include the wait. The permit is a local of
    // the loop body and lasts through write and accounting.
    auto permit = co_await ctx.write_limiter->acquire();

    merge_queued(batch, rx, ctx.merge_bytes);

    if (bounded) {
      const async::Clock::time_point now = clock->now();
      bool start = false;
      {
        // The start time is published and the need for a watchdog decided in one locked step, the
        // counterpart of the check in watch_writes.
        std::lock_guard lock(watch->m);
        watch->started = now;
        start = !watch->watching;
        watch->watching = true;
      }
      if (start) watchdog = async::spawn(ex, watch_writes(comm, clock, ctx.send_timeout, watch, now + ctx.send_timeout));
    }
    // The containers go to the write; the sizes stay for the accounting.
    auto containers = std::move(batch.compressed.compressed);
    comm::PreCompressedReceiveData data = batch.compressed;
    data.compressed = std::move(containers);
    // Copies, because the batch's own addresses are used again in the error reports.
    WorkerAddress target = batch.to_worker;
    std::string source = batch.from_worker;
    std::optional<comm::CommResult<comm::WriteTimes>> sent;
    // Named: g++ 12 destroys the temporaries of a co_await expression twice.
    if (in_process) {
      auto sending = send_values(*comm, batch);
      sent.emplace(co_await std::move(sending));
    } else {
      auto sending = comm->send_precompressed(std::move(target), batch.values, std::move(source), batch.send_start_ns,
                                              std::move(data));
      sent.emplace(co_await std::move(sending));
    }
    auto& r = *sent;
    bool fired = false;
    if (bounded) {
      std::lock_guard lock(watch->m);
      // Cleared under the lock, so a watchdog waking from now on does not take the finished write
      // for a running one.
      watch->started.reset();
      fired = watch->fired;
    }
    // Tested before the write's own result: a close by the watchdog would otherwise show up as an
    // ordinary write error. A write that still succeeded after the watchdog fired counts as timed
    // out too, as its connection is closed.
    if (fired) {
      std::string limit = duration_text(ctx.send_timeout);
      MOLVEX_ERROR("molvex_worker::transfer", "Pipeline write to {} timed out after {}", batch.to_worker, limit);
      failed->store(true);
      comm->close();
      comm.reset();
      report_send_failed(ctx, std::move(batch.keys), batch.to_worker, fmt::format("write timed out after {}", limit));
      continue;
    }
    if (!r) {
      std::string e = r.error().debug();
      MOLVEX_ERROR("molvex_worker::transfer", "Pipeline write to {} failed: {}", batch.to_worker, e);
      // Set before the report goes out, so whoever reacts to the report already sees the pipeline
      // as dead.
      failed->store(true);
      comm->close();
      comm.reset();
      report_send_failed(ctx, std::move(batch.keys), batch.to_worker, fmt::format("write failed: {}", e));
      continue;
    }
    account_write(ctx, batch, r.value().first, r.value().second);
  }
}

}  // namespace

// Cuts the flat key list by the counts in the timings: counts 2 and 1 over keys a, b, c give [a,
// b] and [c]. The end is capped at the list's size, so a count too large yields a shorter or empty
// part rather than reading past the end.
std::vector<std::vector<TaskKey>> keys_per_transfer(const CompressedTransfer& batch) {
  std::vector<std::vector<TaskKey>> out;
  out.reserve(batch.timings.size());
  size_t at = 0;
  for (const auto& t : batch.timings) {
    size_t end = std::min(batch.keys.size(), at + static_cast<size_t>(t.keys));
    out.emplace_back(batch.keys.begin() + static_cast<std::ptrdiff_t>(at),
                     batch.keys.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
  }
  return out;
}

void merge_into(CompressedTransfer& batch, CompressedTransfer next) {
  append(batch.values, std::move(next.values));
  append(batch.keys, std::move(next.keys));
  append(batch.serialized_bytes, std::move(next.serialized_bytes));
  append(batch.compressed_bytes, std::move(next.compressed_bytes));
  append(batch.timings, std::move(next.timings));
  auto& a = batch.compressed;
  auto& b = next.compressed;
  // hand_off_values adds no tails, so the list may be shorter than the containers. Both sides are
  // padded before either is appended; otherwise, after two values without tails, the next batch's
  // first tail would land at index 0 instead of 2.
  a.tails.resize(a.compressed.size());
  b.tails.resize(b.compressed.size());
  append(a.compressed, std::move(b.compressed));
  append(a.tails, std::move(b.tails));
  append(a.raw_bytes, std::move(b.raw_bytes));
  append(a.wire_bytes, std::move(b.wire_bytes));
  append(a.codecs, std::move(b.codecs));
  append(a.measured_ratios, std::move(b.measured_ratios));
  a.total_raw_bytes = sat_add(a.total_raw_bytes, b.total_raw_bytes);
  a.test_bytes = sat_add(a.test_bytes, b.test_bytes);
  // The merged span runs from the earliest start to the latest end; the separate times survive in
  // `timings`.
  a.compress_start_ns = std::min(a.compress_start_ns, b.compress_start_ns);
  a.compress_end_ns = std::max(a.compress_end_ns, b.compress_end_ns);
  batch.send_start_ns = std::min(batch.send_start_ns, next.send_start_ns);
}

// Each queue entry may itself be a group already merged by the compression stage and is taken
// whole.
void merge_queued(CompressedTransfer& batch, async::Receiver<CompressedTransfer>& rx, uint64_t limit) {
  uint64_t merged = batch.compressed.total_raw_bytes;
  while (merged < limit) {
    std::optional<CompressedTransfer> more;
    if (rx.try_recv(more) != async::TryRecv::Item) break;
    merged = sat_add(merged, more->compressed.total_raw_bytes);
    merge_into(batch, std::move(*more));
  }
}

void gather_queued(std::vector<PreparedTransfer>& group, async::Receiver<PreparedTransfer>& rx, uint64_t limit) {
  uint64_t gathered = 0;
  for (const auto& t : group) gathered = sat_add(gathered, logical_bytes(t));
  // With a limit of 100 and transfers of 60, 30, 50 and 10 bytes, the sum goes 60, 90, 140 and the
  // last one stays queued. An empty or closed queue ends the loop as well.
  while (gathered < limit) {
    std::optional<PreparedTransfer> more;
    if (rx.try_recv(more) != async::TryRecv::Item) break;
    gathered = sat_add(gathered, logical_bytes(*more));
    group.push_back(std::move(*more));
  }
}

uint64_t logical_bytes(const PreparedTransfer& t) {
  uint64_t n = 0;
  for (const auto& v : t.values) n = sat_add(n, std::get<1>(v).total_bytes());
  return n;
}

// Falls back slot by slot: if lz4 alone has been seen at 0.4 and `cold` is 0.9, lz4 gets 0.4 and
// the other three 0.9.
compression::RatioEstimates CompressionEstimates::lookup(std::string_view prefix, double cold) const {
  compression::RatioEstimates r;
  std::lock_guard lock(m_);
  auto it = rows_.find(std::string(prefix));
  const Slots* s = it == rows_.end() ? nullptr : &it->second;
  r.lz4_shuffle = s && s->lz4_shuffle ? *s->lz4_shuffle : cold;
  r.zstd_shuffle = s && s->zstd_shuffle ? *s->zstd_shuffle : cold;
  r.lz4 = s && s->lz4 ? *s->lz4 : cold;
  r.zstd = s && s->zstd ? *s->zstd : cold;
  return r;
}

void CompressionEstimates::observe(std::string_view prefix, const CodecBuckets& codecs,
                                   const std::optional<compression::RatioEstimates>& tested) {
  std::lock_guard lock(m_);
  auto it = rows_.find(std::string(prefix));
  if (it == rows_.end()) {
    // Once kMaxPrefixes rows exist, unseen prefixes share one row, so the map holds at most 513
    // rows however many prefixes appear.
    std::string key = rows_.size() >= kMaxPrefixes ? std::string("(other)") : std::string(prefix);
    it = rows_.try_emplace(std::move(key)).first;
  }
  Slots& s = it->second;
  auto used = [&](CodecIndex c, std::optional<double>& slot) {
    auto i = static_cast<size_t>(c);
    // A codec that handled no bytes says nothing about its ratio, and the check keeps the division
    // from being by zero.
    if (codecs.logical[i] > 0)
      update_slot(slot, static_cast<double>(codecs.wire[i]) / static_cast<double>(codecs.logical[i]));
  };
  used(CodecIndex::Lz4, s.lz4);
  used(CodecIndex::Zstd, s.zstd);
  used(CodecIndex::Lz4Shuffle, s.lz4_shuffle);
  used(CodecIndex::ZstdShuffle, s.zstd_shuffle);
  // Applied after the codecs actually used, so the sample test weighs more when both touch a slot:
  // 0.4 with a used ratio of 0.5 becomes 0.425, then with a tested 0.3 about 0.394.
  if (tested) {
    update_slot(s.lz4, tested->lz4);
    update_slot(s.zstd, tested->zstd);
    if (tested->lz4_shuffle) update_slot(s.lz4_shuffle, *tested->lz4_shuffle);
    if (tested->zstd_shuffle) update_slot(s.zstd_shuffle, *tested->zstd_shuffle);
  }
}

std::optional<CompressionEstimates::Slots> CompressionEstimates::slots(std::string_view prefix) const {
  std::lock_guard lock(m_);
  auto it = rows_.find(std::string(prefix));
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

// Needs one entry in `ratios` for every value. Each output vector gains exactly one element per
// value, the alignment that merging and accounting depend on.
comm::PreCompressedReceiveData compress_values(std::vector<comm::ReceiveDataEntry>& values,
                                               const std::vector<compression::RatioEstimates>& ratios,
                                               double bandwidth, const comm::ConnectionSettings& settings) {
  comm::PreCompressedReceiveData out;
  const bool force_raw = settings.force_raw;
  // Bytes that go out raw are written from the value itself rather than copied behind the
  // container's head; the value travels with its containers until the write.
  auto cfg = compression::CompressConfig::of(settings.compression);
  cfg.raw_head_only = true;
  out.compress_start_ns = now_ns();
  for (size_t k = 0; k < values.size(); ++k) {
    SerializedValue& v = std::get<1>(values[k]);
    // The header counts equally on both sides, as it is not compressed. With a 10-byte header and
    // a 1000-byte buffer packed into 400 bytes, raw is 1010 and wire 410.
    uint64_t raw = v.header.size(), wire = v.header.size();
    CodecBuckets buckets;
    std::vector<comm::Bytes> containers;
    std::vector<std::span<const uint8_t>> tails;
    std::optional<compression::RatioEstimates> measured;
    bool borrowed = false;
    size_t n = v.buffer_count();
    containers.reserve(n);
    tails.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      auto bytes = v.buffer(i);
      // A buffer without a recorded item size is treated as single bytes.
      uint8_t itemsize = i < v.buffer_itemsizes.size() ? v.buffer_itemsizes[i] : 1;
      auto c = compression::compress_buffer(bytes, force_raw, itemsize, ratios[k], bandwidth, cfg);
      std::span<const uint8_t> tail = c.payload_follows ? bytes : std::span<const uint8_t>{};
      // One non-empty tail is enough to keep all borrowed buffers of this value until the write is
      // done.
      borrowed = borrowed || !tail.empty();
      if (c.measured) {
        // With several buffers, the last one that was measured supplies the value's ratios, while
        // the test bytes add up over all of them.
        measured = c.measured;
        out.test_bytes += compression::sample_test_bytes(bytes.size(), cfg.chunks.chunk_size, itemsize, cfg.shuffle_on);
      }
      size_t container_len = c.container.size() + tail.size();
      auto codec = static_cast<size_t>(compression::container_codec(c.container));
      buckets.logical[codec] += bytes.size();
      buckets.wire[codec] += container_len;
      buckets.count[codec] += 1;
      raw += bytes.size();
      wire += container_len;
      containers.push_back(std::move(c.container));
      tails.push_back(tail);
    }
    out.total_raw_bytes += raw;
    out.raw_bytes.push_back(raw);
    out.wire_bytes.push_back(wire);
    out.codecs.push_back(buckets);
    out.measured_ratios.push_back(measured);
    out.compressed.push_back(std::move(containers));
    out.tails.push_back(std::move(tails));
    // The compressed copies exist: the borrowed buffers' owners can go now, unless the
    // write still reads from them.
    if (!borrowed) v.zero_copy_buffers.clear();
  }
  out.compress_end_ns = now_ns();
  return out;
}

comm::PreCompressedReceiveData hand_off_values(std::vector<comm::ReceiveDataEntry>& values) {
  comm::PreCompressedReceiveData out;
  out.compress_start_ns = now_ns();
  for (auto& entry : values) {
    SerializedValue& v = std::get<1>(entry);
    // Handed over inside the process: copied on several cores, never summed.
    materialize_buffers(v, compression::plain_copy);
    const uint64_t raw = v.total_bytes();
    out.total_raw_bytes += raw;
    out.raw_bytes.push_back(raw);
    out.wire_bytes.push_back(raw);
    out.codecs.emplace_back();
    out.measured_ratios.emplace_back();
    // An empty container list per value keeps `compressed` as long as `values`;
    // compressed_transfer and merge_into take their counts from it.
    out.compressed.emplace_back();
  }
  out.compress_end_ns = now_ns();
  return out;
}

std::shared_ptr<PeerSendPipeline> PeerSendPipeline::create(const asio::any_io_executor& ex, comm::CommPtr comm,
                                                           PipelineContext ctx) {
  auto p = std::make_shared<PeerSendPipeline>();
  auto [tx, rx] = async::channel<PreparedTransfer>(kQueueDepth);
  auto [ctx_tx, ctx_rx] = async::channel<CompressedTransfer>(kQueueDepth);
  p->tx = std::move(tx);
  p->failed = std::make_shared<std::atomic<bool>>(false);
  auto tasks = ctx.tasks;
  // Must be read before `comm` is moved into the write stage. Both stages get the same answer, so
  // what the first prepares matches how the second sends it.
  const bool in_process = comm && comm->carries_values();
  tasks.spawn(ex, compression_stage(std::move(rx), ctx, std::move(ctx_tx), in_process));
  tasks.spawn(ex, write_stage(std::move(ctx_rx), std::move(comm), std::move(ctx), p->failed, in_process));
  return p;
}

// Picks the largest unit that divides evenly: 2,000,000,000 ns gives "2s", 1,500,000,000 gives
// "1500ms", 1,500 gives "1500ns" and zero gives "0s".
std::string duration_text(std::chrono::nanoseconds d) {
  auto ns = d.count();
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  return fmt::format("{}ns", ns);
}

}  // namespace molvex::worker::transfer
