/*
 * Gives span names found at run time a text that stays valid until the process ends. A name is
 * looked up first in a fixed table, which needs no lock, and then in a mutex-guarded store that
 * grows up to a limit. Once the store is full, names found in neither place share one fallback
 * text. Stored names are not removed, which is what keeps the returned views valid.
 */
#include "python/tracing/span_names.hpp"

#include <mutex>
#include <string>
#include <unordered_set>

namespace molvex::tracing {
namespace {

constexpr std::string_view kKnown[] = {
    "worker.receive_task",
    "worker.task_complete",
    "worker.store_data",
    "worker.handle_event",
    "worker.exec.gil",
    "worker.exec.deserialize",
    "worker.exec.call",
    "worker.deserialize",
    "worker.idle",
    "worker.paused",
    "worker.transfer.recv",
    "worker.send_data_to_scheduler",
    "worker.spill.serialize",
    "worker.spill.compress",
    "worker.spill.write",
    "worker.spill.mutex_wait",
    "worker.unspill.read",
    "worker.unspill.decompress",
    "worker.unspill.deserialize",
    "worker.unspill.mutex_wait",
    "scheduler.handle_message",
    "scheduler.handle_worker_message",
    "scheduler.handle_update_graph",
    "scheduler.transition",
    "scheduler.batch_transitions",
    "scheduler.tasks_finished",
    "scheduler.data_received",
    "scheduler.decide_worker",
    "scheduler.ingest.add_tasks",
    "scheduler.ingest.mark_keys",
    "scheduler.ingest.release",
    "scheduler.ingest.reverse_deps",
    "scheduler.ingest.transitions",
    "scheduler.expand.unpickle",
    "scheduler.expand.build_graph",
    "scheduler.expand.dask_order",
    "scheduler.expand.build_task_specs",
    "scheduler.expand.output_keys",
    "scheduler.sender.flush_client",
    "scheduler.sender.flush_worker",
    "scheduler.metrics",
    "comm.recv",
    "client.dask_get",
    "client.dask_compute",
    "client.dask_persist",
    "client.dask_gather",
    "client.translate_graph",
    "client.submit_graph",
    "client.dask_order",
    "client.serialize_tasks",
    "client.convert_legacy",
    "client.optimize",
    "client.unpack_collections",
    "client.lower_graph",
    "client.repack_results",
    "client.submit.serialize",
    "client.submit.send",
    "client.gather.wait",
    "client.gather.deserialize",
    "client.gather",
    "client.map.send",
    "client.receive_result",
    "python_unknown",
};
static_assert(std::size(kKnown) == 63);
// The fallback is whatever stands last in the table, so new names go before "python_unknown", and
// the asserted count goes up with them.
constexpr std::string_view kUnknown = kKnown[std::size(kKnown) - 1];

// Together with std::equal_to<>, is_transparent lets the set be searched with a string_view
// without building a std::string first.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Extra {
  std::mutex mu;
  // Nodes never move, so views into them stay valid; looked up by view, so a
  // name seen before costs no allocation.
  std::unordered_set<std::string, NameHash, std::equal_to<>> names;
};

Extra& extra() {
  static Extra* e = new Extra;  // lives past static destruction, like the spans that name it
  return *e;
}

}  // namespace

std::string_view intern_span_name(std::string_view name) {
  for (std::string_view k : kKnown) {
    // Returns the table's own literal, not the caller's view, whose text may be short-lived.
    if (k.size() == name.size() && k == name) return k;
  }
  Extra& e = extra();
  // Held from the search through the insertion, so two threads cannot both find a name missing and
  // push the store past its limit.
  std::lock_guard lk(e.mu);
  auto it = e.names.find(name);
  if (it != e.names.end()) return *it;
  // Checked after the search, so names already stored still resolve when the store is full.
  if (e.names.size() >= kMaxExtraSpanNames) return kUnknown;
  return *e.names.emplace(name).first;
}

// Counts neither the names of the fixed table nor those that were mapped to the fallback.
size_t extra_span_names() {
  Extra& e = extra();
  std::lock_guard lk(e.mu);
  return e.names.size();
}

}  // namespace molvex::tracing
