// Expansion of a submitted collection expression into task specs, run by the
// scheduler on a thread of its blocking pool. The expression (cloudpickled by
// the client) describes its graph through three methods:
//   __molvex_records_binary__() -> (records blob, extra task records)
//   __molvex_graph__()          -> task records (when the first is missing or
//                                  raises NotImplementedError/AttributeError)
//   __molvex_output_keys__()    -> the keys the client wants
// The interpreter lock is taken only for the Python steps; the blob is
// decoded, the tasks ordered and the run specs written without it.
#pragma once

#include "scheduler/service/expression.hpp"

namespace molvex::client {

// Stateless and safe to call from several threads at once. The caller must
// not hold the interpreter lock. `phase` hears "unpickle", "build_graph",
// "dask_order", "build_task_specs", "output_keys" as each starts, without the
// interpreter lock; a failure ends the sequence where it happens. Every call
// ends in exactly one result, whatever fails: an error's message is the Python
// traceback (if any), then "<type qualname>: <str(error)>", and a
// NotImplementedError is recoverable (the client then sends the tasks itself).
service::ExpanderPtr make_python_expander();

}  // namespace molvex::client
