// The process-wide span collector.
//
// Off at load. enable_tracing creates a bounded first-in-first-out store of finished spans
// and turns recording on; disable_tracing only turns recording off (the spans stay readable).
// Turning it on again starts from an empty store. record_span never waits: when another
// thread holds the collector the span is dropped, so tracing cannot stall a hot path.
//
// Span times come from now_ns: the wall clock until recording is first enabled, then a
// monotonic clock anchored to the wall clock at that moment.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tracing/span_types.hpp"

namespace molvex {

// Nanoseconds since the Unix epoch (see above); 0 before the epoch.
uint64_t now_ns() noexcept;

// Ids: unique within the process, never 0.
uint64_t next_span_id() noexcept;
uint64_t next_trace_id() noexcept;

// Origins: a process can host several nodes (a scheduler, workers) that share its one
// collector. A thread that works for one node carries that node's origin, and every span it
// records is stamped with it, so that each node can answer for the spans of its own threads.
// Unique within the process, never 0.
uint64_t next_span_origin() noexcept;
// The calling thread's origin from now on (0: none).
void set_span_origin_of_this_thread(uint64_t origin) noexcept;
uint64_t span_origin_of_this_thread() noexcept;

// Starts recording with a store of at most `capacity` spans (a store of 0 keeps the newest
// one). While recording is already on, nothing changes. The store grows as spans arrive, so a
// large capacity costs nothing up front.
void enable_tracing(uint64_t capacity);
void disable_tracing() noexcept;
bool tracing_enabled() noexcept;

// Keeps the span, dropping the oldest when the store is full; dropped without waiting when
// recording is off, no store exists, or another thread holds the collector. True when kept.
// A span without an origin takes the recording thread's.
bool record_span(SpanEvent event);
// A finished span with a fresh id, no trace and a static name, kept as record_span keeps it.
// The callers check tracing_enabled first, so that nothing is built while recording is off.
bool record_span(std::string_view static_name, uint64_t start_ns, uint64_t end_ns, std::optional<uint64_t> count,
                 std::vector<TaskKey> keys, std::vector<std::pair<std::string, std::string>> metadata = {});

// Every held span, oldest first; the store stays, empty.
std::vector<SpanEvent> take_spans();

struct SpanQueryResult {
  std::vector<SpanEvent> spans;  // oldest first
  uint64_t held = 0;             // spans in the store when the query ran (of the origin asked)
};
// The newest `filter.limit` matching spans (all without a limit, none with 0), in store order;
// given an origin, only spans of that origin.
SpanQueryResult query_spans(const SpanFilter& filter, std::optional<uint64_t> origin = std::nullopt);

// For incremental readers (feeds, shipping): every matching span stored after the cursor
// `after_seq`, oldest first, at most `limit`, with the cursor to pass next time. The cursor
// is the store's insertion sequence, not a span id, so a long span that ends after shorter
// ones is neither skipped nor seen twice.
struct SpanBatch {
  std::vector<SpanEvent> spans;
  uint64_t next_seq = 0;
  uint64_t held = 0;
};
SpanBatch query_spans_after(uint64_t after_seq, const SpanFilter& filter,
                            uint64_t limit = UINT64_MAX);

// Transfer and spill metadata: uncompressed and compressed bytes, ratio and factor.
std::vector<std::pair<std::string, std::string>> byte_metadata(uint64_t uncompressed,
                                                               uint64_t compressed);

// An open span; records itself when it goes out of scope (unless moved from or cancelled).
class SpanGuard {
 public:
  // Nothing when recording is off.
  static std::optional<SpanGuard> start(uint64_t trace_id, uint64_t parent_span_id,
                                        std::string_view static_name);
  SpanGuard(SpanGuard&& o) noexcept : event_(std::move(o.event_)), live_(std::exchange(o.live_, false)) {}
  SpanGuard& operator=(SpanGuard&& o) noexcept;
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  ~SpanGuard() { finish(); }

  uint64_t span_id() const noexcept { return event_.span_id; }
  uint64_t trace_id() const noexcept { return event_.trace_id; }
  SpanEvent& event() noexcept { return event_; }
  void set_count(uint64_t n) { event_.count = n; }
  void add_key(TaskKey k) { event_.keys.push_back(std::move(k)); }
  void add_metadata(std::string k, std::string v) { event_.metadata.emplace_back(std::move(k), std::move(v)); }
  // Ends the span now and records it.
  void finish();
  // Ends the span without recording it.
  void cancel() noexcept { live_ = false; }

 private:
  explicit SpanGuard(SpanEvent e) : event_(std::move(e)), live_(true) {}
  SpanEvent event_;
  bool live_;
};

// A guard concerning one task key; nothing (and the key released) when recording is off.
std::optional<SpanGuard> span_with_key(uint64_t trace_id, uint64_t parent_span_id,
                                       std::string_view static_name, TaskKey key);

// Holds the collector's mutex (tests of the no-wait rule).
std::unique_lock<std::mutex> lock_collector_for_tests();
// Called by span queries after they let go of the collector and before they copy the spans
// they found; empty to remove.
void set_query_copy_hook_for_tests(std::function<void()> hook);

}  // namespace molvex
