// submit_graph, submit_tasks and submit_expression: whole graphs in one message. The first
// two send task specs and never wait; the third sends a pickled collection expression and
// blocks until the scheduler has expanded and ingested it, so that keys exist before a
// later gather asks for them and a client cannot outrun the expansion.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "python/client/client_object.hpp"
#include "python/client/task_records.hpp"
#include "python/future/future_object.hpp"
#include "core/records/task_records.hpp"
#include "python/records_proto/finalize.hpp"
#include "python/serialization/value_codec.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::client {

using namespace std::chrono_literals;

namespace {

// Source of submission ids, shared by every client in the process. The atomic step gives two
// threads submitting at once different ids, so their reply channels never share an entry.
std::atomic<uint64_t> SUBMISSION_COUNTER{0};

// Held in 64 bits so that a wider priority or length can be compared with it before any narrowing.
constexpr int64_t kI32Max = INT32_MAX;

// Callers return this result as their own, so one statement both sets the error and reports
// failure.
bool tasks_arg_error(std::string_view reason) { return py::argument_error("tasks", reason); }

// A sequence argument that is not a str.
py::Ref sequence_arg(const char* name, PyObject* o) {
  // A str passes PySequence_Check, so without the first test "abc" would be read as the three
  // items "a", "b" and "c".
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    py::argument_error(name, "expected a sequence, not " + std::string(Py_TYPE(o)->tp_name));
    return {};
  }
  // A list or tuple comes back as itself with a new reference; anything else is copied into a new
  // list. On failure the Ref is empty with the exception set, which is what callers test for.
  return py::Ref::steal(PySequence_Fast(o, name));
}

// Appends in order and keeps duplicates. After a failure `out` holds the items converted so far,
// so callers must drop it.
bool str_items(const char* name, PyObject* o, std::vector<TaskKey>& out) {
  py::Ref seq = sequence_arg(name, o);
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::string_view s;
    if (!py::to_str(name, PySequence_Fast_GET_ITEM(seq.get(), i), s)) return false;
    out.emplace_back(s);
  }
  return true;
}

// The bytes of a bytes or bytearray object (a bytearray's only while nothing resizes it).
std::span<const uint8_t> bytes_like(PyObject* o) {
  // Anything that is not a bytearray is read below as bytes through unchecked macros, so the
  // caller must have ruled out other types first.
  if (PyByteArray_Check(o)) {
    return {reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(o)), static_cast<size_t>(PyByteArray_GET_SIZE(o))};
  }
  return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)), static_cast<size_t>(PyBytes_GET_SIZE(o))};
}

// bytes, bytearray, or a sequence of ints 0..255; a str is refused.
bool run_spec_bytes(PyObject* o, std::vector<uint8_t>& out) {
  if (PyBytes_Check(o) || PyByteArray_Check(o)) {
    // The content is copied, so a bytearray changed after the call does not alter the run spec.
    const auto v = bytes_like(o);
    out.assign(v.begin(), v.end());
    return true;
  }
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return tasks_arg_error("run spec must be bytes");
  py::Ref seq = py::Ref::steal(PySequence_Fast(o, "run spec"));
  if (!seq) return false;
  out.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.get())));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    // Floats are refused rather than truncated, while a bool, being a subclass of int, passes as 0
    // or 1.
    if (!PyLong_Check(item)) return tasks_arg_error("run spec must be bytes");
    const long v = PyLong_AsLong(item);
    // PyLong_AsLong returns -1 both for a real -1 and for an error. A real -1 goes on to the range
    // test, while an int too large for long leaves here with OverflowError set. So 255 is stored,
    // and 256 and -1 are refused as out of range.
    if (v == -1 && PyErr_Occurred()) return false;
    if (v < 0 || v > 255) return tasks_arg_error("run spec byte out of range");
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// One submit_graph tuple in C++ form. The priority stays 64 bits wide here, and
// client_submit_graph checks its range before narrowing it.
struct GraphRecord {
  TaskKey key;
  std::vector<uint8_t> run_spec;
  std::vector<TaskKey> deps;
  int64_t priority = 0;
};

// Stops at the first bad tuple. A wrong key, dependency or priority is reported under the argument
// name "tasks", since they all arrive inside it.
bool graph_records(PyObject* o, std::vector<GraphRecord>& out) {
  py::Ref seq = sequence_arg("tasks", o);
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyTuple_Check(item)) return tasks_arg_error("expected (key, run_spec, dependencies, priority) tuples");
    // PyTuple_GET_ITEM checks neither type nor bounds, so both this test and the one before it
    // must precede the reads of items 0 to 3.
    if (PyTuple_GET_SIZE(item) != 4) {
      return tasks_arg_error("expected a tuple of 4 items, got " + std::to_string(PyTuple_GET_SIZE(item)));
    }
    GraphRecord r;
    std::string_view key;
    if (!py::to_str("tasks", PyTuple_GET_ITEM(item, 0), key)) return false;
    r.key = TaskKey(key);
    if (!run_spec_bytes(PyTuple_GET_ITEM(item, 1), r.run_spec)) return false;
    if (!str_items("tasks", PyTuple_GET_ITEM(item, 2), r.deps)) return false;
    if (!py::to_i64("tasks", PyTuple_GET_ITEM(item, 3), r.priority)) return false;
    out.push_back(std::move(r));
  }
  return true;
}

// Shared by submit_graph and submit_tasks; the text after the colon in `fmt` puts the right method
// name into argument errors. `tasks` and `keys` are borrowed from the arguments and must not be
// released.
bool parse_three(PyObject* args, PyObject* kwargs, const char* fmt, PyObject*& tasks, PyObject*& keys,
                 uint64_t& trace_id) {
  static const char* kw[] = {"tasks", "output_keys", "trace_id", nullptr};
  PyObject* trace = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, fmt, const_cast<char**>(kw), &tasks, &keys, &trace)) return false;
  trace_id = 0;
  // An omitted trace_id leaves 0. An explicit None is not treated as omitted: it goes to to_u64
  // like any other value.
  return !trace || py::to_u64("trace_id", trace, trace_id);
}

// Registers every output key, sends one UpdateGraph and hands out the futures. A key
// listed twice gets two futures sharing its one slot.
PyObject* dispatch(ClientObject* c, std::vector<TaskSpec> specs, std::vector<TaskKey> keys) {
  py::Ref out = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(keys.size())));
  if (!out) return nullptr;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Futures are registered before the send, so that news about a key cannot arrive before its
    // slot exists. The loop must also come first because `keys` is moved into the message below.
    py::Ref f = future::make_future(c->shared, keys[i]);
    if (!f) return nullptr;
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), f.release());
  }
  Message msg{envelope::ToScheduler{
      SchedulerMessage{sched_msg::UpdateGraph{std::move(specs), std::move(keys), c->shared->client_id}}}};
  // A failed send drops `out` on return, and the futures made above go with it.
  if (auto err = c->shared->send(std::move(msg))) return raise_send_error(*err), nullptr;
  return out.release();
}

PyObject* raise_lowering(const records_proto::LoweringError& e) {
  PyErr_SetString(e.kind == records_proto::LoweringError::Kind::Overflow ? PyExc_OverflowError : PyExc_RuntimeError,
                  e.message.c_str());
  return nullptr;
}

}  // namespace

PyObject* client_submit_graph(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject *tasks_obj, *keys_obj;
  uint64_t trace_id;
  if (!parse_three(args, kwargs, "OO|O:submit_graph", tasks_obj, keys_obj, trace_id)) return nullptr;
  std::vector<GraphRecord> records;
  if (!graph_records(tasks_obj, records)) return nullptr;
  std::vector<TaskKey> keys;
  if (!str_items("output_keys", keys_obj, keys)) return nullptr;
  std::vector<TaskSpec> specs;
  specs.reserve(records.size());
  for (auto& r : records) {
    // Without this test the cast below would change the value silently: 2147483647 passes,
    // 2147483648 raises OverflowError. Nothing has been registered or sent yet, so one bad
    // priority refuses the whole graph.
    if (r.priority > kI32Max || r.priority < INT32_MIN) {
      PyErr_Format(PyExc_OverflowError, "task priority %lld is outside the supported i32 range",
                   static_cast<long long>(r.priority));
      return nullptr;
    }
    TaskSpec t;
    t.key = std::move(r.key);
    t.run_spec = wire::SharedBytes(std::span<const uint8_t>(r.run_spec));
    t.dependencies = std::move(r.deps);
    t.priority = {0, static_cast<int32_t>(r.priority)};
    // A nonzero trace_id puts all tasks of the call in one trace. With 0, next_trace_id() runs
    // once per task, so each starts its own trace; the span id is new for each task either way.
    t.trace_ctx = TraceContext{trace_id != 0 ? trace_id : next_trace_id(), next_span_id()};
    specs.push_back(std::move(t));
  }
  Borrow b(self, true);
  if (!b) return nullptr;
  return dispatch(as_client(self), std::move(specs), std::move(keys));
}

// Tasks pass through three forms: parsed records, pending tasks, then the final specs that
// dispatch sends. Here trace_id is handed to finalize_task_specs as it is, 0 included, instead of
// being resolved in a loop as in submit_graph.
PyObject* client_submit_tasks(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject *tasks_obj, *keys_obj;
  uint64_t trace_id;
  if (!parse_three(args, kwargs, "OO|O:submit_tasks", tasks_obj, keys_obj, trace_id)) return nullptr;
  std::vector<TaskRecord> records;
  if (!task_records_from(tasks_obj, records)) return nullptr;
  std::vector<TaskKey> keys;
  if (!str_items("output_keys", keys_obj, keys)) return nullptr;
  Borrow b(self, true);
  if (!b) return nullptr;
  std::vector<records_proto::Pending> pending;
  if (!records_to_pending(records, pending)) return nullptr;
  // The pending tasks are built, so the parsed records are dropped before the specs are made from
  // them.
  records.clear();
  auto result = records_proto::finalize_task_specs(std::move(pending), trace_id);
  if (auto* e = std::get_if<records_proto::LoweringError>(&result)) return raise_lowering(*e);
  return dispatch(as_client(self), std::move(std::get<std::vector<TaskSpec>>(result)), std::move(keys));
}

// The order matters: file the reply channel, register the futures, send, then wait. A failed send,
// a lost connection and a failure reply all go through `cleanup`, so the caller gets either the
// full list of futures or an exception.
PyObject* client_submit_expression(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"expr", "output_keys", nullptr};
  PyObject *expr_obj, *keys_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:submit_expression", const_cast<char**>(kw), &expr_obj, &keys_obj)) {
    return nullptr;
  }
  // bytes_like reads the buffer through unchecked macros later, so other types must be stopped
  // here.
  if (!PyBytes_Check(expr_obj) && !PyByteArray_Check(expr_obj)) {
    return py::argument_error("expr", "expected bytes or bytearray"), nullptr;
  }
  // The scheduler orders the expanded graph with i32 priorities: a graph with more
  // output keys than that can never be ingested, so refuse it before anything is sent.
  if (!PyUnicode_Check(keys_obj) && PySequence_Check(keys_obj)) {
    const Py_ssize_t n = PySequence_Size(keys_obj);
    if (n < 0) return nullptr;
    if (n > kI32Max) {
      PyErr_Format(PyExc_OverflowError, "task priority %zd is outside the supported i32 range", n);
      return nullptr;
    }
  }
  std::vector<TaskKey> keys;
  if (!str_items("output_keys", keys_obj, keys)) return nullptr;
  Borrow b(self, true);
  if (!b) return nullptr;
  ClientObject* c = as_client(self);
  client_io::ClientShared& shared = *c->shared;

  // The scheduler's answer is matched to this call by the id. The sending end is filed under it
  // before the message goes out, since a fast reply would otherwise find no entry.
  const uint64_t id = SUBMISSION_COUNTER.fetch_add(1);
  auto [tx, rx] = client_io::reply_channel<client_io::SubmissionReply>();
  {
    std::lock_guard l(shared.submissions_m);
    shared.pending_submissions.insert_or_assign(id, std::move(tx));
  }
  // Discarding the futures releases their keys (and their registrations) again.
  auto cleanup = [&](py::Ref& futures) {
    {
      std::lock_guard l(shared.submissions_m);
      shared.pending_submissions.erase(id);
    }
    // Done after the lock is let go, so that the work of releasing the futures does not run under
    // submissions_m.
    futures = py::Ref();
  };
  py::Ref futures = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(keys.size())));
  if (!futures) return nullptr;
  for (size_t i = 0; i < keys.size(); ++i) {
    py::Ref f = future::make_future(c->shared, keys[i]);
    if (!f) {
      // Destroying futures may disturb the current exception, so it is taken out first and put
      // back afterwards for the caller to see.
      py::Ref saved = py::Ref::steal(PyErr_GetRaisedException());
      cleanup(futures);
      PyErr_SetRaisedException(saved.release());
      return nullptr;
    }
    PyList_SET_ITEM(futures.get(), static_cast<Py_ssize_t>(i), f.release());
  }
  const std::span<const uint8_t> expr = bytes_like(expr_obj);
  // The message carries this fingerprint in place of the keys, so it must come from the same
  // vector the futures were registered from.
  const OutputKeyFingerprint fingerprint = output_key_fingerprint(std::span<const TaskKey>(keys));
  Message msg{envelope::ToScheduler{
      SchedulerMessage{sched_msg::SubmitExpression{wire::SharedBytes(expr), fingerprint, id, shared.client_id}}}};
  if (auto err = shared.send(std::move(msg))) {
    cleanup(futures);
    return raise_send_error(*err), nullptr;
  }

  std::optional<client_io::SubmissionReply> reply;
  bool disconnected = false;
  {
    // Other Python threads run during the wait. No Python call is allowed in this block, which is
    // why a lost connection is only flagged here and raised after it.
    py::AllowThreads unlocked;
    for (;;) {
      // Waiting in slices of 100 ms lets a dropped connection be noticed even if the channel is
      // never closed. There is no overall limit: a long expansion is waited for as long as the
      // connection lasts.
      const auto w = rx.wait_for(100ms, reply);
      // Tested before the connection flag, so a reply that has arrived counts even if the
      // connection has just gone.
      if (w == client_io::ReplyWait::Value) break;
      if (w == client_io::ReplyWait::Closed || !shared.connected.load()) {
        disconnected = true;
        break;
      }
    }
  }
  if (disconnected) {
    cleanup(futures);
    std::string text = "Connection to scheduler closed before the expression submission was acknowledged" +
                       client_io::reason_detail(shared) + ".";
    PyErr_SetString(PyExc_ConnectionError, text.c_str());
    return nullptr;
  }
  // The outer optional is filled, because the loop ended with a value. An empty inner one means
  // success; a filled one holds the failure.
  if (!*reply) return futures.release();
  const client_io::SubmissionFailure& failure = **reply;
  cleanup(futures);
  const auto bytes = failure.exception.span();
  // For a fallback the bytes are plain text rather than a pickled exception. "replace" keeps
  // malformed UTF-8 from hiding the NotImplementedError that tells the client to send the tasks
  // itself.
  if (failure.fallback) {
    py::Ref text = py::Ref::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<Py_ssize_t>(bytes.size()), "replace"));
    if (text) PyErr_SetObject(PyExc_NotImplementedError, text.get());
    return nullptr;
  }
  py::Ref exc = serialization::loads_exception(bytes);
  if (exc) PyErr_SetRaisedException(exc.release());
  return nullptr;
}

}  // namespace molvex::client
