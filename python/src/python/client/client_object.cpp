/*
 * Implements the Python type molvex.Client: how a connection is built, guarded, queried and taken
 * down, with the table that binds its methods. Construction parses the arguments, picks a
 * transport, starts an IO thread and waits on a handshake; the Python object is allocated only
 * once that thread reports success. A ClientNode owns the thread and is shared between the object
 * and the module's registry, so either close() or the module can join it. Close and deallocation
 * both go through shut_down, which can run twice. Borrow keeps close() from overlapping a method
 * that still uses the client.
 */
#include "python/client/client_object.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <new>
#include <random>

#include "python/client_io/io_thread.hpp"
#include "python/module/live_nodes.hpp"
#include "python/future/future_object.hpp"
#include "python/telemetry/telemetry_queue.hpp"

namespace molvex::client {

using namespace std::chrono_literals;

namespace {

// A construction that fails after its arguments were parsed may still use up a number, so gaps are
// normal.
std::atomic<uint64_t> CLIENT_COUNTER{0};

// A random token per process (drawn again after a fork), so that two client processes on
// one scheduler never share an id or a default key.
std::string process_token() {
  static std::mutex m;
  static pid_t owner = 0;
  static std::string token;
  std::lock_guard l(m);
  // The initial 0 matches no calling process, and a forked child inherits its parent's pid and
  // token, so in both cases the comparison fails and a new token is drawn.
  if (owner != getpid()) {
    std::random_device rd;
    uint32_t v = rd();
    // Eight hex digits and the terminating zero: a draw of 255 gives "000000ff".
    char buf[9];
    snprintf(buf, sizeof buf, "%08x", v);
    token = buf;
    owner = getpid();
  }
  return token;
}

PyTypeObject* client_type_object = nullptr;

// The hand-shake between the IO thread and the constructor: the constructor waits with
// the interpreter lock released and wakes every 100 ms for signals.
struct HandShake {
  std::mutex m;
  std::condition_variable cv;
  // Written together with error under m. Once done is true, an empty error means the connection
  // was made.
  bool done = false;
  std::optional<std::string> error;
};

// An absent argument or None leaves out untouched and counts as success. The text is copied, so
// the result does not depend on the Python string staying alive. Callers return nullptr at once on
// false and so rely on py::to_str having set the error.
bool opt_str(const char* name, PyObject* o, std::optional<std::string>& out) {
  if (!o || o == Py_None) return true;
  std::string_view v;
  if (!py::to_str(name, o, v)) return false;
  out = std::string(v);
  return true;
}

}  // namespace

// The IO thread as a node of this process: its stop signal and the thread itself, which
// whoever joins first joins (close, the exit hook).
class ClientNode final : public py::ThreadNode {
 public:
  ClientNode(client_io::SharedPtr shared, async::OneShotSender<bool> stop, std::thread thread,
             std::shared_ptr<std::atomic<bool>> ended)
      : ThreadNode(std::move(thread)), shared_(std::move(shared)), stop_(std::move(stop)), ended_(std::move(ended)) {}
  Kind kind() const override { return Kind::Client; }
  // Marks the client cut off (its waiters wake) and stops the IO thread.
  void stop() {
    shared_->mark_disconnected();
    // close and the exit hook may both get here, possibly from different threads. The lock
    // serialises them, and resetting an already empty optional does nothing.
    std::lock_guard l(stop_m_);
    stop_.reset();  // dropping the sender is the stop signal
  }
  void stop_for_exit() override { stop(); }
  // Reads the flag that was handed to the IO thread as thread_ended, so the module can ask whether
  // a join would be short without blocking on one.
  bool ended() const override { return ended_->load(std::memory_order_acquire); }

 private:
  client_io::SharedPtr shared_;
  std::mutex stop_m_;
  std::optional<async::OneShotSender<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> ended_;
};

namespace {

// An IO thread that no object will own: stopped, and left with the module, which joins it
// once it has ended (or at exit).
void let_go(const std::shared_ptr<ClientNode>& node) {
  node->stop();
  // Registration is refused once the interpreter is going down. Nobody else would then join the
  // thread, and a std::thread destroyed while still joinable terminates the process, so it is
  // joined here.
  if (!py::register_node(node)) {
    py::AllowThreads unlocked;
    node->join();
  }
}

// Marks the client cut off and stops its IO thread; joins it only when asked (the module
// joins it otherwise, once it has ended).
void shut_down(ClientObject* c, bool join) {
  if (c->shared) c->shared->mark_disconnected();
  // The move leaves c->node null, so a second call, such as deallocation after close(), finds no
  // thread to stop.
  if (std::shared_ptr<ClientNode> node = std::move(c->node)) {
    node->stop();
    if (join) {
      {
        // The inner scope takes the interpreter lock back before forget_node runs; only the join
        // happens without it.
        py::AllowThreads unlocked;
        node->join();
      }
      py::forget_node(node.get());
    }
  }
  // Clearing the flag keeps a later shut_down from giving up an ownership that another client may
  // have taken in the meantime.
  if (c->telemetry_owner) {
    telemetry::give_up_ownership();
    c->telemetry_owner = false;
  }
}

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"scheduler", "tls_ca_file", "tls_cert", "tls_key", "connect_timeout",
                             "dashboard_address", "tls_server_name_override", nullptr};
  PyObject *scheduler = nullptr, *ca = nullptr, *cert = nullptr, *key = nullptr, *timeout_obj = nullptr,
           *dash = nullptr, *sni = nullptr;
  // The parsed pointers are borrowed from args and kwargs, and arguments left out stay null, which
  // opt_str and the timeout check both allow for.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOOO:Client", const_cast<char**>(kw), &scheduler, &ca, &cert,
                                   &key, &timeout_obj, &dash, &sni)) {
    return nullptr;
  }
  TlsArgs tls;
  std::optional<std::string> dashboard_address;
  if (!opt_str("tls_ca_file", ca, tls.ca_file) || !opt_str("tls_cert", cert, tls.cert) ||
      !opt_str("tls_key", key, tls.key) || !opt_str("tls_server_name_override", sni, tls.server_name_override) ||
      !opt_str("dashboard_address", dash, dashboard_address)) {
    return nullptr;
  }
  double timeout = 5.0;
  if (timeout_obj && !py::to_f64("connect_timeout", timeout_obj, timeout)) return nullptr;
  // Zero is accepted. The upper bound also keeps the conversion to nanoseconds in range: 1e9 s is
  // 1e18 ns, while a signed 64-bit count ends near 9.22e18.
  if (!std::isfinite(timeout) || timeout < 0 || timeout > 1e9) {
    PyErr_SetString(PyExc_ValueError, "connect_timeout must be a finite, non-negative number of seconds");
    return nullptr;
  }

  const uint64_t n = CLIENT_COUNTER.fetch_add(1);
  // With the token 1a2b3c4d, the first client of a process gets "0-1a2b3c4d" here and the id
  // "client-0-1a2b3c4d" below.
  const std::string number = std::to_string(n) + "-" + process_token();

  std::optional<SchedulerLink> link;
  comm::TransportPtr transport;
  std::string address;
  if (!PyUnicode_Check(scheduler)) link = scheduler_link(scheduler);
  if (link) {
    if (tls.any()) {
      PyErr_SetString(PyExc_ValueError, "tls_* args are only valid with a tls:// string address");
      return nullptr;
    }
    transport = link->transport;
    address = link->address;
    // The caller's address wins, so the link's own lookup is dropped; dashboard_url takes a null
    // wait_dashboard as having nothing to ask.
    if (dashboard_address) link->wait_dashboard = nullptr;
  } else if (PyUnicode_Check(scheduler)) {
    address = PyUnicode_AsUTF8(scheduler);
    transport = build_client_transport(address, tls);
    if (!transport) return nullptr;
  } else {
    // scheduler_link may have failed with an error of its own, which is kept; the TypeError covers
    // the case where it merely did not recognise the object.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "scheduler must be a Scheduler object or a string address");
    return nullptr;
  }

  // Tested before the IO thread starts, so that a refusal has nothing to stop, join or give back.
  if (py::exit_begun()) {
    PyErr_SetString(PyExc_RuntimeError, "the interpreter is shutting down");
    return nullptr;
  }

  // The receiving end moves to the IO thread. One sender goes into the shared state and another
  // travels with the thread's inputs as spare.
  auto [tx, rx] = async::channel<Message>();
  auto shared = std::make_shared<client_io::ClientShared>(ClientId("client-" + number), tx);
  // From here on, each failing return has to give a taken ownership back, until the finished
  // object takes over that duty through telemetry_owner.
  const bool owner = telemetry::take_ownership();
  auto [stop_tx, stop_rx] = async::oneshot<bool>();
  // Held by shared_ptr because the constructor may return early on a signal while the IO thread
  // still has on_ready to call.
  auto hs = std::make_shared<HandShake>();

  client_io::IoInputs in;
  in.address = address;
  // The cast drops fractions of a nanosecond: 0.25 s becomes 250000000 ns. The value in seconds is
  // passed along unchanged as well.
  in.connect_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout));
  in.connect_timeout_secs = timeout;
  in.transport = transport;
  in.shared = shared;
  in.outbound = std::move(rx);
  in.spare = tx;
  in.shutdown = std::move(stop_rx);
  in.telemetry_owner = owner;
  // Touches no Python state, so it needs no interpreter lock. The notify comes after the mutex is
  // released, so the woken constructor does not run straight into a held lock.
  in.on_ready = [hs](std::optional<std::string> error) {
    {
      std::lock_guard l(hs->m);
      hs->done = true;
      hs->error = std::move(error);
    }
    hs->cv.notify_all();
  };
  auto thread_ended = std::make_shared<std::atomic<bool>>(false);
  in.thread_ended = thread_ended;
  // The flush callback captures a copy of the id and not the shared state, so it does not become
  // one more owner of that state.
  ClientId id = shared->client_id;
  in.telemetry_flush = [id](const std::function<bool(Message)>& send, std::vector<ClientMetricsPoint>& samples) {
    telemetry::flush_once(id, send, samples);
  };

  std::shared_ptr<ClientNode> node;
  try {
    node = std::make_shared<ClientNode>(shared, std::move(stop_tx), client_io::start_io_thread(std::move(in)),
                                        thread_ended);
  } catch (const std::exception& e) {
    if (owner) telemetry::give_up_ownership();
    PyErr_Format(PyExc_RuntimeError, "failed to start the client IO thread: %s", e.what());
    return nullptr;
  }

  for (;;) {
    bool done;
    {
      // Declared before the mutex lock, so it is destroyed after it: hs->m is released first and
      // the interpreter lock is retaken second. In the reverse order this thread could hold hs->m
      // while waiting for the interpreter lock and hold up on_ready.
      py::AllowThreads unlocked;
      std::unique_lock l(hs->m);
      hs->cv.wait_for(l, 100ms, [&] { return hs->done; });
      // wait_for also returns on a plain timeout, so the outcome is copied while the mutex is
      // still held.
      done = hs->done;
    }
    if (done) break;
    // False means that a signal handler raised, for example KeyboardInterrupt; that error is
    // already set and is passed on as it is.
    if (!future::check_signals()) {
      // The IO thread stops once it has connected.
      let_go(node);
      if (owner) telemetry::give_up_ownership();
      return nullptr;
    }
  }
  // Read without the mutex: done and error are written under one lock, and done has been seen true
  // under that same lock.
  if (hs->error) {
    let_go(node);
    if (owner) telemetry::give_up_ownership();
    PyErr_SetString(PyExc_ConnectionError, hs->error->c_str());
    return nullptr;
  }
  // Exit may have begun during the wait, after the earlier check passed. let_go then tries to
  // register once more and, if refused again, joins the thread itself.
  if (!py::register_node(node)) {
    let_go(node);
    if (owner) telemetry::give_up_ownership();
    PyErr_SetString(PyExc_RuntimeError, "the interpreter is shutting down");
    return nullptr;
  }

  auto* c = reinterpret_cast<ClientObject*>(type->tp_alloc(type, 0));
  if (!c) {
    // The node is registered by now, so stopping it is enough and the module does the join.
    // tp_alloc has already set the error.
    node->stop();
    if (owner) telemetry::give_up_ownership();
    return nullptr;
  }
  // tp_alloc returns zeroed memory in which no C++ constructor has run, so these members are built
  // in place. Each has its matching destructor call in client_dealloc; a new member with a
  // constructor needs a line in both places.
  new (&c->shared) client_io::SharedPtr(std::move(shared));
  new (&c->node) std::shared_ptr<ClientNode>(std::move(node));
  new (&c->client_number) std::string(number);
  new (&c->scheduler_address) std::string(address);
  new (&c->dashboard_address) std::optional<std::string>(std::move(dashboard_address));
  new (&c->link) std::optional<SchedulerLink>(std::move(link));
  c->telemetry_owner = owner;
  c->settings = ClientSettings::from_config();
  c->task_counter = 0;
  c->borrow = 0;
  return reinterpret_cast<PyObject*>(c);
}

void client_dealloc(PyObject* self) {
  auto* c = as_client(self);
  // Fetched first because self is gone after tp_free. Instances of a heap type hold a reference to
  // their type, and it is dropped last.
  PyTypeObject* type = Py_TYPE(self);
  // Dropped without close: waiters are woken and the IO thread stops on its own.
  shut_down(c, false);
  c->shared.~shared_ptr();
  c->node.~shared_ptr();
  c->client_number.~basic_string();
  c->scheduler_address.~basic_string();
  c->dashboard_address.~optional();
  c->link.~optional();
  type->tp_free(self);
  Py_DECREF(type);
}

// The borrow is exclusive because shut_down takes the node away and lets other Python threads run
// during the join. A method that asks for a borrow in that window gets "Already mutably borrowed",
// and close() itself fails while a shared borrow is held. Closing a second time succeeds and does
// nothing more to the thread.
PyObject* client_close(PyObject* self, PyObject*) {
  Borrow b(self, true);
  if (!b) return nullptr;
  shut_down(as_client(self), true);
  Py_RETURN_NONE;
}

PyObject* client_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

// Closes the client whether or not the block raised. Returning False lets an exception from the
// block go on propagating; if close() fails, its error is raised instead.
PyObject* client_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"_exc_type", "_exc_val", "_exc_tb", nullptr};
  PyObject *t = Py_None, *v = Py_None, *tb = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:__exit__", const_cast<char**>(kw), &t, &v, &tb)) return nullptr;
  if (t != Py_None && !PyType_Check(t)) return py::argument_error("_exc_type", "expected a type or None"), nullptr;
  PyObject* r = client_close(self, nullptr);
  if (!r) return nullptr;
  Py_DECREF(r);
  Py_RETURN_FALSE;
}

// Takes no Borrow, so it also answers while close() is waiting. shut_down leaves shared and the
// address in place, so a closed client can still be printed.
PyObject* client_repr(PyObject* self) {
  auto* c = as_client(self);
  std::string text = "<molvex.Client: scheduler=" + future::quoted(c->scheduler_address) +
                     " id=" + future::quoted(c->shared->client_id.view()) + ">";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* get_asynchronous(PyObject*, void*) { Py_RETURN_FALSE; }

PyObject* get_scheduler_address(PyObject* self, void*) {
  return PyUnicode_FromString(as_client(self)->scheduler_address.c_str());
}

PyObject* get_dashboard_address(PyObject* self, void*) {
  // This shared borrow is held for as long as dashboard_url waits with the interpreter lock
  // released, so a close() from another thread meanwhile fails with "Already borrowed".
  Borrow b(self, false);
  if (!b) return nullptr;
  auto url = dashboard_url(as_client(self));
  // Two levels are told apart: an empty outer optional means an error is set, while a filled one
  // with nothing inside means no URL is known and gives None.
  if (!url) return nullptr;
  if (!*url) Py_RETURN_NONE;
  return PyUnicode_FromString((*url)->c_str());
}

PyObject* client_id_getter(PyObject* self, void*) {
  const auto& id = as_client(self)->shared->client_id;
  return PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size()));
}

// Fits a function taking (self, args, kwargs) into the two-argument PyCFunction field. CPython
// casts it back when METH_KEYWORDS is set, so an entry using this must carry that flag. The step
// through void (*)() avoids compiler warnings about incompatible function types.
template <auto F>
PyCFunction kw_fn() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// CPython takes the part of each docstring before "--" as the signature shown by inspect and help,
// so that line has to keep its exact form. Defaults written there are only text; the real ones are
// set where each method parses its arguments. The null row ends the table.
PyMethodDef client_methods[] = {
    {"submit", kw_fn<client_submit>(), METH_VARARGS | METH_KEYWORDS,
     "submit($self, func, *args, key=None, workers=None, priority=0)\n--\n\nSubmit one call of func as a task."},
    {"map", kw_fn<client_map>(), METH_VARARGS | METH_KEYWORDS,
     "map($self, func, *iterables, key=None, priority=0)\n--\n\nSubmit one task per element of the zipped "
     "iterables."},
    {"scatter", kw_fn<client_scatter>(), METH_VARARGS | METH_KEYWORDS,
     "scatter($self, data, workers=None, broadcast=False, direct=None, timeout=None, asynchronous=None, **kwargs)"
     "\n--\n\nPlace values on the cluster: a list gives a list of futures, a dict a dict of futures under\n"
     "its keys' text, anything else one future."},
    {"gather", kw_fn<client_gather>(), METH_VARARGS | METH_KEYWORDS,
     "gather($self, futures, timeout=None)\n--\n\nWait for the futures and return their values in order."},
    {"submit_graph", kw_fn<client_submit_graph>(), METH_VARARGS | METH_KEYWORDS,
     "submit_graph($self, tasks, output_keys, trace_id=0)\n--\n\nSubmit a dask-style graph with specific keys\n\n"
     "tasks: List of (key, run_spec_bytes, dependencies, priority) tuples\n"
     "output_keys: Keys to return futures for\n"
     "trace_id: optional trace id stamped on every task of the batch, so that scheduler and worker\n"
     "spans join the caller's client spans; 0 or omitted gives each task its own trace id"},
    {"submit_tasks", kw_fn<client_submit_tasks>(), METH_VARARGS | METH_KEYWORDS,
     "submit_tasks($self, tasks, output_keys, trace_id=0)\n--\n\nSubmit a generated task graph as plain per-task "
     "records (key, func, args, kwargs, deps),\nserialised as submit and map do; static priorities come from the "
     "graph's ordering."},
    {"submit_expression", kw_fn<client_submit_expression>(), METH_VARARGS | METH_KEYWORDS,
     "submit_expression($self, expr, output_keys)\n--\n\nSubmit a cloudpickled collection expression; the "
     "scheduler expands it into tasks.\nBlocks until the scheduler has expanded and ingested the graph: this is\n"
     "backpressure (the client cannot outrun the expansion) and guarantees that the keys\n"
     "exist before a later gather asks for them. NotImplementedError means the expansion\n"
     "failed in a recoverable way and the graph may be submitted by another method."},
    {"restart", kw_fn<client_restart>(), METH_VARARGS | METH_KEYWORDS,
     "restart($self, timeout=30.0)\n--\n\n"
     "Soft, global restart: clear all computation state on the scheduler and\n"
     "every worker (in-flight work cancelled, stored and spilled data dropped,\n"
     "accumulated telemetry and spans wiped) while workers and this client stay\n"
     "connected. Blocks until every worker has acknowledged; outstanding futures\n"
     "are invalid afterwards and gathering one raises CancelledError. Raises\n"
     "TimeoutError when the cluster does not finish within `timeout` seconds.\n\n"
     "Soft: worker processes stay alive, so a task already running on a worker\n"
     "thread runs to completion and its result is discarded (a per-dispatch id\n"
     "keeps such a late result from landing on a resubmitted key). Global: all\n"
     "cluster state is cleared whichever client submitted it, so the in-flight\n"
     "futures of other connected clients become invalid too. Logs are preserved;\n"
     "spans and other accumulated telemetry are not."},
    {"close_worker", kw_fn<client_close_worker>(), METH_VARARGS | METH_KEYWORDS,
     "close_worker($self, worker, reason)\n--\n\nRequest scheduler to close a worker"},
    {"dump_state", client_dump_state, METH_NOARGS, "dump_state($self)\n--\n\nDump scheduler state (for debugging)"},
    {"get_scheduler_state", kw_fn<client_get_scheduler_state>(), METH_VARARGS | METH_KEYWORDS,
     "get_scheduler_state($self, keys=None, workers=None)\n--\n\nGet structured scheduler state"},
    {"get", kw_fn<client_get>(), METH_VARARGS | METH_KEYWORDS,
     "get($self, dsk, keys, **kwargs)\n--\n\nCompute a dask graph (dask scheduler interface).\n\nThis method allows "
     "using the client with dask.config.set(scheduler=client)."},
    {"compute", kw_fn<client_compute>(), METH_VARARGS | METH_KEYWORDS,
     "compute($self, collections, sync=False, optimize_graph=True, **kwargs)\n--\n\nCompute dask collections on the "
     "scheduler.\n\nSubmits a finalization task and returns one or more futures for the common collection path."},
    {"persist", kw_fn<client_persist>(), METH_VARARGS | METH_KEYWORDS,
     "persist($self, collections, optimize_graph=True, **kwargs)\n--\n\nPersist dask collections on the scheduler."
     "\n\nSubmits tasks for the collections and returns new collections backed by futures.\nThis method allows using "
     "the client with dask.persist(scheduler=client)."},
    {"_repr_html_", client_repr_html, METH_NOARGS,
     "_repr_html_($self)\n--\n\n"
     "Rich repr for Jupyter / IPython. Renders an HTML card: a header with\n"
     "a prominent Dashboard button (when known), compact cluster size stats,\n"
     "and a low-emphasis clipped scheduler address. Cluster size is pulled via\n"
     "`QuerySchedulerState`.\n\n"
     "Colors are driven by JupyterLab's CSS variables (with light fallbacks)\n"
     "so the card inherits the notebook's light/dark theme instead of forcing\n"
     "one. The query is bounded by a 1 s timeout, so an unreachable scheduler\n"
     "degrades to a header-and-scheduler card (no cluster stats) rather than\n"
     "hanging Jupyter."},
    {"close", client_close, METH_NOARGS, "close($self)\n--\n\n"},
    {"__enter__", client_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", kw_fn<client_exit>(), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The second function in each row is the setter; being null, it makes the attribute read-only, and
// assigning to it raises AttributeError.
PyGetSetDef client_getset[] = {
    {"asynchronous", get_asynchronous, nullptr,
     "Whether this client is running in async mode (for dask compatibility).", nullptr},
    {"scheduler_address", get_scheduler_address, nullptr, "Scheduler address this client is connected to.", nullptr},
    {"dashboard_address", get_dashboard_address, nullptr,
     "Dashboard URL, if known. Auto-detected from a `Scheduler` object or\nsupplied via the `dashboard_address` "
     "constructor kwarg.",
     nullptr},
    {"id", client_id_getter, nullptr, "This client's id.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no Py_tp_init: everything happens in client_new, so calling __init__ again on a live
// client opens no second connection.
PyType_Slot client_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(client_repr)},
    {Py_tp_methods, client_methods},
    {Py_tp_getset, client_getset},
    {Py_tp_doc, const_cast<char*>("Client(scheduler, tls_ca_file=None, tls_cert=None, tls_key=None, "
                                  "connect_timeout=5.0, dashboard_address=None, tls_server_name_override=None)\n--\n\n"
                                  "A connection to one scheduler.")},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE lets Python code subclass Client, which is why client_new allocates through
// the type it is given and not through client_type_object.
PyType_Spec client_spec = {
    "molvex.Client",
    static_cast<int>(sizeof(ClientObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    client_slots,
};

// The type is created on the first call and reused afterwards, so a repeated module initialisation
// binds the same class. The static pointer keeps its own reference, and PyModule_AddObjectRef
// takes another for the module.
int add_client(PyObject* m) {
  if (!client_type_object) {
    client_type_object = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&client_spec));
    if (!client_type_object) return -1;
  }
  return PyModule_AddObjectRef(m, "Client", reinterpret_cast<PyObject*>(client_type_object));
}

MOLVEX_MODULE_ENTRY(py::order::Client, "Client", add_client);

}  // namespace

// With borrow at 2, a shared request raises it to 3 and an exclusive one fails with "Already
// borrowed"; at -1 both fail with "Already mutably borrowed". The counter is a plain int, so the
// interpreter lock must be held here and in the destructor. No reference to self is taken, so the
// caller has to keep the object alive.
Borrow::Borrow(PyObject* self, bool exclusive) : c_(as_client(self)), exclusive_(exclusive), ok_(false) {
  if (exclusive ? c_->borrow != 0 : c_->borrow < 0) {
    PyErr_SetString(PyExc_RuntimeError, c_->borrow < 0 ? "Already mutably borrowed" : "Already borrowed");
    return;
  }
  c_->borrow = exclusive ? -1 : c_->borrow + 1;
  ok_ = true;
}

Borrow::~Borrow() {
  // A refused borrow changed nothing, so it must not touch the count that belongs to the current
  // holders.
  if (!ok_) return;
  c_->borrow = exclusive_ ? 0 : c_->borrow - 1;
}

bool raise_send_error(const std::string& text) {
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  return false;
}

std::optional<std::optional<std::string>> dashboard_url(ClientObject* c) {
  if (c->dashboard_address) return std::optional<std::string>(c->dashboard_address);
  // Spelled out as an inner empty optional: a bare std::nullopt would be read as an error being
  // set.
  if (!c->link || !c->link->wait_dashboard) return std::optional<std::string>();
  for (;;) {
    std::optional<std::optional<std::string>> known;
    {
      py::AllowThreads unlocked;
      known = c->link->wait_dashboard(100ms);
    }
    // An empty outer value means the 100 ms slice ran out with the answer still open, so the loop
    // goes on. A filled one ends it, even when it holds no URL.
    if (known) return known;
    if (!future::check_signals()) return std::nullopt;
  }
}

}  // namespace molvex::client
