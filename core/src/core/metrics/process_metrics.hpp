// Where each node's metric table comes from, and the process's view of all of them.
//
// A scheduler, worker or client is built with its own table and its readers (Prometheus,
// the dashboard feed, heartbeats) report that table alone. The process-level functions
// (Python's get_metrics, print_metrics and reset_metrics) see every table made here: the
// live ones summed, plus what the tables of nodes that have ended had accumulated, so the
// process's figures do not drop when a node goes away.
#pragma once

#include <memory>

#include "core/metrics/metrics.hpp"

namespace molvex {

// A fresh zeroed table, counted in the process's sums while it lives; when the last
// reference goes, its timers and counters are folded into the process's retired figures.
std::shared_ptr<SchedulerMetrics> new_scheduler_metrics();
std::shared_ptr<WorkerCounters> new_worker_metrics();
std::shared_ptr<PythonMetrics> new_python_metrics();

// A table that belongs to no node, counted in the process's sums: for figures recorded
// outside any node (a task run directly through a test hook). Lives for the whole process.
SchedulerMetrics& unattached_scheduler_metrics() noexcept;
WorkerCounters& unattached_worker_metrics() noexcept;
PythonMetrics& unattached_python_metrics() noexcept;

// The timers and counters of every table of the process, live and retired, summed into
// `into` (which should start zeroed). Gauges and marks stay as `into` has them.
void sum_process_metrics(SchedulerMetrics& into);
void sum_process_metrics(WorkerCounters& into);
void sum_process_metrics(PythonMetrics& into);

// Stores 0 into every accumulated member of every table of the process (live, unattached
// and retired); the senders' live busy clocks are kept.
void reset_process_metrics() noexcept;

}  // namespace molvex
