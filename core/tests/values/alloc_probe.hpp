// Records the largest single heap allocation made while a probe is active,
// to show that a hostile count or length never sizes an allocation. One test
// file per binary expands MOLVEX_DEFINE_ALLOC_PROBE() to replace the global
// allocation functions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace molvex::testing {

inline std::atomic<bool> g_probe_active{false};
inline std::atomic<size_t> g_probe_largest{0};

inline void probe_note(size_t n) noexcept {
  if (!g_probe_active.load(std::memory_order_relaxed)) return;
  size_t cur = g_probe_largest.load(std::memory_order_relaxed);
  while (n > cur && !g_probe_largest.compare_exchange_weak(cur, n)) {
  }
}

class AllocProbe {
 public:
  AllocProbe() {
    g_probe_largest = 0;
    g_probe_active = true;
  }
  ~AllocProbe() { g_probe_active = false; }
  size_t largest() const noexcept { return g_probe_largest.load(); }
};

}  // namespace molvex::testing

// The replacements pair malloc with free on purpose; the compiler only sees
// a `new` released by `free` once it inlines them.
#define MOLVEX_DEFINE_ALLOC_PROBE()                                                   \
  _Pragma("GCC diagnostic push")                                                      \
  _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")                       \
  void* operator new(std::size_t n) {                                                 \
    ::molvex::testing::probe_note(n);                                                 \
    if (void* p = std::malloc(n ? n : 1)) return p;                                   \
    throw std::bad_alloc();                                                           \
  }                                                                                   \
  void* operator new[](std::size_t n) { return ::operator new(n); }                  \
  void* operator new(std::size_t n, const std::nothrow_t&) noexcept {                 \
    ::molvex::testing::probe_note(n);                                                 \
    return std::malloc(n ? n : 1);                                                    \
  }                                                                                   \
  void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {             \
    return ::operator new(n, t);                                                      \
  }                                                                                   \
  void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }     \
  void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }   \
  void operator delete(void* p) noexcept { std::free(p); }                            \
  void operator delete[](void* p) noexcept { std::free(p); }                          \
  void operator delete(void* p, std::size_t) noexcept { std::free(p); }               \
  void operator delete[](void* p, std::size_t) noexcept { std::free(p); }            \
  _Pragma("GCC diagnostic pop")
