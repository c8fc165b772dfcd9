// Dependency placeholders on the worker: every object with the attribute
// __molvex_future_key__ inside exact lists, tuples and dict values is
// replaced by the value of the dependency it names.
#pragma once

#include <optional>

#include "python/execution/task_error.hpp"
#include "python/module/py.hpp"
#include "core/worker/events.hpp"

namespace molvex::execution {

using DependencyMap = worker::DependencyValues;

// Containers nested deeper than this (or containing themselves) fail the
// walk with RecursionError instead of running the native stack out.
inline constexpr int kMaxArgumentDepth = 1000;
inline constexpr const char* kDepthExceeded = "maximum recursion depth exceeded while walking task arguments";

// The resolved object (walked containers are always rebuilt as new objects
// of the exact built-in type), or null with `error` set to the task error the
// task fails with. Interpreter lock held.
py::Ref resolve_futures(PyObject* obj, const DependencyMap& deps, std::optional<worker::TaskError>& error);

}  // namespace molvex::execution
