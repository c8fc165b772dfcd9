/*
 * Keeps finished spans in one process-wide queue behind a mutex and answers queries over it. A
 * SpanGuard or a direct caller builds a SpanEvent, record_span stamps it with an origin and tries
 * the mutex once, and the span then stays queued until it is evicted, taken or cleared by a fresh
 * enable. Both query functions gather shared handles under the mutex and copy the spans after
 * releasing it. The on/off flag and the id counters are atomics outside the mutex, so a recorder
 * finds out that tracing is off without touching the collector.
 */
#include "core/tracing/tracing.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>

#include <boost/unordered/unordered_flat_map.hpp>
#include <fmt/format.h>

namespace molvex {

namespace {

// Each span sits in its own block, so that readers take handles under the collector's lock
// and copy the spans after releasing it: a recorder never waits for a lock, and drops its
// span while one is held.
struct Stored {
  uint64_t seq;  // insertion sequence: the cursor of incremental readers
  std::shared_ptr<SpanEvent> event;
};

// Every method expects the caller to hold `mutex`. `held_by_origin` must match the queue entry for
// entry, so whatever adds or removes spans updates both.
struct Collector {
  std::mutex mutex;
  bool exists = false;  // guarded by mutex
  std::deque<Stored> queue;
  uint64_t max_len = 0;
  uint64_t next_seq = 1;
  // Spans held per origin, for the totals of queries by origin.
  boost::unordered_flat_map<uint64_t, uint64_t> held_by_origin;

  // The origin is counted first because the next line moves the handle away.
  void push(std::shared_ptr<SpanEvent> e) {
    ++held_by_origin[e->origin];
    queue.push_back(Stored{next_seq++, std::move(e)});
  }
  // Needs a non-empty queue. A count that falls to zero is erased, so origins with no spans left
  // do not pile up in the map.
  void pop_oldest() {
    auto it = held_by_origin.find(queue.front().event->origin);
    if (it != held_by_origin.end() && --it->second == 0) held_by_origin.erase(it);
    queue.pop_front();
  }
  // `next_seq` runs on, so a cursor taken before the store was emptied still lies below every span
  // stored later.
  void clear() {
    queue.clear();
    held_by_origin.clear();
  }
};

Collector& collector() {
  static Collector* c = new Collector();  // lives for the whole process, never destroyed
  return *c;
}

std::atomic<bool> g_enabled{false};
// Runs in a query between letting go of the collector and copying its spans (tests only).
std::function<void()> g_copy_hook;
std::atomic<uint64_t> g_next_span_id{1};
std::atomic<uint64_t> g_next_trace_id{1};
std::atomic<uint64_t> g_next_origin{1};
thread_local uint64_t t_origin = 0;

// The epoch: set once, by the first enable_tracing, and read without a lock afterwards.
std::atomic<bool> g_epoch_set{false};
// Plain variables, published by the release store to `g_epoch_set`; read them only after an
// acquire load has seen it true.
uint64_t g_epoch_wall_ns = 0;
std::chrono::steady_clock::time_point g_epoch_instant;

uint64_t wall_ns() noexcept {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

// Under the collector's mutex.
void set_epoch_once() {
  if (g_epoch_set.load(std::memory_order_relaxed)) return;
  g_epoch_instant = std::chrono::steady_clock::now();
  g_epoch_wall_ns = wall_ns();
  // Must come last: a now_ns that sees the flag reads both epoch values without a lock.
  g_epoch_set.store(true, std::memory_order_release);
}

// substr clamps to the length of `s`, so a text shorter than the prefix compares unequal, and an
// empty prefix matches everything.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// With the epoch at wall time 1000 and 250 ns elapsed since, the result is 1250, even if the
// system clock was stepped in between.
uint64_t now_ns() noexcept {
  if (!g_epoch_set.load(std::memory_order_acquire)) return wall_ns();
  auto elapsed = std::chrono::steady_clock::now() - g_epoch_instant;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return g_epoch_wall_ns + (ns < 0 ? 0 : static_cast<uint64_t>(ns));
}

// Relaxed order is enough for the counters: fetch_add alone makes the values distinct, and no
// other data is published through them.
uint64_t next_span_id() noexcept { return g_next_span_id.fetch_add(1, std::memory_order_relaxed); }
uint64_t next_trace_id() noexcept { return g_next_trace_id.fetch_add(1, std::memory_order_relaxed); }
uint64_t next_span_origin() noexcept { return g_next_origin.fetch_add(1, std::memory_order_relaxed); }
void set_span_origin_of_this_thread(uint64_t origin) noexcept { t_origin = origin; }
uint64_t span_origin_of_this_thread() noexcept { return t_origin; }

void enable_tracing(uint64_t capacity) {
  Collector& c = collector();
  std::lock_guard lk(c.mutex);
  if (g_enabled.load(std::memory_order_relaxed) && c.exists) return;
  set_epoch_once();
  c.clear();
  // Gives back the memory of an earlier, possibly much larger store.
  c.queue.shrink_to_fit();
  c.max_len = capacity;
  c.exists = true;
  g_enabled.store(true, std::memory_order_relaxed);
}

void disable_tracing() noexcept { g_enabled.store(false, std::memory_order_relaxed); }
bool tracing_enabled() noexcept { return g_enabled.load(std::memory_order_relaxed); }

bool record_span(SpanEvent event) {
  if (!g_enabled.load(std::memory_order_relaxed)) return false;
  Collector& c = collector();
  if (event.origin == 0) event.origin = t_origin;
  auto stored = std::make_shared<SpanEvent>(std::move(event));  // allocated before locking
  std::unique_lock lk(c.mutex, std::try_to_lock);
  // `exists` is guarded by the mutex, so it is read only once the lock is owned.
  if (!lk.owns_lock() || !c.exists) return false;
  // Evicting before the push keeps the size within `max_len`. With a capacity of 0 the first span
  // enters the empty queue and the second one evicts it, which leaves the newest.
  if (c.queue.size() >= c.max_len && !c.queue.empty()) c.pop_oldest();
  c.push(std::move(stored));
  return true;
}

std::vector<SpanEvent> take_spans() {
  Collector& c = collector();
  std::vector<SpanEvent> out;
  std::deque<Stored> taken;
  {
    std::lock_guard lk(c.mutex);
    if (!c.exists) return out;
    taken.swap(c.queue);
    // The spans left with the swap, so their counts must go in the same critical section.
    c.held_by_origin.clear();
  }
  // Swapped out under the lock; moved into the result without holding it (a span a query
  // still holds a handle to is copied instead).
  out.reserve(taken.size());
  // No new handle can be taken from the collector after the swap, so a count of 1 means this queue
  // is the sole owner; a higher one means a query has yet to copy the span.
  for (auto& s : taken) out.push_back(s.event.use_count() == 1 ? std::move(*s.event) : *s.event);
  return out;
}

// An unset field lets every span pass. The minimum duration is inclusive, while the time and id
// bounds are strict: with `start_ns` 100, a span that ended at 100 is rejected. A span without
// keys fails any `task_key` filter.
bool SpanFilter::matches(const SpanEvent& s) const {
  if (name_prefix && !starts_with(s.name, *name_prefix)) return false;
  if (min_duration_ns && s.duration_ns() < *min_duration_ns) return false;
  if (task_key) {
    bool found = false;
    for (const auto& k : s.keys)
      if (k.view() == *task_key) {
        found = true;
        break;
      }
    if (!found) return false;
  }
  if (start_ns && !(s.end_ns > *start_ns)) return false;
  if (end_ns && !(s.start_ns < *end_ns)) return false;
  if (min_span_id && !(s.span_id > *min_span_id)) return false;
  return true;
}

SpanQueryResult query_spans(const SpanFilter& filter, std::optional<uint64_t> origin) {
  Collector& c = collector();
  SpanQueryResult r;
  std::vector<std::shared_ptr<SpanEvent>> taken;
  {
    std::lock_guard lk(c.mutex);
    if (!c.exists) return r;
    // The total is taken before filtering and before the early return, so a query with limit 0
    // still reports how many spans are held.
    if (origin) {
      auto held = c.held_by_origin.find(*origin);
      r.held = held == c.held_by_origin.end() ? 0 : held->second;
    } else {
      r.held = c.queue.size();
    }
    const uint64_t limit = filter.limit.value_or(UINT64_MAX);
    if (limit == 0 || r.held == 0) return r;
    // Every span is examined: a span id lower bound is a filter, not a place to stop, since
    // spans are stored in the order they end and a long span sits behind younger ids.
    for (auto it = c.queue.rbegin(); it != c.queue.rend(); ++it) {
      if (origin && it->event->origin != *origin) continue;
      if (!filter.matches(*it->event)) continue;
      taken.push_back(it->event);
      // The walk runs from newest to oldest, so stopping here keeps the newest matches. For
      // matches with sequences 5, 6 and 9 and a limit of 2 it gathers 9 then 6, and the reversed
      // copy below returns 6, 9.
      if (taken.size() >= limit) break;
    }
  }
  if (g_copy_hook) g_copy_hook();
  r.spans.reserve(taken.size());
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) r.spans.push_back(**it);
  return r;
}

SpanBatch query_spans_after(uint64_t after_seq, const SpanFilter& filter, uint64_t limit) {
  Collector& c = collector();
  SpanBatch b;
  // With nothing new, or a limit of 0, the reader gets its own cursor back.
  b.next_seq = after_seq;
  std::vector<std::shared_ptr<SpanEvent>> taken;
  {
    std::lock_guard lk(c.mutex);
    if (!c.exists) return b;
    b.held = c.queue.size();
    // Sequences ascend through the queue, which allows a binary search. If the span at the cursor
    // is already evicted, the search lands on the oldest one held.
    auto first = std::partition_point(c.queue.begin(), c.queue.end(),
                                      [&](const Stored& s) { return s.seq <= after_seq; });
    for (auto it = first; it != c.queue.end() && taken.size() < limit; ++it) {
      // The cursor also moves past spans that do not match, so they are not examined again. From
      // cursor 4 with limit 1, a non-matching 5 and a matching 6 give span 6 and cursor 6; 7 is
      // left for the next call.
      b.next_seq = it->seq;
      if (filter.matches(*it->event)) taken.push_back(it->event);
    }
  }
  if (g_copy_hook) g_copy_hook();
  b.spans.reserve(taken.size());
  for (const auto& e : taken) b.spans.push_back(*e);
  return b;
}

std::unique_lock<std::mutex> lock_collector_for_tests() {
  return std::unique_lock<std::mutex>(collector().mutex);
}

void set_query_copy_hook_for_tests(std::function<void()> hook) { g_copy_hook = std::move(hook); }

// For 1000 bytes compressed to 250 the ratio is 0.250000 and the factor 4.000000; a zero divisor
// gives 0.000000.
std::vector<std::pair<std::string, std::string>> byte_metadata(uint64_t u, uint64_t c) {
  auto ratio = [](uint64_t num, uint64_t den) {
    if (den == 0) return std::string("0.000000");
    return fmt::format("{:.6f}", static_cast<double>(num) / static_cast<double>(den));
  };
  return {
      {"uncompressed_bytes", std::to_string(u)},
      {"compressed_bytes", std::to_string(c)},
      {"compression_ratio", ratio(c, u)},
      {"compression_factor", ratio(u, c)},
  };
}

SpanEventWire to_wire(const SpanEvent& e) {
  SpanEventWire w{e.trace_id, e.span_id, e.parent_span_id, std::string(e.name), e.start_ns,
                  e.end_ns,   e.count,   {},                e.metadata};
  w.keys.reserve(e.keys.size());
  for (const auto& k : e.keys) w.keys.push_back(k.str());
  return w;
}

SpanEvent from_wire(SpanEventWire w) {
  SpanEvent e;
  e.trace_id = w.trace_id;
  e.span_id = w.span_id;
  e.parent_span_id = w.parent_span_id;
  // `name` is only a view, so the text must move into a shared owner before `w` is destroyed;
  // copies of the event share that owner.
  e.set_owned_name(std::move(w.name));
  e.start_ns = w.start_ns;
  e.end_ns = w.end_ns;
  e.count = w.count;
  e.keys.reserve(w.keys.size());
  for (auto& k : w.keys) e.keys.emplace_back(k);
  e.metadata = std::move(w.metadata);
  return e;
}

bool record_span(std::string_view static_name, uint64_t start_ns, uint64_t end_ns, std::optional<uint64_t> count,
                 std::vector<TaskKey> keys, std::vector<std::pair<std::string, std::string>> metadata) {
  SpanEvent e;
  e.span_id = next_span_id();
  // Stored as a view without an owner: the text must outlive every copy of the span.
  e.name = static_name;
  e.start_ns = start_ns;
  e.end_ns = end_ns;
  e.count = count;
  e.keys = std::move(keys);
  e.metadata = std::move(metadata);
  return record_span(std::move(e));
}

std::optional<SpanGuard> SpanGuard::start(uint64_t trace_id, uint64_t parent_span_id,
                                          std::string_view static_name) {
  // The flag is read again when the span is recorded, so a span still open when recording goes off
  // is dropped.
  if (!g_enabled.load(std::memory_order_relaxed)) return std::nullopt;
  SpanEvent e;
  e.trace_id = trace_id;
  e.span_id = next_span_id();
  e.parent_span_id = parent_span_id;
  e.name = static_name;
  e.start_ns = now_ns();
  return SpanGuard(std::move(e));
}

SpanGuard& SpanGuard::operator=(SpanGuard&& o) noexcept {
  if (this != &o) {
    // The span this guard already holds is ended and recorded before it is overwritten.
    finish();
    event_ = std::move(o.event_);
    live_ = std::exchange(o.live_, false);
  }
  return *this;
}

void SpanGuard::finish() {
  if (!live_) return;
  // Cleared first, so that the destructor's call after an explicit finish does nothing.
  live_ = false;
  event_.end_ns = now_ns();
  record_span(std::move(event_));
}

std::optional<SpanGuard> span_with_key(uint64_t trace_id, uint64_t parent_span_id,
                                       std::string_view static_name, TaskKey key) {
  auto g = SpanGuard::start(trace_id, parent_span_id, static_name);
  if (g) g->add_key(std::move(key));
  return g;
}

}  // namespace molvex
