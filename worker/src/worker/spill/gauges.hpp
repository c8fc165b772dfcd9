// The byte gauges the spill and unspill pipelines reserve on while they hold data, and the
// disk write bandwidth estimate their codec choice reads. Each gauge is an atomic that the
// owner (the worker's I/O statistics) keeps alive through the shared pointers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace molvex::worker::spill {

using Gauge = std::shared_ptr<std::atomic<uint64_t>>;

struct SpillGauges {
  Gauge spill_serialized;
  Gauge spill_compressed;
  Gauge unspill_current_compressed;
  Gauge unspill_decompressed;
  std::shared_ptr<std::atomic<double>> disk_bandwidth;  // bytes per second, 0 until measured

  // Fresh counters of their own (tests, benchmarks).
  static SpillGauges standalone() {
    return {std::make_shared<std::atomic<uint64_t>>(0), std::make_shared<std::atomic<uint64_t>>(0),
            std::make_shared<std::atomic<uint64_t>>(0), std::make_shared<std::atomic<uint64_t>>(0),
            std::make_shared<std::atomic<double>>(0.0)};
  }
};

// Bytes counted on one gauge for as long as the object lives. An amount of 0 leaves the
// gauge alone.
class Reservation {
 public:
  Reservation() = default;
  Reservation(Gauge gauge, uint64_t bytes) : bytes_(bytes) {
    if (gauge && bytes > 0) {
      gauge->fetch_add(bytes, std::memory_order_relaxed);
      gauge_ = std::move(gauge);
    }
  }
  Reservation(Reservation&& o) noexcept : gauge_(std::move(o.gauge_)), bytes_(std::exchange(o.bytes_, 0)) {}
  Reservation& operator=(Reservation&& o) noexcept {
    if (this != &o) {
      release();
      gauge_ = std::move(o.gauge_);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() { release(); }

  uint64_t bytes() const { return bytes_; }
  void release() {
    if (gauge_) gauge_->fetch_sub(bytes_, std::memory_order_relaxed);
    gauge_.reset();
    bytes_ = 0;
  }

 private:
  Gauge gauge_;
  uint64_t bytes_ = 0;
};

}  // namespace molvex::worker::spill
