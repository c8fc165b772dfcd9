// The small layer between CPython's C API and our code: owned references,
// interpreter-lock guards, argument conversion with the texts our callers
// see, and the registry that builds the module namespace in a fixed order.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace molvex::py {

// An owned (strong) reference. Null means "no object"; with a Python error set
// it means the call that produced it failed.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& other) : obj_(Py_XNewRef(other.obj_)) {}
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  // A thread that the interpreter ends during finalisation unwinds through this frame
  // without holding the lock (it is ended while taking it): the reference is then left
  // alone rather than counted down unlocked.
  ~Ref() {
    if (obj_ && PyThreadState_GetUnchecked() != nullptr) Py_DECREF(obj_);
  }

  PyObject* get() const { return obj_; }
  // Hands the reference to the caller (for return values and "steal" APIs).
  PyObject* release() { return std::exchange(obj_, nullptr); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : obj_(o) {}
  PyObject* obj_ = nullptr;
};

// Takes the interpreter lock for a scope, from any thread. Threads of this module take it
// through the interpreter gate (module/interpreter_gate.hpp) instead.
class GilGuard {
 public:
  GilGuard() : state_(PyGILState_Ensure()) {}
  // Not attached: the interpreter ended this thread while it took the lock back inside
  // the scope (finalisation), so there is nothing to release.
  ~GilGuard() {
    if (PyThreadState_GetUnchecked() != nullptr) PyGILState_Release(state_);
  }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// Releases the interpreter lock for a scope; the thread must hold it on entry.
class AllowThreads {
 public:
  AllowThreads() : save_(PyEval_SaveThread()) {}
  // Taking the lock back during finalisation ends a thread other than the finalising one
  // with a forced unwind, which must be let through this destructor: a Python daemon
  // thread waiting in one of our calls then ends as it would anywhere else.
  ~AllowThreads() noexcept(false) { PyEval_RestoreThread(save_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* save_;
};

// Raises TypeError "argument '<name>': <reason>" and returns false, the form
// every module function uses for a value it cannot convert.
bool argument_error(const char* name, std::string_view reason);

// Strict conversions for module-function arguments. Each returns false with a
// Python error set on failure; errors other than TypeError from the interpreter
// (OverflowError for an out-of-range integer) pass through unchanged.
bool to_bool(const char* name, PyObject* o, bool& out);  // bool or numpy.bool_
bool to_i64(const char* name, PyObject* o, int64_t& out);
bool to_u64(const char* name, PyObject* o, uint64_t& out);
bool to_usize(const char* name, PyObject* o, size_t& out);
bool to_f64(const char* name, PyObject* o, double& out);
bool to_str(const char* name, PyObject* o, std::string_view& out);  // borrowed UTF-8

// Module namespace registry. Every feature adds its attributes from its own
// file with MOLVEX_MODULE_ENTRY; PyInit_molvex adds them in ascending order,
// which is the public order of the namespace.
using AddFn = int (*)(PyObject* module);
void register_module_entry(int order, const char* name, AddFn add);

// Binds a static method table entry to the module as a built-in function.
int add_function(PyObject* module, PyMethodDef* def);

// The module's CancelledError, raised by futures a restart or a release cancelled.
PyObject* cancelled_error_type();

}  // namespace molvex::py

#define MOLVEX_PP_CAT2(a, b) a##b
#define MOLVEX_PP_CAT(a, b) MOLVEX_PP_CAT2(a, b)
#define MOLVEX_MODULE_ENTRY(order, name, fn)                                      \
  [[maybe_unused]] static const bool MOLVEX_PP_CAT(molvex_module_entry_, __LINE__) = \
      (::molvex::py::register_module_entry((order), (name), (fn)), true)

// Public namespace order: constants, classes, exception, functions.
namespace molvex::py::order {
inline constexpr int DEBUG_MODE = 1;
inline constexpr int INNER_MTLS_SNI = 2;
inline constexpr int Scheduler = 3;
inline constexpr int Worker = 4;
inline constexpr int Client = 5;
inline constexpr int Future = 6;
inline constexpr int CancelledError = 7;
inline constexpr int get_metrics = 8;
inline constexpr int reset_metrics = 9;
inline constexpr int print_metrics = 10;
inline constexpr int enable_tracing = 11;
inline constexpr int disable_tracing = 12;
inline constexpr int get_spans = 13;
inline constexpr int get_trace_report = 14;
inline constexpr int record_span = 15;
inline constexpr int now_ns = 16;
inline constexpr int new_trace_id = 17;
inline constexpr int new_span_id = 18;
inline constexpr int record_event = 19;
inline constexpr int enable_validation = 20;
inline constexpr int generate_tls_material = 21;
inline constexpr int dask_order = 22;
inline constexpr int funcname = 23;
inline constexpr int gather_futures_scanned = 24;
inline constexpr int wait = 25;
// Private helpers for the test suite come after the public namespace.
inline constexpr int testing = 1000;
}  // namespace molvex::py::order
