// The counters of connections built without a transport's settings, as the tests that
// build connections directly see them.
#pragma once

#include "comm/comm/settings.hpp"

namespace molvex::testing {

inline comm::ConnectionCounters& unowned() { return *comm::ConnectionSettings::process()->counters; }

}  // namespace molvex::testing
