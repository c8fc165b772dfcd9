#include "core/metrics/process_metrics.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace molvex {
namespace {

// The live tables of one kind and the figures of those that have gone. The lock is taken
// only as a table is made, dropped or summed: never on a metric's own path.
template <class Table>
struct Census {
  std::mutex m;
  std::vector<Table*> live;
  Table retired;
  Table unattached;

  std::shared_ptr<Table> make() {
    auto* t = new Table();
    {
      std::lock_guard l(m);
      live.push_back(t);
    }
    return std::shared_ptr<Table>(t, [this](Table* gone) {
      {
        std::lock_guard l(m);
        live.erase(std::find(live.begin(), live.end(), gone));
        retired.add_from(*gone);
      }
      delete gone;
    });
  }

  void sum(Table& into) {
    std::lock_guard l(m);
    into.add_from(retired);
    into.add_from(unattached);
    for (const Table* t : live) into.add_from(*t);
  }

  void reset() {
    std::lock_guard l(m);
    retired.reset();
    unattached.reset();
    for (Table* t : live) t->reset();
  }
};

// Leaked: a node may let its table go while static objects are destroyed.
template <class Table>
Census<Table>& census() {
  static auto* c = new Census<Table>();
  return *c;
}

}  // namespace

std::shared_ptr<SchedulerMetrics> new_scheduler_metrics() { return census<SchedulerMetrics>().make(); }
std::shared_ptr<WorkerCounters> new_worker_metrics() { return census<WorkerCounters>().make(); }
std::shared_ptr<PythonMetrics> new_python_metrics() { return census<PythonMetrics>().make(); }

SchedulerMetrics& unattached_scheduler_metrics() noexcept { return census<SchedulerMetrics>().unattached; }
WorkerCounters& unattached_worker_metrics() noexcept { return census<WorkerCounters>().unattached; }
PythonMetrics& unattached_python_metrics() noexcept { return census<PythonMetrics>().unattached; }

void sum_process_metrics(SchedulerMetrics& into) { census<SchedulerMetrics>().sum(into); }
void sum_process_metrics(WorkerCounters& into) { census<WorkerCounters>().sum(into); }
void sum_process_metrics(PythonMetrics& into) { census<PythonMetrics>().sum(into); }

void reset_process_metrics() noexcept {
  census<SchedulerMetrics>().reset();
  census<WorkerCounters>().reset();
  census<PythonMetrics>().reset();
}

}  // namespace molvex
