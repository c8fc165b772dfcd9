// submit and map: Python calls to task records, one UpdateGraph per call (per batch for map).
#include <chrono>
#include <cstdlib>
#include <string>

#include "python/client/client_object.hpp"
#include "python/client/dep_refs.hpp"
#include "python/client/direct_args.hpp"
#include "python/future/future_object.hpp"
#include "python/pickle_emit/emit.hpp"
#include "core/metrics/metrics.hpp"
#include "python/serialization/func_pickle.hpp"
#include "python/serialization/stored_call.hpp"
#include "python/serialization/value_codec.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::client {

using Clock = std::chrono::steady_clock;

namespace {

// The largest int32_t. reserve_numbers holds task numbers to it because make_task narrows them to
// that type.
constexpr uint64_t kMaxTaskNumber = 2147483647;

// The attribute, or null with no error set when it is missing or cannot be read. A missing
// one raises nothing on the way: making and clearing the AttributeError of a plain
// function's absent `func` cost a third of a submit.
py::Ref optional_attr(PyObject* o, const char* name) {
  PyObject* v = nullptr;
  // A missing attribute and a failed read both leave v null, but only the failure sets an
  // exception, which must be cleared before the caller makes further Python calls.
  if (PyObject_GetOptionalAttrString(o, name, &v) < 0) PyErr_Clear();
  return py::Ref::steal(v);
}

// The name of a callable in default keys: a partial's function name, its own __name__,
// else its str(); "<lambda>" reads "lambda".
std::string funcname_of(PyObject* f) {
  auto name_of = [](PyObject* o) -> std::optional<std::string> {
    py::Ref n = optional_attr(o, "__name__");
    if (!n) return std::nullopt;
    if (!PyUnicode_Check(n.get())) return std::nullopt;
    const char* s = PyUnicode_AsUTF8(n.get());
    if (!s) {
      PyErr_Clear();
      return std::nullopt;
    }
    std::string v = s;
    return v == "<lambda>" ? std::string("lambda") : v;
  };
  // Tried first because a functools.partial has no __name__ of its own: partial(add, 1) yields
  // "add". If the inner callable has no usable name either, the search goes on with f itself.
  if (py::Ref inner = optional_attr(f, "func")) {
    if (auto n = name_of(inner.get())) return *n;
  }
  if (auto n = name_of(f)) return *n;
  py::Ref s = py::Ref::steal(PyObject_Str(f));
  const char* text = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
  // str() can raise, and text with lone surrogates has no UTF-8 form. The error is dropped and a
  // fixed name used, so naming a callable never makes a submit fail.
  if (!text) {
    PyErr_Clear();
    return "func";
  }
  return text;
}

// Takes the next task number; OverflowError past the signed 32-bit range.
bool reserve_numbers(ClientObject* c, uint64_t n, uint64_t& first) {
  // Tested before adding, since a wrapped sum would look small and pass the range check below.
  if (c->task_counter > UINT64_MAX - n) {
    PyErr_SetString(PyExc_OverflowError, "task priority is outside the supported i32 range");
    return false;
  }
  const uint64_t last = c->task_counter + n;
  if (last > kMaxTaskNumber) {
    PyErr_Format(PyExc_OverflowError, "task priority %llu is outside the supported i32 range",
                 static_cast<unsigned long long>(last));
    return false;
  }
  // Only reports the first number and leaves task_counter alone; the callers advance it. With the
  // counter at 7 and n = 3, last is 10 and first is 8, so the numbers 8 to 10 are free to use.
  first = c->task_counter + 1;
  return true;
}

// The `run_spec` bytes for one call: the function pickle, then the pickled argument tuple with
// futures replaced by placeholders (their keys appended to `deps`).
std::optional<wire::SharedBytes> build_run_spec(PyObject* func_bytes, PyObject* args, std::vector<TaskKey>& deps) {
  // Both spans only view memory owned elsewhere: f that of func_bytes, a that of plain_bytes or
  // arg_bytes. Those two are declared outside the branches so that they live until encode_run_spec
  // has read them.
  std::span<const uint8_t> f, a;
  if (!serialization::bytes_view(func_bytes, f)) return std::nullopt;
  // Plain arguments (a map's ints, say) hold no future and need no pickler. Those with
  // futures take the general way, which also checks each future's key.
  pickle_emit::Buffer plain_bytes;
  py::Ref arg_bytes;
  if (auto plain = DirectArgs(nullptr, nullptr).convert(args)) {
    plain_bytes = pickle_emit::emit_pickle(*plain);
    a = plain_bytes;
  } else {
    py::Ref lowered = extract_futures(args, reinterpret_cast<PyObject*>(future::future_type()), deps);
    if (!lowered) return std::nullopt;
    arg_bytes = serialization::dumps_value(lowered.get());
    if (!arg_bytes || !serialization::bytes_view(arg_bytes.get(), a)) return std::nullopt;
  }
  auto encoded = serialization::encode_run_spec(f, a);
  if (!encoded) PyErr_SetString(PyExc_OverflowError, "function pickle too large for a run spec");
  return encoded;
}

TaskSpec make_task(TaskKey key, wire::SharedBytes run_spec, std::vector<TaskKey> deps, int64_t priority, uint64_t n,
                   std::optional<std::vector<WorkerAddress>> workers) {
  TaskSpec t;
  t.key = std::move(key);
  t.run_spec = std::move(run_spec);
  t.dependencies = std::move(deps);
  // The user's priority is negated, so a higher one gives a smaller first element: 5 becomes -5.
  // INT64_MIN has no positive counterpart and negating it would overflow, hence INT64_MAX. The
  // cast of n loses nothing because reserve_numbers has already bounded it.
  t.priority = {priority == INT64_MIN ? INT64_MAX : -priority, static_cast<int32_t>(n)};
  t.worker_restrictions = std::move(workers);
  t.trace_ctx = TraceContext{next_trace_id(), next_span_id()};
  return t;
}

// Null and None leave `out` as it was, so the caller goes on to build a default key. False means a
// Python error is to be raised.
bool opt_key(PyObject* o, std::optional<std::string>& out) {
  if (!o || o == Py_None) return true;
  std::string_view v;
  if (!py::to_str("key", o, v)) return false;
  out = std::string(v);
  return true;
}

Message update_graph(std::vector<TaskSpec> tasks, std::vector<TaskKey> keys, const ClientId& client) {
  return Message{envelope::ToScheduler{SchedulerMessage{sched_msg::UpdateGraph{std::move(tasks), std::move(keys), client}}}};
}

}  // namespace

// Positional arguments after func go to the task, while keywords are options of submit itself; an
// unknown one raises TypeError rather than being passed to func. The steps that can fail come
// before the send, so an error in them leaves nothing submitted.
PyObject* client_submit(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "submit() missing required argument 'func' (pos 1)");
    return nullptr;
  }
  PyObject* func = PyTuple_GET_ITEM(args, 0);
  std::optional<std::string> key;
  std::optional<std::vector<WorkerAddress>> workers;
  int64_t priority = 0;
  if (kwargs) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &k, &v)) {
      const char* name = PyUnicode_AsUTF8(k);
      if (!name) return nullptr;
      std::string_view n(name);
      if (n == "key") {
        if (!opt_key(v, key)) return nullptr;
      } else if (n == "workers") {
        if (v == Py_None) continue;
        // A str is itself a sequence and would otherwise be split into one-character addresses.
        if (PyUnicode_Check(v) || !PySequence_Check(v)) return py::argument_error("workers", "expected a sequence of str"), nullptr;
        py::Ref seq = py::Ref::steal(PySequence_Fast(v, "workers"));
        if (!seq) return nullptr;
        // Engaged before the loop, so an empty sequence yields an empty restriction list, which
        // stays distinct from the nullopt of an omitted or None argument.
        workers.emplace();
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
          std::string_view w;
          if (!py::to_str("workers", PySequence_Fast_GET_ITEM(seq.get(), i), w)) return nullptr;
          workers->emplace_back(w);
        }
      } else if (n == "priority") {
        if (!py::to_i64("priority", v, priority)) return nullptr;
      } else {
        PyErr_Format(PyExc_TypeError, "submit() got an unexpected keyword argument '%s'", name);
        return nullptr;
      }
    }
  }
  Borrow b(self, true);
  if (!b) return nullptr;
  ClientObject* c = as_client(self);
  const auto t0 = Clock::now();
  PythonMetrics& metrics = *c->shared->metrics;
  metrics.submits.add();

  const auto t1 = Clock::now();
  py::Ref func_bytes = serialization::get_or_serialize_func(func);
  if (!func_bytes) return nullptr;
  // Drops func from the front; a call with no further arguments gives an empty tuple.
  py::Ref call_args = py::Ref::steal(PyTuple_GetSlice(args, 1, nargs));
  if (!call_args) return nullptr;
  std::vector<TaskKey> deps;
  auto run_spec = build_run_spec(func_bytes.get(), call_args.get(), deps);
  if (!run_spec) return nullptr;
  // Covers the function's pickle, the arguments' pickle and the run spec encoding together, in
  // ticks of the steady clock. A failed call returns earlier and adds nothing here.
  metrics.cloudpickle_dumps.add(static_cast<uint64_t>((Clock::now() - t1).count()));

  uint64_t n = 0;
  // Numbered only after pickling has succeeded, so a call that cannot be pickled uses up no
  // number.
  if (!reserve_numbers(c, 1, n)) return nullptr;
  c->task_counter = n;
  // An explicit key is taken as it stands, though the call still consumes a number for its
  // priority. Otherwise function inc, client number "c1" and n = 4 give "inc-c1-4".
  TaskKey task_key(key ? *key : funcname_of(func) + "-" + c->client_number + "-" + std::to_string(n));

  // Created before the send, so that failing to make the future leaves no task behind at the
  // scheduler. If the send fails instead, the reference is dropped on return.
  py::Ref fut = future::make_future(c->shared, task_key);
  if (!fut) return nullptr;
  std::vector<TaskSpec> tasks;
  tasks.push_back(make_task(task_key, std::move(*run_spec), std::move(deps), priority, n, std::move(workers)));
  std::vector<TaskKey> keys{task_key};
  if (auto err = c->shared->send(update_graph(std::move(tasks), std::move(keys), c->shared->client_id))) {
    return raise_send_error(*err), nullptr;
  }
  metrics.submit_total.add(static_cast<uint64_t>((Clock::now() - t0).count()));
  return fut.release();
}

// Works like submit for each item, but pickles the function once and sends tasks in batches. It
// takes no `workers` option, and an explicit key serves as a prefix instead of the whole key.
PyObject* client_map(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "map() missing required argument 'func' (pos 1)");
    return nullptr;
  }
  PyObject* func = PyTuple_GET_ITEM(args, 0);
  std::optional<std::string> key;
  int64_t priority = 0;
  if (kwargs) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &k, &v)) {
      const char* name = PyUnicode_AsUTF8(k);
      if (!name) return nullptr;
      std::string_view n(name);
      if (n == "key") {
        if (!opt_key(v, key)) return nullptr;
      } else if (n == "priority") {
        if (!py::to_i64("priority", v, priority)) return nullptr;
      } else {
        PyErr_Format(PyExc_TypeError, "map() got an unexpected keyword argument '%s'", name);
        return nullptr;
      }
    }
  }
  if (nargs < 2) {
    PyErr_SetString(PyExc_TypeError, "map() requires at least one iterable");
    return nullptr;
  }
  Borrow b(self, true);
  if (!b) return nullptr;
  ClientObject* c = as_client(self);
  const size_t batch_size = c->settings.map_batch_size;

  std::vector<py::Ref> lists;
  size_t count = SIZE_MAX;
  for (Py_ssize_t i = 1; i < nargs; ++i) {
    // Each iterable is drained into a list first, because the number of calls must be known before
    // numbering starts. An endless iterator would therefore never return.
    py::Ref list = py::Ref::steal(PySequence_List(PyTuple_GET_ITEM(args, i)));
    if (!list) return nullptr;
    // The shortest iterable decides, as with zip: [1, 2, 3] and [10, 20] give two calls, (1, 10)
    // and (2, 20).
    count = std::min(count, static_cast<size_t>(PyList_GET_SIZE(list.get())));
    lists.push_back(std::move(list));
  }
  uint64_t first = 0;
  // The whole range is checked up front, so a map that would run out of numbers fails before its
  // first batch is sent. The counter itself moves one step per item in the loop below.
  if (count > 0 && !reserve_numbers(c, count, first)) return nullptr;
  py::Ref func_bytes = serialization::get_or_serialize_func(func);
  if (!func_bytes) return nullptr;
  // With key "job" and the counter at 4, the tasks are named "job-5", "job-6" and so on; the
  // number keeps the keys of one map apart.
  const std::string prefix = key ? *key : funcname_of(func) + "-" + c->client_number;

  py::Ref out = py::Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  std::vector<TaskSpec> tasks;
  std::vector<TaskKey> keys;
  tasks.reserve(std::min(batch_size, count));
  keys.reserve(std::min(batch_size, count));
  for (size_t i = 0; i < count; ++i) {
    py::Ref call_args = py::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(lists.size())));
    if (!call_args) return nullptr;
    for (size_t j = 0; j < lists.size(); ++j) {
      PyObject* item = PyList_GET_ITEM(lists[j].get(), static_cast<Py_ssize_t>(i));
      // PyTuple_SET_ITEM steals a reference while PyList_GET_ITEM only lends one, so the tuple
      // needs a new reference of its own.
      PyTuple_SET_ITEM(call_args.get(), static_cast<Py_ssize_t>(j), Py_NewRef(item));
    }
    std::vector<TaskKey> deps;
    auto run_spec = build_run_spec(func_bytes.get(), call_args.get(), deps);
    if (!run_spec) return nullptr;
    const uint64_t n = ++c->task_counter;
    TaskKey task_key(prefix + "-" + std::to_string(n));
    py::Ref fut = future::make_future(c->shared, task_key);
    if (!fut || PyList_Append(out.get(), fut.get()) < 0) return nullptr;
    tasks.push_back(make_task(task_key, std::move(*run_spec), std::move(deps), priority, n, std::nullopt));
    keys.push_back(std::move(task_key));
    // Sends a full batch, or whatever remains at the last item. Five calls with a batch size of 2
    // go out after i = 1, 3 and 4, holding 2, 2 and 1 tasks.
    if (tasks.size() == batch_size || i + 1 == count) {
      if (auto err = c->shared->send(update_graph(std::move(tasks), std::move(keys), c->shared->client_id))) {
        return raise_send_error(*err), nullptr;
      }
      // A moved-from vector has unspecified contents; clearing makes both empty again, which the
      // size test above relies on.
      tasks.clear();
      keys.clear();
      // Keeps the new reservation to what is still to come: after the last item it is 0 and
      // nothing is allocated.
      const size_t left = count - i - 1;
      tasks.reserve(std::min(batch_size, left));
      keys.reserve(std::min(batch_size, left));
    }
  }
  // When any iterable is empty the loop never runs, and the caller gets an empty list with no
  // message sent.
  return out.release();
}

namespace {

// Lets Python code obtain the same name that default task keys start with.
PyObject* funcname_fn(PyObject*, PyObject* f) {
  std::string n = funcname_of(f);
  return PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size()));
}

// Has static storage because a CPython function object keeps a pointer to its PyMethodDef for as
// long as it lives.
PyMethodDef funcname_def = {"funcname", funcname_fn, METH_O,
                            "funcname(func)\n--\n\nGet the name of a Python function (similar to dask.utils.funcname)"};

int add_funcname(PyObject* m) { return py::add_function(m, &funcname_def); }

MOLVEX_MODULE_ENTRY(py::order::funcname, "funcname", add_funcname);

}  // namespace

}  // namespace molvex::client
