// Client telemetry: timing spans into the span collector, events into the event log and the
// active phases, resource samples into the per-client history. Everything a client sends here
// is kept for a while, so every part of it is bounded.
#include <algorithm>

#include "scheduler/lib/message_arms.hpp"
#include "core/logs/log.hpp"
#include "core/tracing/tracing.hpp"
#include "core/types/debug_text.hpp"

namespace molvex::service {

namespace {

using namespace molvex::scheduler;

using Metadata = std::vector<std::pair<std::string, std::string>>;

// The first pairs that fit the bounds; longer pairs are left out whole (never cut inside a
// character).
Metadata bounded(Metadata in) {
  // Pairs are taken in their original order until 32 are kept. Key and value share one limit of
  // 1024 bytes: a 1000-byte key with a 24-byte value is kept, with a 25-byte value it is skipped.
  // A skipped pair uses up no place, so later short pairs can still get in.
  Metadata out;
  for (auto& p : in) {
    if (out.size() == kMaxTelemetryMetadata) break;
    if (p.first.size() + p.second.size() > kMaxTelemetryText) continue;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

const std::vector<std::string_view>& known_span_names() {
  // Built once, on first use. The views point at string literals, so an entry stays valid for the
  // whole run and can be held without a copy.
  static const std::vector<std::string_view> names = {
      "worker.receive_task", "worker.task_complete", "worker.store_data", "worker.handle_event", "worker.exec.gil",
      "worker.exec.deserialize", "worker.exec.call", "worker.deserialize", "worker.idle", "worker.paused",
      "worker.transfer.recv", "worker.send_data_to_scheduler", "worker.spill.serialize", "worker.spill.compress",
      "worker.spill.write", "worker.spill.mutex_wait", "worker.unspill.read", "worker.unspill.decompress",
      "worker.unspill.deserialize", "worker.unspill.mutex_wait", "scheduler.handle_message",
      "scheduler.handle_worker_message", "scheduler.handle_update_graph", "scheduler.transition",
      "scheduler.batch_transitions", "scheduler.tasks_finished", "scheduler.data_received",
      "scheduler.decide_worker", "scheduler.ingest.add_tasks", "scheduler.ingest.mark_keys",
      "scheduler.ingest.release", "scheduler.ingest.reverse_deps", "scheduler.ingest.transitions",
      "scheduler.expand.unpickle", "scheduler.expand.build_graph", "scheduler.expand.dask_order",
      "scheduler.expand.build_task_specs", "scheduler.expand.output_keys", "scheduler.sender.flush_client",
      "scheduler.sender.flush_worker", "scheduler.metrics", "comm.recv", "client.dask_get", "client.dask_compute",
      "client.dask_persist", "client.dask_gather", "client.translate_graph", "client.submit_graph",
      "client.dask_order", "client.serialize_tasks", "client.convert_legacy", "client.optimize",
      "client.unpack_collections", "client.lower_graph", "client.repack_results", "client.submit.serialize",
      "client.submit.send", "client.gather.wait", "client.gather.deserialize", "client.gather", "client.map.send",
      "client.receive_result", "python_unknown"};
  return names;
}

// Works in a fixed order: spans, events, phases ended by the spans, then metrics. Events come
// before the phase check so that a phase set by an event can be ended by a span in the same
// message.
void handle_client_telemetry(SchedulerState& st, sched_msg::ClientTelemetry m) {
  const auto& table = known_span_names();
  // The names are views into the static table, not into the message, so they outlive the loop that
  // takes the spans apart.
  std::vector<std::pair<std::string_view, uint64_t>> ended;  // (name, trace id) of recorded spans
  for (auto& span : m.spans) {
    auto it = std::find(table.begin(), table.end(), std::string_view(span.name));
    if (it == table.end()) {
      MOLVEX_WARN("lifecycle", "Dropped client span with unknown name: {}", debug_quoted(span.name));
      continue;
    }
    // Keeps clients from recording spans under worker or scheduler names. It also guarantees the
    // seven-character prefix that the phase check below cuts off.
    if (!it->starts_with("client.")) {
      MOLVEX_WARN("lifecycle", "Dropped client-pushed span with non-client name: {}", debug_quoted(span.name));
      continue;
    }
    ended.emplace_back(*it, span.trace_id);
    SpanEvent e;
    e.trace_id = span.trace_id;
    // The span id is assigned here, while the trace and parent ids are taken from the client as
    // sent.
    e.span_id = next_span_id();
    e.parent_span_id = span.parent_span_id;
    e.name = *it;
    e.start_ns = span.start_ns;
    e.end_ns = span.end_ns;
    e.count = span.count;
    // Keys past the limit are dropped without a log line: of 300 keys the first 256 are kept.
    size_t nkeys = std::min(span.keys.size(), kMaxTelemetrySpanKeys);
    e.keys.reserve(nkeys);
    for (size_t i = 0; i < nkeys; ++i) e.keys.emplace_back(span.keys[i]);
    e.metadata = bounded(std::move(span.metadata));
    record_span(std::move(e));
  }

  for (auto& event : m.events) {
    Metadata metadata = bounded(std::move(event.metadata));
    // The phase update has to read kind, key and metadata before the next line moves them into the
    // event log.
    st.update_active_client_phase(m.client, event.kind, event.key, metadata);
    st.append_event(ev::ClientEvent{m.client, std::move(event.kind), std::move(event.key), std::move(metadata)});
  }

  for (const auto& [name, trace_id] : ended) {
    // Looked up anew for each span, because clearing the phase may remove the entry. Once the
    // client has no active phase, the remaining spans have nothing to end.
    auto phase = st.model().active_client_phases.find(m.client);
    if (phase == st.model().active_client_phases.end()) break;
    // The span "client.gather" ends a phase named "gather". A trace id of 0 matches whatever trace
    // the phase has; any other id must be equal, so a late span of one trace does not end the
    // phase of another.
    if (phase->second.name == name.substr(7) && (trace_id == 0 || trace_id == phase->second.trace_id))
      st.clear_client_phase(m.client);
  }

  // A message without samples stops here, so it neither reaches the history nor causes the warning
  // about a full one.
  if (m.metrics.empty()) return;
  if (!st.record_client_metrics(m.client, m.metrics, kMaxClientHistories))
    MOLVEX_WARN("lifecycle", "Dropped metric samples of client {}: {} clients already have a history",
                debug_quoted(m.client), kMaxClientHistories);
}

}  // namespace molvex::service
