// How attached workers and clients reach a Python Scheduler object: the Scheduler class
// installs the lookup when the module is built, and the Worker and Client classes ask it,
// without depending on the Scheduler class themselves.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "comm/comm/comm.hpp"
#include "python/module/py.hpp"

namespace molvex::pyhost {

// Immutable once built.
struct SchedulerEndpoint {
  comm::TransportPtr transport;
  std::shared_ptr<const std::string> address;
};

// The endpoint of a Python Scheduler object, or nullopt when `obj` is not one (or no
// lookup is installed yet).
using EndpointLookup = std::optional<SchedulerEndpoint> (*)(PyObject* obj);
void set_scheduler_endpoint_lookup(EndpointLookup lookup);
std::optional<SchedulerEndpoint> scheduler_endpoint_of(PyObject* obj);

}  // namespace molvex::pyhost
