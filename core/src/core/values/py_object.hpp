// Strong references to Python objects held by code that must build and run
// without Python: the core only sees an opaque pointer and goes through hooks
// that the extension module installs when it is imported.
//
// Rules the hooks enforce:
//  - a new reference is taken only while this thread holds the interpreter
//    lock (the copy takes the lock itself when it does not hold it);
//  - a release on a thread that holds the lock happens at once; on any other
//    thread it is queued without waiting for anything, and the next thread
//    that holds the lock and comes through here (or a drain the extension
//    schedules) performs it.
#pragma once

#include <cstddef>
#include <utility>

namespace molvex {

struct PyHooks {
  // True when the calling thread holds the interpreter lock.
  bool (*lock_held)() noexcept = nullptr;
  // Takes the lock from any thread; the token goes back to `lock_release`.
  void* (*lock_acquire)() noexcept = nullptr;
  void (*lock_release)(void* token) noexcept = nullptr;
  // Reference count changes; called only with the lock held.
  void (*incref)(void* obj) noexcept = nullptr;
  void (*decref)(void* obj) noexcept = nullptr;
  // Optional: asks some lock holder to call `drain_deferred_releases` soon.
  // Called without the lock; must not block. False when the request could not
  // be placed (it is then retried on the next queued release).
  bool (*wake_drainer)() noexcept = nullptr;
};

// Installs the process-wide hooks (the struct must outlive every use);
// nullptr uninstalls them. Releases queued before installation stay queued.
void install_py_hooks(const PyHooks* hooks) noexcept;
const PyHooks* py_hooks() noexcept;

// Releases one strong reference: at once when this thread holds the lock,
// otherwise queued. Never blocks on the lock.
void release_py_object(void* obj) noexcept;

// Queues one release without looking at the lock. `wake` false skips the
// drain request (the test hook uses it to observe the queued state).
void defer_py_release(void* obj, bool wake = true) noexcept;

// Performs every queued release; the caller holds the interpreter lock.
// Returns how many references were released. Code that takes the lock on its
// own (a wait that wakes to check for Ctrl-C, a callback into Python) should
// call it while it holds the lock, so queued releases do not wait for the
// main thread's next check for pending work.
size_t drain_deferred_releases() noexcept;

// Releases waiting in the queue (a snapshot; other threads may add more).
size_t pending_py_releases() noexcept;

// Runs `fn` with the interpreter lock held: directly when this thread holds
// it, otherwise between an acquire and a release. Queued releases are drained
// while the lock is held. Without hooks `fn` simply runs.
template <class Fn>
decltype(auto) with_interpreter_lock(Fn&& fn);

// One strong reference to a Python object, or none.
class PyObjectRef {
 public:
  PyObjectRef() noexcept = default;

  // Takes over a strong reference that the caller already owns.
  static PyObjectRef steal(void* obj) noexcept { return PyObjectRef(obj); }
  // Takes a new strong reference; the caller holds the interpreter lock.
  static PyObjectRef retain_locked(void* obj) noexcept;
  // Takes a new strong reference from any thread (takes the lock if needed).
  // Without installed hooks there is no interpreter, hence no Python object
  // to count: the pointer is carried as it is.
  static PyObjectRef retain(void* obj) noexcept;

  PyObjectRef(const PyObjectRef& other) noexcept : obj_(retain(other.obj_).detach()) {}
  PyObjectRef(PyObjectRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyObjectRef& operator=(const PyObjectRef& other) noexcept {
    if (this != &other) {
      PyObjectRef copy(other);
      std::swap(obj_, copy.obj_);
    }
    return *this;
  }
  PyObjectRef& operator=(PyObjectRef&& other) noexcept {
    if (this != &other) {
      reset();
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  ~PyObjectRef() { reset(); }

  void* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  // Gives the reference to the caller, who must release it.
  void* detach() noexcept { return std::exchange(obj_, nullptr); }
  void reset() noexcept {
    if (obj_) release_py_object(std::exchange(obj_, nullptr));
  }

  // Identity: two handles are equal when they name the same object.
  friend bool operator==(const PyObjectRef& a, const PyObjectRef& b) noexcept { return a.obj_ == b.obj_; }

 private:
  explicit PyObjectRef(void* obj) noexcept : obj_(obj) {}
  void* obj_ = nullptr;
};

template <class Fn>
decltype(auto) with_interpreter_lock(Fn&& fn) {
  const PyHooks* h = py_hooks();
  if (!h || h->lock_held()) {
    if (h) drain_deferred_releases();
    return std::forward<Fn>(fn)();
  }
  struct Held {
    const PyHooks* h;
    void* token;
    ~Held() { h->lock_release(token); }
  } held{h, h->lock_acquire()};
  drain_deferred_releases();
  return std::forward<Fn>(fn)();
}

}  // namespace molvex
