// A stand-in interpreter for the core's Python hooks: objects are plain
// counters, the interpreter lock is a mutex, and every reference change made
// without the lock is recorded as a violation.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "core/values/py_object.hpp"

namespace molvex::testing {

struct FakeObject {
  std::atomic<int> refs{1};
  FakeObject() = default;
  FakeObject(const FakeObject&) = delete;
  FakeObject& operator=(const FakeObject&) = delete;
  // Releases queued without the lock are settled while the object still exists: the test's
  // FakePython, declared before it, would otherwise drain them into an object already gone.
  ~FakeObject();
};

class FakePython {
 public:
  FakePython() {
    instance_ = this;
    hooks_.lock_held = [] () noexcept { return holder_ == std::this_thread::get_id(); };
    hooks_.lock_acquire = [] () noexcept -> void* {
      instance_->lock_.lock();
      holder_ = std::this_thread::get_id();
      instance_->acquisitions.fetch_add(1);
      return nullptr;
    };
    hooks_.lock_release = [](void*) noexcept {
      holder_ = std::thread::id();
      instance_->lock_.unlock();
    };
    hooks_.incref = [](void* o) noexcept {
      if (holder_ != std::this_thread::get_id()) instance_->violations.fetch_add(1);
      static_cast<FakeObject*>(o)->refs.fetch_add(1);
    };
    hooks_.decref = [](void* o) noexcept {
      if (holder_ != std::this_thread::get_id()) instance_->violations.fetch_add(1);
      static_cast<FakeObject*>(o)->refs.fetch_sub(1);
    };
    hooks_.wake_drainer = [] () noexcept {
      instance_->wakes.fetch_add(1);
      return true;
    };
    install_py_hooks(&hooks_);
  }
  ~FakePython() {
    // Leave no queued release behind for the next test.
    {
      Lock held(*this);
      drain_deferred_releases();
    }
    install_py_hooks(nullptr);
    instance_ = nullptr;
  }
  FakePython(const FakePython&) = delete;
  FakePython& operator=(const FakePython&) = delete;

  // Holds the fake interpreter lock for a scope on the calling thread.
  class Lock {
   public:
    explicit Lock(FakePython& py) : token_(py.hooks_.lock_acquire()), py_(py) {}
    ~Lock() { py_.hooks_.lock_release(token_); }

   private:
    void* token_;
    FakePython& py_;
  };

  // Applies the queued releases now, under the lock (taken unless this thread holds it).
  static void settle() {
    if (!instance_) return;
    if (holder_ == std::this_thread::get_id()) {
      drain_deferred_releases();
      return;
    }
    Lock held(*instance_);
    drain_deferred_releases();
  }

  // A new strong reference to `o`, taken under the lock.
  PyObjectRef ref(FakeObject& o) {
    Lock held(*this);
    return PyObjectRef::retain_locked(&o);
  }

  std::atomic<int> violations{0};
  std::atomic<int> acquisitions{0};
  std::atomic<int> wakes{0};

 private:
  PyHooks hooks_;
  std::mutex lock_;
  static inline FakePython* instance_ = nullptr;
  static inline thread_local std::thread::id holder_{};
};

inline FakeObject::~FakeObject() { FakePython::settle(); }

}  // namespace molvex::testing
