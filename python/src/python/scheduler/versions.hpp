// The versions of the loaded top-level modules outside the standard library, and Python's
// own, as the dashboard's "/versions" shows them.
#pragma once

#include "python/scheduler/host_records.hpp"

namespace molvex::pyhost {

// Interpreter lock held. Never fails: a snapshot that goes wrong is logged and keeps what
// it had found (always "python").
VersionMap collect_imported_versions();

}  // namespace molvex::pyhost
