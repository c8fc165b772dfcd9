// Private entry points through which the test suite drives the worker's
// callbacks before a worker host exists to install them.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "python/client/dep_refs.hpp"
#include "python/execution/execute.hpp"
#include "python/execution/plain_args.hpp"
#include "python/execution/thread_id.hpp"
#include "python/execution/value_callbacks.hpp"
#include "python/execution/wire_bytes.hpp"
#include "core/logs/log.hpp"
#include "core/metrics/process_metrics.hpp"
#include "python/module/py.hpp"
#include "python/serialization/value_codec.hpp"
#include "python/test_hooks/hooks.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::execution {
namespace {

using py::Ref;

// Copies the span into a new bytes object, so the result does not depend on the source afterwards.
// Returns a new reference, or null with the error set.
PyObject* bytes_from(std::span<const uint8_t> b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

// Replaces the contents of `out` with a copy of any object that offers contiguous bytes; others
// leave their error set and give false. The view is held only for the copy, so the object may be
// resized or freed as soon as this returns.
bool buffer_copy(PyObject* o, wire::Bytes& out) {
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) return false;
  const auto* p = static_cast<const uint8_t*>(view.buf);
  out.assign(p, p + view.len);
  PyBuffer_Release(&view);
  return true;
}

// A stored value from a tagged tuple: ("object", obj), ("bytes", data),
// ("array", ndarray) for a Python-owned array, ("native", data, dtype,
// shape, itemsize) for an array over a native buffer.
bool to_data_value(PyObject* tagged, DataValue& out) {
  const char* tag = nullptr;
  PyObject* payload = nullptr;
  // The size is checked before anything is read because PyTuple_GET_ITEM checks neither the type
  // nor the index.
  if (!PyTuple_Check(tagged) || PyTuple_GET_SIZE(tagged) < 2) {
    PyErr_SetString(PyExc_TypeError, "expected a tagged tuple");
    return false;
  }
  PyObject* tag_obj = PyTuple_GET_ITEM(tagged, 0);
  payload = PyTuple_GET_ITEM(tagged, 1);
  // The text belongs to the str inside the tuple, so `tag` and `t` are good for as long as the
  // caller holds `tagged`.
  tag = PyUnicode_AsUTF8(tag_obj);
  if (!tag) return false;
  const std::string_view t(tag);
  if (t == "object") {
    // The tuple only lends `payload`; the stored value needs a reference of its own to outlive it.
    out = PyObjectRef::retain_locked(payload);
    return true;
  }
  if (t == "bytes") {
    wire::Bytes b;
    if (!buffer_copy(payload, b)) return false;
    out = std::move(b);
    return true;
  }
  if (t == "array") {
    // The array is not copied here: the value describes the ndarray that was passed in. Whatever
    // `inspect_ndarray` turns down becomes a TypeError instead of falling back to an object value.
    auto meta = inspect_ndarray(payload);
    if (!meta) {
      PyErr_SetString(PyExc_TypeError, "not an array the executor keeps as an array value");
      return false;
    }
    out = std::move(*meta);
    return true;
  }
  if (t == "native") {
    const char* dtype = nullptr;
    PyObject* shape_obj = nullptr;
    unsigned long long itemsize = 0;
    PyObject* data_obj = nullptr;
    // The whole tuple is parsed again, which makes exactly five entries a requirement for this
    // tag; the other tags look at the first two and ignore the rest.
    if (!PyArg_ParseTuple(tagged, "OOsOK", &tag_obj, &data_obj, &dtype, &shape_obj, &itemsize)) return false;
    wire::Bytes b;
    if (!buffer_copy(data_obj, b)) return false;
    // Accepts any iterable as the shape. A list or tuple is used as it is, anything else is first
    // gathered into a list.
    Ref seq = Ref::steal(PySequence_Fast(shape_obj, "shape must be a sequence"));
    if (!seq) return false;
    std::vector<uint64_t> shape;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      shape.push_back(PyLong_AsUnsignedLongLong(PySequence_Fast_GET_ITEM(seq.get(), i)));
      // The error state is tested, not the returned number, because the all-ones value that
      // signals failure is also a valid result. A negative dimension or one above 64 bits ends
      // here, with the conversion's own error set.
      if (PyErr_Occurred()) return false;
    }
    // Computed before `shape` is moved into the array below, and with a null result reported as an
    // OverflowError.
    auto strides = c_order_strides(shape, itemsize);
    if (!strides) {
      PyErr_SetString(PyExc_OverflowError, "shape too large");
      return false;
    }
    // The copied bytes are handed to a shared native owner, so the array does not refer to the
    // Python object they came from.
    out = ArrayMeta(SharedArrayOwner{wire::SharedBytes(std::move(b))}, dtype, std::move(shape), std::move(*strides),
                    itemsize);
    return true;
  }
  PyErr_Format(PyExc_ValueError, "unknown value tag %s", tag);
  return false;
}

// The reverse of `to_data_value`, though only roughly: each result is a pair of tag and object, so
// a "native" array comes back as an array object without its separate dtype, shape and item size.
// The "O" format takes its own reference, which is why the local references can be dropped on
// return.
PyObject* from_data_value(const DataValue& v) {
  if (const auto* o = std::get_if<PyValue>(&v)) return Py_BuildValue("(sO)", "object", o->get());
  if (const auto* a = std::get_if<ArrayMeta>(&v)) {
    Ref obj = array_to_pyobject(*a);
    if (!obj) return nullptr;
    // The tag tells who owns the memory, not what the object looks like: both kinds go through
    // `array_to_pyobject`, and a test can tell them apart only by this word.
    const char* kind = std::holds_alternative<PythonArrayOwner>(a->owner()) ? "array" : "native";
    return Py_BuildValue("(sO)", kind, obj.get());
  }
  // Reached once the object and array cases are ruled out; `std::get` throws for any other
  // alternative.
  Ref b = Ref::steal(bytes_from(std::get<wire::Bytes>(v)));
  if (!b) return nullptr;
  return Py_BuildValue("(sO)", "bytes", b.get());
}

// A list of `n` objects made by `make(i)`, each a new reference; null with the error set.
template <class Make>
Ref list_of(size_t n, Make&& make) {
  // A new list starts with null slots, and PyList_SET_ITEM takes over the reference given to it.
  // When `make` fails part of the way, freeing the list releases the items already stored and
  // skips the empty slots.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return {};
  for (size_t i = 0; i < n; ++i) {
    PyObject* x = make(i);
    if (!x) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), x);
  }
  return list;
}

// Describes a borrowed buffer as (owner, address, length) without copying it, so the caller can
// compare the address with the owner's memory. The address is valid only while the owner keeps
// that memory in place.
PyObject* lent_entry(const ZeroCopyBuffer& z) {
  Ref addr = Ref::steal(PyLong_FromUnsignedLongLong(reinterpret_cast<uintptr_t>(z.data)));
  Ref len = Ref::steal(PyLong_FromSsize_t(static_cast<Py_ssize_t>(z.len)));
  if (!addr || !len) return nullptr;
  return PyTuple_Pack(3, static_cast<PyObject*>(z.owner.get()), addr.get(), len.get());
}

// Gives (header, owned buffers, lent buffers, item sizes). Owned buffers are copied into bytes
// objects, lent ones only described. PyTuple_Pack takes its own references, so the local ones are
// released normally.
PyObject* serialized_tuple(const SerializedValue& v) {
  Ref header = Ref::steal(bytes_from(v.header));
  Ref owned = list_of(v.buffers.size(), [&](size_t i) { return bytes_from(v.buffers[i]); });
  Ref lent = list_of(v.zero_copy_buffers.size(), [&](size_t i) { return lent_entry(v.zero_copy_buffers[i]); });
  Ref sizes = list_of(v.buffer_itemsizes.size(), [&](size_t i) { return PyLong_FromLong(v.buffer_itemsizes[i]); });
  if (!header || !owned || !lent || !sizes) return nullptr;
  return PyTuple_Pack(4, header.get(), owned.get(), lent.get(), sizes.get());
}

// Turns a tagged tuple into a stored value, serialises it and shows the parts.
PyObject* t_serialize_value(PyObject*, PyObject* tagged) {
  DataValue v;
  if (!to_data_value(tagged, v)) return nullptr;
  // The callback is entered without the interpreter lock. The inner scope ends before the result
  // is examined, so the lock is held again for every Python call that follows and for the release
  // of `v`.
  Outcome<SerializedValue> out = [&] {
    py::AllowThreads unlocked;
    return serialize_python_value(v);
  }();
  // The callback reports failure as text, not as a Python exception; the text is raised here as a
  // RuntimeError.
  if (auto* err = std::get_if<std::string>(&out)) {
    PyErr_SetString(PyExc_RuntimeError, err->c_str());
    return nullptr;
  }
  return serialized_tuple(std::get<SerializedValue>(out));
}

// (header, owned buffers, lent buffer objects)
PyObject* t_deserialize_value(PyObject*, PyObject* args) {
  PyObject *header = nullptr, *owned = nullptr, *lent = nullptr;
  // The buffer arguments are positional, so lent buffers can only be given after a sequence of
  // owned ones, which may be empty. None is not a sequence and is refused.
  if (!PyArg_ParseTuple(args, "O|OO", &header, &owned, &lent)) return nullptr;
  SerializedValue v;
  if (!buffer_copy(header, v.header)) return nullptr;
  // One loop reads both arguments, and comparing the pointer with `owned` decides whether an entry
  // is copied or lent. An argument that was left out is null and skipped.
  for (PyObject* list : {owned, lent}) {
    if (!list) continue;
    Ref seq = Ref::steal(PySequence_Fast(list, "buffers must be a sequence"));
    if (!seq) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      PyObject* o = PySequence_Fast_GET_ITEM(seq.get(), i);
      if (list == owned) {
        wire::Bytes b;
        if (!buffer_copy(o, b)) return nullptr;
        v.buffers.push_back(std::move(b));
      } else {
        Py_buffer view;
        if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) return nullptr;
        // The entry holds a reference to the object along with the address and length of its
        // memory; the bytes themselves are not copied.
        v.zero_copy_buffers.push_back(ZeroCopyBuffer{PyObjectRef::retain_locked(o), static_cast<const uint8_t*>(view.buf),
                                                     static_cast<size_t>(view.len)});
        PyBuffer_Release(&view);
      }
    }
  }
  // The value is moved into the callback, so `v` must not be read after this.
  Outcome<DataValue> out = [&] {
    py::AllowThreads unlocked;
    return deserialize_python_value(std::move(v));
  }();
  if (auto* err = std::get_if<std::string>(&out)) {
    PyErr_SetString(PyExc_RuntimeError, err->c_str());
    return nullptr;
  }
  return from_data_value(std::get<DataValue>(out));
}

// _deserialize_values([header, ...]): each value as _deserialize_value gives it, or the error
// text in its place; decoded as a landing of received values is.
PyObject* t_deserialize_values(PyObject*, PyObject* headers) {
  Ref seq = Ref::steal(PySequence_Fast(headers, "headers must be a sequence"));
  if (!seq) return nullptr;
  // One value per header, with only the header filled in: values that carry out-of-band buffers
  // cannot be passed through this entry point.
  std::vector<SerializedValue> values(static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.get())));
  for (size_t i = 0; i < values.size(); ++i)
    if (!buffer_copy(PySequence_Fast_GET_ITEM(seq.get(), static_cast<Py_ssize_t>(i)), values[i].header))
      return nullptr;
  // All values go in with one call, and each has its own outcome: one that fails does not raise
  // and does not hide the others.
  std::vector<Outcome<DataValue>> out = [&] {
    py::AllowThreads unlocked;
    return deserialize_python_values(std::move(values));
  }();
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (auto& r : out) {
    // A failure becomes a str and a success a tuple, so the caller can tell them apart by type.
    // For three headers of which the second is bad, the list is [tuple, str, tuple].
    Ref item = Ref::steal(std::holds_alternative<std::string>(r)
                              ? PyUnicode_FromString(std::get<std::string>(r).c_str())
                              : from_data_value(std::get<DataValue>(r)));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* t_array_to_pyobject(PyObject*, PyObject* tagged) {
  DataValue v;
  if (!to_data_value(tagged, v)) return nullptr;
  // Only the "array" and "native" tags produce this alternative; "object" and "bytes" values are
  // refused, even when the object happens to be an ndarray.
  const auto* a = std::get_if<ArrayMeta>(&v);
  if (!a) {
    PyErr_SetString(PyExc_TypeError, "not an array value");
    return nullptr;
  }
  return array_to_pyobject(*a).release();
}

// Shapes an outcome for Python: ("err", exception bytes, traceback) or ("ok", value, nbytes,
// thread id, [(action, start, stop)]). The exception stays in its serialised form, so a test sees
// exactly the payload the task produced. Needs the interpreter lock.
PyObject* result_tuple(worker::TaskOutcome& r) {
  if (auto* err = std::get_if<worker::TaskError>(&r)) {
    Ref exc = Ref::steal(bytes_from(err->exception));
    if (!exc) return nullptr;
    // The traceback is passed with its length, so it needs no terminating null, but it must be
    // valid UTF-8 for the conversion to a str to succeed.
    return Py_BuildValue("(sOs#)", "err", exc.get(), err->traceback.data(),
                         static_cast<Py_ssize_t>(err->traceback.size()));
  }
  auto& out = std::get<worker::TaskOutput>(r);
  Ref value = Ref::steal(from_data_value(out.value));
  Ref stops = Ref::steal(PyList_New(0));
  if (!value || !stops) return nullptr;
  for (const Startstop& s : out.startstops) {
    const char* action = s.action == StartstopAction::Deserialize ? "deserialize"
                         : s.action == StartstopAction::Compute   ? "compute"
                                                                  : "other";
    Ref x = Ref::steal(Py_BuildValue("(sKK)", action, static_cast<unsigned long long>(s.start_ns),
                                     static_cast<unsigned long long>(s.stop_ns)));
    if (!x || PyList_Append(stops.get(), x.get()) < 0) return nullptr;
  }
  return Py_BuildValue("(sOLKO)", "ok", value.get(), static_cast<long long>(out.nbytes),
                       static_cast<unsigned long long>(out.thread_id), stops.get());
}

// Fills `deps` from a dict of str keys to tagged tuples. Null and None mean no dependencies. On
// false the error is set and `deps` may hold the entries converted so far, so callers give up the
// whole map.
bool to_deps(PyObject* dict, DependencyMap& deps) {
  if (!dict || dict == Py_None) return true;
  if (!PyDict_Check(dict)) {
    PyErr_SetString(PyExc_TypeError, "deps must be a dict");
    return false;
  }
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  // PyDict_Next lends the key and value; nothing here may drop or change the dict while the loop
  // uses them.
  while (PyDict_Next(dict, &pos, &k, &v)) {
    const char* key = PyUnicode_AsUTF8(k);
    if (!key) return false;
    DataValue value;
    if (!to_data_value(v, value)) return false;
    deps.emplace(TaskKey(std::string_view(key)), std::move(value));
  }
  return true;
}

// _execute(run_spec, deps=None, trace_id=0, parent_span_id=0, key="task")
PyObject* t_execute(PyObject*, PyObject* args) {
  Py_buffer spec;
  PyObject* deps_obj = nullptr;
  unsigned long long trace_id = 0, parent = 0;
  const char* key = "task";
  if (!PyArg_ParseTuple(args, "y*|OKKs", &spec, &deps_obj, &trace_id, &parent, &key)) return nullptr;
  // The run spec is copied and the buffer released at once. Later returns then have nothing to
  // release, and the task, which runs without the interpreter lock, does not read memory that
  // Python code could change.
  wire::Bytes data(static_cast<const uint8_t*>(spec.buf), static_cast<const uint8_t*>(spec.buf) + spec.len);
  PyBuffer_Release(&spec);
  DependencyMap deps;
  if (!to_deps(deps_obj, deps)) return nullptr;
  // `key` points either at the literal default or into a str that `args` keeps alive during the
  // call.
  const TaskKey task_key{std::string_view(key)};
  // The lock is given up around the task alone. `data`, `deps` and `task_key` are passed as they
  // are and stay on this frame, so they outlive the call.
  worker::TaskOutcome r = [&] {
    py::AllowThreads unlocked;
    return execute_python_task(data, deps, trace_id, parent, task_key, unattached_worker_metrics());
  }();
  return result_tuple(r);
}

// _pickled_ahead(run_spec): runs the task as an executor thread does and returns the
// pickle its result was stored with, or None when it was stored without one.
PyObject* t_pickled_ahead(PyObject*, PyObject* args) {
  Py_buffer task;
  if (!PyArg_ParseTuple(args, "y*", &task)) return nullptr;
  wire::Bytes data(static_cast<const uint8_t*>(task.buf), static_cast<const uint8_t*>(task.buf) + task.len);
  PyBuffer_Release(&task);
  // No dependencies are supplied, so the run spec has to be complete in itself.
  const DependencyMap no_deps;
  worker::TaskOutcome r = [&] {
    py::AllowThreads unlocked;
    return execute_python_task(data, no_deps, 0, 0, TaskKey(std::string_view("task")), unattached_worker_metrics());
  }();
  const auto* out = std::get_if<worker::TaskOutput>(&r);
  // Two cases end in the same ValueError: the task failed, or it succeeded with a value that is
  // not a plain object, such as an array or bytes. The task's own error is not passed on.
  const auto* value = out ? std::get_if<PyValue>(&out->value) : nullptr;
  if (!value) {
    PyErr_SetString(PyExc_ValueError, "the task did not give a Python object");
    return nullptr;
  }
  // No pickle is an ordinary answer here and gives None, unlike the error above.
  if (!value->pickled()) Py_RETURN_NONE;
  return bytes_from(*value->pickled());
}

// _execute_many(run_specs, threads, rounds, scoped=0): every native thread
// runs each run spec `rounds` times, the first `scoped` of them inside an
// ExecutorThreadScope; returns (successes, failures).
PyObject* t_execute_many(PyObject*, PyObject* args) {
  PyObject* specs_obj = nullptr;
  int threads = 0, rounds = 0, keep = 0;
  if (!PyArg_ParseTuple(args, "Oii|i", &specs_obj, &threads, &rounds, &keep)) return nullptr;
  Ref seq = Ref::steal(PySequence_Fast(specs_obj, "run specs must be a sequence"));
  if (!seq) return nullptr;
  std::vector<wire::Bytes> specs;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    wire::Bytes b;
    // Copied while the interpreter lock is held, because the threads below read the specs without
    // it. They share the copies and never write to them.
    if (!buffer_copy(PySequence_Fast_GET_ITEM(seq.get(), i), b)) return nullptr;
    specs.push_back(std::move(b));
  }
  // Every run adds one to exactly one of these. With 4 threads, 3 rounds and 2 specs that all
  // succeed, the result is (24, 0).
  std::atomic<uint64_t> ok{0}, failed{0};
  bool started = true;
  {
    // Declared before the pool, so the interpreter lock is taken back only after the threads are
    // joined and gone. Joining with the lock held would deadlock with a task that waits for it.
    py::AllowThreads unlocked;
    std::vector<std::thread> pool;
    const DependencyMap no_deps;
    const TaskKey key{std::string_view("stress")};
    try {
      for (int t = 0; t < threads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the thread starts;
        // the rest is captured by reference and outlives the threads through the join.
        pool.emplace_back([&, t] {
          // Made on the new thread and kept through all its rounds, so it ends after that thread's
          // last task. With `keep` at 1 only thread 0 has one; a `keep` of at least `threads`
          // gives one to every thread.
          std::optional<ExecutorThreadScope> scope;
          if (t < keep) scope.emplace();
          for (int r = 0; r < rounds; ++r) {
            for (const auto& s : specs) {
              worker::TaskOutcome res = execute_python_task(s, no_deps, 0, 0, key, unattached_worker_metrics());
              (std::holds_alternative<worker::TaskOutput>(res) ? ok : failed).fetch_add(1);
            }
          }
        });
      }
    } catch (const std::system_error&) {
      // The exception is only noted, since Python's error cannot be set without the interpreter
      // lock. The threads that did start must still be joined: destroying a joinable std::thread
      // ends the process.
      started = false;
    }
    for (auto& th : pool) th.join();
  }
  // The threads already started have run their full share by now, but their counts are dropped in
  // favour of the error.
  if (!started) {
    PyErr_SetString(PyExc_RuntimeError, "could not start a thread");
    return nullptr;
  }
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(ok.load()), static_cast<unsigned long long>(failed.load()));
}

// _execute_timed(run_spec, n): runs the callback n times on this thread with
// the interpreter lock released, as an executor thread with its own thread
// state would; returns the elapsed nanoseconds (benchmarks).
PyObject* t_execute_timed(PyObject*, PyObject* args) {
  Py_buffer spec;
  long long n = 0;
  if (!PyArg_ParseTuple(args, "y*L", &spec, &n)) return nullptr;
  wire::Bytes data(static_cast<const uint8_t*>(spec.buf), static_cast<const uint8_t*>(spec.buf) + spec.len);
  PyBuffer_Release(&spec);
  const DependencyMap no_deps;
  const TaskKey key{std::string_view("timed")};
  uint64_t failed = 0;
  std::chrono::steady_clock::duration elapsed{};
  {
    // The lock is released before the clock starts and taken back after it stops, so neither is
    // part of the measured time. Freeing each outcome is, as `r` dies inside the loop. With `n` at
    // zero or below no task runs and nothing fails.
    py::AllowThreads unlocked;
    const auto start = std::chrono::steady_clock::now();
    for (long long i = 0; i < n; ++i) {
      worker::TaskOutcome r = execute_python_task(data, no_deps, 0, 0, key, unattached_worker_metrics());
      failed += std::holds_alternative<worker::TaskError>(r);
    }
    elapsed = std::chrono::steady_clock::now() - start;
  }
  // A failing task does not stop the loop. One failure among the `n` runs is enough to discard the
  // time, so a duration is returned only when every run succeeded.
  if (failed) {
    PyErr_SetString(PyExc_RuntimeError, "a timed task failed");
    return nullptr;
  }
  return PyLong_FromLongLong(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

// _traced(fn): runs fn() with span recording on, then turns it off again;
// returns (fn's result, [(name, trace_id, parent_span_id, keys)] of the spans
// recorded meanwhile).
PyObject* t_traced(PyObject*, PyObject* fn) {
  // Empties the collector first, so that spans recorded earlier do not appear in the result.
  take_spans();
  enable_tracing(10000);
  Ref result = Ref::steal(PyObject_CallNoArgs(fn));
  // Tracing is turned off and the spans are taken before the result is checked. If `fn` raises,
  // its exception is passed on and tracing does not stay on for later tests.
  disable_tracing();
  std::vector<SpanEvent> spans = take_spans();
  if (!result) return nullptr;
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const SpanEvent& e : spans) {
    Ref keys = Ref::steal(PyList_New(0));
    if (!keys) return nullptr;
    for (const TaskKey& k : e.keys) {
      // Keys and names are passed with explicit lengths, so they need no terminating null.
      Ref t = Ref::steal(PyUnicode_FromStringAndSize(k.data(), static_cast<Py_ssize_t>(k.size())));
      if (!t || PyList_Append(keys.get(), t.get()) < 0) return nullptr;
    }
    Ref row = Ref::steal(Py_BuildValue("(s#KKO)", e.name.data(), static_cast<Py_ssize_t>(e.name.size()),
                                       static_cast<unsigned long long>(e.trace_id),
                                       static_cast<unsigned long long>(e.parent_span_id), keys.get()));
    if (!row || PyList_Append(out.get(), row.get()) < 0) return nullptr;
  }
  return PyTuple_Pack(2, result.get(), out.get());
}

PyObject* t_thread_func_cache_size(PyObject*, PyObject*) { return PyLong_FromSize_t(thread_func_cache_size()); }

// Returns (exception bytes, traceback) for a message. The length comes from Python along with the
// text, so a message containing a null character is not cut short there.
PyObject* t_serialize_error_msg(PyObject*, PyObject* arg) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(arg, &n);
  if (!s) return nullptr;
  worker::TaskError e = serialize_error_msg(std::string_view(s, static_cast<size_t>(n)));
  Ref exc = Ref::steal(bytes_from(e.exception));
  if (!exc) return nullptr;
  return Py_BuildValue("(Os#)", exc.get(), e.traceback.data(), static_cast<Py_ssize_t>(e.traceback.size()));
}

// Copies the text into a str, with its length given explicitly; the text has to be valid UTF-8.
PyObject* t_error_display(PyObject*, PyObject* exc) {
  std::string d = error_display(exc);
  return PyUnicode_FromStringAndSize(d.data(), static_cast<Py_ssize_t>(d.size()));
}

PyObject* t_get_sizeof(PyObject*, PyObject* obj) { return PyLong_FromLongLong(get_sizeof(obj)); }

// Hashes the contents of any bytes-like object. The result is converted as unsigned, so a value
// with its top bit set does not turn negative in Python.
PyObject* t_siphash13(PyObject*, PyObject* arg) {
  wire::Bytes b;
  if (!buffer_copy(arg, b)) return nullptr;
  return PyLong_FromUnsignedLongLong(siphash13(b));
}

// The type is not created for the caller, who must nevertheless receive a reference to drop, hence
// Py_NewRef.
PyObject* t_wire_bytes_type(PyObject*, PyObject*) { return Py_NewRef(reinterpret_cast<PyObject*>(wire_bytes_type())); }

// _capture_log(fn, directives): runs fn() with the console log going to a
// list instead of standard error; returns (fn's result, lines).
PyObject* t_capture_log(PyObject*, PyObject* args) {
  PyObject* fn = nullptr;
  const char* directives = nullptr;
  if (!PyArg_ParseTuple(args, "Os", &fn, &directives)) return nullptr;
  // Static because the log callback below captures nothing and has to reach them; they also remain
  // valid for a line that arrives after this call returns. Lines can come from other threads, so
  // every access takes the mutex.
  static std::mutex lines_mutex;
  static std::vector<std::string> lines;
  {
    std::lock_guard lk(lines_mutex);
    // The list outlives each call, so the lines of an earlier capture are removed before the new
    // one begins.
    lines.clear();
  }
  logs::set_console(logs::ConsoleFilter::parse(directives), false, [](std::string_view line) {
    std::lock_guard lk(lines_mutex);
    lines.emplace_back(line);
  });
  Ref result = Ref::steal(PyObject_CallNoArgs(fn));
  // Done before the result is checked, so the capture also ends when `fn` raises; its exception is
  // then returned and the lines are left out.
  logs::set_console(std::nullopt, false);
  if (!result) return nullptr;
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  std::lock_guard lk(lines_mutex);
  for (const auto& l : lines) {
    // Log text need not be valid UTF-8; bad sequences are replaced so that one line cannot fail
    // the whole capture.
    Ref s = Ref::steal(PyUnicode_DecodeUTF8(l.data(), static_cast<Py_ssize_t>(l.size()), "replace"));
    if (!s || PyList_Append(out.get(), s.get()) < 0) return nullptr;
  }
  return PyTuple_Pack(2, result.get(), out.get());
}

// The result is passed through unchanged: a null reference becomes the null return that tells
// Python an error is set.
PyObject* t_lower_dep_refs(PyObject*, PyObject* args) {
  PyObject *obj, *future, *taskref;
  if (!PyArg_ParseTuple(args, "OOO", &obj, &future, &taskref)) return nullptr;
  return client::lower_dep_refs(obj, future, taskref).release();
}

PyObject* t_extract_futures(PyObject*, PyObject* args) {
  PyObject *obj, *future;
  if (!PyArg_ParseTuple(args, "OO", &obj, &future)) return nullptr;
  std::vector<TaskKey> deps;
  // The call gives back an object and fills `deps` with task keys. Both are returned, as (object,
  // [key]), with the keys in the order they were appended.
  Ref out = client::extract_futures(obj, future, deps);
  if (!out) return nullptr;
  Ref keys = Ref::steal(PyList_New(0));
  if (!keys) return nullptr;
  for (const TaskKey& k : deps) {
    Ref s = Ref::steal(PyUnicode_FromStringAndSize(k.data(), static_cast<Py_ssize_t>(k.size())));
    if (!s || PyList_Append(keys.get(), s.get()) < 0) return nullptr;
  }
  return PyTuple_Pack(2, out.get(), keys.get());
}

// _metrics_add(record, name, total_ns, count): adds to a timer (count > 0) or
// counter of the process's tables that belong to no node.
template <class Record>
bool add_to(Record& rec, std::string_view name, uint64_t total, uint64_t count);

// One link in a chain of name comparisons. `#n` turns the field name into text, so a field is
// found by its exact spelling in C++. The macro relies on `name`, `rec`, `total` and `count` being
// in scope and returns from the surrounding function on a match.
#define MOLVEX_TEST_ADD_TIMER(n) \
  if (name == #n) {              \
    rec.n.add(total, count);     \
    return true;                 \
  }
// A counter has no number of observations, so `count` is ignored.
#define MOLVEX_TEST_ADD_COUNTER(n) \
  if (name == #n) {                \
    rec.n.add(total);              \
    return true;                   \
  }
// Expands to nothing, so entries of the kinds it is passed for cannot be reached by name and end
// as not found.
#define MOLVEX_TEST_SKIP(n)

// The list macro is given one macro for each kind of entry and expands to the comparisons, so a
// timer or counter added to the list becomes reachable without a change here. False means that no
// comparison matched.
template <class Record>
bool add_scheduler(Record& rec, std::string_view name, uint64_t total, uint64_t count) {
  MOLVEX_SCHEDULER_METRICS(MOLVEX_TEST_ADD_TIMER, MOLVEX_TEST_ADD_COUNTER, MOLVEX_TEST_SKIP, MOLVEX_TEST_SKIP)
  return false;
}
// The same lookup over the worker's list.
template <class Record>
bool add_worker(Record& rec, std::string_view name, uint64_t total, uint64_t count) {
  MOLVEX_WORKER_METRICS(MOLVEX_TEST_ADD_TIMER, MOLVEX_TEST_ADD_COUNTER, MOLVEX_TEST_SKIP, MOLVEX_TEST_SKIP)
  return false;
}
// The same lookup over the Python list.
template <class Record>
bool add_python(Record& rec, std::string_view name, uint64_t total, uint64_t count) {
  MOLVEX_PYTHON_METRICS(MOLVEX_TEST_ADD_TIMER, MOLVEX_TEST_ADD_COUNTER, MOLVEX_TEST_SKIP, MOLVEX_TEST_SKIP)
  return false;
}

PyObject* t_metrics_add(PyObject*, PyObject* args) {
  const char *record, *name;
  unsigned long long total = 0, count = 0;
  // `count` may be left out and is then 0, which suits counters. For a timer `x`, ("worker", "x",
  // 500, 2) calls `x.add(500, 2)`.
  if (!PyArg_ParseTuple(args, "ssK|K", &record, &name, &total, &count)) return nullptr;
  const std::string_view r(record);
  // An unknown record and an unknown name both give false, and so the same KeyError, which names
  // them as "record.name".
  bool found = r == "scheduler" ? add_scheduler(unattached_scheduler_metrics(), name, total, count)
               : r == "worker"  ? add_worker(unattached_worker_metrics(), name, total, count)
               : r == "python"  ? add_python(unattached_python_metrics(), name, total, count)
                                : false;
  if (!found) {
    PyErr_Format(PyExc_KeyError, "%s.%s", record, name);
    return nullptr;
  }
  Py_RETURN_NONE;
}

// _load_plain_args(argument_pickle, deps=None): the resolved argument tuple the direct load
// gives, or None when it leaves the pickle to pickle.loads.
PyObject* t_load_plain_args(PyObject*, PyObject* args) {
  Py_buffer data;
  PyObject* deps_obj = nullptr;
  if (!PyArg_ParseTuple(args, "y*|O", &data, &deps_obj)) return nullptr;
  // Copied so that the buffer can be released before `to_deps`, whose error return then has
  // nothing to clean up.
  wire::Bytes bytes(static_cast<const uint8_t*>(data.buf), static_cast<const uint8_t*>(data.buf) + data.len);
  PyBuffer_Release(&data);
  DependencyMap deps;
  if (!to_deps(deps_obj, deps)) return nullptr;
  // Runs with the interpreter lock held, unlike the task callbacks above, because it returns a
  // Python reference directly.
  Ref out = load_plain_args(bytes, deps);
  if (!out) Py_RETURN_NONE;
  return out.release();
}

// METH_O functions receive their single argument itself, METH_VARARGS ones a tuple to parse. The
// table must live as long as the module's functions, which keep pointers to their entries. It has
// no null entry at the end, so it cannot be given to a function that looks for one, such as
// PyModule_AddFunctions.
PyMethodDef defs[] = {
    {"_serialize_value", t_serialize_value, METH_O, nullptr},
    {"_deserialize_value", t_deserialize_value, METH_VARARGS, nullptr},
    {"_deserialize_values", t_deserialize_values, METH_O, nullptr},
    {"_array_to_pyobject", t_array_to_pyobject, METH_O, nullptr},
    {"_execute", t_execute, METH_VARARGS, nullptr},
    {"_execute_many", t_execute_many, METH_VARARGS, nullptr},
    {"_load_plain_args", t_load_plain_args, METH_VARARGS, nullptr},
    {"_pickled_ahead", t_pickled_ahead, METH_VARARGS, nullptr},
    {"_execute_timed", t_execute_timed, METH_VARARGS, nullptr},
    {"_traced", t_traced, METH_O, nullptr},
    {"_thread_func_cache_size", t_thread_func_cache_size, METH_NOARGS, nullptr},
    {"_serialize_error_msg", t_serialize_error_msg, METH_O, nullptr},
    {"_error_display", t_error_display, METH_O, nullptr},
    {"_get_sizeof", t_get_sizeof, METH_O, nullptr},
    {"_siphash13", t_siphash13, METH_O, nullptr},
    {"_wire_bytes_type", t_wire_bytes_type, METH_NOARGS, nullptr},
    {"_capture_log", t_capture_log, METH_VARARGS, nullptr},
    {"_lower_dep_refs", t_lower_dep_refs, METH_VARARGS, nullptr},
    {"_extract_futures", t_extract_futures, METH_VARARGS, nullptr},
    {"_metrics_add", t_metrics_add, METH_VARARGS, nullptr},
};

}  // namespace
}  // namespace molvex::execution

namespace molvex::test_hooks {
// The table sits in an unnamed namespace and is visible only in this source file; this function is
// the way to it from outside.
int add_execution_hooks(PyObject* m) { return add_functions(m, execution::defs); }
}  // namespace molvex::test_hooks
