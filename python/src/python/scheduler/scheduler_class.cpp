// The Python class Scheduler: a scheduler of this process on its own host thread, in-process
// ("inproc://0" of a private channel transport) or on a TCP, TLS or WebSocket address.
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "comm/channel/channel.hpp"
#include "scheduler/dashboard/host.hpp"
#include "python/module/live_nodes.hpp"
#include "python/module/py.hpp"
#include "python/scheduler/scheduler_host.hpp"
#include "python/scheduler/versions.hpp"
#include "python/transport/build_transport.hpp"
#include "python/transport/scheduler_endpoint.hpp"

namespace molvex::pyhost {
namespace {

using py::Ref;

// Python-level signal handlers run only when the main thread gets to ask for them, so the waits
// below are cut into slices of this length with PyErr_CheckSignals between them.
constexpr auto kSignalCheck = std::chrono::milliseconds(100);

// The host thread as a node of this process: its shutdown, and the thread itself, which
// whoever joins first joins (close, the exit hook).
class SchedulerNode final : public py::ThreadNode {
 public:
  SchedulerNode(std::shared_ptr<SchedulerShutdown> shutdown, std::shared_ptr<StartReport> report, std::thread thread)
      : ThreadNode(std::move(thread)), shutdown_(std::move(shutdown)), report_(std::move(report)) {}
  Kind kind() const override { return Kind::Scheduler; }
  void stop_for_exit() override { shutdown_->fire(); }
  bool ended() const override { return report_->has_ended(); }

 private:
  std::shared_ptr<SchedulerShutdown> shutdown_;
  std::shared_ptr<StartReport> report_;
};

// A node that no object will own: shut down, and left with the module, which joins it
// once it has ended (or at exit).
void let_go(std::shared_ptr<SchedulerShutdown> shutdown, std::shared_ptr<StartReport> report, std::thread thread) {
  // The stop request goes out first, while the pointer is still held here; the caller normally
  // returns to Python without waiting for the teardown.
  shutdown->fire();
  auto node = std::make_shared<SchedulerNode>(std::move(shutdown), std::move(report), std::move(thread));
  // A refused node has no one else to join it, so the thread is joined here, with the interpreter
  // lock released to let other Python threads run.
  if (!py::register_node(node)) {
    py::AllowThreads nogil;
    node->join();
  }
}

// The C++ side of one Python Scheduler. The counters and signals are shared with the host thread,
// which keeps updating them, so the getters read live values without asking that thread. `node` is
// empty after a close has joined the thread, and `shutdown` must be set before the handle is
// destroyed.
struct SchedulerHandle {
  std::optional<std::string> ws_listen_address;
  SchedulerEndpoint endpoint;
  std::shared_ptr<SchedulerShutdown> shutdown;
  std::shared_ptr<DashboardAddress> dashboard_address;
  std::shared_ptr<scheduler::LastActive> last_active;
  std::shared_ptr<std::atomic<uint64_t>> n_tasks;
  std::shared_ptr<std::atomic<uint64_t>> total_tasks_seen;
  std::shared_ptr<std::atomic<uint64_t>> n_workers;
  std::shared_ptr<scheduler::WorkerCountSignal> worker_count_signal;
  std::shared_ptr<StartReport> report;  // tells whether the host thread has ended
  std::shared_ptr<SchedulerFailure> failure;
  std::shared_ptr<SchedulerNode> node;

  ~SchedulerHandle() {
    // Dropped without close: the teardown runs on its own, and the module joins the
    // thread once it has ended.
    shutdown->fire();
  }
};

// The Python object holds only a pointer, because CPython allocates and frees its memory raw and
// would run no constructor or destructor on C++ members.
struct PyScheduler {
  PyObject_HEAD
  SchedulerHandle* h;
};

PyTypeObject* scheduler_type = nullptr;

SchedulerHandle& handle(PyObject* o) { return *reinterpret_cast<PyScheduler*>(o)->h; }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Lets other code reach a Scheduler object's transport and address without knowing its layout; an
// object that is not a Scheduler gives an empty result rather than an exception.
std::optional<SchedulerEndpoint> endpoint_of(PyObject* obj) {
  if (!scheduler_type || !PyObject_TypeCheck(obj, scheduler_type)) return std::nullopt;
  return handle(obj).endpoint;
}

// ---- construction

PyObject* scheduler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Construction checks the arguments, starts the host thread, waits for its start report and only
  // then allocates the Python object, so a Scheduler that Python can see has bound its listeners.
  // Errors before the thread starts simply return; from then on each way out has to fire the
  // shutdown and leave the thread with an owner that joins it.
  static const char* names[] = {"address",           "dashboard",   "dashboard_address", "tls_cert",
                                "tls_key",           "tls_ca_file", "ws_listen_address", "ws_tls_cert",
                                "ws_tls_key",        "ws_tls_ca_file", nullptr};
  PyObject *address_o = nullptr, *dashboard_o = nullptr, *dash_addr_o = nullptr, *cert_o = nullptr, *key_o = nullptr,
           *ca_o = nullptr, *ws_o = nullptr, *ws_cert_o = nullptr, *ws_key_o = nullptr, *ws_ca_o = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOOOOOO:Scheduler", const_cast<char**>(names), &address_o,
                                   &dashboard_o, &dash_addr_o, &cert_o, &key_o, &ca_o, &ws_o, &ws_cert_o, &ws_key_o,
                                   &ws_ca_o))
    return nullptr;
  std::optional<std::string> address, dash_addr, ws_address;
  transport::TransportOptions tls, ws_tls;
  if (!transport::optional_str("address", address_o, address)) return nullptr;
  std::optional<bool> dashboard;
  if (dashboard_o && dashboard_o != Py_None) {
    bool b = false;
    if (!py::to_bool("dashboard", dashboard_o, b)) return nullptr;
    dashboard = b;
  }
  if (!transport::optional_str("dashboard_address", dash_addr_o, dash_addr) ||
      !transport::optional_str("tls_cert", cert_o, tls.tls_cert) ||
      !transport::optional_str("tls_key", key_o, tls.tls_key) ||
      !transport::optional_str("tls_ca_file", ca_o, tls.tls_ca_file) ||
      !transport::optional_str("ws_listen_address", ws_o, ws_address) ||
      !transport::optional_str("ws_tls_cert", ws_cert_o, ws_tls.tls_cert) ||
      !transport::optional_str("ws_tls_key", ws_key_o, ws_tls.tls_key) ||
      !transport::optional_str("ws_tls_ca_file", ws_ca_o, ws_tls.tls_ca_file))
    return nullptr;

  // Gathered on this thread, which holds the interpreter lock, and shared as const so the host
  // thread can read it without locking.
  auto versions = std::make_shared<const VersionMap>(collect_imported_versions());

  SchedulerStartupInputs in;
  if (address) {
    tls.require_client_cert = tls.tls_ca_file.has_value();
    in.transport = transport::build_transport(*address, tls);
    if (!in.transport) return nullptr;
    in.listen_address = *address;
  } else {
    // The in-process channel takes no TLS options, so they are refused here instead of being
    // silently ignored.
    if (tls.tls_cert || tls.tls_key || tls.tls_ca_file) {
      PyErr_SetString(PyExc_ValueError, "tls_cert/tls_key/tls_ca_file require a tls:// address");
      return nullptr;
    }
    // Each in-process scheduler gets a channel transport of its own, so equal addresses in two
    // schedulers do not collide.
    auto channel = comm::ChannelTransport::create();
    in.listen_address = channel->new_address();
    in.transport = std::move(channel);
  }

  // With no `dashboard` argument, a scheduler on a given address gets a dashboard and an
  // in-process one does not.
  in.dashboard_enabled = dashboard.value_or(address.has_value());
  in.dashboard_address = std::make_shared<DashboardAddress>();
  // Nobody will publish a URL in this case; settling the cell now lets the dashboard_address
  // getter answer None at once instead of waiting.
  if (!in.dashboard_enabled) in.dashboard_address->set(std::nullopt);
  std::string parse_error;
  // Parsed even when the dashboard is off, so a malformed address is an error either way.
  auto primary = dashboard::parse_socket_address(
      dash_addr ? std::string_view(*dash_addr) : dashboard::kDefaultDashboardAddress, &parse_error);
  if (!primary) {
    PyErr_SetString(PyExc_ValueError, "Invalid dashboard address: invalid socket address syntax");
    return nullptr;
  }
  in.dashboard_primary = *primary;
  in.dashboard_fallback = !dash_addr.has_value();

  const bool ws_tls_given = ws_tls.tls_cert || ws_tls.tls_key || ws_tls.tls_ca_file;
  if (!ws_address) {
    if (ws_tls_given) {
      PyErr_SetString(PyExc_ValueError, "ws_tls_* requires ws_listen_address");
      return nullptr;
    }
  } else {
    if (!starts_with(*ws_address, "ws://") && !starts_with(*ws_address, "wss://")) {
      PyErr_SetString(PyExc_ValueError, "ws_listen_address must start with ws:// (or wss://)");
      return nullptr;
    }
    ws_tls.require_client_cert = ws_tls_given;
    comm::TransportPtr ws = transport::build_transport(*ws_address, ws_tls);
    if (!ws) return nullptr;
    in.ws_listen = service::StartupPlan::ExtraListener{std::move(ws), *ws_address};
  }

  if (py::exit_begun()) {
    PyErr_SetString(PyExc_RuntimeError, "the interpreter is shutting down");
    return nullptr;
  }
  auto report = std::make_shared<StartReport>();
  auto shutdown = std::make_shared<SchedulerShutdown>();
  auto failure = std::make_shared<SchedulerFailure>();
  in.start_tx = report;
  in.versions = versions;
  in.shutdown_rx = shutdown;
  in.failure = failure;
  // Copied out first, since the whole of `in` is moved to the host thread below and the handle
  // needs this transport and the dashboard cell.
  comm::TransportPtr main_transport = in.transport;
  std::shared_ptr<DashboardAddress> dashboard_cell = in.dashboard_address;
  std::optional<std::thread> thread;
  try {
    thread.emplace(start_scheduler_host(std::move(in)));
  } catch (const std::system_error& e) {
    PyErr_Format(PyExc_RuntimeError, "failed to spawn thread: %s", e.what());
    return nullptr;
  }

  // The report comes once the listeners are bound; Ctrl-C and a thread that ends without
  // reporting are noticed within 100 ms.
  std::optional<StartReport::Report> got;
  for (;;) {
    bool ended = false;
    {
      py::AllowThreads nogil;
      got = report->wait_for(kSignalCheck, ended);
    }
    // A report wins over `ended`: a thread that reported a failure and finished at once still gets
    // its own message across.
    if (got) break;
    if (ended) {
      let_go(shutdown, report, std::move(*thread));
      PyErr_SetString(PyExc_RuntimeError, "Scheduler thread died");
      return nullptr;
    }
    if (PyErr_CheckSignals() < 0) {
      let_go(shutdown, report, std::move(*thread));
      return nullptr;
    }
  }
  if (auto* text = std::get_if<std::string>(&*got)) {
    let_go(shutdown, report, std::move(*thread));
    PyErr_SetString(PyExc_RuntimeError, text->c_str());
    return nullptr;
  }
  auto node = std::make_shared<SchedulerNode>(shutdown, report, std::move(*thread));
  // Exit may have begun while this thread waited without the interpreter lock; a node that the
  // module will not take has to be joined here.
  if (!py::register_node(node)) {
    shutdown->fire();
    {
      py::AllowThreads nogil;
      node->join();
    }
    PyErr_SetString(PyExc_RuntimeError, "the interpreter is shutting down");
    return nullptr;
  }
  auto& info = std::get<SchedulerStartInfo>(*got);
  // tp_alloc zeroes the object, so h is null until the handle is made. On failure the registered
  // node stays with the module, which joins the thread; the shutdown only has to be fired.
  auto* self = reinterpret_cast<PyScheduler*>(type->tp_alloc(type, 0));
  if (!self) {
    shutdown->fire();
    return nullptr;
  }
  self->h = new SchedulerHandle();
  SchedulerHandle& h = *self->h;
  h.ws_listen_address = info.ws_listen_address;
  // Pairs the transport with the address from the start report; an in-process address means
  // something only together with its own channel transport.
  h.endpoint = SchedulerEndpoint{std::move(main_transport), info.address};
  h.shutdown = std::move(shutdown);
  h.dashboard_address = std::move(dashboard_cell);
  h.last_active = info.last_active;
  h.n_tasks = info.n_tasks;
  h.total_tasks_seen = info.total_tasks_seen;
  h.n_workers = info.n_workers;
  h.worker_count_signal = info.worker_count_signal;
  h.report = std::move(report);
  h.failure = std::move(failure);
  h.node = std::move(node);
  return reinterpret_cast<PyObject*>(self);
}

void scheduler_dealloc(PyObject* o) {
  auto* self = reinterpret_cast<PyScheduler*>(o);
  // Deleting the handle fires the shutdown but joins nothing, so collecting a Scheduler does not
  // block on the teardown.
  delete self->h;
  self->h = nullptr;
  // Read before tp_free releases the object. Instances of a heap type own a reference to it, which
  // is given back last.
  PyTypeObject* type = Py_TYPE(o);
  type->tp_free(o);
  Py_DECREF(type);
}

// ---- getters

PyObject* str_of(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

PyObject* get_address(PyObject* o, void*) { return str_of(*handle(o).endpoint.address); }

PyObject* get_dashboard_address(PyObject* o, void*) {
  SchedulerHandle& h = handle(o);
  std::optional<std::string> url;
  auto report = h.report;
  // The predicate gets its own copy of the report pointer. If the host thread ends without
  // publishing, the wait gives an empty URL and the result is None.
  if (!h.dashboard_address->wait(url, [report] { return !report->has_ended(); })) return nullptr;
  if (!url) Py_RETURN_NONE;
  return str_of(*url);
}

PyObject* get_ws_listen_address(PyObject* o, void*) {
  const auto& ws = handle(o).ws_listen_address;
  if (!ws) Py_RETURN_NONE;
  return str_of(*ws);
}

PyObject* get_last_active_seconds(PyObject* o, void*) {
  auto since = handle(o).last_active->load();
  if (!since) Py_RETURN_NONE;
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                 .count();
  // Both times are steady-clock nanoseconds: 7,500,000,000 against a stamp of 5,000,000,000 gives
  // 2.5. A stamp that is not older than `now` gives 0.0, as the unsigned subtraction could
  // otherwise wrap.
  double elapsed = now > 0 && static_cast<uint64_t>(now) > *since ? static_cast<double>(static_cast<uint64_t>(now) - *since) / 1e9 : 0.0;
  return PyFloat_FromDouble(elapsed);
}

// The member pointer is a template argument, so each counter gets a plain function of the getter
// type and needs no closure data.
template <std::shared_ptr<std::atomic<uint64_t>> SchedulerHandle::*Field>
PyObject* get_counter(PyObject* o, void*) {
  return PyLong_FromUnsignedLongLong((handle(o).*Field)->load());
}

// ---- methods

// RuntimeError with the reason a scheduler that stopped by itself gave, if it did.
bool raise_failure(SchedulerHandle& h) {
  if (auto text = h.failure->get()) {
    PyErr_SetString(PyExc_RuntimeError, text->c_str());
    return true;
  }
  return false;
}

PyObject* wait_for_workers(PyObject* o, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"count", "timeout", nullptr};
  PyObject *count_o = nullptr, *timeout_o = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:wait_for_workers", const_cast<char**>(names), &count_o,
                                   &timeout_o))
    return nullptr;
  uint64_t count = 0;
  if (!py::to_u64("count", count_o, count)) return nullptr;
  std::optional<double> timeout;
  if (timeout_o && timeout_o != Py_None) {
    double t = 0;
    if (!py::to_f64("timeout", timeout_o, t)) return nullptr;
    if (!std::isfinite(t) || t < 0) {
      PyErr_SetString(PyExc_ValueError, "timeout must be a non-negative finite number");
      return nullptr;
    }
    timeout = t;
  }
  SchedulerHandle& h = handle(o);
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (timeout) {
    // Converting a huge double to clock ticks would overflow. A timeout past half of the clock's
    // remaining range gets no deadline, which amounts to waiting without limit.
    const double room = std::chrono::duration<double>(Clock::time_point::max() - Clock::now()).count() * 0.5;
    if (*timeout < room)
      deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout));
  }
  auto signal = h.worker_count_signal;
  for (;;) {
    bool reached = false, timed_out = false;
    {
      // As the mutex lock is declared after `nogil`, it is let go before the interpreter lock is
      // taken back, so the thread that changes the count is not held up by a waiter queuing for
      // the interpreter.
      py::AllowThreads nogil;
      std::unique_lock l(signal->mutex);
      auto until = Clock::now() + kSignalCheck;
      // With a timeout of 0.25 s the waits last about 100, 100 and 50 ms. A timeout of 0 still
      // tests the condition once, so it succeeds if enough workers are already there.
      if (deadline && *deadline < until) until = *deadline;
      reached = signal->changed.wait_until(l, until, [&] { return signal->count >= count; });
      timed_out = !reached && deadline && Clock::now() >= *deadline;
    }
    if (reached) Py_RETURN_NONE;
    if (timed_out) {
      // PyErr_Format has no floating-point conversions, so the seconds are turned into text first.
      // The worker count is read anew, outside the mutex, and can differ from the one the wait
      // tested.
      PyErr_Format(PyExc_TimeoutError, "Only %llu of %llu workers registered within %ss",
                   static_cast<unsigned long long>(h.n_workers->load()), static_cast<unsigned long long>(count),
                   shortest_seconds(*timeout).c_str());
      return nullptr;
    }
    if (PyErr_CheckSignals() < 0) return nullptr;
    // Checked last, so a count reached or a deadline passed just as the scheduler ended is still
    // reported as such.
    if (h.report->has_ended()) {
      if (!raise_failure(h)) PyErr_SetString(PyExc_RuntimeError, "Scheduler is not running");
      return nullptr;
    }
  }
}

PyObject* scheduler_close(PyObject* o, PyObject*) {
  SchedulerHandle& h = handle(o);
  h.shutdown->fire();
  if (!h.node) Py_RETURN_NONE;
  // The teardown is bounded (its connections get 2 s to unwind); the wait still wakes
  // every 100 ms for signals.
  bool ended = false;
  while (!ended) {
    {
      py::AllowThreads nogil;
      ended = h.report->wait_ended(kSignalCheck);
    }
    // Returning here leaves h.node in place, so a later close can take up the wait again.
    if (!ended && PyErr_CheckSignals() < 0) return nullptr;
  }
  std::shared_ptr<SchedulerNode> node = std::move(h.node);
  {
    py::AllowThreads nogil;
    node->join();
  }
  py::forget_node(node.get());
  // The first close of a scheduler that stopped on a broken invariant tells why.
  if (raise_failure(h)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* scheduler_enter(PyObject* o, PyObject*) { return Py_NewRef(o); }

PyObject* scheduler_exit(PyObject* o, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"_exc_type", "_exc_val", "_exc_tb", nullptr};
  PyObject *type = Py_None, *val = Py_None, *tb = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:__exit__", const_cast<char**>(names), &type, &val, &tb))
    return nullptr;
  // The with statement passes None or a class; anything else is refused before closing, so the
  // scheduler keeps running in that case.
  if (type != Py_None && !PyType_Check(type)) {
    std::string reason = "'";
    reason += Py_TYPE(type)->tp_name;
    reason += "' object cannot be converted to 'PyType'";
    py::argument_error("_exc_type", reason);
    return nullptr;
  }
  // scheduler_close ignores its second argument, and its result is only tested. A failed close
  // raises from __exit__; otherwise False lets an exception from the with body continue.
  Ref closed = Ref::steal(scheduler_close(o, nullptr));
  if (!closed) return nullptr;
  Py_RETURN_FALSE;
}

template <class F>
PyCFunction cfn(F f) {
  // Keyword methods take three arguments while the method table stores a two-argument type;
  // CPython casts back according to METH_KEYWORDS. The step through void (*)() avoids compiler
  // warnings about mismatched function types.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The null setters make these attributes read-only; the all-null row ends the table.
PyGetSetDef getset[] = {
    {"address", get_address, nullptr, "Get the scheduler address", nullptr},
    {"dashboard_address", get_dashboard_address, nullptr, "Get the dashboard address (if dashboard is enabled)",
     nullptr},
    {"ws_listen_address", get_ws_listen_address, nullptr,
     "Bound (port-resolved) WS listener address, or `None` if no\n`ws_listen_address` was passed at construction.",
     nullptr},
    {"last_active_seconds", get_last_active_seconds, nullptr,
     "Seconds since the scheduler last saw activity (a non-empty\n`transitions()` batch or an inbound dashboard "
     "request). Returns\n`None` if nothing has happened yet since the scheduler started.\n\nUsed by `molvex.hijack` "
     "to keep the host Dask scheduler from idling\nout: as long as someone is using molvex (computing tasks, "
     "browsing\nthe dashboard, running `molvex observe`), the host Dask cluster\nshouldn't be considered idle.",
     nullptr},
    {"n_tasks", get_counter<&SchedulerHandle::n_tasks>, nullptr,
     "Number of tasks currently tracked by the scheduler (live + memory +\nerred — anything that hasn't been "
     "forgotten yet). Cheap to read\nfrom any thread.",
     nullptr},
    {"total_tasks_seen", get_counter<&SchedulerHandle::total_tasks_seen>, nullptr,
     "Cumulative number of compute tasks dispatched by the scheduler. This is\nmonotonic and feeds Dask-compatible "
     "task-total telemetry.",
     nullptr},
    {"n_workers", get_counter<&SchedulerHandle::n_workers>, nullptr,
     "Number of workers currently registered with the scheduler. Workers\nregister asynchronously after "
     "they are constructed, so this is\nhow a caller waits for the requested workers to come online "
     "before\nit starts submitting. Cheap to read from any thread.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"wait_for_workers", cfn(wait_for_workers), METH_VARARGS | METH_KEYWORDS,
     "wait_for_workers($self, count, timeout=None)\n--\n\nWait until at least `count` workers have registered with "
     "the scheduler."},
    {"close", scheduler_close, METH_NOARGS,
     "close($self)\n--\n\nSynchronously shut down the scheduler.\n\nIdempotent — second and later calls are no-ops. "
     "Releases the bound\nport (TCP listener / TLS acceptor) and lets per-worker resources\n(notably spill locks) get "
     "dropped before returning. Without this\nthe listener stayed alive until Python GC eventually dropped the\n"
     "`PyScheduler`, which broke re-bind-on-same-port flows like\n`molvex.hijack` re-running with a fixed TLS port."},
    {"__enter__", scheduler_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", cfn(scheduler_exit), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

const char kSchedulerDoc[] =
    "Scheduler(address=None, dashboard=None, dashboard_address=None, tls_cert=None, tls_key=None, tls_ca_file=None, "
    "ws_listen_address=None, ws_tls_cert=None, ws_tls_key=None, ws_tls_ca_file=None)\n--\n\n"
    "A unified scheduler that works with both in-process channels and TCP.";

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(scheduler_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(scheduler_dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_doc, const_cast<char*>(kSchedulerDoc)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass Scheduler, and without
// Py_TPFLAGS_HAVE_GC the cycle collector does not track its instances.
PyType_Spec type_def = {"molvex.Scheduler", sizeof(PyScheduler), 0, Py_TPFLAGS_DEFAULT, slots};

int add_scheduler(PyObject* module) {
  // A second call reuses the type, so objects made earlier still pass the type check in
  // endpoint_of, and the lookup is installed once.
  if (!scheduler_type) {
    scheduler_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_def));
    if (!scheduler_type) return -1;
    set_scheduler_endpoint_lookup(endpoint_of);
  }
  // The module takes a reference of its own, so scheduler_type keeps the one from PyType_FromSpec.
  return PyModule_AddObjectRef(module, "Scheduler", reinterpret_cast<PyObject*>(scheduler_type));
}

}  // namespace

MOLVEX_MODULE_ENTRY(py::order::Scheduler, "Scheduler", add_scheduler);

}  // namespace molvex::pyhost
