/*
 * The configured bandwidth wins; with none set, the measured figure passes through unchanged, even
 * when it is 0.
 */
#include "worker/heartbeat/bandwidth.hpp"

#include "core/config/config.hpp"

namespace molvex::worker {

double effective_net_bandwidth(double measured) { return config::net_bandwidth_gbps().value_or(measured); }
double effective_disk_write_bandwidth(double measured) { return config::disk_bandwidth_gbps().value_or(measured); }

}  // namespace molvex::worker
