#include "core/logs/log_buffer.hpp"

#include <algorithm>

#include "core/config/config.hpp"

namespace molvex {

LogBuffer::LogBuffer() : LogBuffer(config::log_buffer_capacity()) {}

LogBuffer::LogBuffer(uint64_t capacity) : capacity_(capacity ? capacity : 1) {}

void LogBuffer::push(LogEntry entry) {
  if (entry.level == LogLevel::Error) ++error_count_;
  if (entries_.size() < capacity_) {
    // Grow geometrically but never past the capacity: memory follows use, not the setting.
    if (entries_.size() == entries_.capacity()) {
      uint64_t want = std::max<uint64_t>(16, entries_.size() * 2);
      entries_.reserve(static_cast<size_t>(std::min(want, capacity_)));
    }
    entries_.push_back(std::move(entry));
  } else {
    entries_[head_] = std::move(entry);
  }
  head_ = (head_ + 1) % capacity_;
  ++total_pushed_;
}

std::vector<LogEntry> LogBuffer::query(const LogFilter& f) const {
  std::vector<LogEntry> out;
  const uint64_t n = entries_.size();
  if (f.limit == 0 || n == 0) return out;
  for (uint64_t k = 0; k < n; ++k) {
    // Newest first: the slot before head, wrapping over the stored entries. Counted within
    // the stored entries, never the capacity, so a capacity near 2^64 cannot overflow it.
    uint64_t idx = k < head_ ? head_ - 1 - k : head_ + n - 1 - k;
    const LogEntry& e = entries_[idx];
    if (f.min_level && e.level < *f.min_level) continue;
    if (f.since_ns && !(e.timestamp_ns > *f.since_ns)) continue;
    if (f.target_contains && e.target.find(*f.target_contains) == std::string::npos) continue;
    if (f.message_contains && !f.message_contains->empty() &&
        e.message.find(*f.message_contains) == std::string::npos)
      continue;
    if (f.source && !(*f.source == e.source)) continue;
    out.push_back(e);
    if (out.size() >= f.limit) break;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace molvex
