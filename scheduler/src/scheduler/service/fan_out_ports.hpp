// What the query API's log and span fan-outs need of a running scheduler service: its
// state, a send over its connections, and the pending-query tables its batch handler
// answers into.
#pragma once

#include "scheduler/observability/fan_out.hpp"
#include "scheduler/service/service.hpp"

namespace molvex::service {

// The ports hold their own handles to the state, the connections and the tables.
observability::FanOutPorts fan_out_ports(const Scheduler& scheduler);

}  // namespace molvex::service
