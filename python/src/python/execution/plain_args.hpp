// The argument pickles the task lowering writes itself (client/task_records.cpp through
// pickle_emit) hold only None, bools, ints, floats, strs, slices, tuples, lists and
// dependency placeholders, with no memo; pickle.dumps of a submit's plain arguments (say,
// the one int of each task of a map) writes the same opcodes with frames and memo marks
// around them. Such a pickle is loaded here straight into the
// resolved argument tuple: each placeholder becomes its dependency's object as it is read,
// so no placeholder object is made, no `types.SimpleNamespace` is looked up per reference
// (the unpickler imports a global afresh for every occurrence) and no second walk over the
// arguments follows. A task with ten thousand inputs otherwise spends most of its start
// in those three.
#pragma once

#include <cstdint>
#include <span>

#include "python/execution/resolve.hpp"
#include "python/module/py.hpp"

namespace molvex::execution {

// The argument tuple, as `pickle.loads` of `pickle` followed by `resolve_futures` of each
// element would build it; null, with no Python error set, when the bytes hold anything else
// or when that way would not give a plain result (a placeholder with no dependency map,
// a key not in it or not held as a Python object, a str that is not plain ASCII UTF-8 in a
// key, nesting near the walk's depth limit, `types.SimpleNamespace` or `builtins.slice`
// replaced). The caller then takes that general way, which also reports every error.
// Interpreter lock held.
py::Ref load_plain_args(std::span<const uint8_t> pickle, const DependencyMap& deps);

// A value pickle of the same opcodes, whatever its root (a task's int result pickled ahead,
// say), as `pickle.loads` would build it; null, with no Python error set, for anything else
// (a placeholder among them). Interpreter lock held.
py::Ref load_plain_value(std::span<const uint8_t> pickle);

}  // namespace molvex::execution
