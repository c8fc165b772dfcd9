// The Python class Future: one task's pending result. It owns no result; it reads the
// outcome its client's IO thread stores, and shares one slot with every live Future of
// the same key.
#pragma once

#include <chrono>
#include <optional>

#include "python/client_io/shared_state.hpp"
#include "python/module/py.hpp"

namespace molvex::future {

// The Future class (created with the module).
PyTypeObject* future_type();
bool is_future(PyObject* o);
const TaskKey& future_key(PyObject* future);
uint64_t future_epoch(PyObject* future);
const client_io::SharedPtr& future_client(PyObject* future);

// The class whose instances lowering reads as dependencies inside arguments: the Future
// class once the module made it, or an empty tuple (which no object is an instance of)
// while there is none. Tests replace it.
py::Ref future_class();
void set_future_class(PyObject* type);

// The future's slot: whether it is signalled, and a wait of up to `d` on it (without the
// interpreter lock).
bool slot_signalled(PyObject* future);
void wait_slot(PyObject* future, std::chrono::nanoseconds d);

// A Future of `key`, registered on `shared` now (so it shares the key's slot). Null with
// the error set.
py::Ref make_future(const client_io::SharedPtr& shared, const TaskKey& key);

// None or a finite, non-negative number of seconds; false with the error set.
bool to_timeout(const char* name, PyObject* o, std::optional<double>& out);

// "5" for 5.0, "0.25": plain decimal, the shortest that reads back.
std::string timeout_text(double seconds);

// Waits, without asking the scheduler, for the outcome; the converted value, or null with
// the task's exception, a TimeoutError, CancelledError, ConnectionError or a signal
// handler's error set.
py::Ref wait_for_result(PyObject* future, std::optional<double> timeout);

// The value stored for a key, converted (zero-copy array or unpickled), or its error
// raised. Null with the error set.
py::Ref convert_outcome(const client_io::OutcomePtr& outcome, PythonMetrics& metrics);

// Lets Python run pending signal handlers; false with their error set.
inline bool check_signals() { return PyErr_CheckSignals() == 0; }

// "&amp;" and friends for the five HTML characters.
std::string html_escape(std::string_view text);

// The quoted, backslash-escaped form of a text, as in the classes' repr.
std::string quoted(std::string_view text);

}  // namespace molvex::future
