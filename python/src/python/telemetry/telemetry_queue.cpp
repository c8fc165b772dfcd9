#include "python/telemetry/telemetry_queue.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "core/tracing/tracing.hpp"

namespace molvex::telemetry {
namespace {

struct Queue {
  std::mutex mu;
  std::deque<ClientEventWire> events;
  // The collector's insertion sequence of the last span looked at: a long
  // span that ends after shorter ones still has a sequence past the cursor,
  // so it is shipped once, never skipped or repeated.
  uint64_t span_cursor = 0;
};

Queue& queue() {
  static Queue q;
  return q;
}

}  // namespace

bool take_ownership() noexcept {
  bool expected = false;
  return OWNER_TAKEN.compare_exchange_strong(expected, true);
}

void give_up_ownership() noexcept { OWNER_TAKEN.store(false); }

void push_event(ClientEventWire event) {
  if (!OWNER_TAKEN.load()) return;
  Queue& q = queue();
  std::lock_guard lk(q.mu);
  if (q.events.size() < kQueueLimit) q.events.push_back(std::move(event));
}

void flush_once(const ClientId& client_id, const Send& send, std::vector<ClientMetricsPoint>& samples) {
  sched_msg::ClientTelemetry msg;
  msg.client = client_id;
  {
    Queue& q = queue();
    std::lock_guard lk(q.mu);  // then the collector's lock, inside
    SpanFilter filter;
    filter.name_prefix = std::string(kClientSpanPrefix);
    SpanBatch batch = query_spans_after(q.span_cursor, filter, kSpansPerFlush);
    q.span_cursor = batch.next_seq;
    msg.spans.reserve(batch.spans.size());
    for (const SpanEvent& s : batch.spans) msg.spans.push_back(to_wire(s));
    const size_t n = std::min(q.events.size(), kEventsPerFlush);
    msg.events.assign(std::make_move_iterator(q.events.begin()), std::make_move_iterator(q.events.begin() + n));
    q.events.erase(q.events.begin(), q.events.begin() + n);
  }
  msg.metrics = std::move(samples);
  samples.clear();
  if (msg.spans.empty() && msg.events.empty() && msg.metrics.empty()) return;
  (void)send(Message(envelope::ToScheduler{SchedulerMessage(std::move(msg))}));
}

void reset_for_tests() {
  Queue& q = queue();
  std::lock_guard lk(q.mu);
  q.events.clear();
  q.span_cursor = 0;
  OWNER_TAKEN.store(false);
}

}  // namespace molvex::telemetry
