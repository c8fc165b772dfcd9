// The bounded circular buffer of captured log entries that a scheduler or worker keeps for
// the observability API. Owned by one host; not thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "core/logs/log_types.hpp"

namespace molvex {

class LogBuffer {
 public:
  // Capacity from MOLVEX_LOG_BUFFER_CAPACITY (default 50000).
  LogBuffer();
  // At least 1. Storage grows as entries arrive, up to the capacity, so a very large
  // capacity costs nothing until it is used.
  explicit LogBuffer(uint64_t capacity);

  void push(LogEntry entry);
  // The newest matching entries, oldest first, at most `limit` of them (0 gives none).
  std::vector<LogEntry> query(const LogFilter& filter) const;

  uint64_t capacity() const noexcept { return capacity_; }
  uint64_t size() const noexcept { return entries_.size(); }
  uint64_t total_pushed() const noexcept { return total_pushed_; }
  uint64_t error_count() const noexcept { return error_count_; }

 private:
  std::vector<LogEntry> entries_;
  uint64_t capacity_;
  uint64_t head_ = 0;  // slot of the next entry; the oldest once full
  uint64_t total_pushed_ = 0;
  uint64_t error_count_ = 0;
};

}  // namespace molvex
