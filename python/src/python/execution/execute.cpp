#include "python/execution/execute.hpp"

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "python/execution/plain_args.hpp"
#include "python/execution/thread_id.hpp"
#include "python/execution/value_callbacks.hpp"
#include "core/metrics/metrics.hpp"
#include "python/module/interpreter_gate.hpp"
#include "python/serialization/lookups.hpp"
#include "python/serialization/stored_call.hpp"
#include "python/serialization/unpickle_lock.hpp"
#include "python/serialization/value_codec.hpp"
#include "core/tracing/tracing.hpp"
#include "core/values/py_object.hpp"

namespace molvex::execution {
namespace {

using Clock = std::chrono::steady_clock;


struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// One executor thread's lookups and unpickled functions. Released when the
// thread exits (through the deferred queue when it does not hold the lock).
struct ThreadState {
  std::unordered_map<std::string, PyObjectRef, TextHash, std::equal_to<>> funcs;
  PyObjectRef ndarray;
  bool ndarray_missing = false;
  PyObjectRef sizeof_fn;
  bool sizeof_looked_up = false;
  // The size function measures the built-in scalars the usual way (see builtin_size).
  bool sizeof_builtins_default = false;
};

ThreadState& thread_state() {
  thread_local ThreadState state;
  return state;
}

py::Ref bytes_of(std::span<const uint8_t> data) {
  return py::Ref::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
}

py::Ref call_loads(PyObject* loads, std::span<const uint8_t> data) {
  py::Ref b = bytes_of(data);
  if (!b) return {};
  return py::Ref::steal(PyObject_CallOneArg(loads, b.get()));
}

py::Ref locked_unpickle(PyObject* loads, std::span<const uint8_t> data) {
  py::Ref result = serialization::while_unpickling([&] { return call_loads(loads, data); });
  // Releases may run finalisers: the unpickling error is kept aside meanwhile.
  PyObject* error = result ? nullptr : PyErr_GetRaisedException();
  drain_deferred_releases();
  if (error) PyErr_SetRaisedException(error);
  return result;
}

py::Ref get_callable(PyObject* loads, std::span<const uint8_t> pickle) {
  if (pickle.size() > kFuncCacheMaxPickle) return locked_unpickle(loads, pickle);
  ThreadState& st = thread_state();
  const std::string_view text(reinterpret_cast<const char*>(pickle.data()), pickle.size());
  if (auto it = st.funcs.find(text); it != st.funcs.end()) {
    return py::Ref::borrow(static_cast<PyObject*>(it->second.get()));
  }
  py::Ref fn = locked_unpickle(loads, pickle);
  if (!fn) return {};
  if (st.funcs.size() >= kFuncCacheEntries) {
    // Swapped out first: releasing the functions may run finalisers.
    auto old = std::move(st.funcs);
    st.funcs.clear();
  }
  st.funcs.emplace(std::string(text), PyObjectRef::retain_locked(fn.get()));
  return fn;
}

std::optional<SpanGuard> open_span(uint64_t trace_id, uint64_t parent, std::string_view name, const TaskKey& key) {
  if (!tracing_enabled()) return std::nullopt;
  return span_with_key(trace_id, parent, name, key);
}

// Text of an attribute that is a str; false (no error set) otherwise.
bool text_attr(PyObject* obj, const char* name, std::string& out) {
  py::Ref v = py::Ref::steal(PyObject_GetAttrString(obj, name));
  if (!v || !PyUnicode_Check(v.get())) return false;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v.get(), &n);
  if (!s) return false;
  out.assign(s, static_cast<size_t>(n));
  return true;
}

template <class T, class Convert>
bool int_list_attr(PyObject* obj, const char* name, std::vector<T>& out, Convert convert) {
  py::Ref v = py::Ref::steal(PyObject_GetAttrString(obj, name));
  if (!v) return false;
  py::Ref seq = py::Ref::steal(PySequence_Fast(v.get(), "not a sequence"));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyLong_Check(item)) return false;
    T x = convert(item);
    if (PyErr_Occurred()) return false;
    out.push_back(x);
  }
  return true;
}

std::optional<ArrayMeta> inspect(PyObject* obj) {
  // Only an object of this type name can be an array, and only once numpy is loaded: no
  // other result makes the thread import numpy (and start its math library's threads).
  if (std::strcmp(Py_TYPE(obj)->tp_name, "numpy.ndarray") != 0) return std::nullopt;
  ThreadState& st = thread_state();
  if (!st.ndarray) {
    if (st.ndarray_missing) return std::nullopt;
    py::Ref t = serialization::import_attr("numpy", "ndarray");
    if (!t) {
      st.ndarray_missing = true;
      return std::nullopt;
    }
    st.ndarray = PyObjectRef::retain_locked(t.get());
  }
  if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) != st.ndarray.get()) return std::nullopt;
  py::Ref dtype = py::Ref::steal(PyObject_GetAttrString(obj, "dtype"));
  if (!dtype) return std::nullopt;
  std::string kind, order, text;
  if (!text_attr(dtype.get(), "kind", kind) || !text_attr(dtype.get(), "byteorder", order)) return std::nullopt;
  if (kind.size() != 1 || std::string_view("biufcmM").find(kind[0]) == std::string_view::npos) return std::nullopt;
  if (order.size() != 1 || std::string_view("<=|").find(order[0]) == std::string_view::npos) return std::nullopt;
  if (!text_attr(dtype.get(), "str", text)) return std::nullopt;
  py::Ref itemsize_obj = py::Ref::steal(PyObject_GetAttrString(dtype.get(), "itemsize"));
  if (!itemsize_obj || !PyLong_Check(itemsize_obj.get())) return std::nullopt;
  const uint64_t itemsize = PyLong_AsUnsignedLongLong(itemsize_obj.get());
  if (PyErr_Occurred()) return std::nullopt;
  std::vector<uint64_t> shape;
  std::vector<int64_t> strides;
  if (!int_list_attr(obj, "shape", shape, [](PyObject* o) { return static_cast<uint64_t>(PyLong_AsUnsignedLongLong(o)); }))
    return std::nullopt;
  if (!int_list_attr(obj, "strides", strides, [](PyObject* o) { return static_cast<int64_t>(PyLong_AsLongLong(o)); }))
    return std::nullopt;
  py::Ref iface = py::Ref::steal(PyObject_GetAttrString(obj, "__array_interface__"));
  if (!iface || !PyDict_Check(iface.get())) return std::nullopt;
  PyObject* data = PyDict_GetItemString(iface.get(), "data");  // borrowed
  if (!data || !PyTuple_Check(data) || PyTuple_GET_SIZE(data) < 1) return std::nullopt;
  PyObject* address_obj = PyTuple_GET_ITEM(data, 0);
  if (!PyLong_Check(address_obj)) return std::nullopt;
  const uint64_t address = PyLong_AsUnsignedLongLong(address_obj);
  if (PyErr_Occurred() || shape.size() != strides.size()) return std::nullopt;
  return ArrayMeta(PythonArrayOwner{PyObjectRef::retain_locked(obj), reinterpret_cast<const uint8_t*>(address)},
                   std::move(text), std::move(shape), std::move(strides), itemsize);
}

// `traceback.<formatter>(arg)` joined into one text; nullopt when it cannot be formatted.
std::optional<std::string> formatted(const char* formatter, PyObject* arg) {
  py::Ref format = serialization::import_attr("traceback", formatter);
  py::Ref lines = format ? py::Ref::steal(PyObject_CallOneArg(format.get(), arg)) : py::Ref();
  if (!lines || !PyList_Check(lines.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
    PyObject* line = PyList_GET_ITEM(lines.get(), i);
    Py_ssize_t n = 0;
    const char* s = PyUnicode_Check(line) ? PyUnicode_AsUTF8AndSize(line, &n) : nullptr;
    if (!s) {
      PyErr_Clear();
      return std::nullopt;
    }
    out.append(s, static_cast<size_t>(n));
  }
  return out;
}

std::string joined_traceback(PyObject* exc) { return formatted("format_exception", exc).value_or(std::string()); }

// Notes travel with the pickled exception; a note that cannot be added is left out.
void add_note(PyObject* exc, std::string_view text) {
  py::Ref note = py::Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  py::Ref r = note ? py::Ref::steal(PyObject_CallMethod(exc, "add_note", "O", note.get())) : py::Ref();
  if (!r) PyErr_Clear();
}

// The frames the exception passed through on this worker, as a note, so that the
// client that raises it again shows where the task failed; its own traceback only
// holds the client's frames.
void note_worker_traceback(PyObject* exc) {
  py::Ref tb = py::Ref::steal(PyException_GetTraceback(exc));
  if (!tb) return;
  std::optional<std::string> frames = formatted("format_tb", tb.get());
  if (!frames) return;
  std::string text = "Traceback on the worker (most recent call last):\n" + *frames;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  add_note(exc, text);
}

worker::TaskError call_failed() {
  py::Ref exc = py::Ref::steal(PyErr_GetRaisedException());
  std::string display = error_display(exc.get());
  std::string traceback = joined_traceback(exc.get());
  if (traceback.empty()) traceback = display;
  note_worker_traceback(exc.get());
  worker::TaskError err = serialize_exception(exc.get(), std::move(traceback));
  PyErr_Clear();
  return err;
}

// Results that always pickle: scalars, strings and bytes of the exact built-in types, and
// lists, tuples and dicts of them nested up to `depth` levels. Only types are looked at,
// no Python code runs, so the scan costs far less than the pickling it saves.
bool always_pickles(PyObject* obj, int depth = 3) {
  if (obj == Py_None || PyBool_Check(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) ||
      PyUnicode_CheckExact(obj) || PyBytes_CheckExact(obj) || PyComplex_CheckExact(obj)) {
    return true;
  }
  if (depth == 0) return false;
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    const bool list = PyList_CheckExact(obj);
    const Py_ssize_t n = list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!always_pickles(list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i), depth - 1)) return false;
    }
    return true;
  }
  if (PyDict_CheckExact(obj)) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(obj, &pos, &k, &v)) {
      if (!always_pickles(k, depth - 1) || !always_pickles(v, depth - 1)) return false;
    }
    return true;
  }
  return false;
}

// A result that cannot be pickled fails its task here, with the serialiser's own error.
// Results are pickled only when a client or a peer asks for them, and by then there
// is no task left to fail: the asker would get a value nobody can read.
std::optional<worker::TaskError> unpicklable(PyObject* result) {
  if (always_pickles(result) || serialization::pickles(result)) return std::nullopt;
  py::Ref exc = py::Ref::steal(PyErr_GetRaisedException());
  if (!exc) return serialize_error_msg("failed to serialize the task's result");
  std::string traceback = "failed to serialize the task's result: " + error_display(exc.get());
  add_note(exc.get(), std::string("raised while pickling the task's result, of type '") + Py_TYPE(result)->tp_name +
                          "'");
  worker::TaskError err = serialize_exception(exc.get(), std::move(traceback));
  PyErr_Clear();
  return err;
}

// Consecutive phases share their boundary readings: the clock is read once
// per boundary, which matters on a path that costs a few microseconds.
class Laps {
 public:
  explicit Laps(Clock::time_point start) : last_(start) {}
  // Adds the time since the previous boundary to `timer`.
  uint64_t lap(MetricTimer& timer) {
    const auto now = Clock::now();
    const uint64_t n = ns(now - last_);
    timer.add(n);
    last_ = now;
    return n;
  }
  Clock::time_point last() const { return last_; }
  static uint64_t ns(Clock::duration d) {
    const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return n > 0 ? static_cast<uint64_t>(n) : 0;
  }

 private:
  Clock::time_point last_;
};

// Steps that run with the interpreter lock held; every object made here is
// released before the caller gives the lock up.
worker::TaskOutcome run_locked(serialization::RunSpecParts call, const DependencyMap& deps, uint64_t trace_id,
                               uint64_t parent_span_id, const TaskKey& key, uint64_t thread_id, Laps& laps,
                               WorkerCounters& metrics) {
  py::Ref loads = serialization::pickle_loads();
  if (!loads) return serialize_error_msg("failed to import pickle: " + take_error_display());
  laps.lap(metrics.exec_import_pickle);

  const uint64_t deser_start_ns = now_ns();
  const auto deser_start = laps.last();
  std::optional<SpanGuard> deser_span = open_span(trace_id, parent_span_id, "worker.exec.deserialize", key);

  py::Ref fn = get_callable(loads.get(), call.func);
  if (!fn) return serialize_error_msg("failed to unpickle func: " + take_error_display());
  laps.lap(metrics.exec_deser_func);

  // The lowering's own argument pickles load with their placeholders already resolved.
  py::Ref args = load_plain_args(call.args, deps);
  const bool resolved = static_cast<bool>(args);
  if (!resolved) {
    args = locked_unpickle(loads.get(), call.args);
    if (!args) return serialize_error_msg("failed to unpickle args: " + take_error_display());
  }
  laps.lap(metrics.exec_deser_args);

  if (!PyTuple_Check(args.get())) {
    return serialize_error_msg(std::string("args is not a tuple: '") + Py_TYPE(args.get())->tp_name +
                               "' object cannot be converted to 'PyTuple'");
  }
  if (!resolved && !deps.empty()) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args.get());
    py::Ref resolved = py::Ref::steal(PyTuple_New(n));
    if (!resolved) return serialize_error_msg("failed to create args tuple: " + take_error_display());
    for (Py_ssize_t i = 0; i < n; ++i) {
      std::optional<worker::TaskError> error;
      py::Ref r = resolve_futures(PyTuple_GET_ITEM(args.get(), i), deps, error);
      if (!r) return error ? std::move(*error) : serialize_error_msg("failed to resolve dependencies");
      PyTuple_SET_ITEM(resolved.get(), i, r.release());
    }
    args = std::move(resolved);
  }
  deser_span.reset();
  laps.lap(metrics.exec_resolve_deps);
  metrics.exec_deserialize.add(Laps::ns(laps.last() - deser_start));

  // One reading ends the deserialisation and starts the call.
  const uint64_t call_start_ns = now_ns();
  worker::TaskOutput out;
  out.thread_id = thread_id;
  out.startstops.reserve(2);
  out.startstops.push_back(Startstop{StartstopAction::Deserialize, deser_start_ns, call_start_ns});

  std::optional<SpanGuard> call_span = open_span(trace_id, parent_span_id, "worker.exec.call", key);
  py::Ref result = py::Ref::steal(PyObject_Call(fn.get(), args.get(), nullptr));
  if (!result) return call_failed();
  call_span.reset();
  laps.lap(metrics.exec_call);
  out.startstops.push_back(Startstop{StartstopAction::Compute, call_start_ns, now_ns()});

  if (auto array = inspect(result.get())) {
    out.nbytes = static_cast<int64_t>(array->itemsize() * [&] {
      uint64_t n = 1;
      for (uint64_t d : array->shape()) n *= d;  // wraps, as the size is only an estimate
      return n;
    }());
    out.value = std::move(*array);
  } else {
    PyErr_Clear();
    if (auto failed = unpicklable(result.get())) return std::move(*failed);
    out.nbytes = get_sizeof(result.get());
    out.value = stored_object(PyObjectRef::steal(result.release()), out.nbytes);
  }
  return out;
}

// True when the size function dispatches None, bool, int, float and str to the handler
// it uses for any object (sys.getsizeof) and bytes to its own (the length): then
// builtin_size gives the same numbers. Checked once per thread, at the lookup: a handler
// registered for one of these types later on is not seen.
bool builtins_sized_by_default(PyObject* sizeof_fn) {
  py::Ref dispatch = py::Ref::steal(PyObject_GetAttrString(sizeof_fn, "dispatch"));
  py::Ref of_bytes = serialization::import_attr("dask.sizeof", "sizeof_bytes");
  if (!dispatch || !of_bytes) return false;
  auto handler = [&](PyTypeObject* type) {
    return py::Ref::steal(PyObject_CallOneArg(dispatch.get(), reinterpret_cast<PyObject*>(type)));
  };
  py::Ref of_object = handler(&PyBaseObject_Type);
  if (!of_object) return false;
  for (PyTypeObject* type : {Py_TYPE(Py_None), &PyBool_Type, &PyLong_Type, &PyFloat_Type, &PyUnicode_Type}) {
    py::Ref h = handler(type);
    if (!h || h.get() != of_object.get()) return false;
  }
  py::Ref h = handler(&PyBytes_Type);
  return h && h.get() == of_bytes.get();
}

// The size of the commonest small results without a call into Python: what sys.getsizeof
// gives for None, a float, an int or bool of one digit and an ASCII str (none of them is
// tracked by the garbage collector, so there is no collector header to add), and the
// length of bytes. Nothing for any other object, or a subclass.
std::optional<int64_t> builtin_size(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  if (obj == Py_None || type == &PyFloat_Type) return static_cast<int64_t>(type->tp_basicsize);
  if (type == &PyLong_Type || type == &PyBool_Type) {
    // An int of at most one digit; zero, with none, is still given room for one.
    if (!PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj))) return std::nullopt;
    return static_cast<int64_t>(type->tp_basicsize + type->tp_itemsize);
  }
  if (type == &PyUnicode_Type) {
    if (!PyUnicode_IS_COMPACT_ASCII(obj)) return std::nullopt;
    return static_cast<int64_t>(sizeof(PyASCIIObject)) + PyUnicode_GET_LENGTH(obj) + 1;
  }
  if (type == &PyBytes_Type) return static_cast<int64_t>(PyBytes_GET_SIZE(obj));
  return std::nullopt;
}

}  // namespace

std::optional<ArrayMeta> inspect_ndarray(PyObject* obj) {
  auto out = inspect(obj);
  PyErr_Clear();
  return out;
}

int64_t get_sizeof(PyObject* obj) {
  ThreadState& st = thread_state();
  if (!st.sizeof_looked_up) {
    st.sizeof_looked_up = true;
    py::Ref fn = serialization::import_attr("dask.sizeof", "sizeof");
    if (fn) {
      st.sizeof_fn = PyObjectRef::retain_locked(fn.get());
      st.sizeof_builtins_default = builtins_sized_by_default(fn.get());
    }
    PyErr_Clear();
  }
  if (st.sizeof_fn && st.sizeof_builtins_default) {
    if (auto n = builtin_size(obj)) return *n;
  }
  if (st.sizeof_fn) {
    py::Ref n = py::Ref::steal(PyObject_CallOneArg(static_cast<PyObject*>(st.sizeof_fn.get()), obj));
    if (n) {
      long long v = PyLong_AsLongLong(n.get());
      if (!(v == -1 && PyErr_Occurred())) return v;
    }
    PyErr_Clear();
  }
  py::Ref getsizeof = serialization::import_attr("sys", "getsizeof");
  py::Ref n = getsizeof ? py::Ref::steal(PyObject_CallOneArg(getsizeof.get(), obj)) : py::Ref();
  if (n) {
    long long v = PyLong_AsLongLong(n.get());
    if (!(v == -1 && PyErr_Occurred())) return v;
  }
  PyErr_Clear();
  return 0;
}

worker::TaskOutcome execute_python_task(std::span<const uint8_t> run_spec, const DependencyMap& deps,
                                        uint64_t trace_id, uint64_t parent_span_id, const TaskKey& key,
                                        WorkerCounters& metrics) {
  const uint64_t thread_id = current_thread_id();
  auto parsed = serialization::parse_run_spec(run_spec);
  if (const auto* error = std::get_if<std::string_view>(&parsed)) {
    return worker::TaskError{wire::Bytes(error->begin(), error->end()), std::string(*error)};
  }
  // Not counted by the interpreter gate: the exit does not wait for a running task. One
  // that starts as the gate closes may be ended by the interpreter in finalisation, a
  // forced unwind that the frames below let through without touching the interpreter.
  if (!py::interpreter_open()) {
    constexpr std::string_view text = "the interpreter is shutting down";
    return worker::TaskError{wire::Bytes(text.begin(), text.end()), std::string(text)};
  }
  Laps laps(Clock::now());
  std::optional<SpanGuard> gil_span = open_span(trace_id, parent_span_id, "worker.exec.gil", key);
  py::GilGuard gil;
  gil_span.reset();
  laps.lap(metrics.exec_acquire_gil);
  drain_deferred_releases();
  worker::TaskOutcome result = [&]() -> worker::TaskOutcome {
    // Nothing may escape into the worker runtime, not even a failed allocation.
    try {
      return run_locked(std::get<serialization::RunSpecParts>(parsed), deps, trace_id, parent_span_id, key,
                        thread_id, laps, metrics);
    } catch (const std::exception& e) {
      PyErr_Clear();
      return serialize_error_msg(std::string("task execution failed: ") + e.what());
    }
  }();
  PyErr_Clear();
  return result;
}

size_t thread_func_cache_size() { return thread_state().funcs.size(); }

}  // namespace molvex::execution
