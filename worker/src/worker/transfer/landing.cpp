/*
 * Takes in values that peers send to this worker and settles them in memory or on disk.
 * receive_frame waits for a permit, decompresses the frame as a blocking task and passes a Landing
 * to process_received_keys, which updates the bandwidth estimate and asks the state, under its
 * lock, where the values go. They are then either deserialized or written to files one by one, and
 * the state turns the resulting event into instructions that run after the lock is released. Keys
 * that fail on the way are reported to the scheduler, and scope guards give back the in-flight
 * bytes.
 */
#include "worker/transfer/landing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "async/asyncutil/blocking.hpp"
#include "worker/cgroup/cgroup.hpp"
#include "worker/spill/gauges.hpp"
#include "worker/spill/service.hpp"
#include "worker/spill/spill_pipeline.hpp"
#include "async/asyncutil/cancel.hpp"
#include "comm/comm/counters.hpp"
#include "comm/comm/in_flight.hpp"
#include "worker/dispatch/dispatch.hpp"
#include "core/logs/log.hpp"
#include "core/tracing/tracing.hpp"
#include "worker/transfer/spans.hpp"

namespace molvex::worker::transfer {

namespace {

constexpr uint64_t kBandwidthMinBytes = 4u << 20;
// No network we run on carries 100 GB/s: a faster figure comes from clocks of two hosts
// that disagree, and would wreck the estimate for many transfers after it.
constexpr double kMaxPlausibleRate = 1e11;

// The negated test also turns NaN into 0. The upper test must come before the cast, since
// converting a double that does not fit into uint64_t is undefined. Fractions are cut off: a third
// of 100 ns counts as 33.
uint64_t share_of(double share, uint64_t ns) {
  double v = share * static_cast<double>(ns);
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

void give_back_in_flight(comm::ConnectionCounters& counters, uint64_t bytes) {
  comm::release_inbound_in_flight_all(counters, bytes);
}

// Declared sizes of zero or below are skipped, because a negative one would become a huge unsigned
// number. The room left is compared before adding, so the sum stops at the maximum instead of
// wrapping to a small figure.
uint64_t positive_total(const std::vector<comm::KeyData>& keys) {
  uint64_t total = 0;
  for (const auto& k : keys) {
    if (k.nbytes <= 0) continue;
    uint64_t n = static_cast<uint64_t>(k.nbytes);
    total = total > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : total + n;
  }
  return total;
}

void report_failed(Worker& w, std::vector<TaskKey> keys, const WorkerAddress& from, std::string reason) {
  if (keys.empty()) return;
  w.outbound_tx.send(outbound::Scheduler{sched_msg::TransferFailed{std::move(keys), from, w.address, std::move(reason)}});
}

// What the transfer cost, as the state's receive figures count it.
ReceiveFigures figures_of(const Landing& l, std::vector<TaskKey> keys, uint64_t logical_bytes, uint64_t wire_ns,
                          uint64_t start_ns) {
  ReceiveFigures f;
  f.keys = std::move(keys);
  f.logical_bytes = logical_bytes;
  f.wire_ns = wire_ns;
  f.queue_ns = l.queue_ns;
  f.decompress_ns = l.decompress_ns;
  f.start_ns = start_ns;
  f.received_ns = l.received_ns;
  return f;
}

std::vector<TaskKey> keys_of(const std::vector<std::pair<TaskKey, uint64_t>>& sizes) {
  std::vector<TaskKey> keys;
  keys.reserve(sizes.size());
  for (const auto& kv : sizes) keys.push_back(kv.first);
  return keys;
}

using WriteResult = std::variant<spill::SpillSuccess, std::string>;

// One received value into its receive-to-disk file, as the spill pipeline writes a value.
WriteResult write_received_blocking(TaskKey key, SerializedValue value, const std::filesystem::path& path,
                                    double disk_bandwidth, const spill::SpillSettings& settings) {
  spill::PreparedSpill item;
  item.key = std::move(key);
  item.path = path;
  item.total_bytes = value.header.size();
  for (const auto& b : value.buffers) item.total_bytes += b.size();
  item.value = std::move(value);
  auto compressed = spill::compress_spill(std::move(item), disk_bandwidth, settings.force_raw);
  if (auto* e = std::get_if<std::string>(&compressed)) return std::move(*e);
  auto& c = std::get<spill::CompressedSpill>(compressed);
  auto written = spill::write_compressed(c, settings.write);
  if (!written.ok()) return written.error().text;
  // write_compressed drops the containers and payloads but leaves the figures in c, so they can
  // still be read after the write. serialize_ns is not filled in, since the value arrived already
  // serialised.
  spill::SpillSuccess ok;
  ok.logical_bytes = c.logical_bytes;
  ok.container_bytes = c.container_bytes;
  ok.compress_ns = c.compress_ns;
  ok.write_ns = written.value().write_ns;
  ok.fsync_ns = written.value().fsync_ns;
  ok.codecs = c.codecs;
  return ok;
}

}  // namespace

uint64_t logical_size(const SerializedValue& value) { return value.total_bytes(); }

// Folds one transfer into a moving average that gives the new sample a quarter of the weight. With
// old at 1e9 bytes/s, 8,000,000 bytes in 4,000,000 ns make a sample of 2e9, and the result is
// 0.75e9 + 0.5e9 = 1.25e9. An old value of 0 means no estimate yet, so the first sample is taken
// whole; samples that are too small, untimed or implausibly fast leave the estimate as it was.
double next_net_bandwidth(double old, uint64_t wire_bytes, uint64_t wire_ns) {
  if (wire_bytes < kBandwidthMinBytes || wire_ns == 0) return old;
  double sample = static_cast<double>(wire_bytes) * 1e9 / static_cast<double>(wire_ns);
  if (sample > kMaxPlausibleRate) return old;
  if (old == 0.0) return sample;
  return 0.75 * old + 0.25 * sample;
}

// Splits one transfer's costs over its keys in proportion to their size and adds them to
// per-prefix rows. Keys of 300 and 100 bytes get shares of 0.75 and 0.25, so 1,000 ns on the wire
// become 750 and 250. The recv_msgs shares add up to one message per transfer, however many rows
// its keys fall into.
void record_recv_prefixes(WorkerIoStats& stats, const std::vector<std::pair<TaskKey, uint64_t>>& sizes,
                          uint64_t logical_bytes, uint64_t wire_ns, uint64_t queue_ns, uint64_t decompress_ns,
                          uint64_t deserialize_ns) {
  std::lock_guard lock(stats.transfer_prefixes_mutex);
  size_t n = sizes.size();
  if (n == 0) return;
  for (const auto& [key, size] : sizes) {
    // When all the values are empty the size ratio would be 0/0, so the keys share equally.
    double share = logical_bytes == 0 ? 1.0 / static_cast<double>(n)
                                      : static_cast<double>(size) / static_cast<double>(logical_bytes);
    auto& row = stats.transfer_prefixes[std::string(key_split(key.view()))];
    row.recv_msgs += share;
    row.recv_keys += 1;
    row.recv_logical_bytes += size;
    row.recv_wire_ns += share_of(share, wire_ns);
    row.recv_queue_ns += share_of(share, queue_ns);
    row.recv_decompress_ns += share_of(share, decompress_ns);
    row.recv_deserialize_ns += share_of(share, deserialize_ns);
  }
}

namespace {

// Needs one path per entry, in the same order: paths[i] is where entries[i] goes. A failed write
// is noted and the loop moves on, so one bad value does not stop the rest.
boost::asio::awaitable<void> land_on_disk(Worker& w, Landing landing, std::vector<std::filesystem::path> paths,
                                          std::vector<std::pair<TaskKey, uint64_t>> sizes, uint64_t logical_bytes,
                                          uint64_t start_ns, uint64_t wire_ns) {
  const spill::SpillSettings& settings = w.spill_settings;
  const double bandwidth = settings.disk_bandwidth_override.value_or(w.io_stats->disk_bandwidth.load());
  event::DataReceivedOnDisk received;
  received.from_worker = landing.from_worker;
  std::vector<TaskKey> failed_keys;
  std::string failures;
  // One at a time: the process-wide compress and disk mutexes serialise them anyway.
  for (size_t i = 0; i < landing.entries.size(); ++i) {
    auto& [key, value, nbytes] = landing.entries[i];
    WriteResult r;
    try {
      // Counted as bytes on their way to disk until the write has ended, abandoned or not:
      // the worker's shutdown waits for that before it removes the directory.
      spill::Reservation writing(spill::Gauge(w.io_stats, &w.io_stats->gauges[static_cast<size_t>(
                                                               CurrentBytesKind::SpillSerialized)]),
                                 logical_size(value));
      // The job owns copies of the key, path and settings plus the value and its reservation, so
      // it can finish even if this coroutine is destroyed meanwhile. The key is copied because it
      // is needed again for the result below.
      auto job = [key, value = std::move(value), path = paths[i], bandwidth, settings,
                  writing = std::move(writing)]() mutable {
        auto written = write_received_blocking(std::move(key), std::move(value), path, bandwidth, settings);
        writing.release();
        return written;
      };
      auto done = co_await async::run_blocking(std::move(job));
      r = std::move(done);
    } catch (const async::BlockingTaskError& e) {
      r = fmt::format("receive-to-disk task failed: {}", e.what());
    }
    if (auto* ok = std::get_if<spill::SpillSuccess>(&r)) {
      received.files.push_back(event::ReceivedFile{paths[i], key, nbytes, std::move(*ok)});
    } else {
      if (!failures.empty()) failures += "; ";
      failures += fmt::format("{}: {}", key, std::get<std::string>(r));
      failed_keys.push_back(key);
    }
  }

  // Includes keys whose write failed: their bytes were received all the same, so the receive
  // figures count them.
  std::vector<TaskKey> transferred = keys_of(sizes);
  if (tracing_enabled()) record_recv_span(transferred, logical_bytes, start_ns, landing.received_ns);
  received.figures = figures_of(landing, std::move(transferred), logical_bytes, wire_ns, start_ns);
  received.failed = failed_keys;
  Instructions todo;
  {
    // The lock covers just the state change; the instructions it returns run after this block has
    // let go of it.
    auto st = co_await w.state->lock();
    todo = st->handle_event(WorkerEvent(std::move(received)));
  }
  if (!failed_keys.empty()) {
    MOLVEX_ERROR("spill", "receive-to-disk failed for {} keys: {}", failed_keys.size(), failures);
    report_failed(w, std::move(failed_keys), landing.from_worker, "receive-to-disk write failed: " + failures);
  }
  co_await execute_instructions(w, std::move(todo));
  w.io_check_tx.send(std::monostate{});
}

}  // namespace

boost::asio::awaitable<void> process_received_keys(Worker& w, Landing landing) {
  // Given back when the landing ends, also when it is abandoned half way.
  auto release = async::on_scope_exit([c = w.connection_counters, n = landing.in_flight] { give_back_in_flight(*c, n); });

  uint64_t start_ns = landing.write_start_ns != 0 ? landing.write_start_ns : landing.send_start_ns;
  // The start can lie after received_ns when the clocks of two hosts differ. With a start of 500
  // and receipt at 480 the time becomes 0 instead of wrapping, and next_net_bandwidth then leaves
  // the estimate alone.
  uint64_t wire_ns = landing.received_ns > start_ns ? landing.received_ns - start_ns : 0;
  if (start_ns != 0) {
    double bw = next_net_bandwidth(w.io_stats->net_bandwidth.load(), landing.wire_bytes, wire_ns);
    w.io_stats->net_bandwidth.store(bw);
  }

  std::vector<std::pair<TaskKey, uint64_t>> sizes;
  sizes.reserve(landing.entries.size());
  uint64_t logical_bytes = 0;
  for (const auto& [key, value, nbytes] : landing.entries) {
    uint64_t n = logical_size(value);
    sizes.emplace_back(key, n);
    logical_bytes += n;
  }

  // Under memory pressure the values go straight to files, named (and their keys marked as
  // arriving on disk) by the same call that decided so.
  std::vector<std::filesystem::path> paths;
  // The resident size of this moment, read before the lock: the heartbeat's figure can be a
  // second old, and a burst of arrivals is when the three-quarter rule and the pause matter.
  const uint64_t resident = w.read_resident_bytes ? w.read_resident_bytes() : sysmem::current_rss_bytes();
  std::vector<TaskKey> keys = keys_of(sizes);
  {
    auto st = co_await w.state->lock();
    paths = st->begin_landing(keys, resident, w.connection_counters->inbound_in_flight_bytes.load());
  }
  if (!landing.entries.empty() && !paths.empty()) {
    // The guard above holds its own copy of the byte count, so moving the landing away changes
    // nothing about what is given back, and the bytes stay counted until the files are written.
    co_await land_on_disk(w, std::move(landing), std::move(paths), std::move(sizes), logical_bytes, start_ns, wire_ns);
    co_return;
  }

  uint64_t t0 = now_ns();
  event::DataReceived received;
  received.from_worker = landing.from_worker;
  std::vector<TaskKey> undecodable;
  std::string first_error;
  uint64_t declared = 0;
  std::vector<std::variant<DataValue, std::string>> outcomes = deserialize_all(w, landing.entries);
  // outcomes[i] belongs to entries[i]; a value that fails is left out of received.values while the
  // others still go through.
  for (size_t i = 0; i < landing.entries.size(); ++i) {
    const auto& [key, value, nbytes] = landing.entries[i];
    if (nbytes > 0) declared = saturating_add(declared, static_cast<uint64_t>(nbytes));
    auto& decoded = outcomes[i];
    if (auto* dv = std::get_if<DataValue>(&decoded)) {
      received.values.push_back(event::ReceivedValue{key, std::move(*dv), nbytes});
    } else {
      const auto& err = std::get<std::string>(decoded);
      MOLVEX_ERROR("transfers", "Failed to deserialize received value {}: {}", key, err);
      if (first_error.empty()) first_error = err;
      undecodable.push_back(key);
    }
  }
  uint64_t t1 = now_ns();
  uint64_t deserialize_ns = t1 > t0 ? t1 - t0 : 0;
  std::vector<TaskKey> span_keys;
  if (tracing_enabled()) {
    span_keys = keys_of(sizes);
    record_deserialize_span(span_keys, declared, t0, t1);
  }

  record_recv_prefixes(*w.io_stats, sizes, logical_bytes, wire_ns, landing.queue_ns, landing.decompress_ns,
                       deserialize_ns);

  if (tracing_enabled()) record_recv_span(std::move(span_keys), logical_bytes, start_ns, landing.received_ns);
  received.figures = figures_of(landing, std::move(keys), logical_bytes, wire_ns, start_ns);
  received.figures->deserialize_ns = deserialize_ns;
  Instructions todo;
  {
    auto st = co_await w.state->lock();
    todo = st->handle_event(WorkerEvent(std::move(received)));
  }
  report_failed(w, std::move(undecodable), landing.from_worker, "deserialize failed: " + first_error);
  co_await execute_instructions(w, std::move(todo));
  w.io_check_tx.send(std::monostate{});
}

boost::asio::awaitable<void> receive_frame(Worker& w, comm::CompressedReceiveData frame, uint64_t received_ns,
                                           uint64_t wire_bytes, size_t key_count, std::shared_ptr<Permits> permits) {
  // The frame reader counted the frame's declared sizes; whatever road this takes, they
  // go back exactly once: here until the landing takes them over.
  uint64_t in_flight = positive_total(frame.keys);
  // Captured by reference: the guard reads in_flight when it runs, so setting it to 0 later leaves
  // this guard nothing to give back.
  auto release = async::on_scope_exit([&w, &in_flight] { give_back_in_flight(*w.connection_counters, in_flight); });

  // The permit is held to the end of the coroutine, so it limits whole landings, deserializing or
  // disk writes included, and not just decompression. Time spent waiting here counts towards
  // queue_ns.
  auto permit = co_await permits->acquire();
  uint64_t started = now_ns();
  uint64_t queue_ns = started > received_ns ? started - received_ns : 0;
  // What is needed after decompression is copied out now: the job below takes the frame, and if it
  // throws, this key list is what tells the scheduler which keys were lost.
  WorkerAddress from(frame.source);
  std::string target = std::string(frame.target.view());
  uint64_t send_start_ns = frame.send_start_ns, write_start_ns = frame.write_start_ns;
  std::vector<TaskKey> keys;
  keys.reserve(frame.keys.size());
  for (const auto& k : frame.keys) keys.push_back(k.key);

  comm::CompressedReceiveData::Outcome outcome;
  try {
    // Named, not built inside the co_await: g++ 12 destroys such temporaries twice.
    auto job = [f = std::move(frame)]() mutable { return std::move(f).decompress(); };
    auto decompressed = co_await async::run_blocking(std::move(job));
    outcome = std::move(decompressed);
  } catch (const async::BlockingTaskError& e) {
    MOLVEX_ERROR("transfers", "peer receive decompress task failed {} -> {} (keys={}, wire_bytes={}): {}",
                 from, target, key_count, wire_bytes, e.what());
    // The worker knows these keys will not arrive: tell the scheduler now.
    report_failed(w, std::move(keys), from, fmt::format("peer receive decompress failed: {}", e.what()));
    co_return;
  }
  uint64_t done = now_ns();
  if (!outcome.ok()) {
    const auto& err = *outcome.error;
    MOLVEX_ERROR("transfers", "peer receive decompress failed {} -> {} (keys={}, wire_bytes={}): {}", from, target,
                 key_count, wire_bytes, err.error_text);
    report_failed(w, err.keys, from, "peer receive decompress failed: " + err.error_text);
    co_return;
  }
  // A successful outcome must hold a ReceiveData message for a worker; std::get throws on any
  // other kind.
  auto& msg = std::get<envelope::ToWorker>(*outcome.message);
  auto& rd = std::get<worker_msg::ReceiveData>(msg.msg);
  Landing landing;
  landing.entries = std::move(rd.keys);
  landing.from_worker = from;
  landing.send_start_ns = send_start_ns;
  landing.write_start_ns = write_start_ns;
  landing.received_ns = received_ns;
  landing.wire_bytes = wire_bytes;
  landing.queue_ns = queue_ns;
  landing.decompress_ns = done > started ? done - started : 0;
  // Hands the count over and zeroes the local one in a single step. With 5,000,000 bytes in
  // flight, the landing's guard gives back 5,000,000 and the guard in this function gives back 0.
  landing.in_flight = std::exchange(in_flight, 0);
  co_await process_received_keys(w, std::move(landing));
}

}  // namespace molvex::worker::transfer
