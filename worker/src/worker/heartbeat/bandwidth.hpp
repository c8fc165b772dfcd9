// Bandwidths that the compression decisions of peer sends and spills use: the measured
// figure, unless MOLVEX_NET_BANDWIDTH_GBPS / MOLVEX_DISK_BANDWIDTH_GBPS (read once per
// process, finite and above 0) fix it.
#pragma once

#include <optional>

namespace molvex::worker {

double effective_net_bandwidth(double measured_bytes_per_sec);
double effective_disk_write_bandwidth(double measured_bytes_per_sec);

}  // namespace molvex::worker
