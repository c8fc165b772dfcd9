#include "core/values/py_object.hpp"

#include <atomic>
#include <new>

namespace molvex {
namespace {

std::atomic<const PyHooks*> g_hooks{nullptr};

// Queued releases: a lock-free stack. Pushers never wait; the drainer takes
// the whole list at once, so there is no ABA hazard on pop.
struct Node {
  void* obj;
  Node* next;
};
std::atomic<Node*> g_head{nullptr};
std::atomic<size_t> g_pending{0};
// Set while a drain request is outstanding, so a burst of releases asks once.
std::atomic<bool> g_wake_requested{false};

void push(void* obj, bool wake) noexcept {
  Node* n = new (std::nothrow) Node{obj, nullptr};
  if (!n) return;  // out of memory: the object leaks rather than being freed without the lock
  // Counted before it is visible, so a racing drain never takes the count below zero.
  g_pending.fetch_add(1, std::memory_order_relaxed);
  n->next = g_head.load(std::memory_order_relaxed);
  // Sequentially consistent, like the flag below: a pusher that sees an
  // outstanding drain request must be sure that drain will see its node.
  while (!g_head.compare_exchange_weak(n->next, n)) {
  }
  if (!wake) return;
  const PyHooks* h = g_hooks.load(std::memory_order_acquire);
  if (!h || !h->wake_drainer) return;
  if (!g_wake_requested.exchange(true)) {
    if (!h->wake_drainer()) g_wake_requested.store(false);
  }
}

}  // namespace

void install_py_hooks(const PyHooks* hooks) noexcept { g_hooks.store(hooks, std::memory_order_release); }

const PyHooks* py_hooks() noexcept { return g_hooks.load(std::memory_order_acquire); }

void defer_py_release(void* obj, bool wake) noexcept {
  if (obj) push(obj, wake);
}

void release_py_object(void* obj) noexcept {
  if (!obj) return;
  const PyHooks* h = py_hooks();
  if (h && h->lock_held()) {
    drain_deferred_releases();
    h->decref(obj);
    return;
  }
  push(obj, true);
}

size_t drain_deferred_releases() noexcept {
  const PyHooks* h = py_hooks();
  if (!h) return 0;
  // Clear the request first: a release queued after the exchange below asks again.
  g_wake_requested.store(false);
  if (!g_head.load()) return 0;
  Node* list = g_head.exchange(nullptr);
  // The stack is newest first; release in the order the references were dropped.
  Node* fifo = nullptr;
  while (list) {
    Node* next = list->next;
    list->next = fifo;
    fifo = list;
    list = next;
  }
  size_t n = 0;
  while (fifo) {
    Node* next = fifo->next;
    void* obj = fifo->obj;
    delete fifo;
    g_pending.fetch_sub(1, std::memory_order_relaxed);
    // A decref may run a finaliser that drops more references; those land on
    // the lock-held path and are released at once.
    h->decref(obj);
    ++n;
    fifo = next;
  }
  return n;
}

size_t pending_py_releases() noexcept { return g_pending.load(std::memory_order_relaxed); }

PyObjectRef PyObjectRef::retain_locked(void* obj) noexcept {
  if (obj) {
    if (const PyHooks* h = py_hooks()) h->incref(obj);
  }
  return PyObjectRef(obj);
}

PyObjectRef PyObjectRef::retain(void* obj) noexcept {
  if (!obj) return PyObjectRef();
  const PyHooks* h = py_hooks();
  if (!h) return PyObjectRef(obj);
  with_interpreter_lock([&] { h->incref(obj); });
  return PyObjectRef(obj);
}

}  // namespace molvex
