// restart, close_worker and the two state queries.
#include <atomic>
#include <chrono>

#include "python/client/client_object.hpp"
#include "python/future/future_object.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::client {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Ids are taken with fetch_add, which returns the old value, so the first query of the process
// gets id 0 and the next one 1. The counter is process-wide, so two clients in one process do not
// share an id.
std::atomic<uint64_t> QUERY_COUNTER{0};
// Counted apart from queries: restart ids and query ids can be equal, which does no harm because
// they are looked up in different tables of ClientShared.
std::atomic<uint64_t> RESTART_COUNTER{0};

// New list of str, or null with the Python error set. The list is created at its final length with
// empty slots; if a string cannot be built, dropping the half-filled list is fine because list
// deallocation skips null slots.
PyObject* str_list(const std::vector<TaskKey>& keys) {
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(keys.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < keys.size(); ++i) {
    PyObject* s = PyUnicode_FromStringAndSize(keys[i].data(), static_cast<Py_ssize_t>(keys[i].size()));
    if (!s) return nullptr;
    // Steals the reference to `s`, so there is no decref here. This macro may only fill a slot
    // that is still empty, which holds because each index is visited once.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

// Decodes as UTF-8, so bytes that are not valid UTF-8 give null with UnicodeDecodeError set.
// Callers pass the result straight on and let set_item or the interpreter see the null.
PyObject* str_of(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// Consumes `v` whether or not the insert works. A null `v` counts as a failure whose Python error
// is already set, which lets callers nest the call that creates the value directly in the
// argument.
bool set_item(PyObject* d, const char* k, PyObject* v) {
  if (!v) return false;
  int r = PyDict_SetItemString(d, k, v);
  // PyDict_SetItemString takes its own reference, unlike the list and tuple macros, so the one
  // handed in has to be given up here.
  Py_DECREF(v);
  return r == 0;
}

PyObject* task_row(const TaskStateInfo& t) {
  py::Ref d = py::Ref::steal(PyDict_New());
  if (!d) return nullptr;
  PyObject* processing = t.processing_on ? str_of(t.processing_on->view()) : Py_NewRef(Py_None);
  if (!set_item(d.get(), "key", str_of(t.key.view())) || !set_item(d.get(), "state", str_of(t.state)) ||
      !set_item(d.get(), "who_wants", str_list(t.who_wants)) || !set_item(d.get(), "who_has", str_list(t.who_has)) ||
      !set_item(d.get(), "waiters", str_list(t.waiters)) ||
      !set_item(d.get(), "dependencies", str_list(t.dependencies)) ||
      !set_item(d.get(), "dependents", str_list(t.dependents)) || !set_item(d.get(), "processing_on", processing) ||
      !set_item(d.get(), "nbytes", PyLong_FromLongLong(t.nbytes))) {
    return nullptr;
  }
  return d.release();
}

PyObject* worker_row(const WorkerStateInfo& w) {
  py::Ref d = py::Ref::steal(PyDict_New());
  if (!d) return nullptr;
  // The || chain stops at the first failure, so no further value is created while a Python error
  // is pending. The partly filled dict is then dropped by `d`.
  if (!set_item(d.get(), "address", str_of(w.address.view())) ||
      !set_item(d.get(), "processing", str_list(w.processing)) || !set_item(d.get(), "has_what", str_list(w.has_what)) ||
      !set_item(d.get(), "nthreads", PyLong_FromUnsignedLongLong(w.nthreads)) ||
      !set_item(d.get(), "cpu_percent", PyFloat_FromDouble(w.cpu_percent)) ||
      !set_item(d.get(), "memory_total", PyLong_FromUnsignedLongLong(w.memory_total)) ||
      !set_item(d.get(), "memory_used", PyLong_FromUnsignedLongLong(w.memory_used)) ||
      !set_item(d.get(), "data_count", PyLong_FromUnsignedLongLong(w.data_count)) ||
      !set_item(d.get(), "spilled_count", PyLong_FromUnsignedLongLong(w.spilled_count)) ||
      !set_item(d.get(), "spilled_bytes", PyLong_FromUnsignedLongLong(w.spilled_bytes)) ||
      !set_item(d.get(), "executing_count", PyLong_FromUnsignedLongLong(w.executing_count)) ||
      !set_item(d.get(), "last_seen_secs", PyFloat_FromDouble(w.last_seen_secs))) {
    return nullptr;
  }
  return d.release();
}

// Builds a list with one entry per item through `make`, which returns a new reference or null with
// the error set. One failed row fails the whole list; an empty vector gives an empty list, not
// None.
template <class Row, class F>
PyObject* rows(const std::vector<Row>& items, F make) {
  py::Ref list = py::Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& it : items) {
    py::Ref row = py::Ref::steal(make(it));
    // PyList_Append adds its own reference, so `row` keeps and later drops the one from `make`.
    if (!row || PyList_Append(list.get(), row.get()) < 0) return nullptr;
  }
  return list.release();
}

// Withdraws a query that nobody waits for any more. Every exit of run_query without an answer goes
// through here, otherwise the reply sender would stay in the table.
void forget_query(ClientObject* c, uint64_t id) {
  std::lock_guard l(c->shared->queries_m);
  c->shared->pending_queries.erase(id);
}

}  // namespace

uint64_t next_query_id() { return QUERY_COUNTER.fetch_add(1); }

// Sends `query` and blocks until its reply arrives, the connection ends or a signal handler
// raises. `id` must be the same id that is inside `query`, since the reply is matched through the
// table entry made under it. Called with the interpreter lock held; an empty result means a Python
// error is set. There is no time limit.
std::optional<SchedulerQueryResponse> run_query(ClientObject* c, SchedulerMessage query, uint64_t id) {
  client_io::ClientShared& shared = *c->shared;
  auto [tx, rx] = client_io::reply_channel<SchedulerQueryResponse>();
  {
    // Registered before the send: a reply could otherwise arrive before there is an entry to
    // deliver it to. The lock covers the table change only and is not held while sending or
    // waiting.
    std::lock_guard l(shared.queries_m);
    shared.pending_queries.insert_or_assign(id, std::move(tx));
  }
  if (auto err = shared.send(Message{envelope::ToScheduler{std::move(query)}})) {
    forget_query(c, id);
    raise_send_error(*err);
    return std::nullopt;
  }
  for (;;) {
    std::optional<SchedulerQueryResponse> answer;
    client_io::ReplyWait got;
    {
      // The interpreter lock is given up for at most 100 ms at a time, so other Python threads run
      // during the wait. It is held again after this block, which the error and signal calls below
      // need.
      py::AllowThreads unlocked;
      got = rx.wait_for(100ms, answer);
    }
    // Tested before the connection flag, so an answer that has already arrived is returned even if
    // the connection dropped right after it.
    if (got == client_io::ReplyWait::Value) return answer;
    // The flag is polled as well as the channel: the sender may still sit in the table, leaving
    // the channel open, although no reply can come any more.
    if (got == client_io::ReplyWait::Closed || !shared.connected.load()) {
      forget_query(c, id);
      PyErr_SetString(PyExc_RuntimeError, "Query failed");
      return std::nullopt;
    }
    // Gives Ctrl-C a chance about every 100 ms. No error is set on this path because it relies on
    // the exception raised by the signal handler.
    if (!future::check_signals()) {
      forget_query(c, id);
      return std::nullopt;
    }
  }
}

PyObject* client_dump_state(PyObject* self, PyObject*) {
  Borrow b(self, false);
  if (!b) return nullptr;
  const uint64_t id = next_query_id();
  // The id goes in twice, once inside the message and once as the table key; the two must match.
  auto r = run_query(as_client(self), SchedulerMessage{sched_msg::QueryDumpState{id}}, id);
  if (!r) return nullptr;
  // The reply type is a variant shared by the queries, so the alternative is checked before use.
  // The pointer looks into `r`, which has to outlive it.
  const auto* dump = std::get_if<query_resp::DumpState>(&r->variant());
  if (!dump) {
    PyErr_SetString(PyExc_RuntimeError, "Unexpected response");
    return nullptr;
  }
  return str_of(dump->dump);
}

// Returns {"tasks": [...], "workers": [...]}. Omitted keys, None and an empty list all send the
// same empty key vector, and `workers` defaults to False.
PyObject* client_get_scheduler_state(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"keys", "workers", nullptr};
  PyObject *keys_obj = Py_None, *workers_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:get_scheduler_state", const_cast<char**>(kw), &keys_obj,
                                   &workers_obj)) {
    return nullptr;
  }
  std::vector<TaskKey> keys;
  if (keys_obj != Py_None) {
    // A plain str is refused here. As a sequence it would otherwise be taken apart, "ab" becoming
    // the keys "a" and "b".
    if (!PyList_Check(keys_obj) && !PyTuple_Check(keys_obj)) {
      py::argument_error("keys", "expected a list or tuple of str");
      return nullptr;
    }
    // For a list or tuple this returns the same object with a new reference, so the items read
    // below are borrowed from the caller's own container.
    py::Ref seq = py::Ref::steal(PySequence_Fast(keys_obj, "keys"));
    if (!seq) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      std::string_view k;
      if (!py::to_str("keys", PySequence_Fast_GET_ITEM(seq.get(), i), k)) return nullptr;
      keys.emplace_back(k);
    }
  }
  bool workers = false;
  if (workers_obj != Py_None && !py::to_bool("workers", workers_obj, workers)) return nullptr;
  Borrow b(self, false);
  if (!b) return nullptr;
  const uint64_t id = next_query_id();
  auto r = run_query(as_client(self), SchedulerMessage{sched_msg::QuerySchedulerState{id, std::move(keys), true, workers}},
                     id);
  if (!r) return nullptr;
  const auto* st = std::get_if<query_resp::SchedulerState>(&r->variant());
  if (!st) {
    PyErr_SetString(PyExc_RuntimeError, "Unexpected response");
    return nullptr;
  }
  py::Ref out = py::Ref::steal(PyDict_New());
  if (!out || !set_item(out.get(), "tasks", rows(st->state.tasks, task_row)) ||
      !set_item(out.get(), "workers", rows(st->state.workers, worker_row))) {
    return nullptr;
  }
  return out.release();
}

// Both arguments are required. None is returned once the message has been handed over; no reply is
// awaited, so it does not mean that the worker is gone.
PyObject* client_close_worker(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"worker", "reason", nullptr};
  PyObject *w = nullptr, *r = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:close_worker", const_cast<char**>(kw), &w, &r)) return nullptr;
  std::string_view worker, reason;
  if (!py::to_str("worker", w, worker) || !py::to_str("reason", r, reason)) return nullptr;
  Borrow b(self, false);
  if (!b) return nullptr;
  auto err = as_client(self)->shared->send(
      Message{envelope::ToScheduler{SchedulerMessage{sched_msg::CloseWorker{WorkerAddress(worker), std::string(reason)}}}});
  if (err) return raise_send_error(*err), nullptr;
  Py_RETURN_NONE;
}

// Asks the scheduler to restart and waits for completion, 30 seconds unless told otherwise. The
// local reset by apply_restart happens here only when the completion is received; after a timeout
// or signal the id is left in abandoned_restarts instead.
PyObject* client_restart(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"timeout", nullptr};
  PyObject* t = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:restart", const_cast<char**>(kw), &t)) return nullptr;
  double timeout = 30.0;
  if (t) {
    // None is turned away before to_timeout because `v` is dereferenced without a check
    // afterwards: a restart has no "wait forever" setting.
    if (t == Py_None) return py::argument_error("timeout", "expected a number of seconds, not None"), nullptr;
    std::optional<double> v;
    if (!future::to_timeout("timeout", t, v)) return nullptr;
    timeout = *v;
  }
  Borrow b(self, true);
  if (!b) return nullptr;
  client_io::ClientShared& shared = *as_client(self)->shared;
  const uint64_t id = RESTART_COUNTER.fetch_add(1);
  auto [tx, rx] = client_io::reply_channel<client_io::RestartDone>();
  {
    // As with queries, the entry must exist before the message leaves, or a quick completion would
    // find no one waiting.
    std::lock_guard l(shared.restarts_m);
    shared.pending_restarts.insert_or_assign(id, std::move(tx));
  }
  // Both sets change under one hold of restarts_m, so a thread that takes the lock never sees the
  // id removed from the first and not yet in the second.
  auto give_up = [&](bool may_still_complete) {
    std::lock_guard l(shared.restarts_m);
    shared.pending_restarts.erase(id);
    // The scheduler may finish this restart later; its completion must still reset the
    // futures this client holds.
    if (may_still_complete) shared.abandoned_restarts.insert(id);
  };
  if (auto err = shared.send(Message{envelope::ToScheduler{SchedulerMessage{sched_msg::Restart{shared.client_id, id}}}})) {
    // The request was not sent, so no completion can follow and the id is not remembered as
    // abandoned.
    give_up(false);
    return raise_send_error(*err), nullptr;
  }
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  for (;;) {
    std::optional<client_io::RestartDone> done;
    client_io::ReplyWait got;
    {
      py::AllowThreads unlocked;
      got = rx.wait_for(100ms, done);
    }
    // A completion beats both the connection check and the deadline, so one that arrives in the
    // last slice still counts as success.
    if (got == client_io::ReplyWait::Value) break;
    if (got == client_io::ReplyWait::Closed || !shared.connected.load()) {
      give_up(false);
      std::string text = "Connection to scheduler closed before restart completed" + client_io::reason_detail(shared) + ".";
      PyErr_SetString(PyExc_ConnectionError, text.c_str());
      return nullptr;
    }
    // Checked only between waits, so the limit is rounded up to the polling step: a timeout of
    // 0.25 is seen as passed after the third slice, at about 0.3 seconds, and a timeout of 0 still
    // waits through one slice.
    if (Clock::now() >= deadline) {
      give_up(true);
      std::string text = "client.restart() did not complete within " + future::timeout_text(timeout) + "s";
      PyErr_SetString(PyExc_TimeoutError, text.c_str());
      return nullptr;
    }
    // An interrupt ends only the wait. The request has already gone out, hence the id is kept as
    // abandoned.
    if (!future::check_signals()) {
      give_up(true);
      return nullptr;
    }
  }
  shared.apply_restart();
  (void)take_spans();
  Py_RETURN_NONE;
}

}  // namespace molvex::client
