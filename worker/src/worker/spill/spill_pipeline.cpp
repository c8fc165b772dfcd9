#include "worker/spill/spill_pipeline.hpp"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "comm/compression/choice.hpp"
#include "core/logs/log.hpp"
#include "worker/spill/spans.hpp"
#include "core/values/py_object.hpp"

namespace molvex::worker::spill {

namespace asio = boost::asio;

namespace {

uint64_t since(std::chrono::steady_clock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count();
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

}  // namespace

uint64_t raw_worthwhile_size(uint64_t payload_bytes) {
  // A codec's container must save 2% of the payload to be kept.
  return payload_bytes - payload_bytes / 50;
}

// The one outcome a value is owed. Whoever ends up with the slot either fulfils it or,
// by dropping it, reports the value as lost to the pipeline.
class SpillSlot {
 public:
  SpillSlot(TaskKey key, std::filesystem::path path, async::Sender<SpillOutcome> results)
      : key_(std::move(key)), path_(std::move(path)), results_(std::move(results)), armed_(true) {}
  SpillSlot(SpillSlot&& o) noexcept
      : key_(std::move(o.key_)), path_(std::move(o.path_)), results_(std::move(o.results_)),
        armed_(std::exchange(o.armed_, false)) {}
  SpillSlot& operator=(SpillSlot&&) = delete;
  ~SpillSlot() {
    if (armed_) fulfil("spill pipeline stopped before the value was written");
  }

  // False when nobody receives outcomes any more.
  bool fulfil(std::variant<SpillSuccess, std::string> outcome) {
    armed_ = false;
    return results_.send(SpillOutcome{std::move(key_), std::move(path_), std::move(outcome)});
  }

 private:
  TaskKey key_;
  std::filesystem::path path_;
  async::Sender<SpillOutcome> results_;
  bool armed_;
};

struct SpillPipeline::Item {
  SpillSlot slot;
  PreparedSpill prepared;
  Reservation serialized;
};

namespace {

struct Written {
  SpillSlot slot;
  CompressedSpill spill;
};

struct Stages {
  SpillGauges gauges;
  SpillSettings settings;
  async::BlockingPool* pool;
};

asio::awaitable<void> compress_stage(std::shared_ptr<Stages> st, async::Receiver<SpillPipeline::Item> rx,
                                     async::Sender<Written> tx) {
  while (auto item = co_await rx.recv()) {
    double bw = st->settings.disk_bandwidth_override.value_or(
        st->gauges.disk_bandwidth ? st->gauges.disk_bandwidth->load(std::memory_order_relaxed) : 0.0);
    const bool force_raw = st->settings.force_raw;
    std::variant<CompressedSpill, std::string> r;
    try {
      auto job = [p = std::move(item->prepared), held = std::move(item->serialized), bw, force_raw]() mutable {
        auto out = compress_spill(std::move(p), bw, force_raw);
        held.release();  // after the compress mutex is released
        return out;
      };
      r = co_await async::run_blocking(*st->pool, std::move(job));
    } catch (const async::BlockingTaskError& e) {
      MOLVEX_ERROR("spill", "SpillPipeline compress failed: {}", e.what());
      item->slot.fulfil(fmt::format("SpillPipeline compress failed: {}", e.what()));
      continue;
    }
    if (auto* err = std::get_if<std::string>(&r)) {
      MOLVEX_ERROR("spill", "SpillPipeline compress failed: {}", *err);
      item->slot.fulfil(std::move(*err));
      continue;
    }
    Written w{std::move(item->slot), std::move(std::get<CompressedSpill>(r))};
    w.spill.compressed_bytes = Reservation(st->gauges.spill_compressed, w.spill.container_bytes);
    if (!co_await tx.async_send(std::move(w))) {
      MOLVEX_DEBUG("spill", "SpillPipeline write channel closed");
      break;
    }
  }
  MOLVEX_DEBUG("spill", "SpillPipeline compress dispatcher exiting");
}

asio::awaitable<void> write_stage(std::shared_ptr<Stages> st, async::Receiver<Written> rx) {
  while (auto w = co_await rx.recv()) {
    CompressedSpill& c = w->spill;
    std::variant<SpillSuccess, std::string> outcome;
    try {
      // The job owns what is written, the value's memory included.
      CompressedSpill data;
      data.path = c.path;
      data.header = std::move(c.header);
      data.containers = std::move(c.containers);
      data.payloads = std::move(c.payloads);
      data.owned = std::move(c.owned);
      data.borrowed = std::move(c.borrowed);
      auto job = [data = std::move(data), opt = st->settings.write]() mutable { return write_compressed(data, opt); };
      auto r = co_await async::run_blocking(*st->pool, std::move(job));
      if (r.ok()) {
        const WriteTimings& t = r.value();
        record_write_spans(c.key, t, c.logical_bytes, c.container_bytes);
        outcome = SpillSuccess{c.logical_bytes, c.container_bytes, c.serialize_ns, c.compress_ns,
                               t.write_ns,      t.fsync_ns,        c.codecs};
      } else {
        outcome = r.error().text;
      }
    } catch (const async::BlockingTaskError& e) {
      outcome = fmt::format("spill write task failed: {}", e.what());
    }
    c.compressed_bytes.release();
    if (!w->slot.fulfil(std::move(outcome))) {
      MOLVEX_DEBUG("spill", "SpillPipeline result channel closed");
      break;
    }
  }
  MOLVEX_DEBUG("spill", "SpillPipeline writer exiting");
}

}  // namespace

std::variant<CompressedSpill, std::string> compress_spill(PreparedSpill&& item, double disk_bandwidth,
                                                          bool force_raw) {
  std::lock_guard cm(compress_mutex());
  const auto t0 = std::chrono::steady_clock::now();
  SerializedValue& v = item.value;
  if (!v.buffers.empty() && !v.zero_copy_buffers.empty())
    return std::string("value holds both owned and zero-copy buffers; refusing to write only one of them");

  CompressedSpill out;
  const size_t n = v.buffer_count();
  out.containers.reserve(n);
  out.payloads.reserve(n);
  uint64_t logical = 0;
  bool follows_any = false;
  const auto est = compression::RatioEstimates::cold();
  compression::CompressConfig cfg = compression::CompressConfig::process();
  cfg.raw_head_only = true;
  for (size_t i = 0; i < n; ++i) {
    std::span<const uint8_t> b = v.buffer(i);
    uint8_t itemsize = i < v.buffer_itemsizes.size() ? v.buffer_itemsizes[i] : 1;
    auto c = compression::compress_buffer(b, force_raw, itemsize, est, disk_bandwidth, cfg);
    // The codec is chosen from estimates (and, until large writes have measured the disk,
    // without a bandwidth), so bytes that do not compress can still come out in a codec's
    // container: one that saves too little is replaced by the raw form, which reads back
    // without decoding.
    if (!c.payload_follows && c.container.size() >= raw_worthwhile_size(b.size())) {
      c.container = compression::raw_head(b);
      c.payload_follows = true;
    }
    const ByteView payload = c.payload_follows ? b : ByteView{};
    out.codecs.add(c.container, b.size());
    // The bucket counted the head alone; the payload goes to disk right behind it.
    out.codecs.wire[static_cast<size_t>(compression::container_codec(c.container))] += payload.size();
    out.container_bytes += c.container.size() + payload.size();
    logical += b.size();
    follows_any = follows_any || c.payload_follows;
    out.containers.push_back(std::move(c.container));
    out.payloads.push_back(payload);
  }
  out.header = std::move(v.header);
  // Raw payloads are written from the value's own memory: it goes along (moving the owned
  // buffers keeps their bytes where they are). Otherwise the value is done with.
  if (follows_any) {
    out.owned = std::move(v.buffers);
    out.borrowed = std::move(v.zero_copy_buffers);
  } else if (!v.zero_copy_buffers.empty()) {
    with_interpreter_lock([&] { v.zero_copy_buffers.clear(); });
  }
  out.compress_ns = since(t0);
  out.logical_bytes = logical + out.header.size();
  record_compress_span(item.key, out.compress_ns, out.logical_bytes, out.container_bytes);
  out.key = std::move(item.key);
  out.path = std::move(item.path);
  out.serialize_ns = item.serialize_ns;
  v.buffers.clear();
  return out;
}

IoResult<WriteTimings> write_compressed(CompressedSpill& spill, const WriteOptions& opt) {
  std::vector<SpillPiece> pieces;
  pieces.reserve(spill.containers.size());
  for (size_t i = 0; i < spill.containers.size(); ++i)
    pieces.push_back({spill.containers[i], i < spill.payloads.size() ? spill.payloads[i] : ByteView{}});
  auto r = write_spill(spill.path, spill.header, pieces, opt);
  spill.payloads.clear();
  spill.containers.clear();
  spill.owned.clear();
  if (!spill.borrowed.empty()) with_interpreter_lock([&] { spill.borrowed.clear(); });
  return r;
}

std::shared_ptr<SpillPipeline> SpillPipeline::create(asio::any_io_executor ex, SpillGauges gauges,
                                                     async::Sender<SpillOutcome> results, SpillSettings settings,
                                                     async::BlockingPool* pool, const async::TaskSet* tasks) {
  auto st = std::make_shared<Stages>(Stages{gauges, std::move(settings), pool ? pool : &async::blocking_pool_of(ex)});
  auto [tx, rx] = async::channel<Item>(8);
  auto [wtx, wrx] = async::channel<Written>(8);
  // A set that has closed refuses the stages: their channel ends go with them, and a
  // submit then fails at once.
  const async::TaskSet set = tasks ? *tasks : async::TaskSet();
  set.spawn(ex, compress_stage(st, std::move(rx), std::move(wtx)));
  set.spawn(ex, write_stage(st, std::move(wrx)));
  std::shared_ptr<SpillPipeline> p(new SpillPipeline());
  p->gauges_ = std::move(gauges);
  p->results_ = std::move(results);
  p->tx_ = std::move(tx);
  return p;
}

SpillPipeline::~SpillPipeline() = default;

void SpillPipeline::close() { tx_.close(); }

asio::awaitable<bool> SpillPipeline::submit(PreparedSpill item) {
  SpillSlot slot(item.key, item.path, results_);
  if (tx_.is_closed()) {
    slot.fulfil("Pipeline submit failed");
    co_return false;
  }
  Reservation held(gauges_.spill_serialized, item.total_bytes);
  // Named, not a temporary inside the co_await: g++ 12 mishandles those.
  Item queued{std::move(slot), std::move(item), std::move(held)};
  co_return co_await tx_.async_send(std::move(queued));
}

}  // namespace molvex::worker::spill
