// How threads of this module (not ones Python started) enter the interpreter.
//
// Taking the interpreter lock once finalisation has begun ends the calling thread from
// inside CPython (a forced unwind through our frames), and an interpreter that is being
// torn down must not be touched anyway. So every entry of ours goes through one gate: the
// module's exit hook closes it after it has closed every scheduler, worker and client,
// and before finalisation begins. Closing waits until every thread inside has left; from
// then on no thread of ours enters again.
#pragma once

#include "python/module/py.hpp"

namespace molvex::py {

// One counted use of the interpreter. A thread that already holds the interpreter lock
// (a Python thread calling into us) is always let in and not counted.
class InterpreterUse {
 public:
  InterpreterUse() noexcept;
  ~InterpreterUse();
  InterpreterUse(const InterpreterUse&) = delete;
  InterpreterUse& operator=(const InterpreterUse&) = delete;
  // False: the gate is closed and the interpreter must not be touched.
  explicit operator bool() const noexcept { return entered_; }

 private:
  bool entered_ = false;
  bool counted_ = false;
};

// The interpreter lock for a thread of ours, inside a use of the gate. Once the gate is
// closed the thread parks for good instead: the process is ending, and nothing it could do
// with the interpreter is safe. For callers that cannot report a refusal.
class NativeGil {
 public:
  NativeGil() = default;
  NativeGil(const NativeGil&) = delete;
  NativeGil& operator=(const NativeGil&) = delete;

 private:
  struct ParkUnlessEntered {
    explicit ParkUnlessEntered(const InterpreterUse& use);
  };
  InterpreterUse use_;
  ParkUnlessEntered check_{use_};
  GilGuard gil_;
};

// True until the gate closes. Work that is not counted (a task about to start) checks it
// and may still be refused a moment later; a task that does start may then be ended by
// the interpreter during finalisation, which our frames are built to survive.
bool interpreter_open() noexcept;

// Closes the gate and waits, with the interpreter lock released, until no counted use is
// left. Called by the exit hook with the lock held; later calls return at once.
void close_interpreter_gate();

// The counted entry and exit behind InterpreterUse, for a thread known not to hold the
// interpreter lock. False: the gate is closed, and nothing was counted.
bool enter_gate() noexcept;
void leave_gate() noexcept;

// Parks the calling thread until the process ends.
[[noreturn]] void park_forever();

}  // namespace molvex::py
