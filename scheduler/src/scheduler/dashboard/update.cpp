/*
 * Turns one DashboardUpdate into the JSON text the browsers read. DashboardUpdate::to_json drives
 * it: it opens the outer object, then passes the same JsonWriter through one write function per
 * row type, with write_array wrapping the lists. Each write function emits exactly one complete
 * value, so it can follow a key or stand as an array element. Nothing here changes the update. The
 * key texts and their order are the feed's format, so a renamed member changes what the browser
 * receives wherever the key is made from the member's name.
 */
#include "scheduler/dashboard/update.hpp"

#include "scheduler/observability/json_writer.hpp"

namespace molvex::dashboard {

using observability::JsonWriter;

namespace {

// Indexed by the numeric value of a startstop's action, so the order here has to follow that enum.
constexpr const char* kActionNames[kStartstopActionCount] = {"compute", "deserialize", "transfer", "disk", "erred"};

// Writes the pairs as an array of two-element arrays, such as [["a","1"],["b","2"]], which keeps
// their order and any repeated name. With no pairs the "metadata" key is left out altogether, so
// the caller must be inside an open object where another key may follow.
void write_metadata(JsonWriter& w, const std::vector<std::pair<std::string, std::string>>& metadata) {
  if (metadata.empty()) return;
  w.key("metadata").begin_array();
  for (const auto& [k, v] : metadata) w.begin_array().string(k).string(v).end_array();
  w.end_array();
}

void write_status(JsonWriter& w, const DashboardStatus& s) {
  w.begin_object()
      .field_u64("workers", s.workers)
      .field_u64("clients", s.clients)
      .field_u64("tasks", s.tasks)
      .field_u64("tasks_processing", s.tasks_processing)
      .field_u64("tasks_memory", s.tasks_memory)
      .field_u64("tasks_waiting", s.tasks_waiting)
      .field_u64("memory_total", s.memory_total)
      .field_u64("workers_memory_total", s.workers_memory_total)
      .field_opt("cloud", s.cloud)
      .field_opt("region", s.region)
      .field_u64("error_log_count", s.error_log_count)
      .end_object();
}

void write_worker(JsonWriter& w, const DashboardWorkerRow& r) {
  w.begin_object()
      .field("address", r.address)
      .field_opt("instance_type", r.instance_type)
      .field_u64("nthreads", r.nthreads)
      .field_f64("cpu_percent", r.cpu_percent)
      .field_u64("memory_used", r.memory_used)
      .field_u64("memory_total", r.memory_total)
      .field_f64("gil_wait_pct", r.gil_wait_pct);
// The macro argument serves as both JSON key and member name. A figure added to the list in the
// header therefore appears in the struct, in the row filled from the heartbeat and here, without a
// further edit.
#define MOLVEX_DW_RATE(n) w.field_f64(#n, r.n);
  MOLVEX_DASHBOARD_WORKER_RATES(MOLVEX_DW_RATE)
#undef MOLVEX_DW_RATE
  w.field_u64("tasks_processing", r.tasks_processing)
      .field_u64("tasks_in_memory", r.tasks_in_memory)
      .field_f64("occupancy", r.occupancy)
      .field_u64("spilled_bytes", r.spilled_bytes)
      .field_u64("cumulative_spill_bytes", r.cumulative_spill_bytes)
      .field_u64("cumulative_unspill_bytes", r.cumulative_unspill_bytes)
      .field_u64("cumulative_spill_compressed_bytes", r.cumulative_spill_compressed_bytes)
      .field_u64("cumulative_unspill_compressed_bytes", r.cumulative_unspill_compressed_bytes)
      .field_u64("cumulative_spill_write_ns", r.cumulative_spill_write_ns)
      .field_u64("cumulative_unspill_read_ns", r.cumulative_unspill_read_ns)
      .field_bool("paused", r.paused)
      .field_u64("bytes_sent", r.bytes_sent)
      .field_u64("bytes_received", r.bytes_received);
#define MOLVEX_DW_TAIL(n) w.field_u64(#n, r.n);
  MOLVEX_DASHBOARD_WORKER_TAIL(MOLVEX_DW_TAIL)
#undef MOLVEX_DW_TAIL
  w.end_object();
}

void write_task(JsonWriter& w, const TaskStreamRow& r) {
  w.begin_object().field("key", r.key).field("worker", r.worker).field_u64("thread_id", r.thread_id);
  w.key("startstops").begin_array();
  for (const auto& s : r.startstops) {
    // The action is checked before it indexes the name table: values 0 to 4 have a name, and 5 or
    // more is written as "compute" instead of reading past the end.
    auto a = static_cast<size_t>(s.action);
    w.begin_object()
        .field("action", a < kStartstopActionCount ? kActionNames[a] : "compute")
        .field_u64("start_ns", s.start_ns)
        .field_u64("stop_ns", s.stop_ns)
        .end_object();
  }
  w.end_array().field_bool("erred", r.erred);
  // An absent text leaves the key out rather than writing null.
  if (r.exception_text) w.field("exception_text", *r.exception_text);
  w.end_object();
}

void write_stream(JsonWriter& w, const StreamRow& r) {
  w.begin_object().field("name", r.name).field_u64("start_ns", r.start_ns).field_u64("stop_ns", r.stop_ns);
  // The test is on presence, not value, so a trace id or count of 0 that was set is still written.
  if (r.trace_id) w.field_u64("trace_id", *r.trace_id);
  if (r.count) w.field_u64("count", *r.count);
  if (!r.keys.empty()) {
    w.key("keys").begin_array();
    for (const auto& k : r.keys) w.string(k);
    w.end_array();
  }
  write_metadata(w, r.metadata);
  w.end_object();
}

void write_point(JsonWriter& w, const SchedulerMetricsPoint& p) {
  w.begin_object()
      .field_u64("timestamp_ns", p.timestamp_ns)
      .field_f64("cpu_percent", p.cpu_percent)
      .field_u64("memory_bytes", p.memory_bytes);
  // The counters become plain fields of the point, not a nested array. Position i must mean the
  // same counter in kTimingKeys, in timing_ns and in the timer list of update_loop.cpp.
  for (size_t i = 0; i < kTimingCounters; ++i) w.field_u64(kTimingKeys[i], p.timing_ns[i]);
  w.field_u64("tasks_completed", p.tasks_completed).field_u64("ready_tasks", p.ready_tasks).end_object();
}

void write_client_point(JsonWriter& w, const ClientMetricsPoint& p) {
  w.begin_object()
      .field_u64("timestamp_ns", p.timestamp_ns)
      .field_f64("cpu_percent", p.cpu_percent)
      .field_u64("memory_bytes", p.memory_bytes)
      .end_object();
}

void write_phase(JsonWriter& w, const ActiveClientPhaseRow& p) {
  w.begin_object()
      .field("client", p.client)
      .field("name", p.name)
      .field_u64("start_ns", p.start_ns)
      .field_u64("trace_id", p.trace_id)
      .field_opt("key", p.key);
  write_metadata(w, p.metadata);
  w.end_object();
}

// Writes a key and its list. An empty vector gives [], so the key is present in every update and
// the reader need not test for it. The callable gets the writer and one item and must write one
// value.
template <class T, class F>
void write_array(JsonWriter& w, std::string_view key, const std::vector<T>& items, F&& each) {
  w.key(key).begin_array();
  for (const auto& item : items) each(w, item);
  w.end_array();
}

}  // namespace

std::string DashboardUpdate::to_json() const {
  JsonWriter w;
  w.begin_object().key("status");
  write_status(w, status);
  write_array(w, "workers", workers, write_worker);
  write_array(w, "task_stream", task_stream, write_task);
  write_array(w, "scheduler_stream", scheduler_stream, write_stream);
  write_array(w, "client_stream", client_stream, write_stream);
  write_array(w, "scheduler_timeseries", scheduler_timeseries, write_point);
  write_array(w, "client_timeseries", client_timeseries, write_client_point);
  // Unlike the optional row fields, this key is written even without a value, as null.
  w.key("latest_client_metric");
  if (latest_client_metric)
    write_client_point(w, *latest_client_metric);
  else
    w.null();
  write_array(w, "active_client_phases", active_client_phases, write_phase);
  // PrefixProgress writes itself through a member function, so the lambda only adapts it to the
  // writer-then-item call that write_array makes.
  write_array(w, "prefixes", prefixes, [](JsonWriter& jw, const observability::PrefixProgress& p) { p.write_json(jw); });
  w.field_u64("graph_generation", graph_generation).end_object();
  return std::move(w).take();
}

}  // namespace molvex::dashboard
