/*
 * Keeps one process-wide function pointer that maps a Python object to its scheduler endpoint,
 * atomic so that threads may install and read it concurrently.
 */
#include "python/transport/scheduler_endpoint.hpp"

#include <atomic>

namespace molvex::pyhost {
namespace {
std::atomic<EndpointLookup> endpoint_lookup{nullptr};
}  // namespace

void set_scheduler_endpoint_lookup(EndpointLookup lookup) { endpoint_lookup.store(lookup); }

std::optional<SchedulerEndpoint> scheduler_endpoint_of(PyObject* obj) {
  EndpointLookup lookup = endpoint_lookup.load();
  return lookup ? lookup(obj) : std::nullopt;
}

}  // namespace molvex::pyhost
