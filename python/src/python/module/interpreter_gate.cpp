#include "python/module/interpreter_gate.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace molvex::py {
namespace {

struct Gate {
  std::mutex m;
  std::condition_variable left;
  bool open = true;
  std::atomic<bool> open_hint{true};  // `open`, readable without the mutex
  size_t inside = 0;
};

Gate& gate() {
  // Leaked: threads of ours may still look at it while static objects are destroyed.
  static Gate* g = new Gate();
  return *g;
}

}  // namespace

bool enter_gate() noexcept {
  Gate& g = gate();
  std::lock_guard l(g.m);
  if (!g.open) return false;
  ++g.inside;
  return true;
}

void leave_gate() noexcept {
  Gate& g = gate();
  bool last = false;
  {
    std::lock_guard l(g.m);
    last = --g.inside == 0;
  }
  if (last) g.left.notify_all();
}

InterpreterUse::InterpreterUse() noexcept {
  if (PyThreadState_GetUnchecked() != nullptr) {
    entered_ = true;
    return;
  }
  entered_ = counted_ = enter_gate();
}

InterpreterUse::~InterpreterUse() {
  if (counted_) leave_gate();
}

NativeGil::ParkUnlessEntered::ParkUnlessEntered(const InterpreterUse& use) {
  if (!use) park_forever();
}

bool interpreter_open() noexcept { return gate().open_hint.load(std::memory_order_acquire); }

void close_interpreter_gate() {
  Gate& g = gate();
  AllowThreads unlocked;
  std::unique_lock l(g.m);
  g.open = false;
  g.open_hint.store(false, std::memory_order_release);
  g.left.wait(l, [&] { return g.inside == 0; });
}

void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace molvex::py
