/*
 * Builds the progress report in one call over the scheduler state and writes it as JSON.
 * compute_progress gathers worker rows and their totals, then per-prefix statistics with their
 * dependents, and takes the per-prefix rows from compute_task_prefix_progress. The report owns
 * copies of the names it holds, so write_json works from the report alone and does not touch the
 * scheduler state.
 */
#include "scheduler/observability/progress.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/metrics/metrics.hpp"
#include "scheduler/observability/cluster.hpp"

namespace molvex::observability {

namespace {
constexpr size_t idx(SchedulerTaskState s) { return static_cast<size_t>(s); }
using scheduler::S;
}  // namespace

std::vector<PrefixProgress> compute_task_prefix_progress(std::span<const PrefixState> prefixes) {
  std::vector<PrefixProgress> rows;
  for (const auto& p : prefixes) {
    const auto* c = p.state_counts;
    bool live = false;
    // Forgotten is left out of this list, so a prefix whose tasks are all forgotten gets no row.
    // Its count is still copied into the rows of live prefixes.
    for (auto st : {S::Released, S::Waiting, S::Queued, S::NoWorker, S::Processing, S::Memory, S::Erred})
      live = live || c[idx(st)] != 0;
    if (!live) continue;
    PrefixProgress row;
    row.name = std::string(p.name.view());
    std::copy(std::begin(p.state_counts), std::end(p.state_counts), row.state_counts);
    row.duration_average = p.duration_avg;
    row.memory_bytes = p.bytes_in_memory;
    row.cumulative_duration = p.cumulative_duration;
    row.cumulative_bytes = p.cumulative_nbytes;
    // `> 0` is false for NaN too.
    if (p.duration_avg > 0.0) {
      // Tasks not yet finished times the average duration: 2 waiting, 1 queued and 3 processing at
      // 0.5 s give 3.0. Without a positive average the field keeps its default of -1.0. The first
      // count is cast so that the sum is done in double.
      double left = static_cast<double>(c[idx(S::Waiting)]) + c[idx(S::Queued)] + c[idx(S::NoWorker)] +
                    c[idx(S::Processing)];
      row.time_remaining = left * p.duration_avg;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void PrefixProgress::write_json(JsonWriter& w) const {
  w.begin_object().field("name", name).key("state_counts").begin_array();
  for (auto c : state_counts) w.u64(c);
  w.end_array()
      .field_f64("duration_average", duration_average)
      .field_i64("memory_bytes", memory_bytes)
      .field_f64("cumulative_duration", cumulative_duration)
      .field_i64("cumulative_bytes", cumulative_bytes)
      .field_f64("time_remaining", time_remaining)
      .end_object();
}

void PrefixStats::write_json(JsonWriter& w) const {
  w.begin_object()
      .field_u64("waiting", waiting)
      .field_u64("queued", queued)
      .field_u64("processing", processing)
      .field_u64("memory", memory)
      .field_i64("memory_bytes", memory_bytes)
      .field_f64("duration_avg", duration_avg)
      .field_f64("time_estimate", time_estimate)
      .key("dependents")
      .begin_object();
  for (const auto& [name, n] : dependents) w.field_u64(name, n);
  w.end_object().end_object();
}

std::unique_ptr<ProgressReport> compute_progress(const SchedulerState& s) {
  auto r = std::make_unique<ProgressReport>();
  r->timestamp_ms = report_timestamp_ms();

  r->workers.reserve(s.model().workers.size());
  for (const auto& [addr, w] : s.model().workers) {
    r->workers.push_back(worker_progress(w));
    // The totals are summed from the row just added, so they agree with the rows in the same
    // report.
    r->totals.add_numbers(r->workers.back());
  }
  for (const auto& p : s.model().prefixes) {
    uint64_t proc = p.state_counts[idx(S::Processing)], mem = p.state_counts[idx(S::Memory)];
    // Prefixes with nothing processing and nothing in memory are left out of the totals, and the
    // queued list takes just those with a non-zero count.
    if (proc || mem) r->totals.prefixes.emplace_back(std::string(p.name.view()), PrefixCounts{proc, mem});
    if (auto q = p.state_counts[idx(S::Queued)]) r->queued.emplace_back(std::string(p.name.view()), q);
  }

  // Stats by prefix name, with the dependents of each gathered in a map while building.
  struct Entry {
    PrefixStats stats;
    boost::unordered_flat_map<std::string_view, uint64_t> deps;
  };
  // Maps a prefix name to an index in `entries`, not to a pointer, because the vector may
  // reallocate as it grows. The keys are views, so the text behind them must stay in place until
  // the names are copied into the report below.
  boost::unordered_flat_map<std::string_view, size_t> at;
  std::vector<Entry> entries;
  // Finds or creates the entry for a name. The returned reference holds only until the next call
  // that adds an entry, so each caller finishes with it before asking for another.
  auto entry = [&](std::string_view name) -> Entry& {
    auto [it, fresh] = at.try_emplace(name, entries.size());
    if (fresh) entries.emplace_back();
    return entries[it->second];
  };
  for (const auto& p : s.model().prefixes) {
    const auto* c = p.state_counts;
    uint64_t waiting = c[idx(S::Waiting)], queued = c[idx(S::Queued)], proc = c[idx(S::Processing)],
             mem = c[idx(S::Memory)];
    // Bytes in memory are enough to keep a prefix even when these four counts are zero. No-worker
    // and erred tasks alone do not qualify here, although they do give a row in `prefixes`.
    if (!waiting && !queued && !proc && !mem && p.bytes_in_memory == 0) continue;
    auto& st = entry(p.name.view()).stats;
    st.waiting = waiting;
    st.queued = queued;
    st.processing = proc;
    st.memory = mem;
    st.memory_bytes = p.bytes_in_memory;
    st.duration_avg = p.duration_avg;
    // Unlike time_remaining this leaves out no-worker tasks and falls back to 0.0: 2 waiting, 1
    // queued and 1 processing at 0.5 s give 2.0.
    st.time_estimate = p.duration_avg > 0.0 ? static_cast<double>(waiting + queued + proc) * p.duration_avg : 0.0;
  }
  bool copied_any = false;
  for (const auto& p : s.model().prefixes) {
    if (p.dependents.empty()) continue;
    // This may create an entry for a prefix skipped by the loop above; its statistics then stay
    // zero and only the dependents are filled.
    auto& e = entry(p.name.view());
    for (const auto& [dep, n] : p.dependents) {
      if (n == 0) continue;
      e.deps[dep.view()] += n;
      // Set only for a non-zero edge count, so a table holding nothing but zeros still leads to
      // the walk below.
      copied_any = true;
    }
  }
  // The table counts only edges between different prefixes; on a graph whose edges all stay
  // within one prefix it is empty, so small graphs are walked edge by edge instead.
  if (!copied_any && !s.model().tasks.empty() && s.model().tasks.size() <= kDependentsWalkLimit) {
    for (const auto& kv : s.model().tasks) {
      const auto& t = kv.second;
      if (t.dependents.empty()) continue;
      auto& e = entry(key_split(kv.first.view()));
      // Both ends are reduced to their prefix and each edge adds one, so edges within a prefix
      // count towards that prefix itself: three such edges add 3.
      for (const auto& d : t.dependents) ++e.deps[key_split(d.view())];
    }
  }
  r->prefix_stats.reserve(entries.size());
  // Each index occurs once in the map, so its statistics can be moved out. The order follows the
  // hash map and is not defined.
  for (const auto& [name, i] : at) {
    auto& e = entries[i];
    e.stats.dependents.reserve(e.deps.size());
    for (const auto& [dep, n] : e.deps) e.stats.dependents.emplace_back(std::string(dep), n);
    r->prefix_stats.emplace_back(std::string(name), std::move(e.stats));
  }

  r->prefixes = compute_task_prefix_progress(s.model().prefixes);
  r->tasks_completed = s.model().metrics->tasks_completed.load();
  r->tasks_submitted = s.model().metrics->tasks_submitted.load();
  r->total_threads = s.model().total_threads;
  return r;
}

void ProgressReport::write_json(JsonWriter& w) const {
  w.begin_object()
      .field_u64("timestamp_ms", timestamp_ms)
      .field_u64("tasks_completed", tasks_completed)
      .field_u64("tasks_submitted", tasks_submitted)
      .field_u64("total_threads", total_threads)
      .key("workers")
      .begin_array();
  for (const auto& row : workers) row.write_json(w);
  w.end_array().key("totals");
  totals.write_json(w);
  w.key("queued").begin_object();
  for (const auto& [name, n] : queued) w.field_u64(name, n);
  w.end_object().key("prefixes").begin_array();
  for (const auto& row : prefixes) row.write_json(w);
  w.end_array().key("prefix_stats").begin_object();
  // prefix_stats is written as an object keyed by prefix name, while `prefixes` above is an array
  // whose rows carry their name.
  for (const auto& [name, st] : prefix_stats) {
    w.key(name);
    st.write_json(w);
  }
  w.end_object().end_object();
}

}  // namespace molvex::observability
