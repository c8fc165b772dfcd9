/*
 * Keeps a byte count added to one shared gauge while a guard object lives, and subtracts the same
 * count when it is released, overwritten or destroyed.
 */
#include "worker/lib/io_stats.hpp"

#include <utility>

namespace molvex::worker {

CurrentBytes::CurrentBytes(std::shared_ptr<WorkerIoStats> stats, uint64_t bytes, CurrentBytesKind kind)
    : stats_(std::move(stats)), bytes_(bytes), kind_(kind) {
  // Without a record or with zero bytes the guard touches no gauge.
  if (stats_ && bytes_ > 0) stats_->gauges[static_cast<size_t>(kind_)].fetch_add(bytes_, std::memory_order_relaxed);
}

CurrentBytes::~CurrentBytes() { release(); }

// Zeroing the source's count keeps its destructor from subtracting the bytes a second time.
CurrentBytes::CurrentBytes(CurrentBytes&& o) noexcept
    : stats_(std::move(o.stats_)), bytes_(std::exchange(o.bytes_, 0)), kind_(o.kind_) {}

CurrentBytes& CurrentBytes::operator=(CurrentBytes&& o) noexcept {
  if (this != &o) {
    // Must precede the assignments, as it needs the old record, count and kind.
    release();
    stats_ = std::move(o.stats_);
    bytes_ = std::exchange(o.bytes_, 0);
    kind_ = o.kind_;
  }
  return *this;
}

void CurrentBytes::release() noexcept {
  if (stats_ && bytes_ > 0) stats_->gauges[static_cast<size_t>(kind_)].fetch_sub(bytes_, std::memory_order_relaxed);
  bytes_ = 0;
  stats_.reset();
}

}  // namespace molvex::worker
