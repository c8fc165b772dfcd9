// The Python class Worker: a worker of this process on its own host thread, attached to a
// Scheduler object or connected to a scheduler address, with read access to its live state.
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "python/module/live_nodes.hpp"
#include "python/module/py.hpp"
#include "python/transport/build_transport.hpp"
#include "python/transport/scheduler_endpoint.hpp"
#include "python/worker/state_access.hpp"
#include "core/values/py_object.hpp"
#include "python/worker/worker_host.hpp"

namespace molvex::pyhost {
namespace {

using py::Ref;
using worker::WorkerStateData;
using worker::WorkerStateFields;

// Starts a worker's host thread from Python arguments, waits until it is up or has failed, and
// wraps it in an object that can stop, join and inspect it. worker_new checks the arguments and
// starts the thread, then finalize blocks on a threading.Event and takes the result from the
// shared StartSlots. After that, the object and the thread meet only through shared objects: the
// shutdown signal, the closed notice, the executor census and the state cell. Whatever may block
// on the worker gives up the interpreter lock first, because the worker's threads need that lock
// to make progress.
constexpr auto kSignalCheck = std::chrono::milliseconds(100);

// The host thread as a node of this process: what stops it, and the thread itself, which
// whoever joins first joins (close, join, the exit hook).
class WorkerNode final : public py::ThreadNode {
 public:
  // The host thread holds these three objects as well, so either side may outlive the other. The
  // thread passed in must have been started with the same three, or stopping and waiting would act
  // on a different worker.
  WorkerNode(std::shared_ptr<ShutdownSignal> shutdown, std::shared_ptr<ExecutorCensus> census,
             std::shared_ptr<ClosedNotice> closed, std::thread thread)
      : ThreadNode(std::move(thread)),
        shutdown_(std::move(shutdown)),
        census_(std::move(census)),
        closed_(std::move(closed)) {}
  Kind kind() const override { return Kind::Worker; }
  // Works at any stage and may be repeated: the signal stays fired, so a worker that is still
  // connecting is stopped as soon as it is attached to the signal.
  void stop() { shutdown_->fire(); }
  // The census is marked before the signal fires because the host thread reads the mark once the
  // run has ended. In the reverse order a quick run could end unmarked, and its busy executor
  // threads would not be let go.
  void stop_for_exit() override {
    census_->abandon();
    shutdown_->fire();
  }
  // The notice is given as the last step of the host thread's body and is never taken back, so
  // once this is true a join has next to nothing left to wait for.
  bool ended() const override { return closed_->closed(); }
  bool wait_ended(std::chrono::milliseconds timeout) { return closed_->wait_for(timeout); }

 private:
  std::shared_ptr<ShutdownSignal> shutdown_;
  std::shared_ptr<ExecutorCensus> census_;
  std::shared_ptr<ClosedNotice> closed_;
};

// What the Python object holds.
struct WorkerHandle {
  // Copied from the start slots once and not changed afterwards, which is why its getter needs
  // neither the state lock nor a live worker.
  std::string address;
  bool network = false;
  // Set by finalize before the object reaches Python; close, join and the destructor use it
  // without a null check.
  std::shared_ptr<WorkerNode> node;
  // Shared ownership keeps the cell readable after the worker has ended. It is null when the start
  // broke off after the address was published but before the state was, and the getters then
  // answer with empty values.
  std::shared_ptr<worker::StateCell> state;

  ~WorkerHandle() {
    // A dropped network worker stops; an in-process one keeps serving its scheduler until
    // that closes. Either way its node stays with the module until its thread has ended.
    if (network) node->stop();
  }
};

// The C++ members live behind a pointer because the interpreter allocates and frees this struct as
// raw memory and runs no constructor or destructor on it.
struct PyWorker {
  PyObject_HEAD
  WorkerHandle* h;
};

// Holds a reference of its own for the life of the process, so a second run of add_worker
// publishes the same type again.
PyTypeObject* worker_type = nullptr;

// Waits for the node's threads to end in 100 ms slices, checking for signals and
// performing queued releases in between; then joins it and lets the module forget it.
// False with the error set when a signal handler raised.
bool wait_and_join(WorkerNode& node) {
  for (;;) {
    // Kept outside the inner scope so that the result outlives AllowThreads: the draining and
    // signal checks below need the interpreter lock back.
    bool ended = false;
    {
      py::AllowThreads nogil;
      ended = node.wait_ended(kSignalCheck);
    }
    // Done before the test of ended, so that the last round also performs what the worker queued
    // while it was ending.
    drain_deferred_releases();
    if (ended) break;
    // Python signal handlers run only on the main thread; elsewhere this returns 0 and the wait
    // goes on. On an error the node is neither joined nor forgotten, so the caller can simply wait
    // again.
    if (PyErr_CheckSignals() < 0) return false;
  }
  {
    py::AllowThreads nogil;
    node.join();
  }
  // Comes after the join: until then the module must keep the node, so that exit can still stop
  // and join its thread.
  py::forget_node(&node);
  return true;
}

// ---- construction

bool check_connect_timeout(double seconds) {
  // NaN and infinity are refused along with negative numbers; 0 is accepted.
  if (std::isfinite(seconds) && seconds >= 0) return true;
  PyErr_SetString(PyExc_ValueError, "connect_timeout must be a finite, non-negative number of seconds");
  return false;
}

bool starts_with_tls(std::string_view a) { return a.size() >= 6 && a.substr(0, 6) == "tls://"; }

// Returns an empty Ref with the Python error set if the import or the call fails.
Ref new_event() {
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  if (!threading) return {};
  return Ref::steal(PyObject_CallMethod(threading.get(), "Event", nullptr));
}

// What worker_new hands to finalize by move: the event to wait on, where the thread leaves its
// result, and the node that must be registered or joined on every way out.
struct Waiting {
  Ref event;
  std::shared_ptr<StartSlots> slots;
  std::shared_ptr<WorkerNode> node;
  bool network = false;
};

// A node that will not be handed to a Python object: stopped, and left with the module,
// which joins it once it has ended (or at exit).
void let_go(const std::shared_ptr<WorkerNode>& node) {
  // The stop must come first, since the join below would otherwise wait for a worker that has no
  // reason to end.
  node->stop();
  // Registration is refused once the interpreter is shutting down; nobody else would join the
  // thread then, so it is done here.
  if (!py::register_node(node)) {
    py::AllowThreads nogil;
    node->join();
  }
}

// Waits for the host thread's ready event and builds the object, or raises.
PyObject* finalize(PyTypeObject* type, Waiting w) {
  // Has no timeout and needs none for a failed start: the host thread sets the event at the end of
  // its body too. Event.wait lets go of the interpreter lock while it blocks, which the host
  // thread needs in order to set the event.
  Ref waited = Ref::steal(PyObject_CallMethod(w.event.get(), "wait", nullptr));
  if (!waited) {
    // Interrupted (Ctrl-C): the worker is stopped as it comes up.
    let_go(w.node);
    return nullptr;
  }
  std::string address, error;
  std::shared_ptr<worker::StateCell> state;
  {
    // The three fields are taken under one lock, as the host thread writes them one at a time
    // under the same mutex.
    std::lock_guard l(w.slots->m);
    address = w.slots->address;
    state = w.slots->state;
    error = w.slots->error;
  }
  // The address is published only after listening and connecting have succeeded, so an empty one
  // means the start failed earlier. With a timeout of 5.0 the message reads "Failed to start
  // worker: connect to ADDR timed out after 5s".
  if (address.empty()) {
    // The thread has given up and is ending: joined, so that no failed start leaves a
    // thread behind.
    {
      // The thread may still be inside the event's set call, which needs the interpreter lock to
      // return; joining with the lock held could then block for good.
      py::AllowThreads nogil;
      w.node->join();
    }
    const std::string text = error.empty() ? "Failed to start worker" : "Failed to start worker: " + error;
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return nullptr;
  }
  // Registered before the object is allocated, so that if the allocation fails it is enough to
  // stop the node: the module already holds it and will join it. If exit began during the wait,
  // let_go is refused as well and joins the thread here.
  if (!py::register_node(w.node)) {
    let_go(w.node);
    PyErr_SetString(PyExc_RuntimeError, "the interpreter is shutting down");
    return nullptr;
  }
  auto* self = reinterpret_cast<PyWorker*>(type->tp_alloc(type, 0));
  if (!self) {
    w.node->stop();
    return nullptr;
  }
  self->h = new WorkerHandle();
  self->h->address = std::move(address);
  self->h->network = w.network;
  self->h->node = std::move(w.node);
  self->h->state = std::move(state);
  return reinterpret_cast<PyObject*>(self);
}

// Everything that can be refused is checked before a thread exists, so the early returns have
// nothing to stop. The names, the ten O's of the format and the ten pointers must stay in the same
// order; the pointers are borrowed and null for arguments not given.
PyObject* worker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"scheduler", "nthreads",    "listen_address",  "memory_limit", "tls_cert",
                                "tls_key",   "tls_ca_file", "connect_timeout", "spill_dir",    "tls_server_name_override",
                                nullptr};
  PyObject *scheduler = nullptr, *nthreads_o = nullptr, *listen_o = nullptr, *memory_o = nullptr, *cert_o = nullptr,
           *key_o = nullptr, *ca_o = nullptr, *timeout_o = nullptr, *spill_o = nullptr, *override_o = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOOOOOO:Worker", const_cast<char**>(names), &scheduler,
                                   &nthreads_o, &listen_o, &memory_o, &cert_o, &key_o, &ca_o, &timeout_o, &spill_o,
                                   &override_o))
    return nullptr;
  uint64_t nthreads = 1;
  if (nthreads_o && !py::to_u64("nthreads", nthreads_o, nthreads)) return nullptr;
  // A view, not a copy: it is turned into a string of its own before it goes to the host thread,
  // which outlives this call's arguments.
  std::string_view listen_address = "127.0.0.1:0";
  if (listen_o && !py::to_str("listen_address", listen_o, listen_address)) return nullptr;
  // None and a missing argument both mean no limit. A 0 is let through here and dropped when the
  // worker is configured, so it means no limit too.
  std::optional<uint64_t> memory_limit;
  if (memory_o && memory_o != Py_None) {
    uint64_t v = 0;
    if (!py::to_u64("memory_limit", memory_o, v)) return nullptr;
    memory_limit = v;
  }
  transport::TransportOptions tls;
  if (!transport::optional_str("tls_cert", cert_o, tls.tls_cert) ||
      !transport::optional_str("tls_key", key_o, tls.tls_key) ||
      !transport::optional_str("tls_ca_file", ca_o, tls.tls_ca_file))
    return nullptr;
  double connect_timeout = 5.0;
  if (timeout_o && !py::to_f64("connect_timeout", timeout_o, connect_timeout)) return nullptr;
  std::optional<std::string> spill_dir;
  if (!transport::optional_str("spill_dir", spill_o, spill_dir) ||
      !transport::optional_str("tls_server_name_override", override_o, tls.tls_server_name_override))
    return nullptr;
  if (nthreads == 0) {
    PyErr_SetString(PyExc_ValueError, "nthreads must be at least 1");
    return nullptr;
  }

  // Turns away the common case early; exit may still begin while the worker starts, which finalize
  // finds out when it registers the node.
  if (py::exit_begun()) {
    PyErr_SetString(PyExc_RuntimeError, "the interpreter is shutting down");
    return nullptr;
  }

  HostCommon common;
  common.memory_limit = memory_limit;
  common.spill_dir = spill_dir;
  common.slots = std::make_shared<StartSlots>();
  common.closed = std::make_shared<ClosedNotice>();
  common.shutdown = std::make_shared<ShutdownSignal>();
  common.census = std::make_shared<ExecutorCensus>();
  common.nthreads = nthreads;
  Waiting w;
  w.slots = common.slots;
  // Reads the shared objects from common, so the start records below take a copy of common rather
  // than moving it away.
  auto node_of = [&common](std::thread t) {
    return std::make_shared<WorkerNode>(common.shutdown, common.census, common.closed, std::move(t));
  };

  // Any value given for a TLS argument is refused on this path instead of being ignored.
  if (auto endpoint = scheduler_endpoint_of(scheduler)) {
    if (tls.tls_cert || tls.tls_key || tls.tls_ca_file || tls.tls_server_name_override) {
      PyErr_SetString(PyExc_ValueError, "TLS args have no effect for in-process workers");
      return nullptr;
    }
    w.event = new_event();
    if (!w.event) return nullptr;
    common.transport = endpoint->transport;
    common.ready = std::make_shared<ReadySignal>(w.event);
    AttachedStart start{common, endpoint->transport->new_address(), endpoint->address};
    try {
      w.node = node_of(start_attached_host(std::move(start)));
    } catch (const std::system_error& e) {
      PyErr_Format(PyExc_RuntimeError, "failed to spawn thread: %s", e.what());
      return nullptr;
    }
    return finalize(type, std::move(w));
  }
  // An empty endpoint can mean either that the argument is no Scheduler or that looking at it
  // raised; only the pending error tells them apart.
  if (PyErr_Occurred()) return nullptr;
  if (!PyUnicode_Check(scheduler)) {
    PyErr_SetString(PyExc_TypeError, "scheduler must be a Scheduler object or a string address");
    return nullptr;
  }
  std::string_view scheduler_view;
  if (!py::to_str("scheduler", scheduler, scheduler_view)) return nullptr;
  std::string scheduler_address(scheduler_view);
  const bool sched_tls = starts_with_tls(scheduler_address), listen_tls = starts_with_tls(listen_address);
  if (sched_tls != listen_tls) {
    PyErr_Format(PyExc_ValueError, "scheduler (%s) and listen_address (%s) must use the same scheme",
                 sched_tls ? "tls://" : "tcp", listen_tls ? "tls://" : "tcp");
    return nullptr;
  }
  // Checked only on this path, as the attached start takes no timeout.
  if (!check_connect_timeout(connect_timeout)) return nullptr;
  tls.require_client_cert = tls.tls_ca_file.has_value();
  common.transport = transport::build_transport(scheduler_address, tls);
  if (!common.transport) return nullptr;
  w.event = new_event();
  if (!w.event) return nullptr;
  common.ready = std::make_shared<ReadySignal>(w.event);
  w.network = true;
  NetworkStart start{common, std::string(listen_address), std::move(scheduler_address), connect_timeout};
  try {
    w.node = node_of(start_network_host(std::move(start)));
  } catch (const std::system_error& e) {
    PyErr_Format(PyExc_RuntimeError, "failed to spawn thread: %s", e.what());
    return nullptr;
  }
  return finalize(type, std::move(w));
}

// Deleting the handle stops a network worker but does not wait for it. Instances of a heap type
// own a reference to their type, which is read before the memory is freed and dropped last.
void worker_dealloc(PyObject* o) {
  auto* self = reinterpret_cast<PyWorker*>(o);
  delete self->h;
  self->h = nullptr;
  PyTypeObject* type = Py_TYPE(o);
  type->tp_free(o);
  Py_DECREF(type);
}

WorkerHandle& handle(PyObject* o) { return *reinterpret_cast<PyWorker*>(o)->h; }

// ---- close, join, wait_closed

PyObject* worker_close(PyObject* o, PyObject*) {
  // Closing again is harmless: the signal and the notice both stay set, so the wait ends in its
  // first round. If a signal handler raises, the worker goes on stopping and a later close or join
  // can finish the wait.
  WorkerHandle& h = handle(o);
  h.node->stop();
  if (!wait_and_join(*h.node)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* worker_join(PyObject* o, PyObject*) {
  if (!wait_and_join(*handle(o).node)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* worker_enter(PyObject* o, PyObject*) { return Py_NewRef(o); }

PyObject* worker_exit(PyObject* o, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"_exc_type", "_exc_val", "_exc_tb", nullptr};
  PyObject *type = Py_None, *val = Py_None, *tb = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:__exit__", const_cast<char**>(names), &type, &val, &tb))
    return nullptr;
  // A wrong first argument raises before the worker is closed; the other two are accepted as they
  // are.
  if (type != Py_None && !PyType_Check(type)) {
    std::string reason = "'";
    reason += Py_TYPE(type)->tp_name;
    reason += "' object cannot be converted to 'PyType'";
    py::argument_error("_exc_type", reason);
    return nullptr;
  }
  Ref closed = Ref::steal(worker_close(o, nullptr));
  if (!closed) return nullptr;
  // False lets an exception from the with block carry on; an error raised by the close itself
  // takes its place.
  Py_RETURN_FALSE;
}

// ---- getters: the state is read with the interpreter lock released, values built after

template <class R, class F>
std::optional<R> read(PyObject* o, F&& f) {
  WorkerHandle& h = handle(o);
  // The outer optional is empty only when there is no state cell, which callers turn into 0,
  // False, None or an empty container.
  if (!h.state) return std::nullopt;
  // A worker thread may hold the state while it waits for the interpreter lock, so waiting for the
  // state with that lock held could deadlock. The callback therefore runs without the lock and
  // must not touch Python objects; R has to be a copy that refers to nothing inside the state.
  py::AllowThreads nogil;
  return read_state(*h.state, [&](WorkerStateData& st) { return R(f(st.inspect())); });
}

PyObject* list_of(const std::vector<std::string>& keys) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(keys.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < keys.size(); ++i) {
    PyObject* s = PyUnicode_FromStringAndSize(keys[i].data(), static_cast<Py_ssize_t>(keys[i].size()));
    if (!s) return nullptr;
    // Takes over the reference to s. If a later key fails, the list is dropped with its remaining
    // slots still null, which a list allows.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

template <class Map>
std::vector<std::string> keys_of(const Map& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  // The views point into the state, so each key is copied while the cell is still locked.
  for (const auto& [k, v] : m) out.emplace_back(k.view());
  return out;
}

PyObject* get_address(PyObject* o, void*) {
  const std::string& a = handle(o).address;
  return PyUnicode_FromStringAndSize(a.data(), static_cast<Py_ssize_t>(a.size()));
}
PyObject* get_data_keys(PyObject* o, void*) {
  auto k = read<std::vector<std::string>>(o, [](const WorkerStateFields& st) { return keys_of(st.data); });
  return k ? list_of(*k) : PyList_New(0);
}
PyObject* get_spilled_keys(PyObject* o, void*) {
  auto k = read<std::vector<std::string>>(o, [](const WorkerStateFields& st) { return keys_of(st.spilled); });
  return k ? list_of(*k) : PyList_New(0);
}
template <uint64_t WorkerStateFields::*Field>
PyObject* get_u64(PyObject* o, void*) {
  auto v = read<uint64_t>(o, [](const WorkerStateFields& st) { return st.*Field; });
  return PyLong_FromUnsignedLongLong(v.value_or(0));
}
PyObject* get_memory_limit(PyObject* o, void*) {
  auto v = read<std::optional<uint64_t>>(o, [](const WorkerStateFields& st) { return st.memory_limit; });
  // Two levels of optional: the outer is empty without a state, the inner without a limit, and
  // both give None.
  if (!v || !*v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(**v);
}
PyObject* get_paused(PyObject* o, void*) {
  auto v = read<bool>(o, [](const WorkerStateFields& st) { return st.paused; });
  return PyBool_FromLong(v.value_or(false));
}
PyObject* get_waiting_on_disk_count(PyObject* o, void*) {
  auto v = read<size_t>(o, [](const WorkerStateFields& st) { return st.waiting_on_disk.size(); });
  return PyLong_FromSize_t(v.value_or(0));
}
PyObject* get_ready_count(PyObject* o, void*) {
  auto v = read<size_t>(o, [](const WorkerStateFields& st) { return st.ready.size(); });
  return PyLong_FromSize_t(v.value_or(0));
}
PyObject* get_executing_count(PyObject* o, void*) {
  auto v = read<size_t>(o, [](const WorkerStateFields& st) { return st.executing.size(); });
  return PyLong_FromSize_t(v.value_or(0));
}
PyObject* get_spill_directory(PyObject* o, void*) {
  auto v = read<std::optional<std::string>>(o, [](const WorkerStateFields& st) -> std::optional<std::string> {
    if (!st.spill_dir) return std::nullopt;
    return st.spill_dir->string();
  });
  if (!v || !*v) Py_RETURN_NONE;
  // A path may hold bytes that are not valid UTF-8; "replace" turns them into U+FFFD where a
  // strict decode would raise.
  return PyUnicode_DecodeUTF8((*v)->data(), static_cast<Py_ssize_t>((*v)->size()), "replace");
}

// Adds key = value to the dict; a failure to insert is ignored.
void put(PyObject* d, const char* key, PyObject* value) {
  // Consumes the reference to value, and accepts null so that a failed constructor call can be
  // passed straight in; its error is cleared below, along with any other error pending at that
  // point.
  if (value) {
    PyDict_SetItemString(d, key, value);
    Py_DECREF(value);
  }
  PyErr_Clear();
}

// Counts in units of 1024 * 1024 bytes: 10485760 bytes in 500000000 ns is 10 / 0.5 = 20. Callers
// make sure ns is not 0.
double mbps(uint64_t bytes, uint64_t ns) {
  return (static_cast<double>(bytes) / (1024.0 * 1024.0)) / (static_cast<double>(ns) / 1e9);
}

PyObject* get_spill_metrics(PyObject* o, void*) {
  struct Spill {
    uint64_t v[11];
  };
  auto m = read<Spill>(o, [](const WorkerStateFields& st) {
    // The order must match names below, and the sums rely on the positions too. One read copies
    // all the values, so they belong to the same moment.
    return Spill{{st.spill_count, st.spill_bytes, st.serialize_ns, st.compress_ns, st.write_ns, st.fsync_ns,
                  st.unspill_count, st.unspill_bytes, st.read_ns, st.decompress_ns, st.deserialize_ns}};
  });
  PyObject* d = PyDict_New();
  // Returns null with the error set if the dict could not be made, and an empty dict if there is
  // no state.
  if (!d || !m) return d;
  static const char* names[] = {"spill_count",   "spill_bytes",   "serialize_ns", "compress_ns",
                                "write_ns",      "fsync_ns",      "unspill_count", "unspill_bytes",
                                "read_ns",       "decompress_ns", "deserialize_ns"};
  for (size_t i = 0; i < 11; ++i) put(d, names[i], PyLong_FromUnsignedLongLong(m->v[i]));
  const uint64_t* v = m->v;
  // Adds up the serialize, compress, write and fsync times. With 8388608 bytes and 10 + 20 + 60 +
  // 10 ms, spill_mbps is 8 / 0.1 = 80. The key is left out while nothing has been spilled.
  uint64_t spill_ns = v[2] + v[3] + v[4] + v[5];
  if (v[1] > 0 && spill_ns > 0) put(d, "spill_mbps", PyFloat_FromDouble(mbps(v[1], spill_ns)));
  uint64_t unspill_ns = v[8] + v[9] + v[10];
  if (v[7] > 0 && unspill_ns > 0) put(d, "unspill_mbps", PyFloat_FromDouble(mbps(v[7], unspill_ns)));
  return d;
}

PyObject* get_transfer_metrics(PyObject* o, void*) {
  struct Recv {
    uint64_t count, bytes, ns, deser;
  };
  auto m = read<Recv>(o, [](const WorkerStateFields& st) {
    return Recv{st.recv_count, st.recv_bytes, st.recv_ns, st.recv_deserialize_ns};
  });
  PyObject* d = PyDict_New();
  if (!d || !m) return d;
  put(d, "recv_count", PyLong_FromUnsignedLongLong(m->count));
  put(d, "recv_bytes", PyLong_FromUnsignedLongLong(m->bytes));
  put(d, "recv_ns", PyLong_FromUnsignedLongLong(m->ns));
  put(d, "deserialize_ns", PyLong_FromUnsignedLongLong(m->deser));
  // Deserializing counts towards the rate: 4194304 bytes with 30 ms of receiving and 10 ms of
  // deserializing give 4 / 0.04 = 100.
  uint64_t ns = m->ns + m->deser;
  if (m->bytes > 0 && ns > 0) put(d, "recv_mbps", PyFloat_FromDouble(mbps(m->bytes, ns)));
  return d;
}

template <class F>
PyCFunction cfn(F f) {
  // The cast goes through a plain function pointer because the signatures differ. The
  // METH_KEYWORDS flag makes the interpreter call it with three arguments again, so flag and
  // signature must agree.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef methods[] = {
    {"close", worker_close, METH_NOARGS,
     "close($self, /)\n--\n\nClose the worker and stop the background thread.\n\nIn-process and networked "
     "workers alike: the worker leaves its scheduler\n(whose tasks then go to other workers), removes its spill "
     "directory,\nand its threads are joined before this returns."},
    {"join", worker_join, METH_NOARGS,
     "join($self, /)\n--\n\nJoin the worker's runtime thread, blocking until it exits.\n\nThe worker ends when it is "
     "closed, when its scheduler tells it to close,\nor when its scheduler goes away. Checks for Ctrl-C every 100 ms."},
    {"wait_closed", worker_join, METH_NOARGS,
     "wait_closed($self, /)\n--\n\nWait for the worker to be closed (e.g., by a remote close request from the "
     "scheduler).\nThis blocks until the worker's background thread exits.\nReleases the GIL while waiting but checks "
     "for Ctrl-C periodically."},
    {"__enter__", worker_enter, METH_NOARGS, nullptr},
    {"__exit__", cfn(worker_exit), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// No entry has a setter, so assigning to any of these attributes from Python raises
// AttributeError.
PyGetSetDef getset[] = {
    {"address", get_address, nullptr, nullptr, nullptr},
    {"data_keys", get_data_keys, nullptr, "Get the keys of data currently stored in memory.", nullptr},
    {"spilled_keys", get_spilled_keys, nullptr, "Get the keys of data currently spilled to disk.", nullptr},
    {"memory_used", get_u64<&WorkerStateFields::managed_bytes>, nullptr, "Get current memory usage in bytes.", nullptr},
    {"memory_limit", get_memory_limit, nullptr, "Get memory limit in bytes (None if unlimited).", nullptr},
    {"paused", get_paused, nullptr, "Check if worker is paused due to memory pressure.", nullptr},
    {"pause_count", get_u64<&WorkerStateFields::pause_count>, nullptr,
     "Get count of pause events (for detecting thrashing).", nullptr},
    {"waiting_on_disk_count", get_waiting_on_disk_count, nullptr,
     "Get count of tasks waiting on disk (all deps local but some spilled).", nullptr},
    {"ready_count", get_ready_count, nullptr, "Get count of tasks in ready queue.", nullptr},
    {"executing_count", get_executing_count, nullptr, "Get count of tasks currently executing.", nullptr},
    {"spill_directory", get_spill_directory, nullptr, "Get the spill directory path (None if no memory limit).",
     nullptr},
    {"spill_metrics", get_spill_metrics, nullptr, "Get detailed spill/unspill metrics.", nullptr},
    {"transfer_metrics", get_transfer_metrics, nullptr,
     "Get transfer metrics for this worker.\n\nOnly receive-side counters are exposed here — send-side numbers "
     "are\ntracked in the transfer pipeline (outside this state lock) and are\nreported via the scheduler heartbeat "
     "(visible in `molvex observe workers`).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The text up to the "--" line becomes the signature that Python's introspection shows, so its
// names and defaults must be kept in step with worker_new by hand.
const char kWorkerDoc[] =
    "Worker(scheduler, nthreads=1, listen_address=\"127.0.0.1:0\", memory_limit=None, tls_cert=None, tls_key=None, "
    "tls_ca_file=None, connect_timeout=5.0, spill_dir=None, tls_server_name_override=None)\n--\n\n"
    "A unified worker that executes tasks assigned by a scheduler.\nWorks with both in-process (Scheduler) and TCP "
    "schedulers.";

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(worker_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(worker_dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_doc, const_cast<char*>(kWorkerDoc)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass Worker, so every instance is made by
// worker_new and has its handle set.
PyType_Spec type_def = {"molvex.Worker", sizeof(PyWorker), 0, Py_TPFLAGS_DEFAULT, slots};

int add_worker(PyObject* module) {
  if (!worker_type) {
    worker_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_def));
    if (!worker_type) return -1;
  }
  // Adds a reference for the module and leaves the one in worker_type alone.
  return PyModule_AddObjectRef(module, "Worker", reinterpret_cast<PyObject*>(worker_type));
}

}  // namespace

MOLVEX_MODULE_ENTRY(py::order::Worker, "Worker", add_worker);

}  // namespace molvex::pyhost
