/*
 * Implements the Python Future: a handle that counts as one holder of a task key and waits for
 * that key's outcome. make_future registers the hold with the shared client state, and
 * release_hold gives it up, either on request or at deallocation. A wait watches the slot and the
 * stored-batch counter, but only an entry in the shared results map ends it with a value, which
 * convert_outcome then turns into a Python object or a raised exception. The restart epoch saved
 * at creation lets a wait notice that the client has been restarted since.
 */
#include "python/future/future_object.hpp"

#include <chrono>
#include <cmath>
#include <new>

#include "async/asyncutil/look_first.hpp"
#include "python/client_io/io_thread.hpp"
#include "python/execution/wire_bytes.hpp"
#include "core/metrics/metrics.hpp"
#include "python/serialization/value_codec.hpp"
#include "python/telemetry/telemetry_queue.hpp"
#include "core/values/data_value.hpp"
#include "core/wire/debug_form.hpp"

namespace molvex::future {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The C++ members after the header are constructed in place by make_future and destroyed by hand
// in future_dealloc. A member added here needs both steps.
struct FutureObject {
  PyObject_HEAD
  TaskKey key;
  client_io::SlotPtr slot;
  client_io::SharedPtr shared;
  // The client's restart count when this Future was made; wait_for_result treats any difference
  // from the current count as cancellation.
  uint64_t epoch;
  // This object no longer counts as a holder of its key.
  bool released;
};

FutureObject* as_future(PyObject* o) { return reinterpret_cast<FutureObject*>(o); }

// Null until add_future has run, which is why is_future tests it first; make_future needs it set.
PyTypeObject* future_type_object = nullptr;
// What future_class() answers; set with the class, cleared or replaced by tests.
PyObject* future_class_slot = nullptr;

// Gives up this Future's hold on its key; the last holder tells the scheduler.
void release_hold(FutureObject* f) {
  // The flag makes the release happen once: an explicit release() followed by garbage collection
  // must not take two holders off the key.
  if (f->released || !f->shared) return;
  f->released = true;
  // While other Futures still hold the key this returns early, so neither the scheduler message
  // nor the telemetry event goes out.
  if (!f->shared->unregister_future(f->key, f->slot)) return;
  // A closed channel means the IO thread is gone: nothing left to tell.
  (void)f->shared->send(Message{envelope::ToScheduler{
      SchedulerMessage{sched_msg::ClientReleasesKeys{std::vector<TaskKey>{f->key}, f->shared->client_id}}}});
  telemetry::push_event(ClientEventWire{"released", f->key, {}});
}

void future_dealloc(PyObject* self) {
  auto* f = as_future(self);
  PyTypeObject* type = Py_TYPE(self);
  // Must come before the destructors below, because it still reads the key, the slot and the
  // shared state.
  release_hold(f);
  f->key.~TaskKey();
  f->slot.~shared_ptr();
  f->shared.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* key_str(const TaskKey& key) {
  return PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()));
}

PyObject* future_get_key(PyObject* self, void*) { return key_str(as_future(self)->key); }

// Follows the slot and not the results map, so it can be true while a large value is still on its
// way.
PyObject* future_get_done(PyObject* self, void*) { return PyBool_FromLong(as_future(self)->slot->signalled()); }

PyObject* future_release(PyObject* self, PyObject*) {
  release_hold(as_future(self));
  Py_RETURN_NONE;
}

PyObject* future_dask_tokenize(PyObject* self, PyObject*) {
  py::Ref k = py::Ref::steal(key_str(as_future(self)->key));
  if (!k) return nullptr;
  // "O" takes a new reference of its own, so `k` can drop its one. Futures of the same key give
  // equal tokens.
  return Py_BuildValue("(sO)", "Future", k.get());
}

bool parse_timeout_arg(PyObject* args, PyObject* kwargs, const char* fname, std::optional<double>& timeout) {
  static const char* kw[] = {"timeout", nullptr};
  PyObject* t = Py_None;
  // The text after the colon is the function name that Python puts in its argument errors, as in
  // "|O:result".
  std::string fmt = std::string("|O:") + fname;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, fmt.c_str(), const_cast<char**>(kw), &t)) return false;
  return to_timeout("timeout", t, timeout);
}

PyObject* future_result(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The timeout is parsed before anything is sent, so a bad argument raises without telling the
  // scheduler that the key is wanted.
  std::optional<double> timeout;
  if (!parse_timeout_arg(args, kwargs, "result", timeout)) return nullptr;
  auto* f = as_future(self);
  (void)f->shared->send(Message{envelope::ToScheduler{
      SchedulerMessage{sched_msg::ClientDesires{std::vector<TaskKey>{f->key}, f->shared->client_id}}}});
  // Hands the caller the only reference held here, or null with the Python error set. A failed
  // send is not checked above; the wait itself reports a closed connection.
  return wait_for_result(self, timeout).release();
}

PyObject* future_wait_for_result(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::optional<double> timeout;
  if (!parse_timeout_arg(args, kwargs, "wait_for_result", timeout)) return nullptr;
  return wait_for_result(self, timeout).release();
}

PyObject* future_repr(PyObject* self) {
  auto* f = as_future(self);
  std::string text = "<molvex.Future: status=";
  // "finished" means only that the slot is signalled, so a failed task shows it too.
  text += f->slot->signalled() ? "finished" : "pending";
  text += ", key=" + quoted(f->key.view()) + ">";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* future_repr_html(PyObject* self, PyObject*) {
  auto* f = as_future(self);
  const bool done = f->slot->signalled();
  std::string html =
      "<div style=\"font-family: monospace; padding: 4px 8px; border: 1px solid #d0d7de; border-radius: 6px; "
      "display: inline-block; background: #f6f8fa;\"><span style=\"font-weight: 600;\">molvex.Future</span>&nbsp;"
      "<span style=\"color: ";
  html += done ? "#1a7f37" : "#6e7781";
  html += "; font-weight: 600;\">";
  html += done ? "finished" : "pending";
  html += "</span>&nbsp;<span style=\"color: #57606a;\">key=</span>";
  // The key is the one part of this markup that is not fixed text, so it is escaped to keep
  // characters such as < from being read as tags.
  html += html_escape(f->key.view());
  html += "</div>";
  return PyUnicode_FromStringAndSize(html.data(), static_cast<Py_ssize_t>(html.size()));
}

PyMethodDef future_methods[] = {
    {"__dask_tokenize__", future_dask_tokenize, METH_NOARGS,
     "__dask_tokenize__($self)\n--\n\nEnable deterministic tokenization for Dask graph operations."},
    {"release", future_release, METH_NOARGS,
     "release($self)\n--\n\nTell the scheduler the result is no longer needed.\n\nThis also happens "
     "automatically when the future is garbage collected."},
    {"_repr_html_", future_repr_html, METH_NOARGS,
     "_repr_html_($self)\n--\n\nRich repr for Jupyter / IPython: a status pill, green when finished and gray "
     "when pending."},
    {"result", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(future_result)), METH_VARARGS | METH_KEYWORDS,
     "result($self, timeout=None)\n--\n\nWait for and return the task's result."},
    {"wait_for_result", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(future_wait_for_result)),
     METH_VARARGS | METH_KEYWORDS,
     "wait_for_result($self, timeout=None)\n--\n\nWait for result without sending ClientDesires (used by gather "
     "which sends them in bulk)"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef future_getset[] = {
    {"key", future_get_key, nullptr, "The task key.", nullptr},
    {"done", future_get_done, nullptr, "Whether the task's outcome (or the end of the connection) has arrived.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot future_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(future_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(future_repr)},
    {Py_tp_methods, future_methods},
    {Py_tp_getset, future_getset},
    {Py_tp_doc, const_cast<char*>("A Future representing a pending task result.")},
    {0, nullptr},
};

PyType_Spec future_spec = {
    "molvex.Future",
    static_cast<int>(sizeof(FutureObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    future_slots,
};

int add_future(PyObject* m) {
  // The type is built once per process, and later module setups only add the same one again.
  // AddObjectRef takes its own reference, which leaves the one held by the static pointer in
  // place.
  if (!future_type_object) {
    future_type_object = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&future_spec));
    if (!future_type_object) return -1;
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(future_type_object), "__dask_future__", Py_True) < 0) {
      return -1;
    }
    set_future_class(reinterpret_cast<PyObject*>(future_type_object));
  }
  return PyModule_AddObjectRef(m, "Future", reinterpret_cast<PyObject*>(future_type_object));
}

MOLVEX_MODULE_ENTRY(py::order::Future, "Future", add_future);

// The 1e9 second limit in to_timeout keeps such values in range here: they come to at most 1e18
// nanoseconds, while a signed 64-bit count reaches about 9.2e18.
std::chrono::nanoseconds seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

void raise_text(PyObject* type, const std::string& text) { PyErr_SetString(type, text.c_str()); }

}  // namespace

PyTypeObject* future_type() { return future_type_object; }
// Instances of subclasses count as Futures too.
bool is_future(PyObject* o) { return future_type_object && PyObject_TypeCheck(o, future_type_object); }
const TaskKey& future_key(PyObject* f) { return as_future(f)->key; }
uint64_t future_epoch(PyObject* f) { return as_future(f)->epoch; }
const client_io::SharedPtr& future_client(PyObject* f) { return as_future(f)->shared; }

py::Ref future_class() {
  if (PyObject* t = future_class_slot) return py::Ref::borrow(t);
  // With no class set the answer is an empty tuple, which isinstance accepts and matches against
  // nothing, so callers need no separate null case.
  return py::Ref::steal(PyTuple_New(0));
}

void set_future_class(PyObject* type) {
  // The new reference is taken before the old one is dropped, so setting the current class again
  // cannot free it. Null clears the slot.
  Py_XINCREF(type);
  Py_XDECREF(future_class_slot);
  future_class_slot = type;
}

bool slot_signalled(PyObject* f) { return as_future(f)->slot->signalled(); }
// Unlike wait_for_result, this does not release the interpreter lock around the wait.
void wait_slot(PyObject* f, std::chrono::nanoseconds d) { as_future(f)->slot->wait_for(d); }

py::Ref make_future(const client_io::SharedPtr& shared, const TaskKey& key) {
  // Read before registering: if a restart changes the count in between, the Future keeps the older
  // number and its wait reports a cancellation instead of missing the restart.
  const uint64_t epoch = shared->restart_epoch.load();
  client_io::SlotPtr slot = shared->register_future(key);
  auto* f = PyObject_New(FutureObject, future_type_object);
  if (!f) {
    // The key was already registered, so a failed allocation must take that hold back; no object
    // exists whose deallocation would do it.
    shared->unregister_future(key, slot);
    return {};
  }
  // PyObject_New leaves these members as raw memory, so each is constructed in place before
  // anything can read or destroy it.
  new (&f->key) TaskKey(key);
  new (&f->slot) client_io::SlotPtr(std::move(slot));
  new (&f->shared) client_io::SharedPtr(shared);
  f->epoch = epoch;
  f->released = false;
  return py::Ref::steal(reinterpret_cast<PyObject*>(f));
}

bool to_timeout(const char* name, PyObject* o, std::optional<double>& out) {
  // None becomes an empty optional, which wait_for_result takes as no time limit.
  if (o == Py_None) {
    out.reset();
    return true;
  }
  double v = 0;
  if (!py::to_f64(name, o, v)) return false;
  // Checked here so that no wait ever starts with a value a duration cannot hold.
  if (!std::isfinite(v) || v < 0 || v > 1e9) {
    PyErr_Format(PyExc_ValueError, "%s must be a finite, non-negative number of seconds", name);
    return false;
  }
  out = v;
  return true;
}

std::string timeout_text(double s) { return client_io::shortest_decimal(s); }

py::Ref convert_outcome(const client_io::OutcomePtr& outcome, PythonMetrics& metrics) {
  // A stored task error is raised as the exception it carries, and the caller gets null in either
  // case.
  if (const auto* err = std::get_if<client_io::ErrorPayload>(outcome.get())) {
    py::Ref exc = serialization::loads_exception(err->bytes.span());
    if (exc) PyErr_SetRaisedException(exc.release());
    return {};
  }
  // The stored value is never changed: what is converted views its buffers, and every
  // conversion of it shares them.
  std::shared_ptr<const SerializedValue> value(outcome, &std::get<SerializedValue>(*outcome));
  const auto t0 = Clock::now();
  py::Ref obj;
  // Passed without a move because the pickle branch still needs the value when this finds no
  // array.
  if (auto array = from_serialized(value)) {
    obj = execution::array_to_pyobject(*array);
  } else {
    obj = serialization::loads_value(std::move(value));
  }
  // The time covers array conversion as well as unpickling, and a failed conversion adds nothing.
  if (obj) metrics.cloudpickle_loads.add(static_cast<uint64_t>((Clock::now() - t0).count()));
  return obj;
}

// Polls in slices of at most 100 ms. Each pass checks, in order, the timeout, signals, the restart
// epoch, the results map and the connection, then sleeps without the interpreter lock. Null is
// returned with the matching Python error set.
py::Ref wait_for_result(PyObject* self, std::optional<double> timeout) {
  auto* f = as_future(self);
  client_io::ClientShared& shared = *f->shared;
  const auto start = Clock::now();
  // The maximum only fills the variable when there is no timeout; the comparisons with it are
  // guarded by `timeout`.
  const std::chrono::nanoseconds limit = timeout ? seconds(*timeout) : std::chrono::nanoseconds::max();
  bool looked = false;
  for (;;) {
    const auto elapsed = Clock::now() - start;
    if (timeout && elapsed >= limit) {
      raise_text(PyExc_TimeoutError, "Future result not ready after " + timeout_text(*timeout) + "s (task: " +
                                          f->key.str() + ")\nUse client.dump_state() to inspect scheduler state");
      return {};
    }
    // Runs under the interpreter lock, which the previous pass took back when its AllowThreads
    // ended. The short slices are what let an interrupt such as Ctrl-C through during an endless
    // wait.
    if (!check_signals()) return {};
    // Tested before the results map, so a Future from before a restart is cancelled even if its
    // key has a value there.
    if (shared.restart_epoch.load() != f->epoch) {
      raise_text(py::cancelled_error_type(), "Future " + f->key.str() + " was cancelled by client.restart()");
      return {};
    }
    // Read before the look, so that a value stored in between still ends the wait below.
    const uint64_t seen = shared.batch_generation_now();
    bool present;
    {
      std::lock_guard l(shared.results_m);
      present = shared.results.count(f->key) > 0;
    }
    // Comes before the connection test so that a value delivered before the connection closed is
    // still returned.
    if (present) break;
    if (!shared.connected.load()) {
      raise_text(PyExc_ConnectionError, "Connection to scheduler closed before " + f->key.str() + " was delivered" +
                                            client_io::reason_detail(shared) + ".");
      return {};
    }
    std::chrono::nanoseconds slice = 100ms;
    // The remainder is positive because the timeout test above has passed. With 0.25 s the slices
    // are about 100, 100 and 50 ms, after which the next pass raises TimeoutError.
    if (timeout) slice = std::min(slice, std::chrono::duration_cast<std::chrono::nanoseconds>(limit - elapsed));
    // The interpreter lock stays released until the end of this pass, so nothing below in the loop
    // may touch Python objects.
    py::AllowThreads unlocked;
    // A slot that an in-memory notice signalled stays signalled while the value is still on
    // its way (a large one takes a while): the next stored batch is what to wait for then,
    // rather than spinning on the slot.
    const bool on_its_way = f->slot->signalled();
    // The brief look is made at most once per call; later passes go straight to the blocking wait.
    if (!looked && slice.count() > 0) {
      // A short task's answer often comes back within the look: this thread then takes it
      // without having slept, and the IO thread that stores it has nobody to wake.
      looked = true;
      async::look_for_work(
          async::LookLimit::process(), std::min(slice, async::kLookAfterWork),
          [&] { return on_its_way ? shared.batch_generation.load() != seen : f->slot->signalled(); },
          [] { return false; });
    }
    if (on_its_way) {
      shared.wait_batch(seen, slice);
    } else {
      // If the signal comes before the value, the next pass finds the slot set and waits for a
      // stored batch instead.
      f->slot->wait_for(slice);
    }
  }
  shared.metrics->future_result_wait.add(static_cast<uint64_t>((Clock::now() - start).count()));
  client_io::OutcomePtr outcome;
  {
    std::lock_guard l(shared.results_m);
    auto it = shared.results.find(f->key);
    // Copying the shared pointer under the lock keeps the outcome alive afterwards, so the
    // conversion runs without holding results_m.
    if (it != shared.results.end()) outcome = it->second;
  }
  // The lock was given up between the two lookups, so the entry may have been removed since the
  // loop saw it.
  if (!outcome) {
    PyErr_SetString(PyExc_RuntimeError, "No result found");
    return {};
  }
  return convert_outcome(outcome, *shared.metrics);
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Works on the input one character at a time, so the ampersands it writes are not escaped again:
  // a<b&c becomes a&lt;b&amp;c.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string quoted(std::string_view text) { return wire::debug_string(std::string(text)); }

}  // namespace molvex::future
