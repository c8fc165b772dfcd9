// One lock for every unpickling a worker does (run specs, arguments, received values).
// Unpickling imports the modules that objects name; two threads importing a package
// whose modules import each other can see it partially initialised and fail. Held
// around unpickling only, never around running a task.
#pragma once

#include <mutex>

#include "python/module/py.hpp"

namespace molvex::serialization {

// Recursive: an object's unpickling may itself unpickle on the same thread.
inline std::recursive_mutex UNPICKLE_LOCK;

// Runs `fn` holding UNPICKLE_LOCK. Called with the interpreter lock held; it is given
// up while waiting for the lock, so no thread waits for one while holding the other.
template <class Fn>
decltype(auto) while_unpickling(Fn&& fn) {
  std::unique_lock lock(UNPICKLE_LOCK, std::try_to_lock);
  if (!lock.owns_lock()) {
    PyThreadState* ts = PyEval_SaveThread();
    lock.lock();
    PyEval_RestoreThread(ts);
  }
  return fn();
}

}  // namespace molvex::serialization
