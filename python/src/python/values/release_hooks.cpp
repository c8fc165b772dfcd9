// Connects the core's Python-reference handles to this interpreter: reference
// counting under the interpreter lock, and a drain of releases that were
// queued on threads without the lock, asked of the threads that offer it and
// of the main thread through the interpreter's pending-call queue.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "python/module/interpreter_gate.hpp"
#include "python/module/py.hpp"
#include "core/values/py_object.hpp"
#include "python/values/release_drain.hpp"

namespace molvex::py {
namespace {

// In this build a thread has an attached thread state exactly while it holds
// the interpreter lock.
bool lock_held() noexcept { return PyThreadState_GetUnchecked() != nullptr; }

// A reference taken on a thread of ours (never one holding the lock) goes
// through the interpreter gate; once it is closed the thread parks for good, as
// the reference cannot be taken without the lock.
void* lock_acquire() noexcept {
  if (!enter_gate()) park_forever();
  return reinterpret_cast<void*>(static_cast<uintptr_t>(PyGILState_Ensure()));
}

void lock_release(void* token) noexcept {
  PyGILState_Release(static_cast<PyGILState_STATE>(reinterpret_cast<uintptr_t>(token)));
  leave_gate();
}

void incref(void* obj) noexcept { Py_INCREF(static_cast<PyObject*>(obj)); }

void decref(void* obj) noexcept { Py_DECREF(static_cast<PyObject*>(obj)); }

int drain_pending(void*) {
  drain_deferred_releases();
  return 0;
}

struct Drainers {
  std::mutex m;
  std::vector<const std::function<void()>*> rings;
};

Drainers& drainers() {
  // Leaked: a release may be queued while static objects are destroyed.
  static Drainers* d = new Drainers();
  return *d;
}

// Safe without the lock: the pending-call queue has its own mutex, and a ring
// only wakes its thread. Once the interpreter gate is closed the references
// stay queued (and leak) rather than touching an interpreter that is going
// away.
bool wake_drainer() noexcept {
  if (!interpreter_open() || Py_IsFinalizing()) return false;
  bool asked = false;
  {
    Drainers& d = drainers();
    std::lock_guard l(d.m);
    if (!d.rings.empty()) {
      (*d.rings.front())();
      asked = true;
    }
  }
  return Py_AddPendingCall(drain_pending, nullptr) == 0 || asked;
}

const PyHooks kHooks = [] {
  PyHooks h;
  h.lock_held = lock_held;
  h.lock_acquire = lock_acquire;
  h.lock_release = lock_release;
  h.incref = incref;
  h.decref = decref;
  h.wake_drainer = wake_drainer;
  return h;
}();

// Once the interpreter is gone nothing may touch it; queued and later
// releases are then simply kept.
void uninstall_hooks() { install_py_hooks(nullptr); }

int install_hooks(PyObject*) {
  if (py_hooks() != &kHooks) {
    install_py_hooks(&kHooks);
    if (Py_AtExit(uninstall_hooks) != 0) {
      PyErr_SetString(PyExc_RuntimeError, "molvex could not register its interpreter shutdown hook");
      return -1;
    }
  }
  return 0;
}

}  // namespace

ReleaseDrainOffer::ReleaseDrainOffer(std::function<void()> ring) : ring_(std::move(ring)) {
  Drainers& d = drainers();
  std::lock_guard l(d.m);
  d.rings.push_back(&ring_);
}

ReleaseDrainOffer::~ReleaseDrainOffer() {
  Drainers& d = drainers();
  std::lock_guard l(d.m);
  std::erase(d.rings, &ring_);
}

void drain_releases_here() {
  InterpreterUse use;
  if (!use) return;
  GilGuard gil;
  drain_deferred_releases();
}

MOLVEX_MODULE_ENTRY(0, "(python reference hooks)", install_hooks);

}  // namespace molvex::py
