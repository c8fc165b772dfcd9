/*
 * Renders the scheduler state as a metrics page by appending to one string. For each metric,
 * family writes the HELP and TYPE lines first, then plain or sample adds the values beneath them.
 * Labelled values pass through label_value, and seconds through prometheus_seconds, so that names
 * and numbers fit the text format. The task counts are summed over the prefixes once and used by
 * several metrics.
 */
#include "scheduler/observability/prometheus.hpp"

#include <charconv>
#include <cmath>

#include "core/scheduler/reports.hpp"

namespace molvex::observability {

// Works character by character in a single pass, so the backslashes it adds are not escaped again:
// a"b\c becomes a\"b\\c.
std::string label_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

// Only `value` is escaped; `name`, `label` and `number` go out as given, so the caller must pass
// text already valid in the format.
void sample(std::string& out, std::string_view name, std::string_view label, std::string_view value,
            std::string_view number) {
  out.append(name).append("{").append(label).append("=\"").append(label_value(value)).append("\"} ");
  out.append(number).append("\n");
}

std::string prometheus_seconds(double v) {
  if (!(v > 0.0)) return "0";  // negative, zero or NaN
  if (std::isinf(v)) return "+Inf";
  // Fixed notation writes no exponent, so very large and very small doubles need a little over 300
  // characters. 400 holds the longest, which is why the result's error code is not tested.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

namespace {

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}
void plain(std::string& out, std::string_view name, uint64_t v) {
  out.append(name).append(" ").append(std::to_string(v)).append("\n");
}

}  // namespace

std::string compute_prometheus_metrics(const scheduler::SchedulerState& s) {
  using S = SchedulerTaskState;
  std::string out;
  out.reserve(2048 + s.model().prefixes.size() * 160);

  family(out, "dask_scheduler_clients", "gauge", "Number of clients connected");
  plain(out, "dask_scheduler_clients", s.model().clients.size());

  uint64_t paused = 0;
  for (const auto& [addr, w] : s.model().workers) paused += w.heartbeat.paused ? 1 : 0;
  const uint64_t total = s.model().workers.size(), idle = s.model().idle.size();
  // The comparison keeps the unsigned subtraction from wrapping: 10 workers with 4 idle and 1
  // paused give 5, while 5 with 4 idle and 2 paused give 0. The saturated and retiring samples are
  // always 0.
  const uint64_t partial = total > idle + paused ? total - idle - paused : 0;
  family(out, "dask_scheduler_workers", "gauge", "Number of workers known by scheduler");
  for (auto [state, n] : {std::pair<std::string_view, uint64_t>{"idle", idle},
                          {"partially_saturated", partial},
                          {"saturated", 0},
                          {"paused", paused},
                          {"retiring", 0}})
    sample(out, "dask_scheduler_workers", "state", state, std::to_string(n));

  family(out, "dask_scheduler_desired_workers", "gauge", "Number of workers scheduler needs for task graph");
  plain(out, "dask_scheduler_desired_workers", scheduler::adaptive_target(s));

  uint64_t sums[kSchedulerTaskStateCount] = {};
  uint64_t groups = 0;
  for (const auto& p : s.model().prefixes) {
    bool live = false;
    for (size_t i = 0; i < kSchedulerTaskStateCount; ++i) {
      sums[i] += p.state_counts[i];
      // A prefix counts as a group only while it has a task in some state other than Forgotten;
      // the sums include every state.
      if (i != static_cast<size_t>(S::Forgotten) && p.state_counts[i] != 0) live = true;
    }
    groups += live ? 1 : 0;
  }
  family(out, "dask_scheduler_tasks", "gauge", "Number of tasks known by scheduler");
  // Forgotten is not among these states; it is reported as a counter of its own below.
  for (auto [name, st] : {std::pair<std::string_view, S>{"memory", S::Memory},
                          {"released", S::Released},
                          {"queued", S::Queued},
                          {"processing", S::Processing},
                          {"waiting", S::Waiting},
                          {"no-worker", S::NoWorker},
                          {"erred", S::Erred}})
    sample(out, "dask_scheduler_tasks", "state", name, std::to_string(sums[static_cast<size_t>(st)]));

  family(out, "dask_scheduler_tasks_forgotten_total", "counter",
         "Total number of processed tasks no longer in memory and already removed from the scheduler job queue");
  plain(out, "dask_scheduler_tasks_forgotten_total", sums[static_cast<size_t>(S::Forgotten)]);

  family(out, "dask_scheduler_task_groups", "gauge", "Number of task groups known by scheduler");
  plain(out, "dask_scheduler_task_groups", groups);

  family(out, "dask_scheduler_tasks_compute_seconds_total", "counter",
         "Total amount of compute time spent in each prefix");
  // All prefixes get a sample here, including those with only forgotten tasks, as their compute
  // time stays part of the running total.
  for (const auto& p : s.model().prefixes)
    sample(out, "dask_scheduler_tasks_compute_seconds_total", "task_prefix_name", p.name.view(),
           prometheus_seconds(p.cumulative_duration));

  family(out, "dask_scheduler_tasks_output_bytes", "gauge",
         "Current number of bytes in memory (without duplicates) for each prefix");
  // A negative byte count is written as 0.
  for (const auto& p : s.model().prefixes)
    sample(out, "dask_scheduler_tasks_output_bytes", "task_prefix_name", p.name.view(),
           std::to_string(p.bytes_in_memory > 0 ? p.bytes_in_memory : 0));
  return out;
}

}  // namespace molvex::observability
